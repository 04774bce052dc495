/*
 * Implements the process-data methods of a device driver by checking the request and then
 * forwarding it to the master. Read, write and read-back of the written data share
 * `check_available`, which asks for the connection, the IO-Link state and the data length of one
 * direction. Transfer makes its own, stricter check of both directions. The state comes from the
 * port mode that the master holds for the device's port.
 */
#include "framework/device/common_drv.hpp"
#include "framework/device/kavrel.hpp"

#include "common/pyutil.hpp"

#include <vector>

namespace tv::framework {

namespace {

PyObject* const key_connected_flag = interned("_connected");
PyObject* const key_has_iolink = interned("hasIolink");
PyObject* const key_master = interned("master");
PyObject* const key_port = interned("port");
PyObject* const key_port_modes = interned("_portModes");
PyObject* const key_get_port_mode = interned("getPortMode");
PyObject* const key_pd_in = interned("pdInByteLength");
PyObject* const key_pd_out = interned("pdOutByteLength");

// `value > 0`, with a length that page 1 has not given yet counting as none available.
bool positive(py::handle self, PyObject* length) {
    py::object value = getattr(self, length);
    if (value.is_none()) return false;
    int r = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Process data of one direction may be exchanged unless the port is in IO-Link mode without that data.
void check_available(py::handle self, PyObject* length, const char* message) {
    check_facade_connected(self);
    // Called by name on the object, so a subclass that overrides `hasIolink` is respected.
    py::object state = call_method(self, key_has_iolink, {});
    int r = PyObject_RichCompareBool(state.ptr(), py::int_(0).ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    // The length matters only for a state above 0. State 2 with a length of 0 or None throws,
    // while state 0 with the same length passes.
    if (r && !positive(self, length)) throw Error("DriverException", message);
}

PyObject* const key_read_pd = interned("readProcessData");
PyObject* const key_write_pd = interned("writeProcessData");
PyObject* const key_get_write_pd = interned("getWriteProcessData");
PyObject* const key_transfer_pd = interned("transferProcessData");

}  // namespace

Impl has_iolink() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        // Answered before the master or the port is touched.
        if (!is_true(getattr(self, key_connected_flag))) return py::int_(-1);
        // `Ref`s across the master's look-up of the port mode, which may give the GIL up.
        Ref master = get_attr(self, key_master);
        Ref port = get_attr(self, key_port);
        Ref mode;
        {
            Ref modes = get_attr(master, key_port_modes);
            mode = Ref::steal(PyObject_GetItem(modes.get(), port.get()));
        }
        // None in the master's table means that the mode is not known yet, so the master is asked
        // for it.
        if (mode.is_none()) mode = Ref::from(call_method(master, key_get_port_mode, {port}));
        Ref generic = Ref::from(fw_class("IoddMasterDriver"));
        // Looked up on the class and given only the mode, so the attributes of this particular
        // master play no part.
        return call_method(generic, "_hasIolink", {mode});
    };
}

Impl read_process_data() {
    return [](Args& a) -> py::object {
        check_available(a[0], key_pd_in, "Process data in is not available.");
        return call_master_with_stat(a[0], key_read_pd);
    };
}

Impl write_process_data() {
    return [](Args& a) -> py::object {
        check_available(a[0], key_pd_out, "Process data out is not available.");
        return call_master_with_stat(a[0], key_write_pd, a[1]);
    };
}

Impl get_write_process_data() {
    return [](Args& a) -> py::object {
        // Reading back written data concerns the output direction, hence the output length.
        check_available(a[0], key_pd_out, "Process data out is not available.");
        return call_master_with_stat(a[0], key_get_write_pd);
    };
}

Impl transfer_process_data() {
    return [](Args& a) -> py::object {
        check_facade_connected(a[0]);
        // Both lengths must be above 0 whatever the IO-Link state is: `hasIolink` is not
        // consulted, so a port without IO-Link is refused here when a length is None.
        if (!positive(a[0], key_pd_in) || !positive(a[0], key_pd_out))
            throw Error("DriverException", "Process data in/out is not available.");
        return call_master_with_stat(a[0], key_transfer_pd, a[1]);
    };
}

}  // namespace tv::framework
