#include "common/class_builder.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "utility/bind.hpp"
#include "utility/statistics/helpers.hpp"

#include <chrono>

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

PyObject* get(PyObject* obj, const char* name) {
    PyObject* r = PyObject_GetAttrString(obj, name);
    if (!r) fail();
    return r;
}

double seconds(PyObject* interval) {
    double v = PyFloat_AsDouble(interval);
    if (v == -1.0 && PyErr_Occurred()) fail();
    return v;
}

bool test_and_release(PyObject* obj) {
    if (!obj) fail();
    int r = PyObject_IsTrue(obj);
    Py_DECREF(obj);
    if (r < 0) fail();
    return r != 0;
}

// Waits on the `finished` event; the event's own wait releases the GIL while it blocks.
bool wait_finished(PyObject* self, double timeout) {
    PyObject* finished = get(self, "finished");
    PyObject* r = PyObject_CallMethod(finished, "wait", "d", timeout);
    Py_DECREF(finished);
    return test_and_release(r);
}

void call_function(PyObject* self) {
    PyObject* function = get(self, "function");
    PyObject* args = PyObject_GetAttrString(self, "args");
    PyObject* pos = args ? PySequence_Tuple(args) : nullptr;
    Py_XDECREF(args);
    PyObject* kwargs = pos ? PyObject_GetAttrString(self, "kwargs") : nullptr;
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
    PyObject* r = PyObject_Call(function, pos, kw);
    Py_DECREF(function);
    Py_DECREF(pos);
    Py_XDECREF(kw);
    if (!r) fail();
    Py_DECREF(r);
}

void warn_overrun(PyObject* self, PyObject* interval, double dt) {
    PyObject* logger = get(self, "_logger");
    if (logger == Py_None) {
        Py_DECREF(logger);
        return;
    }
    PyObject* name = PyObject_GetAttrString(self, "name");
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
    PyObject* interval = get(self, "interval");
    double wait = seconds(interval);
    Py_DECREF(interval);
    while (true) {
        if (wait_finished(self, wait)) return;
        if (test_and_release(PyObject_GetAttrString(self, "cancelled"))) return;
        // A monotonic clock: a step of the wall clock must not stretch or shorten the schedule.
        const auto t1 = clock::now();
        call_function(self);
        const double dt = std::chrono::duration<double>(clock::now() - t1).count();
        interval = get(self, "interval");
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
    static PyObject* const cancelled = PyUnicode_InternFromString("cancelled");
    static PyObject* const finished = PyUnicode_InternFromString("finished");
    static PyObject* const set = PyUnicode_InternFromString("set");
    set_attr(self, cancelled, Py_True);
    call_method(get_attr(self, finished), set);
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
              timer_cls.attr("__init__")(self, a[2], a[3], a.varargs(), a.kwargs());
              if (truthy(a[1])) self.attr("name") = a[1];
              self.attr("cancelled") = py::bool_(false);
              return py::none();
          });
    c.def("run", {}, [](Args& a) {
        ExitStopScope stop_at_exit_scope(a[0], {stop_at_exit, wait_at_exit});
        run_timer(a[0].ptr());
        return py::none();
    });
    c.def("cancel", {}, [timer_cls](Args& a) {
        // The flag comes first: a wait that runs out meanwhile must not start another call.
        a[0].attr("cancelled") = py::bool_(true);
        timer_cls.attr("cancel")(a[0]);
        return py::none();
    });
    c.finish();
}

}  // namespace tv::utility
