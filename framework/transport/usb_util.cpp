// Helpers of the USB serial transport.
#include "framework/transport/usb_serial.hpp"

#include "common/family/convert.hpp"
#include "common/family/master_init.hpp"
#include "common/family/names.hpp"
#include "common/pyutil.hpp"

#include <vector>

namespace tv::framework::usb_util {

py::object serial_module() { return fw().attr("serial"); }

py::object list_ports() {
    Ref listing;
    {
        Ref serial = Ref::from(serial_module());
        Ref tools = get_attr(serial, family::attr_name("tools"));
        Ref ports = get_attr(tools, family::attr_name("list_ports"));
        listing = get_attr(ports, family::attr_name("comports"));
    }
    return std::move(tv::call(listing)).object();
}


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
    Ref k = family::text_ref(key);
    return tv::call_method(mapping, family::attr_name("get"), k, dflt).object();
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

// The logger is Python code: only `Ref`s are held across it (see common/gil.hpp).
void log(const char* level, const char* fmt, std::initializer_list<py::handle> args) {
    Ref iodd;
    {
        Ref manager = Ref::from(halvix_attr("CommonDriverManager"));
        iodd = get_attr(manager, family::attr_name("iodd"));
    }
    if (iodd.is_none() || !is_true(iodd)) return;
    Ref logger = get_attr(iodd, family::attr_name("_logger"));
    Ref text = Ref::steal(PyUnicode_FromString(fmt));
    std::vector<PyObject*> argv{logger.get(), text.get()};
    for (py::handle h : args) argv.push_back(h.ptr());
    Ref::steal(PyObject_VectorcallMethod(family::attr_name(level), argv.data(), argv.size(), nullptr));
}

}  // namespace tv::framework::usb_util
