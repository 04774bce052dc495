// Helpers of the USB serial transport.
#include "framework/transport/usb_serial.hpp"

#include "common/family/master_init.hpp"
#include "common/pyutil.hpp"

#include <vector>

namespace tv::framework::usb_util {

py::object serial_module() { return fw().attr("serial"); }

py::object list_ports() { return serial_module().attr("tools").attr("list_ports").attr("comports")(); }


py::object registry() { return family::driver_registry().object(); }

bool is_serial_error(py::error_already_set& e, const char* cls) {
    return e.matches(serial_module().attr(cls));
}

bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object call_kw(py::handle obj, PyObject* name, std::initializer_list<py::handle> args, PyObject* kwnames,
                   std::initializer_list<py::handle> kwvalues) {
    std::vector<PyObject*> argv;
    argv.reserve(1 + args.size() + kwvalues.size());
    argv.push_back(obj.ptr());
    for (py::handle h : args) argv.push_back(h.ptr());
    for (py::handle h : kwvalues) argv.push_back(h.ptr());
    return steal_or_throw(PyObject_VectorcallMethod(name, argv.data(), 1 + args.size(), kwnames));
}

py::object get(py::handle mapping, const char* key, py::handle dflt) {
    return mapping.attr("get")(py::str(key), dflt);
}

void close_quietly(py::handle port) {
    static PyObject* const key_close = interned("close");
    PyObject* argv[] = {port.ptr()};
    PyObject* r = PyObject_VectorcallMethod(key_close, argv, 1, nullptr);
    if (r) {
        Py_DECREF(r);
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
}

void log(const char* level, const char* fmt, std::initializer_list<py::handle> args) {
    py::object iodd = halvix_attr("CommonDriverManager").attr("iodd");
    if (iodd.is_none() || !is_true(iodd)) return;
    py::object logger = iodd.attr("_logger");
    py::list call_args;
    call_args.append(py::str(fmt));
    for (py::handle h : args) call_args.append(h);
    logger.attr(level)(*py::tuple(call_args));
}

}  // namespace tv::framework::usb_util
