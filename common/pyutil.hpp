// Small helpers for Python objects held by C++.
#pragma once

#include <pybind11/pybind11.h>

#include "common/export.hpp"
#include "common/gil.hpp"

#include <initializer_list>
#include <optional>
#include <vector>
#include <string>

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

// The name is a plain reference: the look-up may run Python code, and a thread ended there leaves it behind.
inline py::object getattr_or_null(py::handle obj, const char* name) {
    PyObject* key = PyUnicode_FromString(name);
    if (!key) throw py::error_already_set();
    PyObject* v = PyObject_GetAttr(obj.ptr(), key);
    Py_DECREF(key);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return {};
}

// `seq[index]` for an index of 0 or more; a tuple is read in place.
inline py::object item(py::handle seq, Py_ssize_t index) {
    PyObject* s = seq.ptr();
    if (PyTuple_CheckExact(s) && index < PyTuple_GET_SIZE(s))
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(s, index));
    // A plain reference, for the reason given at `getattr_or_null`.
    PyObject* key = PyLong_FromSsize_t(index);
    if (!key) throw py::error_already_set();
    PyObject* v = PyObject_GetItem(s, key);
    Py_DECREF(key);
    return steal_or_throw(v);
}

// Python's hasattr.
inline bool hasattr(py::handle obj, PyObject* name) { return static_cast<bool>(getattr_or_null(obj, name)); }

// Python's `in`.
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The UTF-8 text of a str (or the bytes of a bytes-like object), for C++ code. Text that UTF-8 cannot
// hold (a lone surrogate) raises the interpreter's own UnicodeEncodeError; any other type a TypeError
// naming `what`.
inline std::string str_of(py::handle text, const char* what = "argument") {
    if (PyUnicode_Check(text.ptr())) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
        if (!s) throw py::error_already_set();
        return std::string(s, static_cast<size_t>(n));
    }
    if (PyBytes_Check(text.ptr()))
        return std::string(PyBytes_AS_STRING(text.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(text.ptr())));
    if (PyByteArray_Check(text.ptr()))
        return std::string(PyByteArray_AS_STRING(text.ptr()), static_cast<size_t>(PyByteArray_GET_SIZE(text.ptr())));
    PyErr_Format(PyExc_TypeError, "%s must be str, not %.200s", what, Py_TYPE(text.ptr())->tp_name);
    throw py::error_already_set();
}

// A TypeError, worded as `"..." + v` gives it, unless v is a str.
inline void require_concat_text(py::handle v) {
    if (PyUnicode_Check(v.ptr())) return;
    PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str", Py_TYPE(v.ptr())->tp_name);
    throw py::error_already_set();
}

// `a <op> b` with a rich-comparison code (Py_LT, Py_EQ, ...).
inline bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Python's `a, b, ... = value` for `n` names: the values, or Python's errors for another count.
inline std::vector<py::object> unpack(py::handle value, size_t n) {
    PyObject* iter = PyObject_GetIter(value.ptr());
    if (!iter) throw py::error_already_set();
    // The iterator and the values taken may run Python code: plain references until the end.
    struct Held {
        PyObject* iter;
        std::vector<PyObject*> items;
        ~Held() {
            if (!Py_IsInitialized() || !PyGILState_Check()) return;
            Py_XDECREF(iter);
            for (PyObject* o : items) Py_DECREF(o);
        }
    } held{iter, {}};
    held.items.reserve(n);
    while (true) {
        PyObject* item = PyIter_Next(iter);
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        if (held.items.size() == n) {
            Py_DECREF(item);
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
            throw py::error_already_set();
        }
        held.items.push_back(item);
    }
    if (held.items.size() < n) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, held.items.size());
        throw py::error_already_set();
    }
    std::vector<py::object> out;
    out.reserve(n);
    for (PyObject* o : held.items) out.push_back(py::reinterpret_steal<py::object>(o));
    held.items.clear();
    return out;
}

// One level of a recursive walk over caller data, held to the interpreter's recursion limit: a container
// that holds itself gives RecursionError instead of overflowing the C stack.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Caller-reachable data (registry maps, members a caller may rebind) as the type the C API calls on it
// trust; TypeError "<what> must be a dict, not <type>" otherwise. Never cast such data unchecked.
[[noreturn]] inline void wrong_type(const char* what, const char* expected, py::handle obj) {
    PyErr_Format(PyExc_TypeError, "%s must be a %s, not %.200s", what, expected, Py_TYPE(obj.ptr())->tp_name);
    throw py::error_already_set();
}

inline py::dict as_dict(py::handle obj, const char* what) {
    if (!PyDict_Check(obj.ptr())) wrong_type(what, "dict", obj);
    return py::reinterpret_borrow<py::dict>(obj);
}

inline py::list as_list(py::handle obj, const char* what) {
    if (!PyList_Check(obj.ptr())) wrong_type(what, "list", obj);
    return py::reinterpret_borrow<py::list>(obj);
}

inline py::tuple as_tuple(py::handle obj, const char* what) {
    if (!PyTuple_Check(obj.ptr())) wrong_type(what, "tuple", obj);
    return py::reinterpret_borrow<py::tuple>(obj);
}

// Takes a new list from a C API call that returns one; raises its error when it failed.
inline py::list new_list(PyObject* r) { return py::reinterpret_steal<py::list>(steal_or_throw(r).release()); }

// A new list of the elements of `iterable`, for a loop whose body may run Python code that changes the
// original. pybind11's py::list(x) is no copy when x already is a list, and its iterator then reads past
// the end of a shrinking list.
inline py::list snapshot(py::handle iterable) { return new_list(PySequence_List(iterable.ptr())); }

// New lists of a dict's keys, values and (key, value) pairs: iterating a dict in place hands out borrowed
// entries that a loop body running Python code may free.
inline py::list dict_keys(const py::dict& d) { return new_list(PyDict_Keys(d.ptr())); }
inline py::list dict_values(const py::dict& d) { return new_list(PyDict_Values(d.ptr())); }
inline py::list dict_items(const py::dict& d) { return new_list(PyDict_Items(d.ptr())); }

// A Python int as a C long long, or none when it lies beyond that range: the caller names the range in
// its own error, as Python's C functions do, instead of a cast failure.
inline std::optional<long long> long_value(py::handle integer) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return std::nullopt;
    return v;
}

// `operator.index(value)` as a C long long (none beyond its range); a value that is no integer raises the
// interpreter's own TypeError.
inline std::optional<long long> index_value(py::handle value) {
    Ref index = Ref::steal(PyNumber_Index(value.ptr()));
    return long_value(index);
}

// `int(value)` as a C long long (none beyond its range), with the interpreter's errors for other values.
inline std::optional<long long> int_value(py::handle value) {
    Ref integer = Ref::steal(PyNumber_Long(value.ptr()));
    return long_value(integer);
}

// A file argument: a path (str, bytes or os.PathLike), or TypeError naming `what`. A number is never taken for a
// descriptor, which the call would close when done.
inline void require_path(py::handle v, const char* what) {
    if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr())) return;
    if (PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(v.ptr())), "__fspath__")) return;
    PyErr_Format(PyExc_TypeError, "%s must be a path (str, bytes or os.PathLike), not %.200s", what,
                 Py_TYPE(v.ptr())->tp_name);
    throw py::error_already_set();
}

// Makes the calls of a C++-backed class `cls` (and of the binder's base it derives from) refuse an instance that
// no C++ value was made for: `cls.__new__(cls)` raises TypeError instead of giving an object over raw memory.
void refuse_bare_new(py::handle cls);

}  // namespace tv
