#include "framework/enums/enums.hpp"
#include "framework/transport/transport.hpp"

namespace tv::framework {

namespace {

void bind_eth_base_driver(py::module_& m) {
    ClassBuilder c(m, "EthBaseDriver", {}, "Ethernet base driver");
    add_ops(c,
            {{"__init__", {}},
             {"exist", {n("searchPaths")}, OpKind::Static},
             {"refreshOptions", {"options"}}},
            not_yet());
    c.finish();
}

void bind_http_base_driver(py::module_& m) {
    ClassBuilder c(m, "HttpBaseDriver", {m.attr("EthBaseDriver"), m.attr("IoddBaseDriver")}, "Http base driver.");
    c.attr("ReqMode", make_enum(m, "ReqMode", m.attr("IntEnum"), "Request mode",
                                {{"REQ_GET", 0}, {"REQ_POST", 1}, {"REQ_DELETE", 2}}, c.name()));
    const auto S = OpKind::Static;
    std::vector<Op> ops = {
        {"__init__", {n("driverPaths"), n("options"), zero("portNumbering"), arg("timeout") = 5.0}},
        {"close", {}},
        {"isConnected", {"address"}},
        {"addConnected", {"address"}},
        {"removeConnected", {"address"}},
        {"discover", {n("address"), n("options"), n("match"), n("macStart")}},
        {"initHttp", {arg("maxsize") = 3}},
        {"getHttp", {"addr", "headers", zero("timeout")}},
        {"postHttp", {"addr", "body", "headers", zero("timeout")}},
        {"deleteHttp", {"addr", "body", "headers", zero("timeout")}},
        {"_reqHttp", {"meth", "addr", "body", "headers", zero("timeout")}},
        {"_sendRcv",
         {"address", "adr", "data", n("stat"), n("auth"), f("noLock"), zero("timeout"), zero("wait"), n("req")}},
        {"_getBroadcastIP", {"ipAddr", "netmask"}, S},
        {"_checkMacs", {"ipaddr", "rng", n("blacklist"), arg("maxNumParallel") = 32}, S},
        {"_macThreadId", {"addr", "macs", "sema"}, S},
        {"_getMac", {"addr"}, S},
        {"_checkPing", {"ipaddrs", n("blacklist"), arg("maxNumParallel") = 32}},
        {"_pingThreadId", {"addr", "infos", "blacklist", "sema"}},
    };
    add_ops(c, ops, not_yet());
    c.finish();
}

void bind_udp_base_driver(py::module_& m) {
    ClassBuilder c(m, "UdpBaseDriver", {m.attr("EthBaseDriver")}, "UDP base driver");
    std::vector<Op> ops = {
        {"__init__", {"udpPort", n("driverPaths"), n("options"), zero("portNumbering"), arg("timeout") = 2.3}},
        {"close", {}},
        {"initUdp", {"bindPort"}},
        {"setUdpTimeout", {n("secs")}},
        {"_udpDiscover", {"udp", n("address"), n("options"), n("match")}},
        {"_processDiscoverRet", {"data", "addr"}, OpKind::Method, abstract()},
        {"_processDiscoverData", {"data", "addr", n("options")}, OpKind::Method, abstract()},
        {"_clearBuffer", {t("logInfo")}},
    };
    add_ops(c, ops, not_yet());
    c.finish();
}

}  // namespace

void bind_eth_drivers(py::module_& m) {
    bind_eth_base_driver(m);
    bind_http_base_driver(m);
    bind_udp_base_driver(m);
}

}  // namespace tv::framework
