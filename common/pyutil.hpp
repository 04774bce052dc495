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

// Python's hasattr: only an AttributeError means "absent".
inline bool hasattr(py::handle obj, PyObject* name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name);
    if (v) {
        Py_DECREF(v);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return false;
    }
    throw py::error_already_set();
}

inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

}  // namespace tv
