#include "framework/transport/ip_ops.hpp"

namespace tv::framework {

namespace {

void bind_ble_base_driver(py::module_& m) {
    ClassBuilder c(m, "BleBaseDriver", {m.attr("IoddBaseDriver")}, "Bluetooth LE base driver");
    c.attr("_discoverTimeout", py::float_(15.0));
    c.attr("_checkSta", py::bool_(false));
    const auto M = OpKind::Method;
    std::vector<Op> ops = {
        {"__init__", {n("driverPaths"), n("options"), zero("portNumbering")}, M, ble_init()},
        {"close", {}, M, ble_close()},
        {"refreshOptions", {"options"}, M, ble_refresh_options()},
        {"_bleDiscover", {n("address"), n("options"), n("match")}, M, ble_discover()},
        {"exist", {n("searchPaths")}, OpKind::Static, ble_exist()},
        {"checkBluetooth", {}, OpKind::Static, ble_check_bluetooth()},
    };
    add_ops(c, ops, not_yet());
    c.finish();
}

// The coroutine behind the hybrid reconnect: `retries` and `delay` are accepted by name only.
py::object reconnect_coroutine(ClassBuilder& c) {
    return make_function(c.spec("reconnect",
                                {Param("self"), n("options"), kwonly(), arg("retries") = 0, arg("delay") = 3.0},
                                FuncKind::Method, ""),
                         blem_reconnect());
}

void bind_ble_master_driver(py::module_& m) {
    ClassBuilder c(m, "BleMasterDriver", {}, "Bluetooth LE master driver");
    c.attr("_minConnectTimeout", py::float_(41.0));
    add_ops(c,
            {{"__init__", {"baseDrv", "address", n("options"), f("connect")}, OpKind::Method, blem_init()},
             {"hasConnectionError", {}, OpKind::Method, blem_has_connection_error()}},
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
