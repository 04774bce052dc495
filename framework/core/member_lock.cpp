/*
 * Takes and releases a Python lock through a counted raw pointer. The reference from
 * `acquire_lock` belongs to the caller until `release_lock` consumes it, so each successful
 * acquire needs exactly one release.
 */
#include "framework/core/member_lock.hpp"

#include "common/family/held_locks.hpp"
#include "common/family/plain_lock.hpp"

#include <optional>

namespace tv::framework {

PyObject* acquire_lock(py::handle self, PyObject* lock_name) {
    PyObject* lock = PyObject_GetAttr(self.ptr(), lock_name);
    if (!lock) throw py::error_already_set();
    try {
        family::lock_acquire(lock);
    } TV_PASS_THREAD_EXIT catch (...) {
        Py_DECREF(lock);
        throw;
    }
    family::note_other_held(lock);
    return lock;
}

void release_lock(PyObject* lock, bool failing) {
    static PyObject* const key_release = interned("release");
    // While failing, the error in flight (or pending) stays the one reported.
    std::optional<py::error_already_set> pending;
    // Taken out of the interpreter first, since Python code must not be called with an error set;
    // the last line puts it back.
    if (failing && PyErr_Occurred()) pending.emplace();
    family::forget_other_held(lock);
    PyObject* r = PyObject_VectorcallMethod(key_release, &lock, 1, nullptr);
    Py_DECREF(lock);
    if (r) {
        Py_DECREF(r);
    } else if (failing) {
        PyErr_Clear();
    } else {
        throw py::error_already_set();
    }
    if (pending) pending->restore();
}

}  // namespace tv::framework
