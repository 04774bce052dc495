#include "framework/transport/usb_serial.hpp"

namespace tv::framework {

namespace {

constexpr OpKind M = OpKind::Method;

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
                          {"__init__", {n("driverPaths"), n("options"), zero("portNumbering")}, M, serial_base_init()},
                          {"getMaster", {"target", n("options"), f("connect")}, M, serial_get_master()},
                          {"getMasterInfo", {"address"}, M, serial_get_master_info()},
                          {"_getMasterInfo", {"address", n("options"), f("noLock")}, M, serial_get_master_info_pair()},
                          {"_getSerialMasters",
                           {"usbvid", "usbpid", n("address"), n("options"), n("match"), n("info"), f("noLock")},
                           M, serial_get_serial_masters()},
                          {"exist", {n("searchPaths")}, S, serial_exist()},
                          {"_usbToNameCode", {"vid", "pid"}, S, serial_usb_to_name_code()},
                      });
    c.finish();
}

void bind_usb_serial_master_driver(py::module_& m) {
    ClassBuilder c(m, "UsbSerialMasterDriver", {}, "USB master driver.");
    add_serial_ops(c, {
                          {"__init__",
                           {"baseDrv", "address", n("options"), f("connect"), arg("defTimeout") = 2.3,
                            arg("defRecvRetries") = 3},
                           M, usb_master_init()},
                          {"connect", {n("options"), f("check"), t("activatePorts")}, M, usb_master_connect()},
                          {"connected", {}, M, usb_master_connected()},
                          {"disconnect", {n("options"), f("force"), f("removeDriverOrigin"), f("check")}, M, usb_master_disconnect()},
                          {"reconnect", {n("options")}, M, usb_master_reconnect()},
                          {"refreshOptions", {"options"}, M, usb_master_refresh_options()},
                          {"getUsbMasterInfo", {n("options"), f("noLock")}, M, usb_master_get_usb_master_info(), "Retrieve USB master information."},
                          {"clearStatus", {"port"}, M, usb_master_clear_status()},
                          {"disableEventChecking", {}, M, usb_master_disable_event_checking()},
                          {"enableEventChecking", {}, M, usb_master_enable_event_checking()},
                          {"hasConnectionError", {}, M, usb_master_has_connection_error()},
                          {"_reconfigurePorts", {"modes", "dioModes"}, M, usb_master_reconfigure_ports()},
                          {"_getWrongDeviceInfo", {"port"}, M, usb_master_get_wrong_device_info()},
                          {"_readEventBuffer", {n("port")}, M, usb_master_read_event_buffer(), "Read event from buffer."},
                      });
    c.finish();
}

void bind_usb_serial(py::module_& m) {
    ClassBuilder c(m, "UsbSerial", {m.attr("CommonDrv")}, "USB IO-Link driver.");
    add_serial_ops(c, {
                          {"__init__", {"master", "port", "iodd"}, M, usb_device_init()},
                          {"connected", {}, M, usb_device_connected()},
                          {"disconnect", {n("options"), n("iodd")}, M, usb_device_disconnect()},
                          {"connect", {n("options"), n("iodd")}, M, usb_device_connect()},
                          {"read", {"index", zero("subIdx"), t("simAccessRightsCheck"), n("data")}, M, usb_device_read()},
                          {"write", {"index", "subIdx", "data", t("simAccessRightsCheck"), t("simWriteValueCheck")}, M,
                           usb_device_write()},
                          {"_updateTimeout", {"minTimeout"}, M, usb_device_update_timeout()},
                          {"__repr__", {}, M, usb_device_repr()},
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
