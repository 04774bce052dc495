// References and calls of the simulator. A call into Python may give up the GIL, and a daemon thread
// may be ended there at interpreter exit: what a frame holds across such a call is a `Ref`, and calls
// go through the vectorcall protocol (no bound method, no argument tuple).
#pragma once

#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/family/convert.hpp"
#include "common/family/names.hpp"
#include "common/gil.hpp"
#include "common/py_versions.hpp"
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

// True when `obj.<name>` is `impl`, the operation of the simulator's own class: neither a subclass
// nor the instance replaced it, so the caller may do its work in C++ instead of calling it.
bool is_own(py::handle obj, const char* name, PyObject* impl);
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

// The function `name` in the namespace of `cls`, kept for the process (for `is_own`).
PyObject* own_function(py::handle cls, const char* name);

// For hot paths: true when the base driver's validity check is its own and passes. No Python code runs.
bool base_hot(py::handle base);
// For hot paths: true when a master driver's plug-in state is its own and its core's, and plugged in,
// with the core's `_iolMode` list (borrowed likewise). No Python code runs.
bool master_hot(py::handle master, PyObject*& iol_modes, PyObject** mcore = nullptr);
bool master_core_hot(py::handle mcore, PyObject*& iol_modes);

// Attributes of the objects of a hot path, read as Python does. What the class decides about the names is
// kept per class version; the values are read from the instance's dictionary each time.
class AttrSet {
public:
    AttrSet(std::initializer_list<const char*> names);
    // obj.<names[i]>.
    Ref at(py::handle obj, size_t i) {
        if (PyObject* v = plain_entry(obj, i)) return Ref::borrow(v);
        return get_attr(obj, names_[i]);
    }
    bool flag(py::handle obj, size_t i) {
        if (PyObject* d = plain_dict(obj)) {
            // The flags are mostly booleans: their truth needs no reference.
            PyObject* v = entry(d, i);
            if (v == Py_True || v == Py_False) return v == Py_True;
        }
        Ref v = at(obj, i);
        return is_true(v);
    }
    // The object's attribute dictionary when its class leaves every name to it (no data descriptor of any,
    // attributes read as `object` reads them); else null. No Python code runs.
    PyObject* plain_dict(py::handle obj) {
        PyTypeObject* t = Py_TYPE(obj.ptr());
        const bool* plain = classes_.find(t);
        if (!plain) plain = learn(t);
        return plain && *plain ? instance_dict(obj.ptr()) : nullptr;
    }
    // The entry of names[i] in such a dictionary, borrowed; null when it has none (no error set).
    PyObject* entry(PyObject* dict, size_t i) const {
        PyObject* v;
        const int r = dict_entry(dict, names_[i], &v);
        if (r > 0) return v;
        if (r < 0) PyErr_Clear();
        return nullptr;
    }
    // The entry of names[i] in the object's dictionary where that dictionary decides it, borrowed; else null (no
    // error set). No Python code runs.
    PyObject* plain_entry(py::handle obj, size_t i) {
        PyObject* d = plain_dict(obj);
        return d ? entry(d, i) : nullptr;
    }

private:
    const bool* learn(PyTypeObject* type);
    std::vector<PyObject*> names_;
    // Per class: whether it leaves every name to the instance's dictionary.
    ClassTable<bool> classes_;
};

// Methods of an object, called on a hot path: a plain Python function that the class gives for a name is
// kept per class version and called without being looked up again unless the object hides it; anything else
// is called as Python does.
class MethodSet {
public:
    MethodSet(std::initializer_list<const char*> names);
    // obj.<names[i]>(args...).
    template <typename... A>
    Ref call(py::handle obj, size_t i, const A&... args) {
        PyObject* stack[] = {obj.ptr(), py::handle(args).ptr()...};
        // Owned by the class's dictionary, which the class's tag vouches for; the frame of the call
        // holds it while it runs.
        if (PyObject* fn = function(obj, i)) return Ref::steal(PyObject_Vectorcall(fn, stack, 1 + sizeof...(A), nullptr));
        return Ref::steal(PyObject_VectorcallMethod(names_[i], stack, 1 + sizeof...(A), nullptr));
    }

private:
    PyObject* function(py::handle obj, size_t i);
    const std::vector<PyObject*>* learn(PyTypeObject* type);
    std::vector<PyObject*> names_;
    // Per class: the plain functions it gives for the names (null where it gives none).
    ClassTable<std::vector<PyObject*>> classes_;
};

// Which operations of a class are still the simulator's own, for many `is_own` questions at once: the
// class's answer is kept per class version (any change to the class or its bases makes a new one), so
// a hot path pays one comparison and a look into the instance's own attributes.
class OwnOps {
public:
    // `names[i]` of `cls` is bit i of the mask.
    void init(py::handle cls, std::initializer_list<const char*> names);
    // Of the operations in `need`, the bits of those that neither the object's class nor the object itself
    // replaced.
    uint32_t mask(py::handle obj, uint32_t need = ~0u);
    // As `mask`, with the object's attribute dictionary already in hand (`dict`, from `instance_dict`).
    uint32_t mask_in(py::handle obj, PyObject* dict, uint32_t need);

private:
    uint32_t type_mask(PyTypeObject* type);
    std::vector<PyObject*> names_, impls_;
    ClassTable<uint32_t> classes_;
};

}  // namespace tv::sim
