#include "framework/transport/transport.hpp"

namespace tv::framework {

namespace {

void bind_ble_base_driver(py::module_& m) {
    ClassBuilder c(m, "BleBaseDriver", {m.attr("IoddBaseDriver")}, "Bluetooth LE base driver");
    c.attr("_discoverTimeout", py::float_(15.0));
    c.attr("_checkSta", py::bool_(false));
    std::vector<Op> ops = {
        {"__init__", {n("driverPaths"), n("options"), zero("portNumbering")}},
        {"close", {}},
        {"refreshOptions", {"options"}},
        {"_bleDiscover", {n("address"), n("options"), n("match")}, OpKind::Async},
        {"exist", {n("searchPaths")}, OpKind::Static},
        {"checkBluetooth", {}, OpKind::StaticAsync},
    };
    add_ops(c, ops, not_yet());
    c.finish();
}

// The coroutine behind the hybrid reconnect: `retries` and `delay` are accepted by name only.
py::object reconnect_coroutine(ClassBuilder& c) {
    return make_function(c.spec("reconnect",
                                {Param("self"), n("options"), kwonly(), arg("retries") = 0, arg("delay") = 3.0},
                                FuncKind::Method, ""),
                         async_op(not_yet()));
}

void bind_ble_master_driver(py::module_& m) {
    ClassBuilder c(m, "BleMasterDriver", {}, "Bluetooth LE master driver");
    c.attr("_minConnectTimeout", py::float_(41.0));
    add_ops(c,
            {{"__init__", {"baseDrv", "address", n("options"), f("connect")}},
             {"hasConnectionError", {}}},
            not_yet());
    c.attr("reconnect", m.attr("hybrid_method")(reconnect_coroutine(c)));
    add_ops(c,
            {{"_devDisconnectedCb", {"client"}, OpKind::Method, abstract()},
             {"_initAfterConnect", {"client"}, OpKind::Async, abstract()},
             {"_cleanupBeforeDisonnect", {"client"}, OpKind::Async, abstract()}},
            not_yet());
    c.finish();
}

}  // namespace

void bind_ble_drivers(py::module_& m) {
    bind_ble_base_driver(m);
    bind_ble_master_driver(m);
}

}  // namespace tv::framework
