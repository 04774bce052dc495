#include "vendors/bind.hpp"
#include "vendors/ifm/ifm_master_ops.hpp"
#include "vendors/ifm/ifm_ops.hpp"
#include "vendors/ifm/ifm_state.hpp"
#include "vendors/module/util.hpp"

namespace tv::vendors {

using namespace params;

namespace ifm_master_classes {

// Data-tree addresses, built from the class constants as they stand at call time.
py::object ifm_const(const char* name) { return vm().attr("IfmMasterDriver").attr(name); }

py::object port_adr(py::handle port) {
    py::object number = py::reinterpret_borrow<py::object>(port) + py::int_(1);
    return ifm_const("STR_IOLINK_MASTER") + py::str("port[") + py::str(number) + py::str("]/");
}
py::object dev_adr(py::handle port) { return port_adr(port) + ifm_const("STR_IOLINK_DEVICE"); }
py::object timer_adr(py::handle idx) { return py::str("/timer[") + py::str(idx) + py::str("]/"); }
py::object iot_setup_adr() { return py::str("/") + ifm_const("STR_IOT_SETUP") + py::str("/"); }

py::object pd_in_adrs(py::handle ports) {
    py::list out;
    for (py::handle p : snapshot(ports)) out.append(dev_adr(p) + py::str("pdin"));
    return py::tuple(out);
}

py::object parse_adr_port(py::handle key, py::handle prefixlen) {
    py::object rest = py::reinterpret_borrow<py::object>(key)[py::reinterpret_steal<py::object>(
        PySlice_New(prefixlen.ptr(), Py_None, Py_None))];
    py::object part = rest.attr("partition")("]")[py::int_(0)];
    return py::module_::import("builtins").attr("int")(part) - py::int_(1);
}

Impl adr1(py::object (*f)(py::handle)) {
    return [f](Args& a) -> py::object { return f(a[0]); };
}

std::vector<Param> req(std::initializer_list<Param> head, bool timeout = true) {
    std::vector<Param> p(head);
    for (Param q : {n("data"), n("auth"), arg("cid") = -1, n("iodd"), f("noLock")}) p.push_back(q);
    if (timeout) p.push_back(zero("timeout"));
    return p;
}

std::vector<Param> set_req(std::initializer_list<Param> head) {
    std::vector<Param> p(head);
    for (Param q : {n("auth"), arg("cid") = -1, n("duration"), n("iodd"), f("noLock")}) p.push_back(q);
    return p;
}

std::vector<Param> auth_cid(std::initializer_list<Param> head) {
    std::vector<Param> p(head);
    p.push_back(n("auth"));
    p.push_back(arg("cid") = -1);
    return p;
}

void bind_commands(ClassBuilder& outer, py::module_& m) {
    family::Bodies bodies;
    ifm::add_ifm_commands_ops(bodies);
    nested(outer, m, "IfmMasterCommands", {m.attr("IoddMasterDriver").attr("IpMasterCommands")},
           "ifm master commands",
           attach({
               {"__init__", {"master"}},
               {"configNames", {n("names"), varkw("kwargs")}},
               {"getStatus", {}},
               {"getIotSetup", {}},
               {"getIotSecurity", {}},
               {"getFieldbusSetup", {}},
               {"getAccessRights", {}},
               {"setAccessRights", {arg("access") = "?"}},
               {"getPortPowerControl", {n("ports")}},
               {"getTimerSubscriptionInfo", {"timer", arg("adr") = "/", arg("cid") = -1}},
               {"unsubscribeTimer", {"timer", arg("adr") = "/", arg("cid") = -1}},
               {"factoryReset", {}},
               {"reboot", {}},
               {"getTree", {arg("adr") = "", f("port")}},
               {"helpTree", {arg("adr") = "", f("port"), n("typeFilter"), t("doPrint")}},
               {"getTreeValue", {"adr", n("port")}},
               {"getTreeValueRaw", {"adr", n("port"), t("check")}},
               {"setTreeValue", {"adr", arg("value") = "?", n("port")}},
               {"execTreeService", {"adr", n("data"), n("port"), arg("cid") = -1, t("check")}},
               {"_rawGetTree", {arg("adr") = "", f("port"), n("typeFilter"), zero("mode")}},
           }, bodies, "IfmMasterCommands"));
}

void bind_master_driver(py::module_& m) {
    auto bs = bases(m, {"CommonMasterDriver"});
    ClassBuilder c(m, "IfmMasterDriver", bs, "ifm master communication driver");
    c.attr("STR_IOT_SETUP", py::str("iotsetup"));
    c.attr("STR_IOLINK_MASTER", py::str("/iolinkmaster/"));
    c.attr("STR_IOLINK_EVENT", py::str("iolinkevent"));
    c.attr("STR_IOLINK_DEVICE", py::str("iolinkdevice/"));
    c.attr("STR_COUNTER", py::str("counter"));
    bind_commands(c, m);
    MasterDefaults d = master_defaults(m);
    family::Bodies bodies;
    ifm::add_ifm_master_core_ops(bodies);
    ifm::add_ifm_port_ops(bodies);
    ifm::add_ifm_isdu_ops(bodies);
    ifm::add_ifm_pd_ops(bodies);
    ifm::add_ifm_event_ops(bodies);
    add_vops(c, bs, ifm::attach_some({
        {"__init__", {"baseDrv", "address", "options", "connect", "numPorts"}},
        {"isWrongDevice", inh()},
        {"getPortMode", inh()},
        {"getPortConfig", {"port", f("noLock")}},
        {"setPortConfig", set_port_config_params(d)},
        {"getDeviceInfo", device_info_params(d)},
        {"read", inh()},
        {"prepareMultiData", inh()},
        {"readMultiData", inh()},
        {"write", inh()},
        {"readEvent", {n("port"), n("stat"), zero("timeout")}},
        {"readProcessData", inh()},
        {"writeProcessData", inh()},
        {"transferProcessData", inh()},
        {"getWriteProcessData", inh()},
        {"readDigitalInput", inh()},
        {"writeDigitalOutput", inh()},
        {"getWriteDigitalOutput", inh()},
        {"readSioInput", inh()},
        {"writeSioOutput", inh()},
        {"getWriteSioOutput", inh()},
        {"getDataStorage", inh()},
        {"setDataStorage", inh()},
        {"dataStorageCommand", inh()},
        {"getStreamingSpec", inh()},
        {"streamProcessDataStartCmd", {"port", arg("sampleTimeMs") = 100, n("timedSampling")}},
        {"parseStreamProcessDataCmd", inh()},
        {"streamProcessDataStopCmd", inh()},
        {"_readPortModes", {}},
        {"_getEventPorts", {n("port")}},
        {"_getStatusEventAvailableDirect", {n("port")}},
        {"_getNumPorts", {n("options")}},
        {"_getDsMode", {"port", "base", "stat", f("noLock"), n("statusOk")}},
        {"_isPortActive", inh()},
        {"_getMasterCycleTime", {"port", f("noLock")}},
        {"_getPortStatus", {"port", f("noLock")}},
        {"_checkAndReactivateIolinkMode", reactivate_params(d)},
        {"_readDsChunkSize", {"port", "base", "stat"}},
        {"_readDataStorage", {"port", n("iodd")}},
        {"_writeDataStorage", {"port", "data", n("iodd")}},
        {"_activatePorts", {n("ports"), n("options"), f("noLock")}},
        {"_readProcessData", {"ports", "stat", arg("adr") = "pdin", f("noLock"), arg("pdSel") = 1}},
        {"_writeProcessData", {"ports", "pdOut", "stat"}},
        {"_readDigitalInput", {"ports", "stat", arg("adr") = "pin2in"}},
        {"_writeDigitalOutput", {"ports", "value", "stat", arg("adr") = "pin2out"}},
        {"_getTimerInterval", auth_cid({"idx", "stat"})},
        {"_setTimerInterval", auth_cid({"idx", "intervalMs", "stat"})},
        {"_getTimerSubscriptionInfo", auth_cid({"idx", "callbackAddr", "stat"})},
        {"_subscribeTimer", auth_cid({"idx", "callbackAddr", "adrs", "stat"})},
        {"_unsubscribeTimer", {"idx", "callbackAddr", "stat", n("auth"), arg("cid") = -1, f("check")}},
        {"_setSmobAddr", auth_cid({"callbackAddr", "stat"})},
        {"_setSmobInterval", auth_cid({"intervalMs", "stat"})},
        {"_enableSmobPort", auth_cid({"port", "stat"})},
        {"_disableSmobPort", auth_cid({"port", "stat"})},
        {"_setSmobSendData", auth_cid({"port", "value", "stat"})},
        {"_getIolEventsSubscriptionInfo", auth_cid({"port", "callbackAddr", "stat"})},
        {"_subscribeIolEvents", auth_cid({"port", "callbackAddr", "stat"})},
        {"_unsubscribeIolEvents", auth_cid({"port", "callbackAddr", "stat"})},
        {"_getTree", {n("auth"), arg("cid") = -1}},
        {"_getTlgValueNotAvail", req({"adr", "stat"})},
        {"_getTlgValueNotExist", req({"adr", "stat"}, false)},
        {"_getTlgValueWithNoneCode", req({"adr", "stat", "noneCode"})},
        {"_getTlgTreeValue", {"name", "adr", "stat", n("auth"), arg("cid") = -1, f("raw"), t("check")}},
        {"_getTlgValue", req({"adr", "stat"})},
        {"_getTlgMultiTreeValues",
         {"name", "adrs", "stat", n("auth"), arg("cid") = -1, arg("base") = "", n("strip"), f("raw")}},
        {"_getTlgMulti",
         {"adrs", "stat", n("auth"), arg("cid") = -1, arg("base") = "", n("strip"), n("iodd"), f("noLock")}},
        {"_getTlgData", req({"adr", "stat"}, false)},
        {"_setTlgValueNotExist", set_req({"adr", "stat", "value"})},
        {"_setTlgValueWithNoneCode", set_req({"adr", "stat", "value", "noneCode"})},
        {"_setTlgValueStr", set_req({"adr", "stat", "value"})},
        {"_setTlgTreeValue", {"name", "adr", "stat", "value", n("auth"), arg("cid") = -1}},
        {"_setTlgValue", set_req({"adr", "stat", "value"})},
        {"_getTlg", req({"adr", "stat"})},
        {"__repr__", {}},
        {"isMasterEventCode", {"code"}, S},
        {"getMasterEventName", {"code", n("mode")}, S},
        {"getMasterEventDef", {}, S},
        {"multiDataCapabilities", {}, S},
        {"_getIolEventAdr", {"port"}, S,
         [](Args& a) -> py::object { return dev_adr(a[0]) + ifm_const("STR_IOLINK_EVENT"); }},
        {"_getPortEventAdr", {"port"}, S,
         [](Args& a) -> py::object { return port_adr(a[0]) + py::str("portevent"); }},
        {"_getTimerIntervalAdr", {"idx"}, S,
         [](Args& a) -> py::object { return timer_adr(a[0]) + py::str("interval"); }},
        {"_getTimerCounterAdr", {"idx"}, S,
         [](Args& a) -> py::object { return timer_adr(a[0]) + ifm_const("STR_COUNTER"); }},
        {"_getTimerAdr", {"idx"}, S, adr1(timer_adr)},
        {"_getSmobAdr", {}, S, [](Args&) -> py::object { return iot_setup_adr() + py::str("smob"); }},
        {"_getIotSetupAdr", {}, S, [](Args&) -> py::object { return iot_setup_adr(); }},
        {"_getPdInAdrs", {"ports"}, S, adr1(pd_in_adrs)},
        {"_getDevAdr", {"port"}, S, adr1(dev_adr)},
        {"_getDsAdr", {"port"}, S,
         [](Args& a) -> py::object { return port_adr(a[0]) + py::str("datastorage/"); }},
        {"_getPortAdr", {"port"}, S, adr1(port_adr)},
        {"_parseAdrPort", {"key", "prefixlen"}, S,
         [](Args& a) -> py::object { return parse_adr_port(a[0], a[1]); }},
    }, bodies, "IfmMasterDriver"));
    ifm::declare_master_state(c);
    ifm::attach_master_state(c.finish());
}

void bind_ip_master_driver(py::module_& m) {
    auto bs = bases(m, {"IpMasterDriver", "IfmMasterDriver"});
    ClassBuilder c(m, "IfmIpMasterDriver", bs, "ifm IP master");
    family::Bodies bodies;
    ifm::add_ifm_ip_master_ops(bodies);
    add_vops(c, bs, ifm::attach_some({
        {"__init__", {"baseDrv", "address", n("options"), f("connect")}},
        {"connect", {n("options"), f("check"), t("activatePorts")}},
        {"connected", inh()},
        {"disconnect", inh()},
        {"getMasterInfo", inh()},
        {"getStatusEventAvailable", {n("port")}},
        {"getStatusPdInvalid", inh()},
        {"streamProcessDataStartCmd", {"port", arg("sampleTimeMs") = 100, n("timedSampling")}},
        {"parseStreamProcessDataCmd", inh()},
        {"streamProcessDataStopCmd", inh()},
        {"disableEventChecking", inh()},
        {"enableEventChecking", inh()},
        {"_hasData", inh()},
        {"_checkMasterComm", {"stat"}},
        {"_processEvent",
         {"port", "ret", "address", "parseRawEvent", n("processMasterEvents"), t("store")}},
        {"_getSubscriptionCallback", {"callbackAddr"}},
        {"_initEventCallbackIp", {}},
        {"_getEventCallbackAddr", {}},
        {"_startEventCallback", inh()},
        {"_stopEventCallback", inh()},
        {"_hasEventListener", {"port"}},
        {"_addEventListener", {"port"}},
        {"_removeEventListener", {"port"}},
        {"_startPdListener", {"ports", "dtMs"}},
        {"_disableSmobAll", {"stat"}},
        {"_unsubscribeTimers", {}},
        {"_unsubscribeSmobTimer", {}},
        {"_stopPdListener", {"ports"}},
        {"_hasTimerListener", any()},
        {"_addTimerListener", {"idx", "adrs", "dtMs", "netAddr"}},
        {"_removeTimerListener", {"idx", "adrs", "netAddr"}},
        {"_resubscribeTimer", {"idx", "netAddr", n("add"), n("remove")}},
        {"getMinEventCheckPeriod", {}, S, returns(py::float_(1.0))},
        {"driverName", {}, S, driver_name_of("IfmIpBaseDriver")},
        {"getBaseDriverType", {}, S, class_named("IfmIpBaseDriver")},
        {"getDriverType", {}, S, class_named("IfmIp")},
    }, bodies, "IfmIpMasterDriver"));
    c.finish();
}

}  // namespace ifm_master_classes

void bind_ifm_master(py::module_& m) {
    using namespace ifm_master_classes;
    bind_master_driver(m);
    bind_ip_master_driver(m);
    auto bs = bases(m, {"CommonDrv"});
    ClassBuilder c(m, "IfmIp", bs, "ifm IP device driver");
    family::Bodies device;
    ifm::add_ifm_ip_device_ops(device);
    add_vops(c, bs, ifm::attach_some(ip_device_rows("IfmIpBaseDriver", "IfmIpMasterDriver"), device, "IfmIp"));
    c.finish();
}

}  // namespace tv::vendors
