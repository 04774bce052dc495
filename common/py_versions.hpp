// What a cache needs to notice a change of a class or of a dictionary, through the public C API only:
// a class's version tag, and a dictionary's generation kept by a dictionary watcher.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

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
// one, borrowed, as the interpreter's attribute look-up finds it; null when none has it (no error set). `name` is
// a text the caller keeps for the process: answers are kept by it.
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

// The attribute dictionary of an object, as `instance_dict`, once it reports every change of the object's
// attributes to the watch; null when it cannot (no error set). From 3.13 on, an object may keep its attributes
// beside its dictionary, where a change is not reported: such an object is given a copy of its dictionary of its
// own, unless something else holds the dictionary (then null).
PyObject* watched_dict(PyObject* obj);

namespace versions {
// Generations of the watched dictionaries, by a hash of their address: a change of a watched dictionary, and
// its end, moves its entry on. Two dictionaries may share an entry; a change of one then only makes a cache of
// the other look again.
constexpr std::size_t kGenerations = std::size_t{1} << 14;
extern uint64_t generations[kGenerations];
extern int watcher;  // the dictionary watcher's id; -1 when none could be had, -2 before the first try
int start_watcher();
inline std::size_t generation_slot(const void* p) {
    return static_cast<std::size_t>(((reinterpret_cast<std::uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull) >> 50);
}
// A number that no generation had before: what a dictionary gets when nothing can watch it.
uint64_t unwatched();
}  // namespace versions

// A dictionary's generation: it stays the same while the dictionary is unchanged and alive. Paired with the
// dictionary itself (a cache keeps both), it tells that nothing changed. The dictionary is watched from here on.
inline uint64_t dict_version(PyObject* dict) {
#if PY_VERSION_HEX >= 0x030C0000
    const int w = versions::watcher >= 0 ? versions::watcher : versions::start_watcher();
    if (w < 0 || PyDict_Watch(w, dict) < 0) {
        PyErr_Clear();
        return versions::unwatched();
    }
    return versions::generations[versions::generation_slot(dict)];
#else
    (void)dict;
    return versions::unwatched();  // no dictionary watchers before 3.12
#endif
}

// The generation of a dictionary that a cache took before, without watching it again: the watch stays on.
inline uint64_t dict_generation(PyObject* dict) { return versions::generations[versions::generation_slot(dict)]; }

// An object as a read of its attributes saw it: its class with the class's version, its dictionary with the
// dictionary's generation. While `same` holds, a read of an attribute that came from the dictionary or is a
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
        dict = watched_dict(o);
        if (!dict && instance_dict(o)) tag = 0;
        version = dict ? dict_version(dict) : 0;
    }
    bool same(PyObject* o) const {
        if (o != obj || Py_TYPE(o) != type || !tag || class_version(type) != tag) return false;
        PyObject* now = instance_dict(o);
        return now == dict && (!now || dict_generation(now) == version);
    }
};

// One of `slots` cache slots for an object's address (and a small key of its own).
inline std::size_t address_slot(const void* p, std::size_t slots, std::uintptr_t key = 0) {
    const std::uintptr_t a = (reinterpret_cast<std::uintptr_t>(p) >> 4) + key;
    return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ull) >> 60) % slots;
}

}  // namespace tv
