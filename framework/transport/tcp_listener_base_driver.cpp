#include "framework/transport/transport.hpp"

namespace tv::framework {

void bind_tcp_listener_base_driver(py::module_& m) {
    ClassBuilder c(m, "TcpListenerBaseDriver", {m.attr("IoddBaseDriver")}, "TCP listener base driver");
    std::vector<Op> ops = {
        {"__init__", {n("driverPaths"), n("options"), zero("portNumbering"), arg("timeout") = 5.0}, OpKind::Method,
         [](Args&) -> py::object { return py::none(); }},
        {"_startListener",
         {"address", "port", "netAddr", "name", "threadList", "portAdr", "portList", "subscribedPorts", "listener",
          n("dtMs"), n("dtMsAdr"), n("listenerDtMs"), f("shared")}},
        {"_stopListener",
         {"address", "port", "netAddr", "name", "threadList", "portAdr", "portList", "subscribedPorts", n("dtMsAdr"),
          n("listenerDtMs"), n("shared")}},
        {"_initCallbackIp", {"address"}, OpKind::Static},
    };
    add_ops(c, ops, not_yet());
    c.finish();
}

}  // namespace tv::framework
