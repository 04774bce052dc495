#include "common/family/plain_lock.hpp"

#include "common/family/held_locks.hpp"
#include "common/family/names.hpp"
#include "common/errors.hpp"
#include "common/py_versions.hpp"

#include <algorithm>
#include <chrono>

namespace tv::family {

namespace {

bool plain_convention(int flags) {
    switch (flags) {
        case METH_NOARGS:
        case METH_O:
        case METH_VARARGS:
        case METH_VARARGS | METH_KEYWORDS:
        case METH_FASTCALL:
        case METH_FASTCALL | METH_KEYWORDS:
            return true;
        default:
            return false;
    }
}

// The C function of `sample.<name>`, where that is a builtin method bound to `sample` with a plain convention.
LockEntry entry_of(PyObject* sample, const char* name) {
    LockEntry e;
    PyObject* bound = PyObject_GetAttrString(sample, name);
    if (bound && PyCFunction_Check(bound) && PyCFunction_GetSelf(bound) == sample) {
        const int flags = PyCFunction_GetFlags(bound);
        if (plain_convention(flags)) e = {PyCFunction_GetFunction(bound), flags};
    }
    Py_XDECREF(bound);
    PyErr_Clear();
    return e;
}

// Found once under the GIL; an entry stays empty when its class cannot be read. No static guard: the import
// may run Python code.
const LockMethods* known_locks() {
    static LockMethods locks[2];
    static bool known = false;
    if (known) return locks;
    PyObject* thread = PyImport_ImportModule("_thread");
    const char* names[2] = {"LockType", "RLock"};
    // How an instance of each is made: `LockType` takes no call of its own before 3.13.
    const char* makers[2] = {"allocate_lock", "RLock"};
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
                locks[i] = {t, acquire, release, locked, {}, {}};
                PyObject* sample = (PyType_GetFlags(t) & Py_TPFLAGS_IMMUTABLETYPE)
                                       ? PyObject_CallMethod(thread, makers[i], nullptr)
                                       : nullptr;
                if (sample && Py_TYPE(sample) == t) {
                    locks[i].acquire_c = entry_of(sample, "acquire");
                    locks[i].release_c = entry_of(sample, "release");
                }
                Py_XDECREF(sample);
                PyErr_Clear();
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

// `method(self, *args)` of a lock of the interpreter's own, `argv` = self and then the `n` arguments; `tuple`:
// the arguments as a tuple, where made already. Through the method's C function where it has one.
PyObject* call_lock(const LockEntry& entry, PyObject* method, PyObject* const* argv, Py_ssize_t n,
                    PyObject* tuple = nullptr) {
    using WithKeywords = PyObject* (*)(PyObject*, PyObject*, PyObject*);
    using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);
    using FastKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
    auto as = [&](auto type) { return reinterpret_cast<decltype(type)>(reinterpret_cast<void (*)()>(entry.fn)); };
    PyObject* self = argv[0];
    PyObject* const* args = argv + 1;
    PyObject* r = nullptr;
    Ref made;
    if (entry.fn && (entry.flags & METH_VARARGS) && !tuple) {
        PyObject* t = PyTuple_New(n);
        if (!t) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(t, i, args[i]);
        }
        made = Ref::steal(t);
        tuple = t;
    }
    switch (entry.fn ? entry.flags : -1) {
        case METH_NOARGS:
            if (n != 0) return PyObject_Vectorcall(method, argv, 1 + n, nullptr);
            r = entry.fn(self, nullptr);
            break;
        case METH_O:
            if (n != 1) return PyObject_Vectorcall(method, argv, 1 + n, nullptr);
            r = entry.fn(self, args[0]);
            break;
        case METH_VARARGS:
            r = entry.fn(self, tuple);
            break;
        case METH_VARARGS | METH_KEYWORDS:
            r = as(WithKeywords{})(self, tuple, nullptr);
            break;
        case METH_FASTCALL:
            r = as(Fast{})(self, args, n);
            break;
        case METH_FASTCALL | METH_KEYWORDS:
            r = as(FastKeywords{})(self, args, n, nullptr);
            break;
        default:
            return PyObject_Vectorcall(method, argv, 1 + n, nullptr);
    }
    if (!r && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "a lock method failed without an error");
    return r;
}

// The argument tuples of the calls that are made most: `acquire(False)` and `acquire()`. Made once under the GIL.
PyObject* try_args() {
    static PyObject* const args = PyTuple_Pack(1, Py_False);
    return args;
}
PyObject* no_args() {
    static PyObject* const args = PyTuple_New(0);
    return args;
}

// `lock.acquire(blocking, timeout)`; whether it was taken.
bool acquire_call(py::handle lock, bool blocking, double timeout) {
    const LockMethods* m = own_lock_methods(lock);
    // A time-out goes with a blocking wait only.
    Ref secs = blocking ? Ref::steal(PyFloat_FromDouble(timeout)) : Ref();
    PyObject* args[3] = {lock.ptr(), blocking ? Py_True : Py_False, secs.get()};
    const size_t n = blocking ? 3 : 2;
    Ref got = Ref::steal(m ? call_lock(m->acquire_c, m->acquire, args, n - 1, blocking ? nullptr : try_args())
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
        Ref::steal(call_lock(m->acquire_c, m->acquire, &self, 0, no_args()));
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
        Ref::steal(call_lock(m->release_c, m->release, &self, 0, no_args()));
        return;
    }
    static PyObject* const name = attr_name("release");
    Ref::steal(PyObject_CallMethodNoArgs(lock.ptr(), name));
}

}  // namespace tv::family
