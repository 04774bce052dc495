#include "simulation/master/sim_util.hpp"

#include "common/family/convert.hpp"

namespace tv::sim {

py::module_ sim() { return sim_module(); }

py::object sim_class(const char* name) { return sim().attr(name); }

py::object fw_class(const char* name) { return family::framework_class(name).object(); }

py::object master_enum(const char* cls, const char* name) { return master_class().attr(cls).attr(name); }

py::str cat(std::initializer_list<py::handle> parts) {
    py::list texts;
    for (py::handle p : parts) texts.append(py::str(p));
    return py::str("").attr("join")(texts);
}

void fail(const char* cls, py::handle message) {
    tv::raise(halvix_attr(cls)(message));
}

void fail_fixed(const char* cls) { tv::raise(halvix_attr(cls)()); }

void log_info(const char* fmt, std::initializer_list<py::handle> args) {
    py::object api = fw_class("IoddBaseDriver").attr("commonDrivers").attr("iodd");
    if (api.is_none()) return;
    py::object logger = api.attr("_logger");
    if (logger.is_none()) return;
    py::tuple t(args.size() + 1);
    t[0] = py::str(fmt);
    size_t i = 1;
    for (py::handle a : args) t[i++] = py::reinterpret_borrow<py::object>(a);
    logger.attr("info")(*t);
}

bool eq(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object to_int(py::handle x) { return steal_or_throw(PyNumber_Long(x.ptr())); }

py::object item(py::handle x, py::handle i) { return steal_or_throw(PyObject_GetItem(x.ptr(), i.ptr())); }

void set_item(py::handle x, py::handle i, py::handle v) {
    if (PyObject_SetItem(x.ptr(), i.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

bool is_list(py::handle x) { return truthy(halvix_attr("is_list")(x)); }
bool is_list_none(py::handle x) { return truthy(halvix_attr("is_list_none")(x)); }

py::object port_result(py::handle, py::handle values, py::handle ports) {
    // The generic rule: one value for one port number (an int or a float), else the list.
    const bool single = PyLong_Check(ports.ptr()) || PyFloat_Check(ports.ptr());
    if (single && py::len(values) == 1) return item(values, py::int_(0));
    return py::reinterpret_borrow<py::object>(values);
}

py::list parse_ports(py::handle self, py::handle ports, py::handle data) {
    return as_list(self.attr("_parsePorts")(ports, data), "ports");
}

py::object extract(py::handle data, Py_ssize_t index, bool islist, Py_ssize_t length) {
    return master_class().attr("extractData")(data, index, islist, length);
}

void check_master_lock_free(py::handle master) {
    // The framework's own locked query refuses a thread that already holds the lock.
    master_class().attr("getEventCollectionSize")(master);
}

py::object zero_byte() { return steal_or_throw(PyByteArray_FromStringAndSize("\0", 1)); }

}  // namespace tv::sim
