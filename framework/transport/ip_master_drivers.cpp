#include "framework/transport/transport.hpp"

namespace tv::framework {

namespace {

void bind_ip_master_driver(py::module_& m) {
    ClassBuilder c(m, "IpMasterDriver", {}, "IP master driver.");
    std::vector<Op> ops = {
        {"__init__", {"baseDrv", "address", n("options"), f("connect")}},
        {"clearStreamBuffer", {}},
        {"getStreamBuffer", {}},
        {"hasConnectionError", {}},
        {"getLostDeviceInfo", {"port"}},
        {"clearStatus", {"port"}},
        {"_getWrongDeviceInfo", {"port"}},
    };
    add_ops(c, ops, not_yet());
    c.finish();
}

void bind_tcp_master_driver(py::module_& m) {
    ClassBuilder c(m, "TcpMasterDriver", {m.attr("IpMasterDriver"), m.attr("IoddMasterDriver")}, "TCP master driver");
    std::vector<Op> ops = {
        {"__init__",
         {"baseDrv", "address", "port", n("options"), f("connect"), arg("defTimeout") = 2.0,
          arg("defRecvRetries") = 30}},
        {"connect", {n("options"), f("check"), t("activatePorts")}},
        {"tcpReconnect", {}},
        {"connected", {}},
        {"disconnect", {n("options"), f("force"), f("removeDriverOrigin"), f("check")}},
        {"refreshOptions", {"options"}},
        {"_tcpWriteRead", {"data", n("num"), f("noLock")}},
        {"_tcpWriteReadLock", {"data", n("num")}},
        {"_tcpWriteReadNoLock", {"data", n("num")}},
        {"_tcpWriteNoLock", {"data"}},
        {"_tcpReadNoLock", {"num"}},
        {"_connect", {}},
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
