#include "framework/device/common_drv.hpp"

#include "common/pyutil.hpp"

#include <vector>

namespace tv::framework {

namespace {

PyObject* const key_connected_flag = interned("_connected");
PyObject* const key_connected = interned("connected");
PyObject* const key_has_iolink = interned("hasIolink");
PyObject* const key_master = interned("master");
PyObject* const key_port = interned("port");
PyObject* const key_stat = interned("stat");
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
    check_connected(self);
    py::object state = call_method(self, key_has_iolink, {});
    int r = PyObject_RichCompareBool(state.ptr(), py::int_(0).ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    if (r && !positive(self, length)) throw Error("DriverException", message);
}

// The master call with the device's port first and its statistics last.
py::object forward(py::handle self, const char* op, std::initializer_list<py::handle> middle) {
    py::object master = getattr(self, key_master);
    py::object port = getattr(self, key_port), stat = getattr(self, key_stat);
    std::vector<PyObject*> argv{master.ptr(), port.ptr()};
    for (py::handle h : middle) argv.push_back(h.ptr());
    argv.push_back(stat.ptr());
    py::str name(op);
    return steal_or_throw(PyObject_VectorcallMethod(name.ptr(), argv.data(), argv.size(), nullptr));
}

}  // namespace

void check_connected(py::handle self) {
    if (!truthy(call_method(self, key_connected, {}))) raise(halvix_attr("NotConnectedException")());
}

Impl has_iolink() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        if (!truthy(getattr(self, key_connected_flag))) return py::int_(-1);
        py::object master = getattr(self, key_master);
        py::object port = getattr(self, key_port);
        py::object mode = steal_or_throw(PyObject_GetItem(getattr(master, key_port_modes).ptr(), port.ptr()));
        if (mode.is_none()) mode = call_method(master, key_get_port_mode, {port});
        return fw_class("IoddMasterDriver").attr("_hasIolink")(mode);
    };
}

Impl read_process_data() {
    return [](Args& a) -> py::object {
        check_available(a[0], key_pd_in, "Process data in is not available.");
        return forward(a[0], "readProcessData", {});
    };
}

Impl write_process_data() {
    return [](Args& a) -> py::object {
        check_available(a[0], key_pd_out, "Process data out is not available.");
        return forward(a[0], "writeProcessData", {a[1]});
    };
}

Impl get_write_process_data() {
    return [](Args& a) -> py::object {
        check_available(a[0], key_pd_out, "Process data out is not available.");
        return forward(a[0], "getWriteProcessData", {});
    };
}

Impl transfer_process_data() {
    return [](Args& a) -> py::object {
        check_connected(a[0]);
        if (!positive(a[0], key_pd_in) || !positive(a[0], key_pd_out))
            throw Error("DriverException", "Process data in/out is not available.");
        return forward(a[0], "transferProcessData", {a[1]});
    };
}

}  // namespace tv::framework
