// The TMG USB family around its master driver: base driver, comm mixin, command set and device driver.
#include "common/family/family.hpp"
#include "vendors/module/util.hpp"
#include "vendors/tmg/tmg_transport_ops.hpp"

namespace tv::tmg {

namespace usb_family {

namespace py = pybind11;
using namespace family;

// Held as a C++ long: discover turns it into a Python int and passes it as the sole entry of a
// list.
constexpr long vendor_id = 0x2843;

// Looks the class up by name on each call and keeps no reference here; a missing name surfaces as
// a Python error.
py::object usb_family_class(const char* name) { return vendors::vm().attr(name); }

}  // namespace usb_family

void add_tmg_usb_base_ops(OpBodies& b) {
    using namespace usb_family;
    // __init__(self, driverPaths, options, portNumbering)
    b["__init__"] = [](Args& a) -> py::object {
        py::handle self = a[0];
        // Taken from the class and called with self spelled out: a look-up through self could find
        // this very body again and recurse.
        Ref init = get_attr(usb_family_class("SerialBaseDriver"), attr_name("__init__"));
        call(init, {self, a[1], a[2], a[3]});
        // Set after the base initialiser has run, so these values replace any it may have stored
        // under the same names.
        set_attr(self, attr_name("_version"), text_ref("1.6.13"));
        set_attr(self, attr_name("_build"), text_ref("0005"));
        set_attr(self, attr_name("_datum"), text_ref("2024/11/21"));
        set_attr(self, attr_name("_active"), Py_True);
        Ref registry = family::driver_registry();
        // Registration comes last: if a step above throws, a half-initialised driver never reaches
        // the registry.
        call_method(registry, attr_name("addBaseDriver"), self);
        return py::none();
    };
    // discover(self, address, options, match, info, noLock)
    b["discover"] = [](Args& a) -> py::object {
        Ref vids = Ref::steal(PyList_New(0));
        Ref vid = int_ref(vendor_id);
        // PyList_Append takes its own reference, so vid still releases its own; on failure the
        // Python error is already set and the throw carries it on.
        if (PyList_Append(vids.get(), vid.get()) < 0) throw py::error_already_set();
        // Two fixed arguments go first, then the caller's five in their own order, address to
        // noLock.
        return call_kw(a[0], "_getSerialMasters", {vids, int_ref(0), a[1], a[2], a[3], a[4], a[5]}).object();
    };
    b["discoveryBlink"] = [](Args&) -> py::object { raise_named("NotSupportedError"); };
}

void add_tmg_usb_comm_ops(OpBodies& b) {
    using namespace usb_family;
    // TmgCommDriver adds no state of its own.
    b["__init__"] = [](Args& a) -> py::object {
        Ref cls = Ref::from(usb_family_class("UsbCommDriver"));
        Ref init = get_attr(cls, attr_name("__init__"));
        call(init, a[0]);
        return py::none();
    };
}

void add_tmg_usb_family_commands_ops(OpBodies& b) {
    using namespace usb_family;
    b["__init__"] = [](Args& a) -> py::object {
        Ref cls = Ref::from(halvix_attr("MasterCommands"));
        Ref init = get_attr(cls, attr_name("__init__"));
        call(init, a[0], a[1]);
        return py::none();
    };
    // Throws without reading its arguments, so a call changes nothing on the object.
    b["setTransparentMode"] = [](Args&) -> py::object {
        throw Error("DriverException", "Transparent-Mode yet not supported");
    };
}

void add_tmg_usb_device_ops(OpBodies& b) {
    using namespace usb_family;
    // Forwarded without a connection check: the flag concerns the master's port.
    b["setWriteProcessDataValid"] = [](Args& a) -> py::object {
        py::handle self = a[0];
        // Master and port are read from the device at call time, so this body holds no copy that
        // could go stale.
        Ref master = get_attr(self, attr_name("master"));
        Ref port = get_attr(self, attr_name("port"));
        return call_method(master, attr_name("setWriteProcessDataValid"), port, a[1]).object();
    };
}

}  // namespace tv::tmg
