#include "common/family/link_lock.hpp"

#include "common/errors.hpp"
#include "common/family/held_locks.hpp"
#include "common/family/plain_lock.hpp"

namespace tv::family {

std::vector<PyObject*>& held_locks() {
    thread_local std::vector<PyObject*> held;
    return held;
}

bool link_lock_held(py::handle lock) { return holds_lock(lock.ptr()); }

void link_lock_acquire(py::handle lock) {
    if (link_lock_held(lock)) throw Error("RuntimeError", "_threadLock is already held by this thread");
    lock_acquire(lock);
    note_lock_held(lock.ptr());
}

void link_lock_release(py::handle lock) {
    forget_lock(lock.ptr());
    lock_release(lock);
}

LinkHeldScope::LinkHeldScope(py::handle lock) : lock_(lock.ptr()) { note_lock_held(lock_); }

LinkHeldScope::~LinkHeldScope() { forget_lock(lock_); }

}  // namespace tv::family
