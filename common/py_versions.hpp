// The versions the interpreter gives classes and dictionaries, for caches that must notice a change.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace tv {

// The version tag of a class while it stands for the class's present state; 0 when it has none.
inline unsigned int class_version(PyTypeObject* type) {
#ifdef Py_TPFLAGS_VALID_VERSION_TAG
    if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
    return type->tp_version_tag;
}

// A dictionary's version: every change of a dictionary gives it a new one, unique in the process.
inline uint64_t dict_version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

#if PY_VERSION_HEX < 0x030C0000
// An object as a read of its attributes saw it: its class with the class's version, its dictionary with the
// dictionary's version. While `same` holds, a read of an attribute that came from the dictionary or is a
// plain class value gives what it gave then. An object whose dictionary is not a plain one is never the same.
struct SeenObject {
    PyObject* obj = nullptr;  // borrowed: the caller keeps it alive, or checks first what holds it
    PyTypeObject* type = nullptr;
    unsigned int tag = 0;
    PyObject* dict = nullptr;
    uint64_t version = 0;

    void take(PyObject* o) {
        obj = o;
        type = Py_TYPE(o);
        tag = class_version(type);
        PyObject** d = _PyObject_GetDictPtr(o);
        dict = d ? *d : nullptr;
        if (dict && !PyDict_CheckExact(dict)) tag = 0;
        version = dict ? dict_version(dict) : 0;
    }
    bool same(PyObject* o) const {
        if (o != obj || Py_TYPE(o) != type || !tag || class_version(type) != tag) return false;
        PyObject** d = _PyObject_GetDictPtr(o);
        PyObject* now = d ? *d : nullptr;
        return now == dict && (!now || dict_version(now) == version);
    }
};
#endif

// One of `slots` cache slots for an object's address (and a small key of its own).
inline std::size_t address_slot(const void* p, std::size_t slots, std::uintptr_t key = 0) {
    const std::uintptr_t a = (reinterpret_cast<std::uintptr_t>(p) >> 4) + key;
    return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ull) >> 60) % slots;
}

}  // namespace tv
