#include "vendors/bind.hpp"
#include "vendors/ifm/ifm_ops.hpp"
#include "vendors/ifm/ifm_state.hpp"
#include "vendors/module/util.hpp"

namespace tv::vendors {

using namespace params;

namespace ifm_ip_classes {

// The `_codes` entry of a result code, or null when the code has none.
py::object code_entry(py::handle code) {
    py::object entry = vm().attr("IfmIpBaseDriver").attr("_codes").attr("get")(code);
    return entry.is_none() ? py::object() : entry;
}

py::object unknown_code(py::handle code) { return py::str("code ") + py::str(code); }

py::object code_text(Args& a) {
    py::object e = code_entry(a[0]);
    if (!e) return unknown_code(a[0]);
    return py::str(e[py::int_(0)]) + py::str(" (") + py::str(a[0]) + py::str(")");
}

py::object error_text(Args& a) {
    py::object e = code_entry(a[0]);
    return e ? py::str(e[py::int_(0)]) : unknown_code(a[0]);
}

py::object error_description(Args& a) {
    return vm().attr("IfmIpBaseDriver").attr("_codes")[a[0]][py::int_(1)];
}

py::dict result_codes() {
    auto pair = [](const char* a, const char* b) { return py::make_tuple(a, b); };
    return code_table<py::tuple>({
        {200, pair("OK", "Request successfully processed")},
        {230, pair("OK but needs reboot", "Request successfully processed; IO-Link master must be restarted")},
        {231, pair("OK but block request not finished",
                   "Request successfully processed; blockwise request, but not yet finished")},
        {232, pair("Data has been accepted, but internally modified",
                   "New values have been accepted, but were adjusted by the IO-Link master (Master cycle time)")},
        {233, pair("IP settings (of IoT-Port) have been updated. Application needs to reload device. Wait at least 1 "
                   "second before reloading device.",
                   "IP settings have been successfully changed, IO-Link master will be reloaded; wait for at least 1 "
                   "second")},
        {400, pair("Bad request", "Invalid request")},
        {401, pair("Unauthorized", "Non authorised request")},
        {403, pair("Forbidden", "Forbidden request")},
        {404, pair("Service not found", "Service not found")},
        {500, pair("Internal Server Error", "Internal fault")},
        {503, pair("Service Unavailable",
                   "The service is not available (e. g. IO-Link port in wrong operating mode; no IO-Link device at "
                   "IO-Link port)")},
        {530, pair("The requested data is invalid", "Invalid process data")},
        {531, pair("IO-Link error", "Error in IO-Link Master / device")},
        {532, pair("PLC connected Error",
                   "Error while setting data, because IO-Link master is still connected to fieldbus PLC")},
    });
}

// The base driver's request operations: those of the telegram layer without its send function.
std::vector<Param> tlg_params() {
    return {"address", "adr", "stat", n("data"), n("auth"), arg("cid") = -1, f("noLock")};
}

std::vector<Param> set_params() {
    return {"address", "adr", "stat", "value", n("auth"), arg("cid") = -1, n("duration"), f("noLock")};
}

}  // namespace ifm_ip_classes

void bind_ifm_ip_base(py::module_& m) {
    using namespace ifm_ip_classes;
    auto bs = bases(m, {"HttpBaseDriver", "TcpListenerBaseDriver", "IfmBaseDriver", "IfmIpCommDriver"});
    ClassBuilder c(m, "IfmIpBaseDriver", bs, "ifm IP base driver");
    c.attr("_discoverTimeout", py::float_(5.0));
    c.attr("_codes", result_codes());
    family::Bodies bodies;
    ifm::add_ifm_ip_base_ops(bodies);
    add_vops(c, bs, ifm::attach_some({
        {"__init__", {n("driverPaths"), n("options"), zero("portNumbering")}},
        {"getMaster", {"target", n("options"), f("connect")}},
        {"getMasterInfo", {"address", "stat", f("noLock")}},
        {"discover", {n("address"), n("options"), n("match")}},
        {"discoveryBlink", {"target"}},
        {"refreshOptions", inh()},
        {"_getSmobListenerAddrPorts", {"netAddr"}},
        {"_getSmobListenerDtMs", {"address"}},
        {"_startSmobListener", {"address", "ports", "dtMs", "netAddr"}},
        {"_stopSmobListener", {"address", "ports", "netAddr"}},
        {"_getTimerListenerAddrAdrs", {"netAddr"}},
        {"_getTimerListenerDtMs", {"tmr", "address"}},
        {"_getTimerActiveIndexes", {"address"}},
        {"_hasTimerSubscribedPort", {"address", "port"}},
        {"_startTimerListener", {"address", "tmr", "adrs", "dtMs", "netAddr"}},
        {"_stopTimerListener", {"address", "tmr", "adrs", "netAddr"}},
        {"_getEventListenerAddrPorts", {"netAddr"}},
        {"_hasEventSubscribedPort", {"address", "port"}},
        {"_startEventListener", {"address", "port", "netAddr"}},
        {"_stopEventListener", {"address", "port", "netAddr"}},
        {"_hasSubscribedPort", {"address", "port", "portList"}, S},
        {"_eventListener", {"netAddr", "sock"}},
        {"_processTimer", {"evnum", "pload", "addr"}},
        {"_timerPush", {"addr", "evnum", "tmr", "counter", "pdIn", "data", "logger"}},
        {"_getTlgValue", tlg_params()},
        {"_getTlgMulti",
         {"address", "adrs", "stat", n("auth"), arg("cid") = -1, arg("base") = "", n("strip"), f("noLock")}},
        {"_getTlgData", tlg_params()},
        {"_setTlgValueStr", set_params()},
        {"_setTlgValue", set_params()},
        {"_getTlg", tlg_params()},
        {"_sendRcv", {"address", "data", n("stat"), n("auth"), f("noLock"), zero("timeout"), zero("wait")}},
        {"driverName", {}, S, returns_text("ifm-IP")},
        {"getMasterDriverType", {}, S, class_named("IfmIpMasterDriver")},
        {"_getCodeText", {"code"}, S, code_text},
        {"_getError", {"code"}, S, error_text},
        {"_getErrorDescription", {"code"}, S, error_description},
    }, bodies, "IfmIpBaseDriver"));
    ifm::declare_ip_base_state(c);
    ifm::attach_ip_base_state(c.finish());
}

}  // namespace tv::vendors
