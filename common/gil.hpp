// Running C++ without the GIL, and Python references that survive a thread ended at interpreter exit.
//
// Before Python 3.14 the interpreter ends a daemon thread at exit by unwinding its stack from inside
// the call that takes the GIL back. Any call into Python may give the GIL up (a blocking call, or
// just the switch between threads), so on every path a thread can be ended on:
// - the GIL is taken back in a constructor-like step (`without_gil`, `GilFreeGuard`), never in a
//   destructor;
// - the references that a frame holds across a call into Python are `Ref`s, which a thread that no
//   longer holds the GIL leaves behind instead of releasing; no pybind11 temporary (bound method,
//   argument tuple) is alive across such a call: call through `call_method` / `call`.
#pragma once

#include <pybind11/pybind11.h>

#include "common/py_compat.hpp"
#include "common/signal_wait.hpp"

#include <atomic>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <iterator>
#include <vector>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

#include "common/export.hpp"

// Put before a `catch (...)` whose handler calls into Python: a thread that an older interpreter
// ends at exit is unwound, and must leave without touching Python again.
#if defined(__GLIBCXX__)
#define TV_PASS_THREAD_EXIT \
    catch (abi::__forced_unwind&) { throw; }
#else
#define TV_PASS_THREAD_EXIT
#endif

namespace tv TV_API {

namespace py = pybind11;

// Set by an `atexit` hook, which the interpreter runs before it begins to end threads: until then every
// thread that runs package code holds the GIL, since nothing releases a `Ref` without it.
extern std::atomic<bool> exit_begun;
// Registers that hook once (every module does so when it loads).
void watch_exit();
// Whether the interpreter has begun to end (and so ends threads that take the GIL back).
bool interpreter_finalizing();

// True when this thread may touch Python objects: the interpreter runs and this thread holds the GIL. A daemon
// thread stopped at exit waits for the GIL, so the holder is another thread then.
inline bool holds_gil_now() { return Py_IsInitialized() && PyGILState_Check(); }

// Whether a `Ref` may be released here. Asked on every release: before exit it is one flag, and only once
// exit has begun is the holder of the GIL compared. The build that checks the GIL compares it always, and
// a release without the GIL before exit is a fault it reports.
[[noreturn]] void released_without_gil();
inline bool python_usable() {
#ifdef PYBIND11_ASSERT_GIL_HELD_INCREF_DECREF
    const bool held = holds_gil_now();
    if (!held && !exit_begun.load(std::memory_order_relaxed)) released_without_gil();
    return held;
#else
    if (__builtin_expect(!exit_begun.load(std::memory_order_relaxed), 1)) return true;
    return holds_gil_now();
#endif
}

// Runs `fn` without the GIL and returns its result. The GIL is taken back after `fn` has returned
// or thrown, in plain code: a thread ended there unwinds nothing of Python's. `fn` must not touch
// Python objects. On the main thread, its waits let signals through (common/signal_wait.hpp).
template <typename F>
auto without_gil(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::exception_ptr failed;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    note_main_thread();
    PyThreadState* state = PyEval_SaveThread();
    try {
        SignalWatch watch(state);
        if constexpr (std::is_void_v<R>) {
            fn();
        } else {
            result.emplace(fn());
        }
    } TV_PASS_THREAD_EXIT catch (...) {
        failed = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (failed) rethrow_after_wait(failed);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
}

// Holds a recursive mutex, waiting for it without the GIL. Recursive, so that a finaliser or signal
// handler running on the holding thread does not wait for itself. Taking the GIL back may end a daemon
// thread at interpreter exit; that unwinding passes through the constructor, never through a
// destructor, and `held` gives the mutex up on the way.
struct GilFreeGuard {
    std::unique_lock<std::recursive_mutex> held;
    explicit GilFreeGuard(std::recursive_mutex& mtx) : held(mtx, std::defer_lock) {
        if (held.try_lock()) return;
        without_gil([this] { held.lock(); });
    }
};

// An owned reference. Released only by a thread that holds the GIL of a running interpreter; a
// thread being ended at exit, or code running after the interpreter, leaves it behind.
class Ref {
public:
    Ref() = default;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            drop();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { drop(); }

    // Takes over a new reference; null raises the pending Python error.
    static Ref steal(PyObject* p) {
        if (!p) throw py::error_already_set();
        return Ref(p);
    }
    static Ref borrow(py::handle h) {
        Py_XINCREF(h.ptr());
        return Ref(h.ptr());
    }
    // Takes over a pybind11 object.
    static Ref from(py::object o) { return Ref(o.release().ptr()); }

    PyObject* get() const { return p_; }
    py::handle handle() const { return p_; }
    operator py::handle() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    bool is(py::handle h) const { return p_ == h.ptr(); }
    bool is_none() const { return p_ == Py_None; }
    // Drops the reference now, in plain code rather than in the destructor: for an object whose finaliser
    // is Python code (a reply, a file). An older interpreter may end the thread inside that code at exit,
    // and unwinding out of a destructor aborts.
    void drop_now() { drop(); }
    // Gives the reference up to a pybind11 object, e.g. as a result.
    py::object object() && { return py::reinterpret_steal<py::object>(std::exchange(p_, nullptr)); }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    __attribute__((always_inline)) void drop() {
        PyObject* p = std::exchange(p_, nullptr);
        if (p && python_usable()) Py_DECREF(p);
    }
    PyObject* p_ = nullptr;
};

// `callable(args...)` without an argument tuple: nothing of the call's own is left to drop when the
// callee gives up the GIL and the thread is ended there. `kwnames` names the trailing arguments.
inline py::object call(py::handle callable, std::initializer_list<py::handle> args, py::handle kwnames = {}) {
    // A few arguments go on the stack: these calls sit on hot paths.
    PyObject* small[9];
    std::vector<PyObject*> large;
    PyObject** argv = small + 1;
    if (args.size() > 8) {
        large.resize(args.size() + 1);
        argv = large.data() + 1;
    }
    size_t n = 0;
    for (py::handle h : args) argv[n++] = h.ptr();
    size_t npos = n;
    if (kwnames) npos -= static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
    return Ref::steal(PyObject_Vectorcall(callable.ptr(), argv, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()))
        .object();
}

// `self.name(args...)` without a bound method or argument tuple, for the same reason. `kwnames` names
// the trailing arguments.
inline py::object call_method(py::handle self, PyObject* name, std::initializer_list<py::handle> args = {},
                              py::handle kwnames = {}) {
    PyObject* small[9];
    std::vector<PyObject*> large;
    PyObject** argv = small;
    if (args.size() + 1 > std::size(small)) {
        large.resize(args.size() + 1);
        argv = large.data();
    }
    size_t n = 0;
    argv[n++] = self.ptr();
    for (py::handle h : args) argv[n++] = h.ptr();
    size_t npos = n;
    if (kwnames) npos -= static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
    return Ref::steal(PyObject_VectorcallMethod(name, argv, npos, kwnames.ptr())).object();
}

inline py::object call_method(py::handle self, const char* name, std::initializer_list<py::handle> args = {},
                              py::handle kwnames = {}) {
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    return call_method(self, key.get(), args, kwnames);
}

// obj.<name>(args...) through the vectorcall protocol: neither a bound method nor an argument tuple
// is made. `name` is a str, best interned.
template <typename... A>
Ref call_method(py::handle obj, PyObject* name, const A&... args) {
    PyObject* stack[] = {obj.ptr(), py::handle(args).ptr()...};
    return Ref::steal(PyObject_VectorcallMethod(name, stack, 1 + sizeof...(A), nullptr));
}

// fn(args...) through the vectorcall protocol.
template <typename... A>
Ref call(py::handle fn, const A&... args) {
    PyObject* stack[] = {nullptr, py::handle(args).ptr()...};
    return Ref::steal(PyObject_Vectorcall(fn.ptr(), stack + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.<name>, as a `Ref`.
inline Ref get_attr(py::handle obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj.ptr(), name)); }

// The error being handled in a catch block, as its exception object (a C++ error is translated first): kept
// in a `Ref`, it may live across later calls into Python, which a pybind11 error object must not.
inline Ref caught_exception() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } TV_PASS_THREAD_EXIT catch (...) {
        py::detail::try_translate_exceptions();
    }
    return Ref::steal(PyErr_GetRaisedException());
}

// Raises the exception object that `caught_exception` kept.
[[noreturn]] inline void raise_caught(Ref&& exc) {
    PyErr_SetRaisedException(std::move(exc).object().release().ptr());
    throw py::error_already_set();
}

inline void set_attr(py::handle obj, PyObject* name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// Python's truth test.
inline bool is_true(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Stopping the threads that the package owns when the interpreter exits.
//
// An owner registers its running thread with a stop step (ask it to end, without waiting) and a wait
// step (join it for at most the given seconds). An `atexit` hook stops all registered threads, then
// waits for them within one shared time limit. The interpreter runs `atexit` hooks after it joined
// the threads that are not daemons, so this ends daemon machinery only. `obj` is borrowed: the owner
// removes the entry before `obj` can go away, with the GIL held (or while being ended at exit).
struct ExitStop {
    void (*stop)(py::handle obj);
    void (*wait)(py::handle obj, double seconds);
};
using ExitStopId = unsigned long long;
// Needs the GIL; registers the hook on first use.
ExitStopId add_exit_stop(py::handle obj, ExitStop steps);
// Touches no Python object; may run while the thread is ended.
void remove_exit_stop(ExitStopId id);

// Keeps a thread registered while it runs: the entry goes when the scope ends, also by unwinding.
class ExitStopScope {
public:
    ExitStopScope(py::handle obj, ExitStop steps) : id_(add_exit_stop(obj, steps)) {}
    ~ExitStopScope() { remove_exit_stop(id_); }
    ExitStopScope(const ExitStopScope&) = delete;
    ExitStopScope& operator=(const ExitStopScope&) = delete;

private:
    ExitStopId id_;
};

// Timers that are not daemons (event and stream timers) would keep the interpreter from reaching its
// `atexit` hooks: the timers tracked here are cancelled before the interpreter joins its threads.
void cancel_before_exit(py::handle timer);
void forget_before_exit(py::handle timer);

// Set by that early hook. The interpreter then joins the timers, which it cannot do while a tick waits for a
// lock or a link's turn that a daemon thread holds (which may itself wait for the tick): such a wait on a
// timer's thread gives up instead (`tick_gives_up`).
extern std::atomic<bool> timers_ending;
// Marks the running thread as a timer's for the scope (the timer's `run`).
class TimerThreadScope {
public:
    TimerThreadScope();
    ~TimerThreadScope();
    TimerThreadScope(const TimerThreadScope&) = delete;
    TimerThreadScope& operator=(const TimerThreadScope&) = delete;
};
bool on_timer_thread();
// True on a timer's thread once the timers are ending: a wait there fails at once.
inline bool tick_gives_up() { return timers_ending.load(std::memory_order_relaxed) && on_timer_thread(); }

}  // namespace tv
