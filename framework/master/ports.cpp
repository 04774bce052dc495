#include "common/family/master_ports.hpp"
#include "common/pyutil.hpp"
#include "framework/master/master_driver.hpp"

namespace tv::framework {

namespace {

constexpr long kDevice = 1, kRead = 4, kWrite = 8, kRwMask = 0xFC;

long long num_ports(py::handle self) {
    py::object n = steal_or_throw(PyNumber_Index(self.attr("numPorts").ptr()));
    long long value = PyLong_AsLongLong(n.ptr());
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

Py_ssize_t length(py::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

py::list index_range(long long count) {
    py::list out;
    for (long long i = 0; i < count; ++i) out.append(py::int_(i));
    return out;
}

// `func & bits` of a multi-data function code, which may be an integer enumeration.
long func_bits(py::handle func, long bits) {
    py::object masked = steal_or_throw(PyNumber_And(func.ptr(), py::int_(bits).ptr()));
    return masked.cast<long>();
}

py::object get_ports(Args& a) {
    py::handle self = a[0], only = a[1];
    long long n = num_ports(self);
    if (only.is_none()) return index_range(n);
    py::object registered =
        base_driver_class().attr("commonDrivers").attr("getPorts")(self.attr("address"));
    py::list keys(registered);
    if (is_true(only)) return keys;
    py::list free;
    for (long long i = 0; i < n; ++i) {
        py::int_ port(i);
        if (!contains(keys, port)) free.append(port);
    }
    return free;
}

py::object is_multi_ports(Args& a) {
    py::handle self = a[0], ports = a[1];
    if (num_ports(self) <= 1) return py::bool_(false);
    if (ports.is_none()) return py::bool_(true);
    return py::bool_(is_list(ports) && length(ports) > 1);
}

py::object is_single_port_ret(Args& a) { return py::bool_(family::single_port_ret(a[0], a[1])); }

py::object extract_data(Args& a) {
    py::handle data = a[0], index = a[1], islist = a[2], len = a[3];
    if (!is_true(islist)) return py::reinterpret_borrow<py::object>(data);
    int inside = PyObject_RichCompareBool(index.ptr(), len.ptr(), Py_LT);
    if (inside < 0) throw py::error_already_set();
    if (inside) return steal_or_throw(PyObject_GetItem(data.ptr(), index.ptr()));
    return steal_or_throw(PyObject_GetItem(data.ptr(), py::int_(-1).ptr()));
}

py::object get_bool_value(Args& a) {
    py::handle val = a[0];
    if (PyBytes_Check(val.ptr()) || PyByteArray_Check(val.ptr())) {
        py::buffer_info view = py::reinterpret_borrow<py::buffer>(val).request();
        const auto* bytes = static_cast<const unsigned char*>(view.ptr);
        for (py::ssize_t i = 0; i < view.size; ++i)
            if (bytes[i]) return py::bool_(true);
        return py::bool_(false);
    }
    return py::bool_(is_true(val));
}

py::object get_multi_data_port(Args& a) {
    py::handle func = a[0], args = a[1];
    py::object first = steal_or_throw(PySequence_GetItem(args.ptr(), 0));
    if (func_bits(func, kDevice)) {
        py::object port = steal_or_throw(PySequence_GetItem(first.attr("port").ptr(), 1));
        py::list ports;
        ports.append(port);
        return py::make_tuple(ports, first);
    }
    return py::make_tuple(first, py::none());
}

py::object is_multi_port_var(Args& a) {
    py::list keys;
    py::object it = steal_or_throw(PyObject_GetIter(a[0].ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object entry = py::reinterpret_steal<py::object>(raw);
        py::object items = steal_or_throw(PySequence_Tuple(entry.ptr()));
        Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
        if (n < 2) {
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected at least 2, got %zd)", n);
            throw py::error_already_set();
        }
        py::handle func = PyTuple_GET_ITEM(items.ptr(), 0);
        long rw = func_bits(func, kRwMask);
        if (rw != kRead && rw != kWrite) continue;
        py::object key;
        if (func_bits(func, kDevice)) {
            key = py::int_(-1);
        } else {
            if (n < 3) {
                PyErr_SetString(PyExc_IndexError, "list index out of range");
                throw py::error_already_set();
            }
            key = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(items.ptr(), 2));
        }
        if (!contains(keys, key)) keys.append(key);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::bool_(PyList_GET_SIZE(keys.ptr()) > 1);
}

}  // namespace

py::list parse_ports(py::handle self, py::handle ports, py::handle data) {
    py::object parsed = family::parse_ports(self, ports, data).object();
    return py::reinterpret_borrow<py::list>(parsed);
}

void add_port_ops(OpBodies& b) {
    b["_parsePorts"] = {[](Args& a) -> py::object { return parse_ports(a[0], a[1], a[2]); }};
    b["_getPorts"] = {get_ports, "Get list of master port ids."};
    b["_isMultiPorts"] = {is_multi_ports};
    b["isSinglePortRet"] = {is_single_port_ret};
    b["extractData"] = {extract_data};
    b["getBoolValue"] = {get_bool_value};
    b["_getMultiDataPort"] = {get_multi_data_port};
    b["_isMultiPortVar"] = {is_multi_port_var};
}

}  // namespace tv::framework
