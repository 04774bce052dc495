#include "framework/transport/transport.hpp"

namespace tv::framework {

namespace {

// The serial-port package is optional at load; the USB serial transport refuses clearly without it.
Impl needs_serial(Impl impl) {
    return [impl](Args& a) -> py::object {
        if (!py::hasattr(fw(), "serial"))
            throw Error("DriverException",
                        "The USB serial transport needs the package pyserial, which is not installed.");
        return impl(a);
    };
}

void add_serial_ops(ClassBuilder& c, const std::vector<Op>& ops) {
    std::vector<Op> guarded = ops;
    for (Op& op : guarded)
        if (op.kind == OpKind::Method && std::string(op.name) != "__repr__") op.impl = needs_serial(op.impl ? op.impl : not_yet());
    add_ops(c, guarded, not_yet());
}

void bind_serial_base_driver(py::module_& m) {
    ClassBuilder c(m, "SerialBaseDriver", {m.attr("IoddBaseDriver")}, "USB serial base driver.");
    const auto S = OpKind::Static;
    add_serial_ops(c, {
                          {"__init__", {n("driverPaths"), n("options"), zero("portNumbering")}},
                          {"getMaster", {"target", n("options"), f("connect")}},
                          {"getMasterInfo", {"address"}},
                          {"_getMasterInfo", {"address", n("options"), f("noLock")}},
                          {"_getSerialMasters",
                           {"usbvid", "usbpid", n("address"), n("options"), n("match"), n("info"), f("noLock")}},
                          {"exist", {n("searchPaths")}, S},
                          {"_usbToNameCode", {"vid", "pid"}, S},
                      });
    c.finish();
}

void bind_usb_serial_master_driver(py::module_& m) {
    ClassBuilder c(m, "UsbSerialMasterDriver", {}, "USB master driver.");
    add_serial_ops(c, {
                          {"__init__",
                           {"baseDrv", "address", n("options"), f("connect"), arg("defTimeout") = 2.3,
                            arg("defRecvRetries") = 3}},
                          {"connect", {n("options"), f("check"), t("activatePorts")}},
                          {"connected", {}},
                          {"disconnect", {n("options"), f("force"), f("removeDriverOrigin"), f("check")}},
                          {"reconnect", {n("options")}},
                          {"refreshOptions", {"options"}},
                          {"getUsbMasterInfo", {n("options"), f("noLock")}},
                          {"clearStatus", {"port"}},
                          {"disableEventChecking", {}},
                          {"enableEventChecking", {}},
                          {"hasConnectionError", {}},
                          {"_reconfigurePorts", {"modes", "dioModes"}},
                          {"_getWrongDeviceInfo", {"port"}},
                          {"_readEventBuffer", {n("port")}},
                      });
    c.finish();
}

void bind_usb_serial(py::module_& m) {
    ClassBuilder c(m, "UsbSerial", {m.attr("CommonDrv")}, "USB IO-Link driver.");
    add_serial_ops(c, {
                          {"__init__", {"master", "port", "iodd"}},
                          {"connected", {}},
                          {"disconnect", {n("options"), n("iodd")}},
                          {"connect", {n("options"), n("iodd")}},
                          {"read", {"index", zero("subIdx"), t("simAccessRightsCheck"), n("data")}},
                          {"write", {"index", "subIdx", "data", t("simAccessRightsCheck"), t("simWriteValueCheck")}},
                          {"_updateTimeout", {"minTimeout"}},
                          {"__repr__", {}},
                      });
    c.finish();
}

}  // namespace

void bind_usb_serial_drivers(py::module_& m) {
    bind_serial_base_driver(m);
    bind_usb_serial_master_driver(m);
    bind_usb_serial(m);
}

}  // namespace tv::framework
