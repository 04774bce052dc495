#include "framework/transport/ip_ops.hpp"

namespace tv::framework {

namespace {

void bind_ip_master_driver(py::module_& m) {
    ClassBuilder c(m, "IpMasterDriver", {}, "IP master driver.");
    const auto M = OpKind::Method;
    std::vector<Op> ops = {
        {"__init__", {"baseDrv", "address", n("options"), f("connect")}, M, ipm_init()},
        {"clearStreamBuffer", {}, M, ipm_clear_stream_buffer()},
        {"getStreamBuffer", {}, M, ipm_get_stream_buffer()},
        {"hasConnectionError", {}, M, ipm_forward("hasConnectionError", false)},
        {"getLostDeviceInfo", {"port"}, M, ipm_forward("getLostDeviceInfo", true)},
        {"clearStatus", {"port"}, M, ipm_forward("clearStatus", true)},
        {"_getWrongDeviceInfo", {"port"}, M, ipm_forward("_getWrongDeviceInfo", true)},
    };
    add_ops(c, ops, not_yet());
    c.finish();
}

void bind_tcp_master_driver(py::module_& m) {
    ClassBuilder c(m, "TcpMasterDriver", {m.attr("IpMasterDriver"), m.attr("IoddMasterDriver")}, "TCP master driver");
    const auto M = OpKind::Method;
    std::vector<Op> ops = {
        {"__init__",
         {"baseDrv", "address", "port", n("options"), f("connect"), arg("defTimeout") = 2.0,
          arg("defRecvRetries") = 30},
         M, tcpm_init()},
        {"connect", {n("options"), f("check"), t("activatePorts")}, M, tcpm_connect()},
        {"tcpReconnect", {}, M, tcpm_reconnect()},
        {"connected", {}, M, tcpm_connected()},
        {"disconnect", {n("options"), f("force"), f("removeDriverOrigin"), f("check")}, M, tcpm_disconnect()},
        {"refreshOptions", {"options"}, M, tcpm_refresh_options()},
        {"_tcpWriteRead", {"data", n("num"), f("noLock")}, M, tcpm_write_read()},
        {"_tcpWriteReadLock", {"data", n("num")}, M, tcpm_write_read_lock()},
        {"_tcpWriteReadNoLock", {"data", n("num")}, M, tcpm_write_read_no_lock()},
        {"_tcpWriteNoLock", {"data"}, M, tcpm_write_no_lock()},
        {"_tcpReadNoLock", {"num"}, M, tcpm_read_no_lock()},
        {"_connect", {}, M, tcpm_open()},
    };
    add_ops(c, ops, not_yet());
    c.finish();
}

}  // namespace

void bind_ip_master_drivers(py::module_& m) {
    bind_ip_master_driver(m);
    bind_tcp_master_driver(m);
}

}  // namespace tv::framework
