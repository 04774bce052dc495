// The TMG USB family around its master driver: base driver, comm mixin, command set and device driver.
#include "common/family/family.hpp"
#include "vendors/module/util.hpp"
#include "vendors/tmg/tmg_transport_ops.hpp"

namespace tv::tmg {

namespace usb_family {

namespace py = pybind11;
using namespace family;

constexpr long vendor_id = 0x2843;

py::object usb_family_class(const char* name) { return vendors::vm().attr(name); }

}  // namespace usb_family

void add_tmg_usb_base_ops(OpBodies& b) {
    using namespace usb_family;
    // __init__(self, driverPaths, options, portNumbering)
    b["__init__"] = [](Args& a) -> py::object {
        py::handle self = a[0];
        Ref init = get_attr(usb_family_class("SerialBaseDriver"), attr_name("__init__"));
        call(init, {self, a[1], a[2], a[3]});
        self.attr("_version") = py::str("1.6.13");
        self.attr("_build") = py::str("0005");
        self.attr("_datum") = py::str("2024/11/21");
        self.attr("_active") = py::bool_(true);
        Ref registry = get_attr(usb_family_class("IoddBaseDriver"), attr_name("commonDrivers"));
        call_method(registry, attr_name("addBaseDriver"), self);
        return py::none();
    };
    // discover(self, address, options, match, info, noLock)
    b["discover"] = [](Args& a) -> py::object {
        Ref vids = Ref::steal(PyList_New(0));
        Ref vid = int_ref(vendor_id);
        if (PyList_Append(vids.get(), vid.get()) < 0) throw py::error_already_set();
        return call_kw(a[0], "_getSerialMasters", {vids, int_ref(0), a[1], a[2], a[3], a[4], a[5]}).object();
    };
    b["discoveryBlink"] = [](Args&) -> py::object { raise(halvix_attr("NotSupportedError")); };
}

void add_tmg_usb_comm_ops(OpBodies& b) {
    using namespace usb_family;
    // TmgCommDriver adds no state of its own.
    b["__init__"] = [](Args& a) -> py::object {
        call(usb_family_class("UsbCommDriver").attr("__init__"), {a[0]});
        return py::none();
    };
}

void add_tmg_usb_family_commands_ops(OpBodies& b) {
    using namespace usb_family;
    b["__init__"] = [](Args& a) -> py::object {
        call(halvix_attr("MasterCommands").attr("__init__"), {a[0], a[1]});
        return py::none();
    };
    b["setTransparentMode"] = [](Args&) -> py::object {
        throw Error("DriverException", "Transparent-Mode yet not supported");
    };
}

void add_tmg_usb_device_ops(OpBodies& b) {
    using namespace usb_family;
    // Forwarded without a connection check: the flag concerns the master's port.
    b["setWriteProcessDataValid"] = [](Args& a) -> py::object {
        py::handle self = a[0];
        return call_method(self.attr("master"), "setWriteProcessDataValid", {self.attr("port"), a[1]});
    };
}

}  // namespace tv::tmg
