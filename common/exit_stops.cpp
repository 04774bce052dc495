#include "common/at_fork.hpp"
#include "common/gil.hpp"
#include "common/pyutil.hpp"
#include "common/function.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <vector>

#include <unistd.h>

namespace tv {

namespace {

struct Entry {
    PyObject* obj;  // borrowed: the owner removes the entry first
    ExitStop steps;
};

// Never held while waiting for the GIL.
std::mutex& registry_mutex() {
    static auto* mtx = new std::mutex();
    return *mtx;
}

std::map<ExitStopId, Entry>& registry() {
    static auto* entries = new std::map<ExitStopId, Entry>();
    return *entries;
}

ExitStopId next_id = 1;
bool hooked = false;  // set under the GIL

// The longest the hook waits, for all threads together.
constexpr double kExitWait = 2.0;

PyObject* stop_all(PyObject*, PyObject*) {
    std::vector<std::pair<Ref, ExitStop>> taken;
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        for (auto& [id, e] : registry()) taken.emplace_back(Ref::borrow(e.obj), e.steps);
    }
    for (auto& [obj, steps] : taken) {
        try {
            steps.stop(obj);
        } catch (py::error_already_set& e) {
            e.restore();
            PyErr_WriteUnraisable(nullptr);
        }
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(kExitWait);
    for (auto& [obj, steps] : taken) {
        double left = std::chrono::duration<double>(deadline - clock::now()).count();
        try {
            steps.wait(obj, left > 0 ? left : 0.0);
        } catch (py::error_already_set& e) {
            e.restore();
            PyErr_WriteUnraisable(nullptr);
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef stop_all_def = {"_stop_package_threads", stop_all, METH_NOARGS,
                            "Stops the threads of the package at interpreter exit."};

void register_atexit(PyMethodDef* def) {
    Ref fn = Ref::steal(PyCFunction_New(def, nullptr));
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    static PyObject* const name = PyUnicode_InternFromString("register");
    call_method(atexit, name, fn);
}

void hook() {
    if (hooked) return;
    register_atexit(&stop_all_def);
    hooked = true;
}

}  // namespace

ExitStopId add_exit_stop(py::handle obj, ExitStop steps) {
    hook();
    std::lock_guard<std::mutex> lock(registry_mutex());
    ExitStopId id = next_id++;
    registry().emplace(id, Entry{obj.ptr(), steps});
    return id;
}

void exit_stops_before_fork() { registry_mutex().lock(); }

void exit_stops_after_fork(bool child) {
    if (child) registry().clear();
    registry_mutex().unlock();
}

void remove_exit_stop(ExitStopId id) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    registry().erase(id);
}

namespace {
PyObject* running_timers = nullptr;
// Whether the timers are cancelled before the interpreter joins its threads; else only by an `atexit` hook,
// which runs after that join.
bool cancelled_before_join = false;
// Set once the hook has run: a timer started after it (by a daemon thread, while the interpreter joins its
// threads) would keep that join waiting for ever.
bool timers_cancelled = false;
}

void cancel_before_exit(py::handle timer) {
    if (!running_timers) {
        py::object timers = py::set();
        FunctionSpec spec;
        spec.name = "_cancelTimers";
        spec.module = "tarnvik.base";
        py::object hook = make_function(spec, [](Args&) -> py::object {
            // Marked first: a cancel may give the GIL up, and a timer added meanwhile is made a daemon instead.
            timers_cancelled = true;
            timers_ending.store(true, std::memory_order_relaxed);
            while (PySet_GET_SIZE(running_timers) > 0) {
                Ref t = Ref::steal(PySet_Pop(running_timers));
                try {
                    call_method(t, "cancel");
                } catch (py::error_already_set&) {
                }
            }
            return py::none();
        });
        py::object threading = py::module_::import("threading");
        if (py::object reg = getattr_or_null(threading, "_register_atexit")) {
            reg(hook);
            cancelled_before_join = true;
        } else {
            py::module_::import("atexit").attr("register")(hook);
        }
        running_timers = leak(timers);
    }
    // Without the early hook a timer that is not a daemon would keep the interpreter from its `atexit` hooks.
    static PyObject* const daemon = PyUnicode_InternFromString("daemon");
    if (!cancelled_before_join || timers_cancelled) set_attr(timer, daemon, py::handle(Py_True));
    if (timers_cancelled) return;
    call_method(running_timers, "add", {timer});
}

std::atomic<bool> timers_ending{false};

namespace {
thread_local bool timer_thread = false;
}

TimerThreadScope::TimerThreadScope() { timer_thread = true; }
TimerThreadScope::~TimerThreadScope() { timer_thread = false; }
bool on_timer_thread() { return timer_thread; }

void forget_before_exit(py::handle timer) {
    if (running_timers) call_method(running_timers, "discard", {timer});
}

std::atomic<bool> exit_begun{false};

namespace {

// The thread that runs the `atexit` hooks, which goes on to end the interpreter.
std::atomic<unsigned long> exiting_thread{0};

PyObject* note_exit(PyObject*, PyObject*) {
    exiting_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
    exit_begun.store(true, std::memory_order_relaxed);
    Py_RETURN_NONE;
}


std::terminate_handler earlier_handler = nullptr;

// Before Python 3.14 the interpreter ends a daemon thread that asks for the GIL during finalisation by
// unwinding its stack. Where that unwinding starts or passes in code that may not throw (a destructor
// whose release runs a finaliser that gives the GIL up, a pybind11 error object dropped in a handler),
// the runtime terminates. Such a thread is left waiting instead, as later interpreters leave it in the
// wait for the GIL; the process ends with the interpreter. Any other termination goes on as before.
[[noreturn]] void on_terminate() {
    if (exit_begun.load(std::memory_order_relaxed) && interpreter_finalizing() &&
        PyThread_get_thread_ident() != exiting_thread.load(std::memory_order_relaxed)) {
        for (;;) ::pause();
    }
    if (earlier_handler) earlier_handler();
    std::abort();
}

PyMethodDef note_exit_def = {"_note_exit", note_exit, METH_NOARGS,
                             "Marks the start of interpreter exit for the package's references."};

}  // namespace

void watch_exit() {
    static bool watched = false;  // under the GIL
    if (watched) return;
    register_atexit(&note_exit_def);
    note_main_thread();
    watch_fork();
    earlier_handler = std::set_terminate(on_terminate);
    watched = true;
}

void released_without_gil() {
    std::fputs("Fatal: a Python reference was released without the GIL before interpreter exit\n", stderr);
    std::abort();
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();  // public only from 3.13
#endif
}

}  // namespace tv
