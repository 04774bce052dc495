#include "simulation/master/sim_util.hpp"

#include "common/family/convert.hpp"

namespace tv::sim {

py::module_ sim() { return sim_module(); }

py::object sim_class(const char* name) { return sim_ref(name).object(); }
py::object fw_class(const char* name) { return fw_ref(name).object(); }
Ref sim_ref(const char* name) { return at(sim_module(), name); }
Ref fw_ref(const char* name) {
    // The framework module, imported once: an import costs more than the hot paths that ask.
    static PyObject* module = leak(py::module_::import("tarnvik.base._KavrelBase"));
    return at(module, name);
}
Ref drivers_ref() {
    Ref base = fw_ref("IoddBaseDriver");
    return at(base, "commonDrivers");
}

py::object master_enum(const char* cls, const char* name) {
    Ref master = master_ref();
    Ref e = at(master, cls);
    return at(e, name).object();
}

Ref cat(std::initializer_list<py::handle> parts) {
    Ref texts = new_list();
    for (py::handle p : parts) {
        Ref t = Ref::steal(PyObject_Str(p.ptr()));
        append(texts, t);
    }
    Ref empty = new_str("");
    return Ref::steal(PyUnicode_Join(empty.get(), texts.get()));
}

void fail(const char* cls, py::handle message) { raise_named(cls, {message}); }

void log_info(const char* fmt, std::initializer_list<py::handle> args) {
    Ref drivers = drivers_ref();
    Ref api = at(drivers, "iodd");
    if (api.is_none()) return;
    Ref logger = at(api, "_logger");
    if (logger.is_none()) return;
    Ref text = new_str(fmt);
    std::vector<PyObject*> argv{logger.get(), text.get()};
    for (py::handle a : args) argv.push_back(a.ptr());
    Ref::steal(PyObject_VectorcallMethod(nm("info").ptr(), argv.data(), argv.size(), nullptr));
}

bool eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }

Ref to_int(py::handle x) { return Ref::steal(PyNumber_Long(x.ptr())); }

Ref item(py::handle x, py::handle i) { return get_item(x, i); }

void set_item(py::handle x, py::handle i, py::handle v) { put_item(x, i, v); }

bool is_list(py::handle x) {
    static PyObject* fn = nullptr;
    if (!fn) fn = leak(halvix_attr("is_list"));
    return is_true(tv::call(fn, x));
}
bool is_list_none(py::handle x) {
    static PyObject* fn = nullptr;
    if (!fn) fn = leak(halvix_attr("is_list_none"));
    return is_true(tv::call(fn, x));
}

py::object port_result(py::handle, py::handle values, py::handle ports) {
    // The generic rule: one value for one port number (an int or a float), else the list.
    const bool single = PyLong_Check(ports.ptr()) || PyFloat_Check(ports.ptr());
    if (single && length(values) == 1) return get_index(values, 0).object();
    return py::reinterpret_borrow<py::object>(values);
}

Ref extract(py::handle data, Py_ssize_t index, bool islist, Py_ssize_t length) {
    Ref master = master_ref();
    Ref i = Ref::steal(PyLong_FromSsize_t(index)), n = Ref::steal(PyLong_FromSsize_t(length));
    return invoke(master, "extractData", data, i, bool_ref(islist), n);
}

void check_master_lock_free(py::handle master) {
    // The framework's own locked query refuses a thread that already holds the lock.
    Ref cls = master_ref();
    invoke(cls, "getEventCollectionSize", master);
}

py::object zero_byte() { return steal_or_throw(PyByteArray_FromStringAndSize("\0", 1)); }

Py_ssize_t length(py::handle x) {
    Py_ssize_t n = PyObject_Length(x.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

}  // namespace tv::sim
