#include "framework/transport/comm_drivers.hpp"

namespace tv::framework {

namespace {

const std::vector<Param> process_event_params() {
    return {"port", "ret", "address", "parseRawEvent", n("processMasterEvents"), t("store")};
}

constexpr OpKind M = OpKind::Method;

const std::vector<Param> events_state_params() { return {"mode", "code", "instance", "address", "port"}; }

void bind_comm_driver(py::module_& m) {
    ClassBuilder c(m, "CommDriver", {}, "Generic communication driver.");
    const auto S = OpKind::Static;
    std::vector<Op> ops = {
        {"__init__", {}, OpKind::Method, comm_driver_init()},
        {"_processEventTmg", {"ret", n("address")}, OpKind::Method, process_event_tmg()},
        {"_processEvent", process_event_params(), OpKind::Method, abstract()},
        {"_processMasterEventsState", events_state_params(), OpKind::Method, abstract()},
        {"_checkUpdateEvents", {n("address")}, OpKind::Method, abstract()},
        {"_processEventEx",
         {"port", "ret", "address", "events", "eventOrder", "eventCounters", "eventBufferSize", "parseRawEvent",
          "processMasterEventsState", "store"},
         S, process_event_ex()},
        {"_parseTmgRawEvent", {"ret", "port", "address", "eventCounters"}, S, parse_tmg_raw_event()},
        {"_parseRestEvent", {"ret", "port", "address", "eventCounters"}, S, parse_rest_event()},
    };
    add_ops(c, ops, not_yet());
    c.finish();
}

void bind_usb_comm_driver(py::module_& m) {
    ClassBuilder c(m, "UsbCommDriver", {m.attr("CommDriver")}, "Generic USB communication driver.");
    std::vector<Op> ops = {
        {"__init__", {}, M, usb_init()},
        {"clearStreamBuffer", {}, M, usb_clear_stream_buffer()},
        {"getStreamBuffer", {}, M, usb_get_stream_buffer()},
        {"_processEvent", process_event_params(), M, usb_process_event()},
        {"_processUsbMasterTmgEventsState", events_state_params(), M, usb_events_state("_processMasterTmgEventsState")},
        {"_processUsbMasterStdEventsState", events_state_params(), M, usb_events_state("_processMasterStdEventsState")},
        {"_getStatusEventAvailableFromBuffer", {n("port")}, M, usb_status_event_available()},
    };
    add_ops(c, ops, not_yet());
    c.finish();
}

void bind_ip_comm_driver(py::module_& m) {
    ClassBuilder c(m, "IpCommDriver", {m.attr("CommDriver")}, "Generic IP communication driver.");
    std::vector<Op> ops = {
        {"__init__", {}, M, ip_init()},
        {"hasConnectionError", {n("address")}, M, ip_has_connection_error()},
        {"getLostDeviceInfo", {"address", "port"}, M, ip_get_lost_device_info()},
        {"clearStatus", {"address", "port"}, M, ip_clear_status()},
        {"_getWrongDeviceInfo", {"address", "port"}, M, ip_get_wrong_device_info()},
        {"_readEventBuffer", {"address", n("port")}, M, ip_read_event_buffer()},
        {"_processEvent", process_event_params(), M, ip_process_event()},
        {"_processIpMasterTmgEventsState", events_state_params(), M, ip_events_state("_processMasterTmgEventsState")},
        {"_processIpMasterStdEventsState", events_state_params(), M, ip_events_state("_processMasterStdEventsState")},
        {"_getStatusEventAvailableFromBuffer", {"address", n("port"), zero("numPorts")}, M, ip_status_event_available()},
        {"_tryGetMasterInfo", {"addr"}, M, ip_try_get_master_info()},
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
