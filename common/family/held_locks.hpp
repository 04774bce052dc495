// The link locks this thread holds. The links' locks are not re-entrant: a thread that would take one it
// holds already gets an error instead of waiting for itself.
#pragma once

#include <Python.h>

#include "common/export.hpp"

#include <vector>

namespace tv::family {

// One list per thread for the core and all four modules alike, so it lives in the core library.
TV_API std::vector<PyObject*>& held_locks();

inline bool holds_lock(PyObject* lock) {
    for (PyObject* held : held_locks())
        if (held == lock) return true;
    return false;
}

inline void note_lock_held(PyObject* lock) { held_locks().push_back(lock); }

// Other locks this thread holds (a stream sample's, a driver's member lock): not checked for re-entry, only
// released in a fork's child, where this thread does not run.
TV_API std::vector<PyObject*>& held_other_locks();
inline void note_other_held(PyObject* lock) { held_other_locks().push_back(lock); }
inline void forget_other_held(PyObject* lock) {
    auto& held = held_other_locks();
    for (auto it = held.end(); it != held.begin();) {
        if (*--it == lock) {
            held.erase(it);
            return;
        }
    }
}

// The masters whose stream a stop is ending now, on a thread that holds the master's lock: the stream's last
// sample reads the line for that stop. Touched under the GIL.
TV_API std::vector<PyObject*>& stopping_streams();
inline bool stream_stopping(PyObject* master) {
    for (PyObject* m : stopping_streams())
        if (m == master) return true;
    return false;
}

// Forgets the latest entry of `lock`.
inline void forget_lock(PyObject* lock) {
    auto& held = held_locks();
    for (auto it = held.end(); it != held.begin();) {
        --it;
        if (*it == lock) {
            held.erase(it);
            return;
        }
    }
}

}  // namespace tv::family
