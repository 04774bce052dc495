#include "common/class_builder.hpp"
#include "common/errors.hpp"
#include "utility/bind.hpp"
#include "utility/statistics/helpers.hpp"

#include <chrono>

namespace tv::utility {

namespace {

// The wait after a call that overran its period.
constexpr double kOverrunWait = 0.0001;

double seconds(py::handle interval) {
    double v = PyFloat_AsDouble(interval.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Waits on the `finished` event; the event's own wait releases the GIL while it blocks.
bool wait_finished(py::handle self, double timeout) {
    return truthy(self.attr("finished").attr("wait")(py::float_(timeout)));
}

void call_function(py::handle self) {
    py::object function = self.attr("function");
    py::object args = self.attr("args");
    py::object kwargs = self.attr("kwargs");
    py::object pos = py::reinterpret_steal<py::object>(PySequence_Tuple(args.ptr()));
    if (!pos) throw py::error_already_set();
    py::object kw;
    if (truthy(kwargs)) kw = PyDict_Check(kwargs.ptr()) ? kwargs : py::dict(kwargs);
    PyObject* r = PyObject_Call(function.ptr(), pos.ptr(), kw ? kw.ptr() : nullptr);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

// Calls the function one interval apart, start to start, until cancelled.
void run_timer(py::handle self) {
    using clock = std::chrono::steady_clock;
    double wait = seconds(self.attr("interval"));
    while (true) {
        if (wait_finished(self, wait)) return;
        if (truthy(self.attr("cancelled"))) return;
        // A monotonic clock: a step of the wall clock must not stretch or shorten the schedule.
        const auto t1 = clock::now();
        call_function(self);
        const double dt = std::chrono::duration<double>(clock::now() - t1).count();
        py::object interval = self.attr("interval");
        wait = seconds(interval) - dt;
        if (wait < 0.0) {
            wait = kOverrunWait;
            py::object logger = self.attr("_logger");
            if (!logger.is_none())
                logger.attr("debugPeriodic")("WARNING: %s callback took longer than timer period: per %ss, dt %.4fs",
                                             self.attr("name"), interval, py::float_(dt));
        }
    }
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
        run_timer(a[0]);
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
