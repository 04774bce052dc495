#include "common/class_builder.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "utility/bind.hpp"
#include "utility/statistics/helpers.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tv::utility {

namespace {

// The wait after a call that overran its period.
constexpr double kOverrunWait = 0.0001;

// The loop holds its references in plain pointers. When the interpreter ends a
// daemon thread at exit, older versions unwind the thread's stack from inside
// the call that waits for the GIL: no destructor on that path may then release
// a reference without the GIL, so a reference that is live across a call into
// Python is simply left behind.
[[noreturn]] void fail() { throw py::error_already_set(); }

PyObject* get(PyObject* obj, PyObject* name) {
    PyObject* r = PyObject_GetAttr(obj, name);
    if (!r) fail();
    return r;
}

double seconds(PyObject* interval) {
    double v = PyFloat_AsDouble(interval);
    if (v == -1.0 && PyErr_Occurred()) fail();
    return v;
}

// `also` is a further reference to give up.
bool test_and_release(PyObject* obj, PyObject* also = nullptr) {
    Py_XDECREF(also);
    if (!obj) fail();
    int r = PyObject_IsTrue(obj);
    Py_DECREF(obj);
    if (r < 0) fail();
    return r != 0;
}

// What `cancel` signals to a waiting loop: the loop waits on this without the GIL, and so spares
// each period the Python-level condition and lock of the `finished` event.
struct TimerWake {
    std::mutex mu;
    std::condition_variable cv;
    bool set = false;
};
using TimerWakePtr = std::shared_ptr<TimerWake>;

const char* const wake_capsule_name = "tarnvik.base.timer_wake";

PyObject* rt_key(const char* name) { return PyUnicode_InternFromString(name); }
PyObject* const rt_wake = rt_key("_wake");
PyObject* const rt_finished = rt_key("finished");
PyObject* const rt_cancelled = rt_key("cancelled");
PyObject* const rt_function = rt_key("function");
PyObject* const rt_args = rt_key("args");
PyObject* const rt_kwargs = rt_key("kwargs");
PyObject* const rt_interval = rt_key("interval");
PyObject* const rt_logger = rt_key("_logger");
PyObject* const rt_name = rt_key("name");
PyObject* const rt_wait = rt_key("wait");
PyObject* const rt_is_set = rt_key("is_set");
PyObject* const rt_set = rt_key("set");
PyObject* const rt_flag = rt_key("_flag");

void drop_wake(PyObject* capsule) { delete static_cast<TimerWakePtr*>(PyCapsule_GetPointer(capsule, wake_capsule_name)); }

Ref new_wake() {
    auto* wake = new TimerWakePtr(std::make_shared<TimerWake>());
    PyObject* capsule = PyCapsule_New(wake, wake_capsule_name, drop_wake);
    if (!capsule) delete wake;
    return Ref::steal(capsule);
}

// The timer's wake, or none for a timer that was not built by this class's `__init__`.
TimerWakePtr find_wake(PyObject* self) {
    PyObject* capsule = PyObject_GetAttr(self, rt_wake);
    if (!capsule) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
        PyErr_Clear();
        return nullptr;
    }
    TimerWakePtr wake;
    if (PyCapsule_IsValid(capsule, wake_capsule_name))
        wake = *static_cast<TimerWakePtr*>(PyCapsule_GetPointer(capsule, wake_capsule_name));
    Py_DECREF(capsule);
    return wake;
}

void wake_timer(PyObject* self) {
    if (TimerWakePtr wake = find_wake(self)) {
        {
            std::lock_guard<std::mutex> held(wake->mu);
            wake->set = true;
        }
        wake->cv.notify_all();
    }
}

// Longest wait done in C++; longer or odd ones (NaN, negative) go to the event's own wait, which
// keeps its errors and limits.
constexpr double kLongestWait = 1e6;

// Waits `timeout` seconds or until cancelled; true when cancelled or `finished` is set.
bool wait_finished(PyObject* self, const TimerWakePtr& wake, double timeout) {
    if (wake && timeout >= 0.0 && timeout <= kLongestWait) {
        bool woken = without_gil([&] {
            std::unique_lock<std::mutex> held(wake->mu);
            return wake->cv.wait_for(held, std::chrono::duration<double>(timeout), [&] { return wake->set; });
        });
        if (woken) return true;
        // `finished` set directly, not through `cancel`, ends the loop too (after the period). The event's
        // flag is read as a member where it is one: its `is_set` is a Python call at every period.
        PyObject* finished = get(self, rt_finished);
        PyObject* flag = PyObject_GetAttr(finished, rt_flag);
        if (!flag) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                Py_DECREF(finished);
                fail();
            }
            PyErr_Clear();
            flag = PyObject_CallMethodNoArgs(finished, rt_is_set);
        }
        return test_and_release(flag, finished);
    }
    PyObject* finished = get(self, rt_finished);
    PyObject* timeout_obj = PyFloat_FromDouble(timeout);
    PyObject* r = timeout_obj ? PyObject_CallMethodOneArg(finished, rt_wait, timeout_obj) : nullptr;
    Py_XDECREF(timeout_obj);
    return test_and_release(r, finished);
}

void call_function(PyObject* self) {
    PyObject* function = get(self, rt_function);
    PyObject* args = PyObject_GetAttr(self, rt_args);
    PyObject* pos = args ? PySequence_Tuple(args) : nullptr;
    Py_XDECREF(args);
    PyObject* kwargs = pos ? PyObject_GetAttr(self, rt_kwargs) : nullptr;
    PyObject* kw = nullptr;
    int has_kw = kwargs ? PyObject_IsTrue(kwargs) : -1;
    if (has_kw > 0) {
        kw = PyDict_Check(kwargs) ? (Py_INCREF(kwargs), kwargs) : PyObject_CallOneArg((PyObject*)&PyDict_Type, kwargs);
    }
    Py_XDECREF(kwargs);
    if (has_kw < 0 || (has_kw > 0 && !kw)) {
        Py_DECREF(function);
        Py_XDECREF(pos);
        fail();
    }
    PyObject* r = (!kw && PyTuple_GET_SIZE(pos) == 0) ? PyObject_CallNoArgs(function) : PyObject_Call(function, pos, kw);
    Py_DECREF(function);
    Py_DECREF(pos);
    Py_XDECREF(kw);
    if (!r) fail();
    Py_DECREF(r);
}

void warn_overrun(PyObject* self, PyObject* interval, double dt) {
    PyObject* logger = get(self, rt_logger);
    if (logger == Py_None) {
        Py_DECREF(logger);
        return;
    }
    PyObject* name = PyObject_GetAttr(self, rt_name);
    PyObject* r = name ? PyObject_CallMethod(logger, "debugPeriodic", "sOOd",
                                             "WARNING: %s callback took longer than timer period: per %ss, dt %.4fs",
                                             name, interval, dt)
                       : nullptr;
    Py_DECREF(logger);
    Py_XDECREF(name);
    if (!r) fail();
    Py_DECREF(r);
}

// Calls the function one interval apart, start to start, until cancelled.
void run_timer(PyObject* self) {
    using clock = std::chrono::steady_clock;
    const TimerWakePtr wake = find_wake(self);
    PyObject* interval = get(self, rt_interval);
    double wait = seconds(interval);
    Py_DECREF(interval);
    while (true) {
        if (wait_finished(self, wake, wait)) return;
        if (test_and_release(PyObject_GetAttr(self, rt_cancelled))) return;
        // A monotonic clock: a step of the wall clock must not stretch or shorten the schedule.
        const auto t1 = clock::now();
        call_function(self);
        const double dt = std::chrono::duration<double>(clock::now() - t1).count();
        interval = get(self, rt_interval);
        double period = PyFloat_AsDouble(interval);
        if (period == -1.0 && PyErr_Occurred()) {
            Py_DECREF(interval);
            fail();
        }
        wait = period - dt;
        if (wait < 0.0) {
            wait = kOverrunWait;
            try {
                warn_overrun(self, interval, dt);
            } catch (py::error_already_set&) {
                Py_DECREF(interval);
                throw;
            }
        }
        Py_DECREF(interval);
    }
}

// At interpreter exit, for a timer still running then (a daemon): cancelled as `cancel` does it, then
// waited for.
void stop_at_exit(py::handle self) {
    set_attr(self, rt_cancelled, Py_True);
    wake_timer(self.ptr());
    call_method(get_attr(self, rt_finished), rt_set);
}

void wait_at_exit(py::handle self, double seconds) {
    static PyObject* const join = PyUnicode_InternFromString("join");
    call_method(self, join, Ref::steal(PyFloat_FromDouble(seconds)));
}

}  // namespace

void bind_repeat_timer(py::module_& m) {
    py::object timer_cls = m.attr("threading").attr("Timer");
    ClassBuilder c(m, "RepeatTimer", {timer_cls}, "A timer thread that calls a function again and again.");
    c.def("__init__", {"name", "interval", "function", arg("logger") = py::none(), varargs(), varkw()},
          [timer_cls](Args& a) {
              py::handle self = a[0];
              self.attr("_logger") = a[4];
              {
                  // `Ref`s across the base class's set-up, which is Python code.
                  Ref init = Ref::steal(PyObject_GetAttrString(timer_cls.ptr(), "__init__"));
                  Ref args = Ref::from(a.varargs()), kwargs = Ref::from(a.kwargs());
                  call(init, {self, a[2], a[3], args.handle(), kwargs.handle()});
              }
              if (is_true(a[1])) self.attr("name") = a[1];
              self.attr("cancelled") = py::bool_(false);
              set_attr(self, rt_wake, new_wake());
              return py::none();
          });
    c.def("run", {}, [](Args& a) {
        ExitStopScope stop_at_exit_scope(a[0], {stop_at_exit, wait_at_exit});
        TimerThreadScope timer_thread;
        try {
            run_timer(a[0].ptr());
        } catch (py::error_already_set&) {
            // The last tick, given up as the timers end at exit, ends the cancelled timer quietly.
            if (!tick_gives_up()) throw;
            PyErr_Clear();
        } catch (Error&) {
            if (!tick_gives_up()) throw;
        }
        return py::none();
    });
    c.def("cancel", {}, [timer_cls](Args& a) {
        // The flag comes first: a wait that runs out meanwhile must not start another call.
        set_attr(a[0], rt_cancelled, Py_True);
        wake_timer(a[0].ptr());
        Ref cancel = Ref::steal(PyObject_GetAttrString(timer_cls.ptr(), "cancel"));
        call(cancel, {a[0]});
        return py::none();
    });
    c.finish();
}

}  // namespace tv::utility
