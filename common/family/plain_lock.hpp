// A lock's own `acquire()` and `release()`, called without a bound method.
#pragma once

#include "common/export.hpp"
#include "common/gil.hpp"

namespace tv TV_API {
namespace family {

// The C function behind a method of a builtin class, as `PyCFunction_GetFunction` gives it for a method bound to
// an instance, with its calling convention (`PyCFunction_GetFlags`); `fn` null where the convention is none of
// the plain ones (no arguments, one, a tuple, or a vector, with or without keywords).
struct LockEntry {
    PyCFunction fn = nullptr;
    int flags = 0;
};

// `acquire` and `release` of the interpreter's own lock classes (`_thread.LockType`, `_thread.RLock`), kept for
// the process: an instance of exactly one of them has no attributes of its own and the class takes none, so a call
// of the class's method is the call of the instance's.
struct LockMethods {
    PyTypeObject* type = nullptr;
    PyObject* acquire = nullptr;
    PyObject* release = nullptr;
    // `locked()`, where the class has one; null otherwise.
    PyObject* locked = nullptr;
    // The C functions of `acquire` and `release`, called with the lock as `self` and no method call between;
    // found only for a class that cannot be changed.
    LockEntry acquire_c;
    LockEntry release_c;
};
// The methods for a lock of exactly one of those classes, else null.
const LockMethods* own_lock_methods(py::handle lock);

// True when `lock` is of one of those classes with a `locked()` and no thread holds it now: as long as this thread
// keeps the GIL and runs no Python code, none can take it. False for any other lock.
bool lock_free_now(py::handle lock);

// `lock.acquire()`: a busy lock waits in its own method, without the GIL; with `within`, for at most that many
// seconds (false when the lock stayed busy). Once the interpreter is finalising, a lock that another thread holds
// is never released (no other thread takes the GIL back), so a busy lock fails the call at once instead.
// A timer's tick fails so too once the timers are ending at exit (`tick_gives_up`, common/gil.hpp).
void lock_acquire(py::handle lock);
bool lock_acquire(py::handle lock, double within);
// The failure of a call that finds a lock or turn held by a thread that the interpreter's end has stopped.
[[noreturn]] void raise_held_at_exit();
// The failure of a stream sample that waits for its master's lock while a stop, which holds it, ends the stream
// (`sample_waits_for_its_stop`, held_locks.hpp); a tick waits for a lock in slices and looks between them.
[[noreturn]] void raise_sample_left_to_stop();
// `lock.release()`: a lock that is not held raises the lock's own error.
void lock_release(py::handle lock);

// For a wait of the caller's own in `lock.acquire(...)`: while the scope lives, the lock counts among the thread's
// other locks (held_locks.hpp). A wait that has taken the lock but not yet the GIL back when another thread forks
// leaves it taken in the child, where this thread never runs: the child makes such a lock anew.
class LockWaitNote {
public:
    explicit LockWaitNote(py::handle lock);
    ~LockWaitNote();
    LockWaitNote(const LockWaitNote&) = delete;
    LockWaitNote& operator=(const LockWaitNote&) = delete;

private:
    PyObject* lock_;
};

}  // namespace family
}  // namespace tv
