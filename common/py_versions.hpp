// What a call site needs to keep a class's answer while the class stays as it was, through the public C API: the
// class's version tag. An instance's own entries are never kept: a read looks into its dictionary each time.
#pragma once

#include <Python.h>

#include <cstddef>
#include <utility>

#include "common/export.hpp"
#include "common/py_compat.hpp"

namespace tv TV_API {

// The version tag of a class while it stands for the class's present state (any change of the class or of a base
// takes it away); 0 when it has none. A class without one is given one where the interpreter can: the tag its own
// attribute cache uses.
unsigned int assign_class_version(PyTypeObject* type);
inline unsigned int class_version(PyTypeObject* type) {
    const unsigned int tag = type->tp_version_tag;
    return tag ? tag : assign_class_version(type);
}

// The value of `name` in the namespace of `type` or of the first class of its method resolution order that has
// one, borrowed, as the interpreter's attribute look-up finds it; null when none has it (no error set). Walks the
// order on every call: a hot path keeps its answer per class version (`ClassReads`).
PyObject* type_lookup(PyTypeObject* type, PyObject* name);

// The namespace of a class (the class holds it), borrowed.
PyObject* type_dict(PyTypeObject* type);

// The attribute dictionary of an object, borrowed from the object; null when it has none (no error set).
PyObject* instance_dict_slow(PyObject* obj);
inline PyObject* instance_dict(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    if ((t->tp_flags & (Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_TYPE_SUBCLASS)) != Py_TPFLAGS_MANAGED_DICT)
        return instance_dict_slow(obj);
    PyObject* d = PyObject_GenericGetDict(obj, nullptr);
    if (!d) return instance_dict_slow(obj);
    // The object holds its dictionary: the reference given here is not needed.
    Py_DECREF(d);
    return d;
}

// The entry `name` of a dictionary: 1 with `*value` borrowed (the dictionary holds it), 0 when absent, -1 with the
// error set when the look-up failed (a key whose comparison raised). From 3.13 on a miss asks nothing more of
// the interpreter; before, it asks whether an error is set.
inline int dict_entry(PyObject* dict, PyObject* name, PyObject** value) {
#if PY_VERSION_HEX >= 0x030D0000
    const int r = PyDict_GetItemRef(dict, name, value);
    if (r > 0) Py_DECREF(*value);
    return r;
#else
    *value = PyDict_GetItemWithError(dict, name);
    if (*value) return 1;
    return PyErr_Occurred() ? -1 : 0;
#endif
}

// What a class decides about reading one attribute name from its instances, kept per class version.
struct ClassRead {
    PyTypeObject* type = nullptr;
    unsigned int tag = 0;
    // The instance's dictionary decides, read as `object` reads it: no data descriptor of the name, attribute
    // reads as `object` does them (a `__getattr__` only on a miss).
    bool direct = false;
    // The class's plain value of the name (no descriptor), borrowed from its namespace while the class keeps
    // its version: what an instance without an entry of its own gives.
    PyObject* class_value = nullptr;
    // The class's value of the name whatever it is, borrowed likewise.
    PyObject* found = nullptr;
    // The class's descriptor of a member held in C++ (`family::HeldState`), where attribute reads are generic: its
    // value is read from the holder, with no Python code run.
    PyObject* member = nullptr;

    bool holds(PyTypeObject* t) const { return t == type && tag && t->tp_version_tag == tag; }
    // Decides anew for `t`.
    void learn(PyTypeObject* t, PyObject* name);
};

// A value worked out for a class, kept for a few classes at once while each keeps its version. Read and written
// with the GIL held.
template <class T, std::size_t N = 4>
class ClassTable {
public:
    // The value kept for `t`, or null.
    T* find(PyTypeObject* t) {
        for (Entry& e : entries_)
            if (e.type == t && e.tag && t->tp_version_tag == e.tag) return &e.value;
        return nullptr;
    }
    // Keeps `value` for `t` at the version it has now; nothing is kept for a class without one.
    T* keep(PyTypeObject* t, T value) {
        const unsigned int tag = class_version(t);
        if (!tag) return nullptr;
        Entry& e = entries_[next_];
        next_ = (next_ + 1) % N;
        e.type = t;
        e.tag = tag;
        e.value = std::move(value);
        return &e.value;
    }

private:
    struct Entry {
        PyTypeObject* type = nullptr;
        unsigned int tag = 0;
        T value{};
    };
    Entry entries_[N];
    std::size_t next_ = 0;
};

// What a few classes decide about one name: a site that serves objects of several classes in turn (a
// statistic in seconds and one of counts, masters of two families) keeps each class's answer instead of
// deciding again at every switch. Read and written with the GIL held.
template <std::size_t N>
class ClassReads {
public:
    const ClassRead& of(PyTypeObject* t, PyObject* name) {
        if (const ClassRead* kept = table_.find(t)) return *kept;
        ClassRead read;
        read.learn(t, name);
        if (const ClassRead* kept = table_.keep(t, read)) return *kept;
        // A class without a version: the answer serves this call only.
        untagged_ = read;
        return untagged_;
    }

private:
    ClassTable<ClassRead, N> table_;
    ClassRead untagged_;
};

// Whether instances of `t` read attributes as `object` does, a `__getattr__` aside.
bool reads_generically(PyTypeObject* t);

// Whether `descr` is the descriptor of a member held in C++, and the member's value in `obj` (borrowed; null when
// it was never stored or `obj` holds none), read as the descriptor reads it.
bool is_held_member(PyObject* descr);
PyObject* held_member_value(PyObject* descr, PyObject* obj);

// obj.<name> = value, as `setattr` does it; nothing is written where the object's dictionary holds `value` itself
// under `name` already, its class has no attribute of that name and sets attributes the plain way. `reads`: the
// call site's own, for this one name. -1 with the error set when it failed.
int change_attr(PyObject* obj, PyObject* name, PyObject* value, ClassReads<2>& reads);

}  // namespace tv
