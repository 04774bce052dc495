// Small helpers for Python objects held by C++.
#pragma once

#include <pybind11/pybind11.h>

#include "common/export.hpp"

namespace tv TV_API {

namespace py = pybind11;

// Keeps an object for the life of the process (no destructor runs after the interpreter ends).
inline PyObject* leak(py::object o) { return o.release().ptr(); }

// An interned attribute name, for repeated look-ups.
inline PyObject* interned(const char* s) { return PyUnicode_InternFromString(s); }

// Raises the pending Python error when `r` is null; else takes ownership of `r`.
inline py::object steal_or_throw(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

inline py::object getattr(py::handle obj, PyObject* name) { return steal_or_throw(PyObject_GetAttr(obj.ptr(), name)); }

inline void setattr(py::handle obj, PyObject* name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// The attribute, or a null object when there is none: only an AttributeError means "absent".
inline py::object getattr_or_null(py::handle obj, PyObject* name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return {};
}

inline py::object getattr_or_null(py::handle obj, const char* name) {
    py::str key(name);
    return getattr_or_null(obj, key.ptr());
}

// `seq[index]` for an index of 0 or more; a tuple is read in place.
inline py::object item(py::handle seq, Py_ssize_t index) {
    PyObject* s = seq.ptr();
    if (PyTuple_CheckExact(s) && index < PyTuple_GET_SIZE(s))
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(s, index));
    py::object key = steal_or_throw(PyLong_FromSsize_t(index));
    return steal_or_throw(PyObject_GetItem(s, key.ptr()));
}

// Python's hasattr.
inline bool hasattr(py::handle obj, PyObject* name) { return static_cast<bool>(getattr_or_null(obj, name)); }

// Python's `in`.
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

}  // namespace tv
