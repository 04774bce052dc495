#include "framework/bind.hpp"
#include "framework/core/event_loop.hpp"

#include "common/family/attr_site.hpp"
#include "common/at_fork.hpp"
#include "common/family/names.hpp"
#include "common/loop_call.hpp"
#include "common/pyutil.hpp"

#include <mutex>
#include <vector>

namespace tv::framework {

namespace {

std::recursive_mutex& loop_mutex() {
    static std::recursive_mutex mtx;
    return mtx;
}

// Serialises registering and unregistering, so two threads never make two loops or lose a count.
struct LoopGuard : GilFreeGuard {
    LoopGuard() : GilFreeGuard(loop_mutex()) {}
};

// The names used on the paths that may give the GIL up: there every reference a frame holds is a
// `Ref` and every call goes through `call_method`.
struct LoopNames {
    PyObject* loop = interned("_loop");
    PyObject* thread = interned("_thread");
    PyObject* uses = interned("_loop_uses");
    PyObject* run = interned("_run_event_loop");
    PyObject* new_event_loop = interned("new_event_loop");
    PyObject* set_event_loop = interned("set_event_loop");
    PyObject* get_running_loop_fast = interned("_get_running_loop");
    PyObject* get_running_loop = interned("get_running_loop");
    PyObject* run_forever = interned("run_forever");
    PyObject* call_soon_threadsafe = interned("call_soon_threadsafe");
    PyObject* is_running = interned("is_running");
    PyObject* stop = interned("stop");
    PyObject* close = interned("close");
    PyObject* Thread = interned("Thread");
    PyObject* start = interned("start");
    PyObject* join = interned("join");
    PyObject* is_alive = interned("is_alive");
    PyObject* current_thread = interned("current_thread");
};

const LoopNames& loop_names() {
    static const LoopNames* k = new LoopNames();
    return *k;
}

// A module the hybrid call uses on every call, imported on first use and kept for the process. No
// initialisation guard: the import may let another thread take the GIL, which would then wait on the guard.
py::handle kept_module(PyObject*& slot, const char* name) {
    if (!slot) {
        PyObject* m = PyImport_ImportModule(name);
        if (!m) throw py::error_already_set();
        if (slot) Py_DECREF(m);
        else slot = m;
    }
    return slot;
}

PyObject* asyncio_module = nullptr;
PyObject* threading_module = nullptr;

// The event loop running in this thread, or None: `asyncio._get_running_loop()` where the module has it, which
// costs no exception off a loop; else the public `get_running_loop()`, whose RuntimeError means none.
Ref asyncio_running_loop(py::handle asyncio) {
    const LoopNames& k = loop_names();
    if (Ref fast = Ref::from(getattr_or_null(asyncio, k.get_running_loop_fast)))
        return Ref::steal(PyObject_CallNoArgs(fast.get()));
    PyObject* args[1] = {asyncio.ptr()};
    PyObject* loop = PyObject_VectorcallMethod(k.get_running_loop, args, 1, nullptr);
    if (loop) return Ref::steal(loop);
    if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) throw py::error_already_set();
    PyErr_Clear();
    return Ref::borrow(py::none());
}

// The base driver class, read from the framework module by an interned name: every hybrid call asks for it.
Ref owner_class() {
    static PyObject* const name = interned("IoddBaseDriver");
    return family::module_attr(fw(), name);
}
Ref number(long v) { return Ref::steal(PyLong_FromLong(v)); }

// Stops the running loop of `cls` and waits at most `seconds` for its thread; under the loop guard.
void stop_loop(py::handle cls, py::handle loop, double seconds) {
    const LoopNames& k = loop_names();
    // Taken away before the waiting calls are gathered: a caller that registers after that finds the
    // loop gone and releases itself (see the hybrid call).
    set_attr(cls, k.loop, py::none());
    call_method(loop, k.call_soon_threadsafe, get_attr(loop, k.stop));
    Ref thread = get_attr(cls, k.thread);
    // A user closing from a coroutine on the loop cannot wait for its own thread: the loop stops once
    // the running step returns.
    const bool on_loop_thread = thread.is(call_method(import_module("threading"), k.current_thread));
    if (!on_loop_thread) call_method(thread, k.join, Ref::steal(PyFloat_FromDouble(seconds)));
    release_loop_calls(loop);
    // A loop whose thread is still running it cannot be closed; the daemon thread ends with the process.
    if (!on_loop_thread && !is_true(call_method(thread, k.is_alive))) call_method(loop, k.close);
}

// At interpreter exit the loop is stopped whatever its use count, so that no later call waits on it.
void ask_loop_to_stop(py::handle cls) {
    const LoopNames& k = loop_names();
    Ref loop = get_attr(cls, k.loop);
    if (!loop.is_none()) call_method(loop, k.call_soon_threadsafe, get_attr(loop, k.stop));
}

// The callers still waiting on the stopped loop are daemon threads: like its tasks, they end silently
// with the process. The loop is kept for the rest of the process, so that its pending tasks are never
// destroyed; a later call finds no loop.
void finish_loop(py::handle cls, double seconds) {
    LoopGuard guard;
    const LoopNames& k = loop_names();
    Ref loop = get_attr(cls, k.loop);
    if (loop.is_none()) return;
    // A user's daemon thread may have replaced the loop asked to stop meanwhile.
    call_method(loop, k.call_soon_threadsafe, get_attr(loop, k.stop));
    Ref thread = get_attr(cls, k.thread);
    call_method(thread, k.join, Ref::steal(PyFloat_FromDouble(seconds)));
    leak(std::move(loop).object());
    set_attr(cls, k.loop, py::none());
    set_attr(cls, k.uses, number(0));
}

}  // namespace

void register_loop() {
    LoopGuard guard;
    const LoopNames& k = loop_names();
    Ref cls = owner_class();
    Ref uses = get_attr(cls, k.uses);
    set_attr(cls, k.uses, Ref::steal(PyNumber_Add(uses.get(), number(1).get())));
    if (!get_attr(cls, k.loop).is_none()) return;
    Ref previous_thread = get_attr(cls, k.thread);
    Ref loop;
    try {
        log_debug("Starting async event loop");
        loop = Ref::from(call_method(import_module("asyncio"), k.new_event_loop));
        set_attr(cls, k.loop, loop);
        Ref thread_cls = get_attr(import_module("threading"), k.Thread);
        Ref target = get_attr(cls, k.run);
        Ref name = Ref::steal(PyUnicode_FromString("loop"));
        PyObject* kwnames = family::kw_names({"target", "name", "daemon"});
        PyObject* stack[] = {nullptr, target.get(), name.get(), Py_True};
        Ref thread = Ref::steal(
            PyObject_Vectorcall(thread_cls.get(), stack + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
        set_attr(cls, k.thread, thread);
        call_method(thread, k.start);
    } TV_PASS_THREAD_EXIT catch (...) {
        // A loop that never ran must not be waited on by later calls.
        set_attr(cls, k.uses, uses);
        set_attr(cls, k.loop, py::none());
        set_attr(cls, k.thread, previous_thread);
        if (loop) {
            try {
                call_method(loop, k.close);
            } catch (py::error_already_set&) {
            }
        }
        throw;
    }
}

void unregister_loop() {
    LoopGuard guard;
    const LoopNames& k = loop_names();
    Ref cls = owner_class();
    Ref loop = get_attr(cls, k.loop);
    if (loop.is_none()) return;
    Ref uses = Ref::steal(PyNumber_Subtract(get_attr(cls, k.uses).get(), number(1).get()));
    set_attr(cls, k.uses, uses);
    if (py::handle(uses).cast<long long>() > 0 || !is_true(call_method(loop, k.is_running))) return;
    log_debug("Stopping async event loop");
    stop_loop(cls, loop, 2.0);
}

void run_event_loop() {
    const LoopNames& k = loop_names();
    Ref cls = owner_class();
    Ref loop = get_attr(cls, k.loop);
    call_method(import_module("asyncio"), k.set_event_loop, loop);
    ExitStopScope stop_at_exit(cls, {ask_loop_to_stop, finish_loop});
    call_method(loop, k.run_forever);
}

namespace {

// The shared loop's thread does not run in a fork's child: the child starts without a loop (a call that needs one
// fails at once, and registerLoop starts one of its own). The old loop is left as it is: its selector is the
// parent's too.
void loop_after_fork_child() {
    new (&loop_mutex()) std::recursive_mutex();
    const LoopNames& k = loop_names();
    Ref cls = owner_class();
    Ref loop = get_attr(cls, k.loop);
    if (loop.is_none()) return;
    leak(std::move(loop).object());
    set_attr(cls, k.loop, py::none());
    set_attr(cls, k.uses, number(0));
    forget_loop_calls();
}

}  // namespace

void bind_hybrid_method(py::module_& m) {
    add_fork_child_step(loop_after_fork_child);
    def_function(m, "hybrid_method", {"func"}, [](Args& a) -> py::object {
        py::object func = py::reinterpret_borrow<py::object>(a[0]);
        FunctionSpec spec;
        spec.name = str_of(py::str(func.attr("__name__")));
        spec.qualname = str_of(py::str(py::getattr(func, "__qualname__", func.attr("__name__"))));
        spec.module = str_of(py::str(py::getattr(func, "__module__", py::str(""))));
        py::object doc = py::getattr(func, "__doc__", py::none());
        spec.doc = doc.is_none() ? "" : str_of(py::str(doc));
        spec.kind = FuncKind::Method;
        spec.params = {Param("self"), varargs("args"), varkw("kwargs")};
        spec.closure = {func};
        // It takes what the coroutine function takes: help() and inspect.signature show that.
        spec.signature_of = 0;
        return make_function(std::move(spec), [](Args& w) -> py::object {
            py::handle func = w.closure(0);
            const LoopNames& k = loop_names();
            Ref kw = Ref::from(w.kwargs());
            Ref coro;
            if (PyDict_GET_SIZE(kw.get()) == 0) {
                // Positional arguments only: passed on as they came, without a tuple.
                const size_t n = 1 + static_cast<size_t>(w.nvarargs());
                PyObject* small[8];
                std::vector<PyObject*> large;
                PyObject** argv = small;
                if (n > std::size(small)) {
                    large.resize(n);
                    argv = large.data();
                }
                argv[0] = w[0].ptr();
                for (Py_ssize_t i = 0; i < w.nvarargs(); ++i) argv[1 + static_cast<size_t>(i)] = w.vararg(i).ptr();
                coro = Ref::steal(PyObject_Vectorcall(func.ptr(), argv, n, nullptr));
            } else {
                Ref pos = Ref::steal(PyTuple_New(1 + w.nvarargs()));
                PyTuple_SET_ITEM(pos.get(), 0, Ref::borrow(w[0]).object().release().ptr());
                for (Py_ssize_t i = 0; i < w.nvarargs(); ++i)
                    PyTuple_SET_ITEM(pos.get(), 1 + i, Ref::borrow(w.vararg(i)).object().release().ptr());
                coro = Ref::steal(PyObject_Call(func.ptr(), pos.get(), kw.get()));
            }
            py::handle asyncio = kept_module(asyncio_module, "asyncio");
            // The thread is asked only where a loop runs: on the shared loop's thread the coroutine is the answer.
            Ref running = asyncio_running_loop(asyncio);
            Ref cls = owner_class();
            if (!running.is_none()) {
                Ref current = Ref::from(call_method(kept_module(threading_module, "threading"), k.current_thread));
                if (current.is(get_attr(cls, k.thread))) return std::move(coro).object();
            }
            Ref loop = get_attr(cls, k.loop);
            return run_on_loop(std::move(coro), loop, cls).object();
        });
    });
}

}  // namespace tv::framework
