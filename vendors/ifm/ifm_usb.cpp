#include "vendors/bind.hpp"
#include "vendors/module/util.hpp"

namespace tv::vendors {

using namespace params;

void bind_ifm_usb(py::module_& m) {
    {
        auto bs = bases(m, {"SerialBaseDriver", "IfmBaseDriver"});
        ClassBuilder c(m, "IfmUsbSerialBaseDriver", bs, "ifm USB base driver");
        add_vops(c, bs, {
            {"__init__", {n("driverPaths"), n("options"), zero("portNumbering")}},
            {"discover", {n("address"), n("options"), n("match"), n("info"), f("noLock")}},
            {"discoveryBlink", {"target"}},
            {"driverName", {}, S, returns_text("ifm-USB")},
            {"getMasterDriverType", {}, S, class_named("IfmUsbSerialMasterDriver")},
        });
        c.finish();
    }
    {
        auto bs = bases(m, {"UsbCommDriver", "IfmCommDriver"});
        ClassBuilder c(m, "IfmUsbCommDriver", bs, "ifm USB comm driver");
        add_vops(c, bs, {{"__init__", {}}});
        c.finish();
    }
    {
        auto bs = bases(m, {"UsbSerialMasterDriver", "IfmMasterDriver", "IfmUsbCommDriver"});
        ClassBuilder c(m, "IfmUsbSerialMasterDriver", bs, "ifm USB master driver");
        add_vops(c, bs, {
            {"__init__", {"baseDrv", "address", n("options"), f("connect")}},
            {"getMasterInfo", {f("noLock")}},
            {"getStatusEventAvailable", {n("port")}},
            {"getLostDeviceInfo", {"port"}},
            {"getStatusPdInvalid", {"port"}},
            {"_checkMasterComm", {"stat"}},
            {"_sendRcv", {"address", "data", "stat", n("auth"), f("noLock"), zero("timeout"), arg("wait") = 0.0001}},
            {"_sendRcvLock", {"address", "data", "stat", arg("wait") = 0.0001}},
            {"_sendRcvNoLock", {"address", "data", "stat", arg("wait") = 0.0001}},
            {"getDefaultEventCheckPeriod", {}, S, returns(py::float_(0.25))},
            {"getMinEventCheckPeriod", {}, S, returns(py::float_(0.15))},
            {"driverName", {}, S, driver_name_of("IfmUsbSerialBaseDriver")},
            {"getBaseDriverType", {}, S, class_named("IfmUsbSerialBaseDriver")},
            {"getDriverType", {}, S, class_named("IfmUsbSerial")},
        });
        c.finish();
    }
    auto bs = bases(m, {"UsbSerial"});
    ClassBuilder c(m, "IfmUsbSerial", bs, "ifm USB IO-Link device driver");
    add_vops(c, bs, {
        {"setWriteProcessDataValid", {"pdValid"}},
        {"getBaseDriverType", {}, S, class_named("IfmUsbSerialBaseDriver")},
        {"getMasterDriverType", {}, S, class_named("IfmUsbSerialMasterDriver")},
    });
    c.finish();
}

}  // namespace tv::vendors
