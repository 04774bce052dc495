#include "framework/enums/enums.hpp"
#include "framework/transport/ip_ops.hpp"

namespace tv::framework {

namespace {

void bind_eth_base_driver(py::module_& m) {
    ClassBuilder c(m, "EthBaseDriver", {}, "Ethernet base driver");
    add_ops(c,
            {{"__init__", {}, OpKind::Method, eth_init()},
             {"exist", {n("searchPaths")}, OpKind::Static, eth_exist()},
             {"refreshOptions", {"options"}, OpKind::Method, eth_refresh_options()}},
            not_yet());
    c.finish();
}

void bind_http_base_driver(py::module_& m) {
    ClassBuilder c(m, "HttpBaseDriver", {m.attr("EthBaseDriver"), m.attr("IoddBaseDriver")}, "Http base driver.");
    c.attr("ReqMode", make_enum(m, "ReqMode", m.attr("IntEnum"), "Request mode",
                                {{"REQ_GET", 0}, {"REQ_POST", 1}, {"REQ_DELETE", 2}}, c.name()));
    const auto S = OpKind::Static;
    const auto M = OpKind::Method;
    std::vector<Op> ops = {
        {"__init__", {n("driverPaths"), n("options"), zero("portNumbering"), arg("timeout") = 5.0}, M, http_init()},
        {"close", {}, M, http_close()},
        {"isConnected", {"address"}, M, http_is_connected()},
        {"addConnected", {"address"}, M, http_add_connected()},
        {"removeConnected", {"address"}, M, http_remove_connected()},
        {"discover", {n("address"), n("options"), n("match"), n("macStart")}, M, http_discover()},
        {"initHttp", {arg("maxsize") = 3}, M, http_init_http(), "Initialize http manager.\n\nmaxsize (int): max number of concurrent connections"},
        {"getHttp", {"addr", "headers", zero("timeout")}, M, http_request("GET", false), "Read http address"},
        {"postHttp", {"addr", "body", "headers", zero("timeout")}, M, http_request("POST", true), "Post http address"},
        {"deleteHttp", {"addr", "body", "headers", zero("timeout")}, M, http_request("DELETE", true), "Delete http address"},
        {"_reqHttp", {"meth", "addr", "body", "headers", zero("timeout")}, M, http_req_http()},
        {"_sendRcv",
         {"address", "adr", "data", n("stat"), n("auth"), f("noLock"), zero("timeout"), zero("wait"), n("req")}, M, http_send_rcv()},
        {"_getBroadcastIP", {"ipAddr", "netmask"}, S, http_broadcast_ip()},
        {"_checkMacs", {"ipaddr", "rng", n("blacklist"), arg("maxNumParallel") = 32}, S, http_check_macs()},
        {"_macThreadId", {"addr", "macs", "sema"}, S, http_mac_thread()},
        {"_getMac", {"addr"}, S, http_get_mac()},
        {"_checkPing", {"ipaddrs", n("blacklist"), arg("maxNumParallel") = 32}, M, http_check_ping()},
        {"_pingThreadId", {"addr", "infos", "blacklist", "sema"}, M, http_ping_thread()},
    };
    add_ops(c, ops, not_yet());
    c.finish();
}

void bind_udp_base_driver(py::module_& m) {
    ClassBuilder c(m, "UdpBaseDriver", {m.attr("EthBaseDriver")}, "UDP base driver");
    const auto M = OpKind::Method;
    std::vector<Op> ops = {
        {"__init__", {"udpPort", n("driverPaths"), n("options"), zero("portNumbering"), arg("timeout") = 2.3}, M, udp_init()},
        {"close", {}, M, udp_close()},
        {"initUdp", {"bindPort"}, M, udp_init_udp()},
        {"setUdpTimeout", {n("secs")}, M, udp_set_timeout(), "Set timeout."},
        {"_udpDiscover", {"udp", n("address"), n("options"), n("match")}, M, udp_discover()},
        {"_processDiscoverRet", {"data", "addr"}, OpKind::Method, abstract()},
        {"_processDiscoverData", {"data", "addr", n("options")}, OpKind::Method, abstract()},
        {"_clearBuffer", {t("logInfo")}, M, udp_clear_buffer()},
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
