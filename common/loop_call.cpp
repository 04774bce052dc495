#include "common/loop_call.hpp"

#include "common/coroutine.hpp"
#include "common/errors.hpp"
#include "common/family/call.hpp"
#include "common/pyutil.hpp"
#include "common/signal_wait.hpp"

#include <algorithm>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tv {

namespace {

// The caller waits on `done` without the GIL; the rest is used under the GIL only.
struct LoopCall {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;  // under `m`: `outcome` is there
    Ref coro;           // until the loop starts it
    Ref loop;
    Ref task;     // while it runs on the loop
    Ref outcome;  // the result, or the exception when `failed`
    bool failed = false;
    bool started = false;  // the loop took the coroutine
    bool dropped = false;  // nobody waits for the outcome
};
using CallPtr = std::shared_ptr<LoopCall>;

// Every call that is waiting, so that stopping a loop can release the callers whose coroutines it drops.
std::vector<CallPtr>& waiting_calls() {
    static auto* calls = new std::vector<CallPtr>();
    return *calls;
}

void unlist(const CallPtr& c) {
    auto& calls = waiting_calls();
    calls.erase(std::remove(calls.begin(), calls.end(), c), calls.end());
}

// The outcome is there: the caller wakes. A later outcome is dropped.
void finish(LoopCall& c, Ref outcome, bool failed) {
    {
        std::lock_guard<std::mutex> held(c.m);
        if (c.done) return;
        c.outcome = std::move(outcome);
        c.failed = failed;
        c.done = true;
    }
    c.cv.notify_all();
}

Ref futures_error(PyObject* name) {
    Ref module = Ref::steal(PyImport_ImportModule("concurrent.futures"));
    return get_attr(module, name);
}

Ref cancelled_error() {
    static PyObject* const name = interned("CancelledError");
    Ref cls = futures_error(name);
    return Ref::steal(PyObject_CallNoArgs(cls.get()));
}

// A coroutine that never ran is closed, which keeps the interpreter from warning that it was never awaited.
void close_quietly(Ref coro) {
    static PyObject* const name = interned("close");
    PyObject* close = PyObject_GetAttr(coro.get(), name);
    PyObject* r = close ? PyObject_CallNoArgs(close) : nullptr;
    Py_XDECREF(r);
    Py_XDECREF(close);
    if (!r) PyErr_Clear();
}

constexpr const char* kCallCapsule = "tarnvik.loop_call";

LoopCall& call_of(PyObject* capsule) {
    return **static_cast<CallPtr*>(PyCapsule_GetPointer(capsule, kCallCapsule));
}

// A function of the loop's for `c`: `def` called with a capsule that holds the call as a `Held` (a `CallPtr`,
// or a weak one).
template <class Held>
Ref call_function(const CallPtr& c, PyMethodDef* def, const char* name) {
    auto* kept = new Held(c);
    PyObject* capsule = PyCapsule_New(kept, name, [](PyObject* cap) {
        delete static_cast<Held*>(PyCapsule_GetPointer(cap, PyCapsule_GetName(cap)));
    });
    if (!capsule) {
        delete kept;
        throw py::error_already_set();
    }
    Ref held = Ref::steal(capsule);
    return Ref::steal(PyCFunction_New(def, held.get()));
}

Ref call_function(const CallPtr& c, PyMethodDef* def) { return call_function<CallPtr>(c, def, kCallCapsule); }

constexpr const char* kWeakCallCapsule = "tarnvik.loop_call_weak";

// The call of a task's done callback, which holds it weakly: the task would otherwise keep its own record, and
// the record the task, for as long as the task lives (for ever, on a loop closed before it ended).
CallPtr weak_call_of(PyObject* capsule) {
    return static_cast<std::weak_ptr<LoopCall>*>(PyCapsule_GetPointer(capsule, kWeakCallCapsule))->lock();
}

Ref weak_call_function(const CallPtr& c, PyMethodDef* def) {
    return call_function<std::weak_ptr<LoopCall>>(c, def, kWeakCallCapsule);
}

// A task's error as a concurrent future hands it on: its cancellation and state errors as asyncio's own.
Ref as_handed_on(Ref exc) {
    static PyObject* const names[] = {interned("CancelledError"), interned("InvalidStateError")};
    static PyObject* const args_name = interned("args");
    static PyObject* const with_traceback = interned("with_traceback");
    for (PyObject* name : names) {
        if (Py_TYPE(exc.get()) != reinterpret_cast<PyTypeObject*>(futures_error(name).get())) continue;
        Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
        Ref cls = get_attr(asyncio, name);
        Ref args = get_attr(exc, args_name);
        Ref made = Ref::steal(PyObject_Call(cls.get(), args.get(), nullptr));
        Ref tb = Ref::steal(PyException_GetTraceback(exc.get()));
        if (!tb) tb = Ref::borrow(Py_None);
        return call_method(made, with_traceback, tb);
    }
    return exc;
}

// On the loop: the task's outcome goes to the caller, a cancellation as the one of concurrent futures.
PyObject* call_done(PyObject* capsule, PyObject* task) {
    static PyObject* const cancelled = interned("cancelled");
    static PyObject* const exception = interned("exception");
    static PyObject* const result = interned("result");
    CallPtr call = weak_call_of(capsule);
    if (!call) Py_RETURN_NONE;
    LoopCall& c = *call;
    try {
        c.task = Ref();
        if (is_true(call_method(py::handle(task), cancelled))) {
            finish(c, cancelled_error(), true);
        } else if (Ref exc = Ref::from(call_method(py::handle(task), exception)); !exc.is_none()) {
            finish(c, as_handed_on(std::move(exc)), true);
        } else {
            finish(c, Ref::from(call_method(py::handle(task), result)), false);
        }
    } TV_PASS_THREAD_EXIT catch (...) {
        finish(c, family::caught_exception(), true);
    }
    Py_RETURN_NONE;
}

PyMethodDef call_done_def = {"_call_done", call_done, METH_O, nullptr};

// On the loop: the coroutine becomes a task, unless its caller gave it up first.
PyObject* start_call(PyObject* capsule, PyObject*) {
    static PyObject* const create_task = interned("create_task");
    static PyObject* const add_done_callback = interned("add_done_callback");
    static PyObject* const cancel = interned("cancel");
    LoopCall& c = call_of(capsule);
    c.started = true;
    try {
        if (c.dropped || !c.coro) {
            if (c.coro) close_quietly(std::move(c.coro));
            finish(c, cancelled_error(), true);
            Py_RETURN_NONE;
        }
        Ref coro = std::move(c.coro);
        Ref task = call_method(c.loop, create_task, coro);
        c.task = Ref::borrow(task);
        CallPtr self_call = *static_cast<CallPtr*>(PyCapsule_GetPointer(capsule, kCallCapsule));
        Ref done = weak_call_function(self_call, &call_done_def);
        call_method(task, add_done_callback, done);
        // The caller may have given up while the task was made (that code can let the caller's thread run).
        if (c.dropped) Ref::from(call_method(task, cancel));
    } TV_PASS_THREAD_EXIT catch (...) {
        finish(c, family::caught_exception(), true);
    }
    Py_RETURN_NONE;
}

PyMethodDef start_call_def = {"_start_call", start_call, METH_NOARGS, nullptr};

// On the loop: the task of a call nobody waits for any more is cancelled.
PyObject* cancel_call(PyObject* capsule, PyObject*) {
    static PyObject* const cancel = interned("cancel");
    LoopCall& c = call_of(capsule);
    if (!c.task) Py_RETURN_NONE;
    Ref task = Ref::borrow(c.task);
    // A failure goes to the loop's exception handler.
    return PyObject_CallMethodNoArgs(task.get(), cancel);
}

PyMethodDef cancel_call_def = {"_cancel_call", cancel_call, METH_NOARGS, nullptr};

// Nobody waits for the call's outcome any more: a coroutine the loop has not started is closed here, a task is
// cancelled on the loop. A closed loop takes nothing: its tasks never run again. Raises nothing.
void drop_call(const CallPtr& c) {
    static PyObject* const call_soon_threadsafe = interned("call_soon_threadsafe");
    c->dropped = true;
    if (!c->started) {
        if (c->coro) close_quietly(std::move(c->coro));
        return;
    }
    // A call the loop is still making into a task is cancelled when it is made.
    if (!c->task) return;
    // The hand-over is Python code, where a signal handler may raise (a second Ctrl-C): it is tried again, else
    // the task would run on to its own time-out. A Ctrl-C so caught is raised again at the next chance.
    bool interrupted = false;
    try {
        Ref fn = call_function(c, &cancel_call_def);
        for (int tries = 0; tries < 10; ++tries) {
            PyObject* handle = PyObject_CallMethodOneArg(c->loop.get(), call_soon_threadsafe, fn.get());
            if (handle) {
                Py_DECREF(handle);
                break;
            }
            const bool closed = PyErr_ExceptionMatches(PyExc_RuntimeError);
            interrupted = interrupted || PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
            PyErr_Clear();
            if (closed) break;
        }
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
    if (interrupted) PyErr_SetInterrupt();
}

// Waits for the outcome without the GIL: the main thread in slices, with the signal handlers run between them, as
// the package's other waits do (a signal that another thread took does not end a plain wait).
void wait_for_outcome(LoopCall& c) {
    without_gil([&c] {
        std::unique_lock<std::mutex> held(c.m);
        while (!c.done) {
            const double slice = signal_slice(-1.0);
            if (slice < 0) {
                c.cv.wait(held);
                continue;
            }
            c.cv.wait_for(held, std::chrono::duration<double>(slice));
            if (c.done) break;
            held.unlock();
            check_signals();
            held.lock();
        }
    });
}

// The caller gets the cancellation error at once and the coroutine is dropped. Raises nothing.
void cancel_loop_call(const CallPtr& c) {
    if (c->done) return;
    Ref error;
    try {
        error = cancelled_error();
    } TV_PASS_THREAD_EXIT catch (...) {
        error = family::caught_exception();
    }
    finish(*c, std::move(error), true);
    drop_call(c);
}

// Hands the coroutine over and lists the call as waiting; a failed hand-over drops the coroutine.
CallPtr start_on_loop(Ref coro, py::handle loop, py::handle owner) {
    static PyObject* const call_soon_threadsafe = interned("call_soon_threadsafe");
    static PyObject* const loop_name = interned("_loop");
    auto c = std::make_shared<LoopCall>();
    c->coro = std::move(coro);
    c->loop = Ref::borrow(loop);
    Ref failed;
    try {
        if (c->loop.is_none()) throw Error("RuntimeError", "No shared event loop is running");
        if (!PyCoro_CheckExact(c->coro.get()) && !is_package_coroutine(c->coro.get())) {
            static PyObject* const asyncio = leak(py::module_::import("asyncio"));
            static PyObject* const iscoroutine = interned("iscoroutine");
            if (!is_true(call_method(py::handle(asyncio), iscoroutine, c->coro)))
                throw Error("TypeError", "A coroutine object is required");
        }
        Ref start = call_function(c, &start_call_def);
        call_method(c->loop, call_soon_threadsafe, start);
    } TV_PASS_THREAD_EXIT catch (...) {
        failed = family::caught_exception();
    }
    if (failed) {
        drop_call(c);
        family::raise_caught(std::move(failed));
    }
    waiting_calls().push_back(c);
    // A stop takes the loop away before it gathers the waiting calls, and the hand-over above may have let one
    // run whole: a call listed too late for it is released here.
    Ref now = Ref::steal(PyObject_GetAttr(owner.ptr(), loop_name));
    if (!now.is(loop)) cancel_loop_call(c);
    return c;
}

// The call's outcome, once it is there.
Ref wait_on_loop(const CallPtr& c) {
    Ref failed;
    try {
        wait_for_outcome(*c);
    } TV_PASS_THREAD_EXIT catch (...) {
        failed = family::caught_exception();
    }
    unlist(c);
    if (failed) {
        // The wait itself was ended (Ctrl-C): the coroutine goes too, so that an exchange of it gives its link
        // up now instead of at its time-out.
        drop_call(c);
        family::raise_caught(std::move(failed));
    }
    if (c->failed) family::raise_caught(std::move(c->outcome));
    return std::move(c->outcome);
}

}  // namespace

void release_loop_calls(py::handle loop) {
    const std::vector<CallPtr> calls = waiting_calls();
    for (const CallPtr& c : calls)
        if (c->loop.is(loop)) cancel_loop_call(c);
}

void forget_loop_calls() {
    // Left as they are: a thread of the parent may have held a call's mutex at the fork.
    new std::vector<CallPtr>(std::move(waiting_calls()));
    waiting_calls().clear();
}

Ref run_on_loop(Ref coro, py::handle loop, py::handle owner) {
    return wait_on_loop(start_on_loop(std::move(coro), loop, owner));
}

}  // namespace tv
