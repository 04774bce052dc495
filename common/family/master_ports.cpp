#include "common/family/master_ports.hpp"

#include "common/family/attr_site.hpp"
#include "common/family/call.hpp"
#include "common/family/convert.hpp"
#include "common/family/names.hpp"

namespace tv::family {

namespace {

long long port_count(py::handle self) {
    Ref n = get_attr(self, attr_name("numPorts"));
    Ref index = Ref::steal(PyNumber_Index(n.get()));
    const long long value = PyLong_AsLongLong(index.get());
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

Ref index_range(long long count) {
    Ref out = Ref::steal(PyList_New(0));
    for (long long i = 0; i < count; ++i) {
        Ref v = int_ref(i);
        if (PyList_Append(out.get(), v.get()) < 0) throw py::error_already_set();
    }
    return out;
}

// The operation `name` as the framework's master class defines it. Looked up under the GIL without a static
// guard, which a thread waiting for the GIL could deadlock on; kept for the process's life.
PyObject* master_own(PyObject*& slot, PyObject* name) {
    if (!slot) slot = own_function(framework_class("IoddMasterDriver"), name);
    return slot;
}

// `int(value)` of a port; a value that is no port number is the conversion's error (ValueError or TypeError)
// with a text naming the ports.
Ref port_number(py::handle value) {
    PyObject* v = PyNumber_Long(value.ptr());
    if (v) return Ref::steal(v);
    PyObject* kind = PyErr_ExceptionMatches(PyExc_ValueError)  ? PyExc_ValueError
                     : PyErr_ExceptionMatches(PyExc_TypeError) ? PyExc_TypeError
                                                               : nullptr;
    if (!kind) throw py::error_already_set();
    PyErr_Clear();
    Ref shown = Ref::steal(PyObject_Repr(value.ptr()));
    PyErr_Format(kind, "ports must be a port number or a list of port numbers, not %.200s %.100U",
                 Py_TYPE(value.ptr())->tp_name, shown.get());
    throw py::error_already_set();
}

}  // namespace

Ref parse_ports(py::handle self, py::handle ports, py::handle data) {
    const long long n = port_count(self);
    if (none(ports)) return index_range(data && PyList_Check(data.ptr()) ? PyList_GET_SIZE(data.ptr()) : n);
    Ref out = Ref::steal(PyList_New(0));
    if (is_list(ports)) {
        Ref it = Ref::steal(PyObject_GetIter(ports.ptr()));
        while (PyObject* raw = PyIter_Next(it.get())) {
            Ref element = Ref::steal(raw);
            Ref v = port_number(element);
            if (PyList_Append(out.get(), v.get()) < 0) throw py::error_already_set();
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    } else {
        Ref v = port_number(ports);
        if (PyList_Append(out.get(), v.get()) < 0) throw py::error_already_set();
    }
    // A negative index counts from the last port; anything else stays as given.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(out.get()); ++i) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(PyList_GET_ITEM(out.get(), i), &overflow);
        if (!overflow && v < 0 && v >= -n) {
            Ref fixed = int_ref(v + n);
            PyList_SetItem(out.get(), i, fixed.handle().inc_ref().ptr());
        }
    }
    return out;
}

bool single_port_ret(py::handle ret, py::handle ports) {
    const Py_ssize_t n = PyObject_Length(ret.ptr());
    if (n < 0) throw py::error_already_set();
    return n == 1 && (PyLong_Check(ports.ptr()) || PyFloat_Check(ports.ptr()));
}

Ref master_parse_ports(py::handle self, py::handle ports, py::handle data) {
    static OwnSite site("_parsePorts");
    static PyObject* own = nullptr;
    if (site.is_own(self, master_own(own, site.name()))) return parse_ports(self, ports, data ? data : py::handle(Py_None));
    Ref parsed = data ? call_method(self, site.name(), ports, data) : call_method(self, site.name(), ports);
    return Ref::steal(PySequence_List(parsed.get()));
}

namespace {
OwnSite& single_port_site() {
    static OwnSite site("isSinglePortRet");
    return site;
}
}  // namespace

bool single_port_ret_own(py::handle self) {
    static PyObject* own = nullptr;
    return single_port_site().is_own(self, master_own(own, single_port_site().name()));
}

bool master_single_port_ret(py::handle self, py::handle ret, py::handle ports) {
    if (single_port_ret_own(self)) return single_port_ret(ret, ports);
    Ref r = call_method(self, single_port_site().name(), ret, ports);
    return is_true(r);
}

bool mode_inactive(py::handle mode) {
    static OwnSite site("inactive");
    static PyObject* own = nullptr;
    if (!own) {
        Ref modes = get_attr(framework_class("IoddMasterDriver"), attr_name("Mode"));
        own = own_function(modes, site.name());
    }
    if (site.is_own(mode, own)) return int_of(mode, "self") == 0;
    Ref r = Ref::steal(PyObject_CallMethodNoArgs(mode.ptr(), site.name()));
    return is_true(r);
}

long long checked_port(py::handle self, py::handle port) {
    static const AttrSite count("numPorts");
    Ref ports = count.get(self);
    const long long n = ports.is_none() ? 0 : int_of(ports, "numPorts");
    if (PyBool_Check(port.ptr())) throw Error("TypeError", "port must be an integer, not bool");
    // A port beyond 64 bits is out of range like any other.
    int overflow = 0;
    const long long p = PyLong_Check(port.ptr()) ? PyLong_AsLongLongAndOverflow(port.ptr(), &overflow)
                                                 : int_of(port, "port");
    if (overflow || p < 0 || p >= n)
        throw Error("DriverException",
                    "Port out of range: " + loose_text(port) + " (valid: 0.." + std::to_string(n - 1) + ")");
    return p;
}

}  // namespace tv::family
