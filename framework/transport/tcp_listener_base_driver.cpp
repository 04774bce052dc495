#include "framework/transport/ip_ops.hpp"

namespace tv::framework {

void bind_tcp_listener_base_driver(py::module_& m) {
    ClassBuilder c(m, "TcpListenerBaseDriver", {m.attr("IoddBaseDriver")}, "TCP listener base driver");
    std::vector<Op> ops = {
        {"__init__", {n("driverPaths"), n("options"), zero("portNumbering"), arg("timeout") = 5.0}, OpKind::Method,
         [](Args&) -> py::object { return py::none(); }},
        {"_startListener",
         {"address", "port", "netAddr", "name", "threadList", "portAdr", "portList", "subscribedPorts", "listener",
          n("dtMs"), n("dtMsAdr"), n("listenerDtMs"), f("shared")},
         OpKind::Method, tcp_start_listener(), "Starts listener if not started and adds port to listener"},
        {"_stopListener",
         {"address", "port", "netAddr", "name", "threadList", "portAdr", "portList", "subscribedPorts", n("dtMsAdr"),
          n("listenerDtMs"), n("shared")},
         OpKind::Method, tcp_stop_listener(), "Removes port from listener and stops listener if nothing to listen"},
        {"_initCallbackIp", {"address"}, OpKind::Static, tcp_init_callback_ip()},
    };
    add_ops(c, ops, not_yet());
    c.finish();
}

}  // namespace tv::framework
