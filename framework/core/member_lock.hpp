// A driver's Python lock held by a plain reference, for the code of any layer.
#pragma once

#include "common/pyutil.hpp"

namespace tv::framework {

// Takes the Python lock `self.<lock_name>` and gives a plain reference to it: a thread ended at
// interpreter exit while it waits has nothing to drop.
PyObject* acquire_lock(py::handle self, PyObject* lock_name);
// Releases the lock and drops the reference; `failing` keeps the error in flight the one reported.
void release_lock(PyObject* lock, bool failing);

// Runs `body` holding the Python lock `self.<lock_name>`; the lock is released on every exit.
template <class Body>
py::object with_lock(py::handle self, PyObject* lock_name, Body&& body) {
    PyObject* lock = acquire_lock(self, lock_name);
    py::object result;
    try {
        result = body();
    } TV_PASS_THREAD_EXIT catch (...) {
        release_lock(lock, true);
        throw;
    }
    release_lock(lock, false);
    return result;
}

}  // namespace tv::framework
