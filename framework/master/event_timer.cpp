#include "framework/master/master_events.hpp"

#include "common/pyutil.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tv::framework {

namespace {

// Ends of ticks, counted for the disconnect's wait.
std::recursive_mutex tick_mutex;
std::condition_variable_any tick_ended;
unsigned long long tick_count = 0;

// A line to the host's logger; nothing without a host API object.
template <typename... A>
void event_timer_log(py::handle logger, const char* level, A&&... a) {
    if (!logger || logger.is_none()) return;
    logger.attr(level)(std::forward<A>(a)...);
}

void signal_tick_end() {
    GilFreeGuard guard(tick_mutex);
    ++tick_count;
    tick_ended.notify_all();
}

unsigned long long ticks_ended() {
    GilFreeGuard guard(tick_mutex);
    return tick_count;
}

void set_active(py::handle self, bool active) {
    with_master_lock(self, [&] { self.attr("_eventTimerCbActive") = py::bool_(active); });
    if (!active) signal_tick_end();
}


py::object setup(py::handle self) {
    check_lock(self);
    const bool enabled = truthy(call_method(self, "_isEventCollectionEnabled"));
    py::object timer = self.attr("_eventTimer");
    if (enabled && !truthy(timer)) {
        py::object address = self.attr("address");
        py::object logger = host_logger();
        event_timer_log(logger, "info", "Starting event checking timer: %s", address);
        py::str name = text_of(
            {py::str("EventTimer ("), call_method(self, "driverName"), py::str(": "), address, py::str(")")});
        timer = halvix_attr("RepeatTimer")(name, self.attr("_eventCheckPeriod"), self.attr("_eventTimerCallback"),
                                           logger);
        self.attr("_eventTimer") = timer;
        if (!truthy(self.attr("baseDrv").attr("debugEventTimer"))) {
            cancel_before_exit(timer);
            call_method(timer, "start");
        }
        call_method(self, "_startEventCallback");
    } else if (truthy(timer) && !enabled) {
        call_method(self, "_stopEventTimer", {py::bool_(false)});
    }
    return py::none();
}

py::object stop(py::handle self, py::handle disconnect) {
    check_lock(self);
    py::object timer = self.attr("_eventTimer");
    if (!truthy(timer)) return py::none();
    self.attr("_eventTimer") = py::none();
    forget_before_exit(timer);
    call_method(timer, "cancel");
    event_timer_log(host_logger(), "info", "Stopped event checking timer: %s", self.attr("address"));
    call_method(self, "_stopEventCallback", {disconnect});
    return py::none();
}

// The time-out errors of the transports: HTTP client, serial port and socket.
py::handle timeout_errors() {
    static PyObject* kinds = nullptr;
    if (kinds) return kinds;
    py::list found;
    found.append(py::module_::import("socket").attr("timeout"));
    py::object exceptions = py::module_::import("urllib3.exceptions");
    found.append(exceptions.attr("ConnectTimeoutError"));
    found.append(exceptions.attr("ReadTimeoutError"));
    if (py::object serial = getattr_or_null(fw(), "serial")) found.append(serial.attr("SerialTimeoutException"));
    kinds = leak(py::tuple(found));
    return kinds;
}

void report_first_read_failure(py::handle self, py::handle logger, py::error_already_set& err, bool conn_err) {
    py::object text = err.value();
    if (err.matches(timeout_errors())) {
        event_timer_log(logger, "debug", "Failed to read event: %s", text);
        return;
    }
    py::object count = self.attr("_nConnErr");
    int below = PyObject_RichCompareBool(count.ptr(), py::int_(3).ptr(), Py_LT);
    if (below < 0) throw py::error_already_set();
    if (conn_err || below) {
        event_timer_log(logger, "debug", "Failed to read event: %s", text);
        self.attr("_nConnErr") = steal_or_throw(PyNumber_Add(count.ptr(), py::int_(1).ptr()));
        return;
    }
    if (logger.is_none()) return;
    int verbose = PyObject_RichCompareBool(py::object(logger.attr("_logLevel")).ptr(), py::int_(9).ptr(), Py_GE);
    if (verbose < 0) throw py::error_already_set();
    py::object trace = verbose ? trace_text(err) : py::str("");
    logger.attr("warning")("Failed to read event: %s%s", text, trace);
}

// Whether any of the flags is true; a single flag counts as itself.
bool any_flag(py::handle flags) {
    PyObject* it = PyObject_GetIter(flags.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return truthy(flags);
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        py::object flag = py::reinterpret_steal<py::object>(raw);
        if (truthy(flag)) return true;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
}

void serve_callback(py::handle entry, py::handle port, py::handle drvev, py::handle dio) {
    std::vector<py::object> e = unpack(entry, 2);
    py::handle callback = e[0], iodd = e[1];
    py::object signature = fw().attr("inspect").attr("signature")(callback);
    const size_t narg = py::len(signature.attr("parameters"));
    if (!truthy(iodd.attr("connected"))) return;
    std::vector<py::object> parsed = unpack(call_method(iodd, "_parseEvent", {drvev, port, dio, py::int_(narg)}), 2);
    py::handle value = parsed[0];
    py::object args;
    if (PyTuple_Check(value.ptr())) {
        Py_ssize_t n = PyTuple_GET_SIZE(value.ptr());
        args = steal_or_throw(PyTuple_GetSlice(value.ptr(), 0, narg == 6 && n > 0 ? n - 1 : n));
    } else {
        args = py::make_tuple(value);
    }
    steal_or_throw(PyObject_Call(callback.ptr(), args.ptr(), nullptr));
}

// Wait-events, log line, collection and callbacks of one event; the caller holds `_threadLock`.
void process_event(py::handle self, py::handle port, py::handle drvev, py::handle dio) {
    py::object size = call_method(self, "_getEventCollectionSize", {port});
    std::vector<py::object> decoded = unpack(call_method(self, "_processWaitEvent", {port, drvev, dio}), 2);
    call_method(self, "logEvent", {port, decoded[0], decoded[1]});
    collect_event(self, size, port, drvev, dio, decoded[0]);
    py::object all = self.attr("_eventCallback");
    if (truthy(all)) serve_callback(all, port, drvev, dio);
    py::object callbacks = self.attr("_eventCallbacks");
    if (!truthy(callbacks)) return;
    py::object own = steal_or_throw(PyObject_GetItem(callbacks.ptr(), port.ptr()));
    if (truthy(own)) serve_callback(own, port, drvev, dio);
}

// An error of the general error class (not an interrupt or exit request) as a Python error; others go on.
py::error_already_set general_error() {
    py::error_already_set err = current_python_error();
    if (!err.matches(PyExc_Exception)) throw std::move(err);
    return err;
}

void tick_body(py::handle self) {
    py::object logger = host_logger();
    py::object address = self.attr("address");
    event_timer_log(logger, "debugPeriodic", "Event callback triggered: %s", address);
    if (!truthy(self.attr("_connected"))) return;
    const bool conn_err = truthy(call_method(self, "hasConnectionError"));
    py::object port = py::none(), drvev = py::none(), dio = py::none();
    try {
        py::tuple kw = py::make_tuple("timeout");
        std::vector<py::object> r = unpack(call_method(self, "readEvent", {py::float_(2.0)}, kw), 3);
        port = r[0], drvev = r[1], dio = r[2];
        self.attr("_nConnErr") = py::int_(0);
    } TV_PASS_THREAD_EXIT catch (...) {
        py::error_already_set err = general_error();
        report_first_read_failure(self, logger, err, conn_err);
        drvev = py::none();
    }
    while (truthy(drvev) && truthy(self.attr("_connected"))) {
        try {
            with_master_lock(self, [&] { process_event(self, port, drvev, dio); });
        } TV_PASS_THREAD_EXIT catch (...) {
            // One failing event (a callback, a port out of range) must not end event checking.
            py::error_already_set err = general_error();
            event_timer_log(host_logger(), "error", "Failed to process event of port %s: %s\n%s", port, err.value(),
                            trace_text(err));
        }
        drvev = py::none();
        try {
            if (truthy(call_method(self, "isSpeedSlow"))) break;
            if (!any_flag(call_method(self, "getStatusEventAvailable"))) break;
            if (!truthy(self.attr("_connected"))) break;
            std::vector<py::object> r = unpack(call_method(self, "readEvent"), 3);
            port = r[0], drvev = r[1], dio = r[2];
        } TV_PASS_THREAD_EXIT catch (...) {
            py::error_already_set err = general_error();
            event_timer_log(host_logger(), "warning", "Failed to read event: %s", err.value());
            drvev = py::none();
        }
    }
}

py::object tick(py::handle self) {
    set_active(self, true);
    try {
        tick_body(self);
    } TV_PASS_THREAD_EXIT catch (...) {
        try {
            set_active(self, false);
        } catch (py::error_already_set&) {
        }
        throw;
    }
    set_active(self, false);
    return py::none();
}

}  // namespace

bool wait_event_tick_end(py::handle self, double timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeout));
    while (true) {
        const unsigned long long seen = ticks_ended();
        if (!truthy(self.attr("_eventTimerCbActive"))) return true;
        if (clock::now() >= deadline) return false;
        PyThreadState* state = PyEval_SaveThread();
        {
            std::unique_lock<std::recursive_mutex> lk(tick_mutex);
            tick_ended.wait_until(lk, deadline, [&] { return tick_count != seen; });
        }
        PyEval_RestoreThread(state);
    }
}

void stop_event_timer_for_disconnect(py::handle self) {
    check_lock_not_held_here(self);
    // Seven times half a second at most, as long as a tick may run.
    wait_event_tick_end(self, 3.5);
    with_master_lock(self, [&] { call_method(self, "_stopEventTimer", {py::bool_(true)}); });
}

Impl setup_event_timer() {
    return [](Args& a) -> py::object { return setup(a[0]); };
}

Impl stop_event_timer() {
    return [](Args& a) -> py::object { return stop(a[0], a[1]); };
}

Impl event_timer_callback() {
    return [](Args& a) -> py::object { return tick(a[0]); };
}

}  // namespace tv::framework
