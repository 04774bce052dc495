#include "vendors/bind.hpp"
#include "vendors/module/util.hpp"
#include "vendors/tmg/tmg_codec.hpp"
#include "vendors/tmg/tmg_state.hpp"
#include "vendors/tmg/tmg_transport_ops.hpp"

namespace tv::vendors {

using namespace params;

namespace tmg_ip_classes {

// Static forwarder to the operation of the same name of the TMG protocol core.
Impl to_tmg_core(const char* name) {
    return [name](Args& a) -> py::object {
        py::object op = vm().attr("TmgMasterDriver").attr(name);
        return a.size() > 1 ? op(a[0], a[1]) : op(a[0]);
    };
}

// A raw-mode table entry: a plain code, (code, detail) or (code, detail, "def").
py::object tmg_ip_raw(int code, int detail = -1, bool def = false) {
    if (detail < 0) return py::int_(code);
    if (def) return py::make_tuple(code, detail, "def");
    return py::make_tuple(code, detail);
}

py::dict mode_table(py::object modes, std::initializer_list<std::pair<const char*, py::object>> rows) {
    py::dict table;
    table[py::none()] = py::int_(15);
    for (const auto& [name, value] : rows) table[modes.attr(name)] = value;
    return table;
}

void bind_base_driver(py::module_& m) {
    auto bs = bases(m, {"HttpBaseDriver", "UdpBaseDriver", "TmgIpCommDriver"});
    ClassBuilder c(m, "TmgIpBaseDriver", bs, "TMG IP base driver");
    py::bytes dtool(tmg::TOOL_NAME);
    c.attr("_dtool", dtool);
    c.attr("_discovery", py::bytes(std::string("\x00\x10", 2) + std::string(dtool) + "-Device-Discovery" +
                                   std::string("\x00", 1)));
    py::object master = m.attr("IoddMasterDriver");
    c.attr("_modeCQmap", mode_table(master.attr("Mode"),
                                    {{"INACTIVE", tmg_ip_raw(0)}, {"PREOPERATE", tmg_ip_raw(1)}, {"SIO_INPUT", tmg_ip_raw(3, 0, true)},
                                     {"SIO_DIAGNOSTIC_INPUT", tmg_ip_raw(3, 1)}, {"SIO_INVERTED_INPUT", tmg_ip_raw(3, 2)},
                                     {"SIO_OUTPUT", tmg_ip_raw(4)}, {"PREOPERATE_FALLBACK", tmg_ip_raw(10)},
                                     {"OPERATE_FALLBACK", tmg_ip_raw(11)}, {"OPERATE", tmg_ip_raw(12)}, {"FALLBACK", tmg_ip_raw(13)}}));
    c.attr("_modeDIOmap", mode_table(master.attr("DioMode"),
                                     {{"DISABLED", tmg_ip_raw(0)}, {"INPUT", tmg_ip_raw(3, 0, true)},
                                      {"DIAGNOSTIC_INPUT", tmg_ip_raw(3, 1)}, {"INVERTED_INPUT", tmg_ip_raw(3, 2)},
                                      {"OUTPUT", tmg_ip_raw(4)}}));
    family::Bodies bodies;
    tmg::add_tmg_ip_base_ops(bodies);
    tmg::add_tmg_ip_discovery_ops(bodies);
    add_vops(c, bs, attach({
        {"__init__", {n("driverPaths"), n("options"), zero("portNumbering")}},
        {"close", inh()},
        {"getMaster", inh()},
        {"discover", {n("address"), n("options"), n("match")}},
        {"_processDiscoverRet", inh()},
        {"_processDiscoverData", inh()},
        {"discoveryBlink", {"target"}},
        {"getMasterInfo", {"address", "stat"}},
        {"readEvent", {"address", n("port"), zero("timeout")}},
        {"getStatusEventAvailable", {"address", n("port"), zero("numPorts")}},
        {"refreshOptions", inh()},
        {"_processStream", {"addr", "data"}},
        {"_checkAndStopStreaming", {"stat"}},
        {"_streamProcessDataStopCmd", {"address", "port"}},
        {"_sendTMG", {"address", "bytesdata", "stat", zero("wait")}},
        {"_sendTMGnoLock", {"address", "bytesdata", "stat", zero("wait")}},
        {"_sendTMGdata", {"address", "data", zero("wait")}},
        {"_recvTMG", {"address", "stat", f("readStream")}},
        {"_processTMG",
         {"address", "data", "stat", n("confCode"), zero("wait"), t("raiseErr"), n("errStr"), n("iodd"),
          n("retPort"), f("noLock")}},
        {"_processTMGmsg", {"ret", "confCode", "retPort"}, S},
        {"_checkUpdateEvents", {n("address")}},
        {"driverName", {}, S, returns_text("TMG-IP")},
        {"getMasterDriverType", {}, S, class_named("TmgIpMasterDriver")},
        {"isMasterEventCode", {"code"}, S, to_tmg_core("isMasterEventCode")},
        {"getMasterEventName", {"code", n("mode")}, S, to_tmg_core("getMasterEventName")},
        {"_getMasterInfo", {"data", "address"}, S},
    }, bodies, "TmgIpBaseDriver"));
    tmg::ip_base_state().declare(c);
    tmg::ip_base_state().attach(c.finish());
}

void bind_master_driver(py::module_& m) {
    auto bs = bases(m, {"IpMasterDriver", "TmgMasterDriver"});
    ClassBuilder c(m, "TmgIpMasterDriver", bs, "TMG IP master");
    family::Bodies commands;
    tmg::add_tmg_ip_commands_ops(commands);
    nested(c, m, "TmgIpMasterCommands", {m.attr("IoddMasterDriver").attr("IpMasterCommands")},
           "TMG-IP master commands",
           attach({{"__init__", {"master"}}, {"factoryReset", {"password"}}, {"setRTC", {}}}, commands, "TmgIpMasterCommands"));
    family::Bodies bodies;
    tmg::add_tmg_ip_master_ops(bodies);
    add_vops(c, bs, attach({
        {"__init__", {"baseDrv", "address", n("options"), f("connect")}},
        {"connect", {n("options"), f("check"), t("activatePorts")}},
        {"connected", inh()},
        {"disconnect", inh()},
        {"getMasterInfo", {}},
        {"getDataStorage", inh()},
        {"setDataStorage", inh()},
        {"readEvent", {n("port"), zero("timeout")}},
        {"getStatusEventAvailable", inh()},
        {"disableEventChecking", inh()},
        {"enableEventChecking", inh()},
        {"getIoddMasterBridge", inh()},
        {"streamProcessDataStopCmd", inh()},
        {"_activatePorts", inh()},
        {"_setDataStorageChunk", inh()},
        {"_hasData", inh()},
        {"_checkRefreshConnection", inh()},
        {"_sendConnectCmd", {}},
        {"_processTMGmsg", inh()},
        {"_processTMG",
         {"data", "stat", n("confCode"), arg("wait") = 0.001, t("raiseErr"), n("errStr"), n("iodd"), n("retPort"),
          f("noLock")}},
        {"_sendTMGdata", {"data", zero("wait")}},
        {"_recvTMG", inh()},
        {"__repr__", {}},
        {"driverName", {}, S, driver_name_of("TmgIpBaseDriver")},
        {"getBaseDriverType", {}, S, class_named("TmgIpBaseDriver")},
        {"getDriverType", {}, S, class_named("TmgIp")},
    }, bodies, "TmgIpMasterDriver"));
    c.finish();
}

}  // namespace tmg_ip_classes

void bind_tmg_ip(py::module_& m) {
    using namespace tmg_ip_classes;
    ClassBuilder(m, "TmgCommDriver", {}, "TMG communication driver").finish();
    {
        auto bs = bases(m, {"TmgCommDriver", "IpCommDriver"});
        ClassBuilder c(m, "TmgIpCommDriver", bs, "TMG IP comm driver");
        family::Bodies bodies;
        tmg::add_tmg_ip_comm_ops(bodies);
        add_vops(c, bs, attach({{"__init__", {}}}, bodies, "TmgIpCommDriver"));
        c.finish();
    }
    bind_base_driver(m);
    bind_master_driver(m);
}

// The per-port device driver; it stands in the module after the Balluff web master.
void bind_tmg_ip_device(py::module_& m) {
    using namespace tmg_ip_classes;
    auto bs = bases(m, {"CommonDrv"});
    ClassBuilder c(m, "TmgIp", bs, "TMG IP device driver");
    family::Bodies device;
    tmg::add_tmg_ip_device_ops(device);
    add_vops(c, bs, attach(ip_device_rows("TmgIpBaseDriver", "TmgIpMasterDriver"), device, "TmgIp"));
    c.finish();
}

}  // namespace tv::vendors
