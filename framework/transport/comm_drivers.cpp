#include "framework/transport/transport.hpp"

namespace tv::framework {

namespace {

const std::vector<Param> process_event_params() {
    return {"port", "ret", "address", "parseRawEvent", n("processMasterEvents"), t("store")};
}

const std::vector<Param> events_state_params() { return {"mode", "code", "instance", "address", "port"}; }

void bind_comm_driver(py::module_& m) {
    ClassBuilder c(m, "CommDriver", {}, "Generic communication driver.");
    const auto S = OpKind::Static;
    std::vector<Op> ops = {
        {"__init__", {}},
        {"_processEventTmg", {"ret", n("address")}},
        {"_processEvent", process_event_params(), OpKind::Method, abstract()},
        {"_processMasterEventsState", events_state_params(), OpKind::Method, abstract()},
        {"_checkUpdateEvents", {n("address")}, OpKind::Method, abstract()},
        {"_processEventEx",
         {"port", "ret", "address", "events", "eventOrder", "eventCounters", "eventBufferSize", "parseRawEvent",
          "processMasterEventsState", "store"},
         S},
        {"_parseTmgRawEvent", {"ret", "port", "address", "eventCounters"}, S},
        {"_parseRestEvent", {"ret", "port", "address", "eventCounters"}, S},
    };
    add_ops(c, ops, not_yet());
    c.finish();
}

void bind_usb_comm_driver(py::module_& m) {
    ClassBuilder c(m, "UsbCommDriver", {m.attr("CommDriver")}, "Generic USB communication driver.");
    std::vector<Op> ops = {
        {"__init__", {}},
        {"clearStreamBuffer", {}},
        {"getStreamBuffer", {}},
        {"_processEvent", process_event_params()},
        {"_processUsbMasterTmgEventsState", events_state_params()},
        {"_processUsbMasterStdEventsState", events_state_params()},
        {"_getStatusEventAvailableFromBuffer", {n("port")}},
    };
    add_ops(c, ops, not_yet());
    c.finish();
}

void bind_ip_comm_driver(py::module_& m) {
    ClassBuilder c(m, "IpCommDriver", {m.attr("CommDriver")}, "Generic IP communication driver.");
    std::vector<Op> ops = {
        {"__init__", {}},
        {"hasConnectionError", {n("address")}},
        {"getLostDeviceInfo", {"address", "port"}},
        {"clearStatus", {"address", "port"}},
        {"_getWrongDeviceInfo", {"address", "port"}},
        {"_readEventBuffer", {"address", n("port")}},
        {"_processEvent", process_event_params()},
        {"_processIpMasterTmgEventsState", events_state_params()},
        {"_processIpMasterStdEventsState", events_state_params()},
        {"_getStatusEventAvailableFromBuffer", {"address", n("port"), zero("numPorts")}},
        {"_tryGetMasterInfo", {"addr"}},
    };
    add_ops(c, ops, not_yet());
    c.finish();
}

}  // namespace

void bind_comm_drivers(py::module_& m) {
    bind_comm_driver(m);
    bind_usb_comm_driver(m);
    bind_ip_comm_driver(m);
}

}  // namespace tv::framework
