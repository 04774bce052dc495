#include "common/gil.hpp"
#include "common/pyutil.hpp"
#include "common/function.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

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

void remove_exit_stop(ExitStopId id) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    registry().erase(id);
}

namespace {
PyObject* running_timers = nullptr;
}

void cancel_before_exit(py::handle timer) {
    if (!running_timers) {
        py::object timers = py::set();
        FunctionSpec spec;
        spec.name = "_cancelTimers";
        spec.module = "tarnvik.base";
        py::object hook = make_function(spec, [](Args&) -> py::object {
            py::handle timers(running_timers);
            for (py::handle t : snapshot(timers)) {
                try {
                    call_method(t, "cancel");
                } catch (py::error_already_set&) {
                }
            }
            call_method(timers, "clear");
            return py::none();
        });
        py::object threading = py::module_::import("threading");
        if (py::object reg = getattr_or_null(threading, "_register_atexit"))
            reg(hook);
        else
            py::module_::import("atexit").attr("register")(hook);
        running_timers = leak(timers);
    }
    call_method(running_timers, "add", {timer});
}

void forget_before_exit(py::handle timer) {
    if (running_timers) call_method(running_timers, "discard", {timer});
}

std::atomic<bool> exit_begun{false};

namespace {

PyObject* note_exit(PyObject*, PyObject*) {
    exit_begun.store(true, std::memory_order_relaxed);
    Py_RETURN_NONE;
}

PyMethodDef note_exit_def = {"_note_exit", note_exit, METH_NOARGS,
                             "Marks the start of interpreter exit for the package's references."};

}  // namespace

void watch_exit() {
    static bool watched = false;  // under the GIL
    if (watched) return;
    register_atexit(&note_exit_def);
    watched = true;
}

void released_without_gil() {
    std::fputs("Fatal: a Python reference was released without the GIL before interpreter exit\n", stderr);
    std::abort();
}

}  // namespace tv
