#include "common/family/plain_lock.hpp"

#include "common/family/held_locks.hpp"
#include "common/family/names.hpp"
#include "common/errors.hpp"
#include "common/py_versions.hpp"

#include <algorithm>
#include <chrono>

namespace tv::family {

namespace {

// Found once under the GIL; an entry stays empty when its class cannot be read. No static guard: the import
// may run Python code.
const LockMethods* known_locks() {
    static LockMethods locks[2];
    static bool known = false;
    if (known) return locks;
    PyObject* thread = PyImport_ImportModule("_thread");
    const char* names[2] = {"LockType", "RLock"};
    for (int i = 0; thread && i < 2; ++i) {
        PyObject* type = PyObject_GetAttrString(thread, names[i]);
        if (type && PyType_Check(type)) {
            auto* t = reinterpret_cast<PyTypeObject*>(type);
            PyObject* acquire = type_lookup(t, attr_name("acquire"));
            PyObject* release = type_lookup(t, attr_name("release"));
            if (acquire && release) {
                PyObject* locked = type_lookup(t, attr_name("locked"));
                Py_INCREF(type);  // kept for the process, with the methods
                Py_INCREF(acquire);
                Py_INCREF(release);
                Py_XINCREF(locked);
                locks[i] = {t, acquire, release, locked};
            }
        }
        Py_XDECREF(type);
    }
    Py_XDECREF(thread);
    PyErr_Clear();
    known = true;
    return locks;
}

}  // namespace

const LockMethods* own_lock_methods(py::handle lock) {
    const LockMethods* locks = known_locks();
    for (int i = 0; i < 2; ++i)
        if (locks[i].type && Py_TYPE(lock.ptr()) == locks[i].type) return &locks[i];
    return nullptr;
}

bool lock_free_now(py::handle lock) {
    const LockMethods* m = own_lock_methods(lock);
    if (!m || !m->locked) return false;
    PyObject* self = lock.ptr();
    PyObject* r = PyObject_Vectorcall(m->locked, &self, 1, nullptr);
    if (!r) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(r);
    return r == Py_False;
}

namespace {

// `lock.acquire(blocking, timeout)`; whether it was taken.
bool acquire_call(py::handle lock, bool blocking, double timeout) {
    // A time-out goes with a blocking wait only.
    Ref secs = blocking ? Ref::steal(PyFloat_FromDouble(timeout)) : Ref();
    PyObject* args[3] = {lock.ptr(), blocking ? Py_True : Py_False, secs.get()};
    const size_t n = blocking ? 3 : 2;
    Ref got = Ref::steal(own_lock_methods(lock) ? PyObject_Vectorcall(own_lock_methods(lock)->acquire, args, n, nullptr)
                                                : PyObject_VectorcallMethod(attr_name("acquire"), args, n, nullptr));
    return is_true(got);
}

}  // namespace

LockWaitNote::LockWaitNote(py::handle lock) : lock_(lock.ptr()) { note_other_held(lock_); }

LockWaitNote::~LockWaitNote() { forget_other_held(lock_); }

void raise_held_at_exit() {
    throw Error("DriverException", "The interpreter is ending: the master's lock is held by a thread that can no longer run");
}

void raise_sample_left_to_stop() {
    throw Error("DriverException", "The stream is being stopped: its last sample is left to the stop");
}

// How often a timer's thread that waits for a lock asks whether the timers are ending, in seconds.
constexpr double kTickCheck = 0.05;

void lock_acquire(py::handle lock) {
    if (interpreter_finalizing() || tick_gives_up()) {
        if (!acquire_call(lock, false, 0.0)) raise_held_at_exit();
        return;
    }
    LockWaitNote note(lock);
    if (on_timer_thread()) {
        // A tick waits in slices: once the timers are ending, a lock still busy is given up.
        while (!acquire_call(lock, true, kTickCheck)) {
            if (tick_gives_up()) raise_held_at_exit();
            if (sample_waits_for_its_stop(lock.ptr())) raise_sample_left_to_stop();
        }
        return;
    }
    if (const LockMethods* m = own_lock_methods(lock)) {
        PyObject* self = lock.ptr();
        Ref::steal(PyObject_Vectorcall(m->acquire, &self, 1, nullptr));
        return;
    }
    static PyObject* const name = attr_name("acquire");
    Ref::steal(PyObject_CallMethodNoArgs(lock.ptr(), name));
}

bool lock_acquire(py::handle lock, double within) {
    if (interpreter_finalizing() || tick_gives_up()) {
        if (!acquire_call(lock, false, 0.0)) raise_held_at_exit();
        return true;
    }
    if (acquire_call(lock, false, 0.0)) return true;
    if (!(within > 0.0)) return false;
    // The lock's own limit: a negative time-out means none, and one beyond the platform's maximum is refused.
    LockWaitNote note(lock);
    if (on_timer_thread() && within > kTickCheck) {
        using clock = std::chrono::steady_clock;
        const auto until = clock::now() + std::chrono::duration<double>(std::min(within, 1e6));
        for (;;) {
            const double left = std::chrono::duration<double>(until - clock::now()).count();
            if (left <= 0.0) return false;
            if (acquire_call(lock, true, std::min(left, kTickCheck))) return true;
            if (tick_gives_up()) raise_held_at_exit();
            if (sample_waits_for_its_stop(lock.ptr())) raise_sample_left_to_stop();
        }
    }
    return acquire_call(lock, true, std::min(within, 1e6));
}

void lock_release(py::handle lock) {
    if (const LockMethods* m = own_lock_methods(lock)) {
        PyObject* self = lock.ptr();
        Ref::steal(PyObject_Vectorcall(m->release, &self, 1, nullptr));
        return;
    }
    static PyObject* const name = attr_name("release");
    Ref::steal(PyObject_CallMethodNoArgs(lock.ptr(), name));
}

}  // namespace tv::family
