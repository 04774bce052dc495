#include "vendors/bind.hpp"
#include "vendors/ifm/ifm_master_ops.hpp"
#include "vendors/ifm/ifm_ops.hpp"
#include "vendors/ifm/ifm_state.hpp"
#include "vendors/module/util.hpp"

namespace tv::vendors {

using namespace params;

void bind_ifm_usb(py::module_& m) {
    {
        auto bs = bases(m, {"SerialBaseDriver", "IfmBaseDriver"});
        ClassBuilder c(m, "IfmUsbSerialBaseDriver", bs, "ifm USB base driver");
        family::Bodies bodies;
        ifm::add_ifm_usb_base_ops(bodies);
        add_vops(c, bs, attach({
            {"__init__", {n("driverPaths"), n("options"), zero("portNumbering")}},
            {"discover", {n("address"), n("options"), n("match"), n("info"), f("noLock")}},
            {"discoveryBlink", {"target"}},
            {"driverName", {}, S, returns_text("ifm-USB")},
            {"getMasterDriverType", {}, S, class_named("IfmUsbSerialMasterDriver")},
        }, bodies, "IfmUsbSerialBaseDriver"));
        ifm::declare_usb_base_state(c);
        ifm::attach_usb_base_state(c.finish());
    }
    {
        auto bs = bases(m, {"UsbCommDriver", "IfmCommDriver"});
        ClassBuilder c(m, "IfmUsbCommDriver", bs, "ifm USB comm driver");
        family::Bodies bodies;
        ifm::add_ifm_usb_comm_ops(bodies);
        add_vops(c, bs, attach({{"__init__", {}}}, bodies, "IfmUsbCommDriver"));
        c.finish();
    }
    {
        auto bs = bases(m, {"UsbSerialMasterDriver", "IfmMasterDriver", "IfmUsbCommDriver"});
        ClassBuilder c(m, "IfmUsbSerialMasterDriver", bs, "ifm USB master driver");
        family::Bodies bodies;
        ifm::add_ifm_usb_master_ops(bodies);
        ifm::add_ifm_usb_event_ops(bodies);
        add_vops(c, bs, ifm::attach_some({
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
        }, bodies, "IfmUsbSerialMasterDriver"));
        ifm::declare_usb_state(c);
        ifm::attach_usb_state(c.finish());
    }
    auto bs = bases(m, {"UsbSerial"});
    ClassBuilder c(m, "IfmUsbSerial", bs, "ifm USB IO-Link device driver");
    family::Bodies bodies;
    ifm::add_ifm_usb_device_ops(bodies);
    add_vops(c, bs, attach({
        {"setWriteProcessDataValid", {"pdValid"}},
        {"getBaseDriverType", {}, S, class_named("IfmUsbSerialBaseDriver")},
        {"getMasterDriverType", {}, S, class_named("IfmUsbSerialMasterDriver")},
    }, bodies, "IfmUsbSerial"));
    c.finish();
}

}  // namespace tv::vendors
