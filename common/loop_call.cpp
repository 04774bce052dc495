#include "common/loop_call.hpp"

#include "common/errors.hpp"
#include "common/family/call.hpp"
#include "common/pyutil.hpp"
#include "common/signal_wait.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tv {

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
using CallPtr = LoopCallPtr;

namespace {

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

// A function of the loop's for `c`: `def` called with a capsule that keeps the call alive.
Ref call_function(const CallPtr& c, PyMethodDef* def) {
    auto* kept = new CallPtr(c);
    PyObject* capsule = PyCapsule_New(kept, kCallCapsule, [](PyObject* cap) {
        delete static_cast<CallPtr*>(PyCapsule_GetPointer(cap, kCallCapsule));
    });
    if (!capsule) {
        delete kept;
        throw py::error_already_set();
    }
    Ref held = Ref::steal(capsule);
    return Ref::steal(PyCFunction_New(def, held.get()));
}

// On the loop: the task's outcome goes to the caller, an asyncio cancellation as the one of concurrent futures.
PyObject* call_done(PyObject* capsule, PyObject* task) {
    static PyObject* const cancelled = interned("cancelled");
    static PyObject* const exception = interned("exception");
    static PyObject* const invalid_state = interned("InvalidStateError");
    static PyObject* const result = interned("result");
    static PyObject* const args_name = interned("args");
    LoopCall& c = call_of(capsule);
    try {
        c.task = Ref();
        if (is_true(call_method(py::handle(task), cancelled))) {
            finish(c, cancelled_error(), true);
        } else if (Ref exc = Ref::from(call_method(py::handle(task), exception)); !exc.is_none()) {
            Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
            Ref asyncio_invalid = get_attr(asyncio, invalid_state);
            if (Py_TYPE(exc.get()) == reinterpret_cast<PyTypeObject*>(asyncio_invalid.get())) {
                Ref args = get_attr(exc, args_name);
                exc = Ref::steal(PyObject_Call(futures_error(invalid_state).get(), args.get(), nullptr));
            }
            finish(c, std::move(exc), true);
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
        Ref done = Ref::steal(PyCFunction_New(&call_done_def, capsule));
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
// cancelled on the loop. A closed loop takes nothing: its tasks never run again.
void drop_call(const CallPtr& c) {
    static PyObject* const call_soon_threadsafe = interned("call_soon_threadsafe");
    c->dropped = true;
    if (!c->started) {
        if (c->coro) close_quietly(std::move(c->coro));
        return;
    }
    // A call the loop is still making into a task is cancelled when it is made.
    if (!c->task) return;
    Ref fn = call_function(c, &cancel_call_def);
    // The hand-over is Python code, where a second Ctrl-C raises from its handler: it is tried again, else the
    // task would run on to its own time-out. The latest such error is raised once the hand-over is done.
    Ref interrupted;
    for (int tries = 0;; ++tries) {
        try {
            call_method(c->loop, call_soon_threadsafe, fn);
            break;
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_RuntimeError)) break;  // the loop is closed
            if (!e.matches(PyExc_KeyboardInterrupt) || tries == 10) throw;
            interrupted = family::caught_exception();
        }
    }
    if (interrupted) family::raise_caught(std::move(interrupted));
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

}  // namespace

void cancel_loop_call(const CallPtr& c) {
    if (c->done) return;
    finish(*c, cancelled_error(), true);
    drop_call(c);
}

void release_loop_calls(py::handle loop) {
    const std::vector<CallPtr> calls = waiting_calls();
    // Every caller is released, whatever the hand-over of one raises; the first error is raised after.
    Ref failed;
    for (const CallPtr& c : calls) {
        if (!c->loop.is(loop)) continue;
        try {
            cancel_loop_call(c);
        } catch (py::error_already_set&) {
            if (!failed) failed = family::caught_exception();
        }
    }
    if (failed) family::raise_caught(std::move(failed));
}

void forget_loop_calls() {
    // Left as they are: a thread of the parent may have held a call's mutex at the fork.
    new std::vector<CallPtr>(std::move(waiting_calls()));
    waiting_calls().clear();
}

CallPtr start_on_loop(Ref coro, py::handle loop) {
    static PyObject* const call_soon_threadsafe = interned("call_soon_threadsafe");
    auto c = std::make_shared<LoopCall>();
    c->coro = std::move(coro);
    c->loop = Ref::borrow(loop);
    try {
        if (c->loop.is_none()) throw Error("RuntimeError", "No shared event loop is running");
        Ref start = call_function(c, &start_call_def);
        call_method(c->loop, call_soon_threadsafe, start);
    } TV_PASS_THREAD_EXIT catch (...) {
        Ref failed = family::caught_exception();
        try {
            drop_call(c);
        } catch (py::error_already_set&) {
        }
        family::raise_caught(std::move(failed));
    }
    waiting_calls().push_back(c);
    return c;
}

Ref wait_on_loop(const CallPtr& c) {
    try {
        wait_for_outcome(*c);
    } TV_PASS_THREAD_EXIT catch (...) {
        // The wait itself was ended (Ctrl-C): the coroutine goes too, so that an exchange of it gives its link
        // up now instead of at its time-out.
        Ref failed = family::caught_exception();
        unlist(c);
        try {
            drop_call(c);
        } catch (py::error_already_set&) {
        }
        family::raise_caught(std::move(failed));
    }
    unlist(c);
    if (c->failed) family::raise_caught(std::move(c->outcome));
    return std::move(c->outcome);
}

}  // namespace tv
