// References and calls of the simulator. A call into Python may give up the GIL, and a daemon thread
// may be ended there at interpreter exit: what a frame holds across such a call is a `Ref`, and calls
// go through the vectorcall protocol (no bound method, no argument tuple).
#pragma once

#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/family/convert.hpp"
#include "common/family/names.hpp"
#include "common/gil.hpp"
#include "common/family/attr_site.hpp"
#include "common/pyutil.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace tv::sim {

namespace py = pybind11;

// The interned name for a literal, made once per literal.
py::handle nm(const char* name);

// obj.<name>.
inline Ref at(py::handle obj, const char* name) { return get_attr(obj, nm(name).ptr()); }

// obj.<name>(args...).
template <typename... A>
Ref invoke(py::handle obj, const char* name, const A&... args) {
    PyObject* stack[] = {obj.ptr(), py::handle(args).ptr()...};
    return Ref::steal(PyObject_VectorcallMethod(nm(name).ptr(), stack, 1 + sizeof...(A), nullptr));
}

// obj.<name>(args..., key=value...): `kwnames` names the trailing arguments.
inline Ref invoke_kw(py::handle obj, const char* name, std::initializer_list<py::handle> args, py::handle kwnames) {
    std::vector<PyObject*> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(obj.ptr());
    for (py::handle h : args) argv.push_back(h.ptr());
    size_t npos = argv.size() - static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
    return Ref::steal(PyObject_VectorcallMethod(nm(name).ptr(), argv.data(), npos, kwnames.ptr()));
}

// fn(args..., key=value...).
inline Ref call_kw(py::handle fn, std::initializer_list<py::handle> args, py::handle kwnames) {
    std::vector<PyObject*> argv;
    argv.reserve(args.size());
    for (py::handle h : args) argv.push_back(h.ptr());
    size_t npos = argv.size() - static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
    return Ref::steal(PyObject_Vectorcall(fn.ptr(), argv.data(), npos, kwnames.ptr()));
}

using family::kw_names;

// x[i] and x[i] = v.
inline Ref get_item(py::handle x, py::handle i) { return Ref::steal(PyObject_GetItem(x.ptr(), i.ptr())); }
inline Ref get_index(py::handle x, Py_ssize_t i) {
    Ref key = Ref::steal(PyLong_FromSsize_t(i));
    return get_item(x, key);
}
inline void put_item(py::handle x, py::handle i, py::handle v) {
    if (PyObject_SetItem(x.ptr(), i.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

inline Py_ssize_t length_of(py::handle x) {
    Py_ssize_t n = PyObject_Length(x.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

inline Ref new_int(long long v) { return Ref::steal(PyLong_FromLongLong(v)); }
inline Ref new_float(double v) { return Ref::steal(PyFloat_FromDouble(v)); }
inline Ref new_str(const char* s) { return Ref::steal(PyUnicode_FromString(s)); }
inline Ref new_list() { return Ref::steal(PyList_New(0)); }
inline Ref new_dict() { return Ref::steal(PyDict_New()); }
inline Ref none_ref() { return Ref::borrow(Py_None); }
inline Ref bool_ref(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
inline Ref own(py::object o) { return Ref::from(std::move(o)); }
inline Ref own(Ref r) { return r; }
// A tuple of the given objects.
inline Ref tuple_of(std::initializer_list<py::handle> items) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (py::handle h : items) {
        Py_INCREF(h.ptr());
        PyTuple_SET_ITEM(t.get(), i++, h.ptr());
    }
    return t;
}
inline void append(py::handle list, py::handle v) {
    if (PyList_Append(list.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

// The value of an integer-like object (`__index__`): TypeError for other objects, OverflowError
// "Python int too large to convert to C long" beyond 64 bits, as the interpreter gives them.
inline long long index_ll(py::handle h) {
    Ref idx = Ref::steal(PyNumber_Index(h.ptr()));
    long long v = PyLong_AsLongLong(idx.get());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Python's `str(x)` as UTF-8 text; a text that cannot be encoded fails with the interpreter's error.
std::string text_of(py::handle x);

// The truth of obj.<name>.
bool flag(py::handle obj, const char* name);

// The simulation base driver's validity check (`checkValid`), in C++ unless replaced.
void check_base_valid(py::handle base);
// The base driver's `_threadLock`.
Ref base_lock(py::handle base);

// The plug-in state of a simulated master driver (its `pluggedin`), read in C++ unless replaced.
bool master_plugged_in(py::handle master);
// The core of a master driver, and the IO-Link state of a port held by a master core (`_iolMode`).
Ref master_core_of(py::handle master);
Ref master_iol_mode(py::handle mcore, py::handle port);

// A bytes-like object (the buffer protocol, text excluded).
inline bool bytes_like(py::handle h) { return PyObject_CheckBuffer(h.ptr()) && !PyUnicode_Check(h.ptr()); }

// The device facade's ISDU read and process-data read, done in C++ when they are the simulated
// device's own (`Sim`), else called on the object.
Ref device_read(py::handle dev, py::handle index, py::handle sub_idx);
Ref device_write(py::handle dev, py::handle index, py::handle sub_idx, py::handle data);
Ref device_read_pd(py::handle dev);

// For hot paths: true when the base driver's validity check is its own and passes.
bool base_hot(py::handle base);
// For hot paths: true when a master driver's plug-in state is its own and its core's, and plugged in,
// with the core's `_iolMode` list.
bool master_hot(py::handle master, Ref& iol_modes);
bool master_core_hot(py::handle mcore, Ref& iol_modes);

// Attributes of the objects of a hot path, read as Python reads them, by interned names made once.
class AttrSet {
public:
    AttrSet(std::initializer_list<const char*> names);
    // obj.<names[i]>.
    Ref at(py::handle obj, size_t i) const { return get_attr(obj, names_[i]); }
    // The truth of obj.<names[i]>; booleans need no reference.
    bool flag(py::handle obj, size_t i) const;

private:
    std::vector<PyObject*> names_;
};

// Methods of an object called on a hot path, by interned names made once.
class MethodSet {
public:
    MethodSet(std::initializer_list<const char*> names);
    // obj.<names[i]>(args...).
    template <typename... A>
    Ref call(py::handle obj, size_t i, const A&... args) const {
        PyObject* stack[] = {obj.ptr(), py::handle(args).ptr()...};
        return Ref::steal(PyObject_VectorcallMethod(names_[i], stack, 1 + sizeof...(A), nullptr));
    }

private:
    std::vector<PyObject*> names_;
};

// Which operations of a class are still the simulator's own: the families' look-up, decided once per class
// version plus a look into the instance's own dictionary for each operation asked (`own(obj, need)`).
using OwnOps = family::OwnSites;

}  // namespace tv::sim
