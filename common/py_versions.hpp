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

// One of `slots` cache slots for an object's address (and a small key of its own).
inline std::size_t address_slot(const void* p, std::size_t slots, std::uintptr_t key = 0) {
    const std::uintptr_t a = (reinterpret_cast<std::uintptr_t>(p) >> 4) + key;
    return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ull) >> 60) % slots;
}

}  // namespace tv
