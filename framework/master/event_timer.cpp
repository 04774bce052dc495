#include "framework/master/master_events.hpp"

#include "common/pyutil.hpp"
#include "common/family/names.hpp"

#include <optional>
#include <vector>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tv::framework {

namespace {

// Ends of ticks, counted for the disconnect's wait.
std::recursive_mutex tick_mutex;
std::condition_variable_any tick_ended;
unsigned long long tick_count = 0;

// A line to the host's logger; nothing without a host API object. The logger is Python code: the arguments
// are the caller's, held in `Ref`s.
void event_timer_log(py::handle logger, const char* level, const char* fmt, std::initializer_list<py::handle> args) {
    if (!logger || logger.is_none()) return;
    Ref text = Ref::steal(PyUnicode_FromString(fmt));
    std::vector<py::handle> all{text.handle()};
    all.insert(all.end(), args.begin(), args.end());
    Ref method = get_attr(logger, interned(level));
    PyObject* argv[8];
    size_t n = 0;
    for (py::handle h : all) argv[n++] = h.ptr();
    Ref::steal(PyObject_Vectorcall(method.get(), argv, n, nullptr));
}

// An error caught by the timer, kept as plain references: nothing of pybind11's error object lives across the
// log calls that follow.
struct Caught {
    Ref value;
    Ref trace;
    bool timeout = false;
};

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


// Only `Ref`s across the calls into Python below: starting and stopping a thread gives the GIL up, and the
// timer's tick runs the master's reads, the logger and the user's callbacks.
py::object setup(py::handle self) {
    check_lock(self);
    const bool enabled = is_true(call_method(self, "_isEventCollectionEnabled"));
    Ref timer = get_attr(self, interned("_eventTimer"));
    if (enabled && !is_true(timer)) {
        Ref address = get_attr(self, interned("address"));
        Ref logger = Ref::from(host_logger());
        event_timer_log(logger, "info", "Starting event checking timer: %s", {address});
        {
            Ref driver = Ref::from(call_method(self, "driverName"));
            Ref name = Ref::from(text_of({py::str("EventTimer ("), driver, py::str(": "), address, py::str(")")}));
            Ref period = get_attr(self, interned("_eventCheckPeriod"));
            Ref callback = get_attr(self, interned("_eventTimerCallback"));
            Ref cls = Ref::from(halvix_attr("RepeatTimer"));
            timer = Ref::from(call(cls, {name, period, callback, logger}));
        }
        set_attr(self, interned("_eventTimer"), timer);
        Ref base = get_attr(self, interned("baseDrv"));
        if (!is_true(get_attr(base, interned("debugEventTimer")))) {
            cancel_before_exit(timer);
            call_method(timer, "start");
        }
        call_method(self, "_startEventCallback");
    } else if (is_true(timer) && !enabled) {
        call_method(self, "_stopEventTimer", {Py_False});
    }
    return py::none();
}

py::object stop(py::handle self, py::handle disconnect) {
    check_lock(self);
    Ref timer = get_attr(self, interned("_eventTimer"));
    if (!is_true(timer)) return py::none();
    set_attr(self, interned("_eventTimer"), Py_None);
    forget_before_exit(timer);
    call_method(timer, "cancel");
    {
        Ref logger = Ref::from(host_logger());
        Ref address = get_attr(self, interned("address"));
        event_timer_log(logger, "info", "Stopped event checking timer: %s", {address});
    }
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

void report_first_read_failure(py::handle self, py::handle logger, const Caught& err, bool conn_err) {
    if (err.timeout) {
        event_timer_log(logger, "debug", "Failed to read event: %s", {err.value});
        return;
    }
    Ref count = get_attr(self, interned("_nConnErr"));
    Ref three = Ref::from(py::int_(3));
    int below = PyObject_RichCompareBool(count.get(), three.get(), Py_LT);
    if (below < 0) throw py::error_already_set();
    if (conn_err || below) {
        event_timer_log(logger, "debug", "Failed to read event: %s", {err.value});
        Ref one = Ref::from(py::int_(1));
        Ref next = Ref::steal(PyNumber_Add(count.get(), one.get()));
        set_attr(self, interned("_nConnErr"), next);
        return;
    }
    if (logger.is_none()) return;
    Ref empty = Ref::from(py::str(""));
    event_timer_log(logger, "warning", "Failed to read event: %s%s", {err.value.handle(), err.trace ? err.trace.handle() : empty.handle()});
}

// Whether any of the flags is true; a single flag counts as itself.
bool any_flag(py::handle flags) {
    PyObject* it = PyObject_GetIter(flags.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return is_true(flags);
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        py::object flag = py::reinterpret_steal<py::object>(raw);
        if (is_true(flag)) return true;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
}

void serve_callback(py::handle entry, py::handle port, py::handle drvev, py::handle dio) {
    Ref callback, iodd;
    {
        std::vector<py::object> e = unpack(entry, 2);
        callback = Ref::from(std::move(e[0]));
        iodd = Ref::from(std::move(e[1]));
    }
    size_t narg = 0;
    {
        Ref inspect = Ref::from(fw().attr("inspect"));
        Ref signature = Ref::from(call_method(inspect, "signature", {callback}));
        Ref parameters = get_attr(signature, interned("parameters"));
        const Py_ssize_t n = PyObject_Length(parameters.get());
        if (n < 0) throw py::error_already_set();
        narg = static_cast<size_t>(n);
    }
    if (!is_true(get_attr(iodd, interned("connected")))) return;
    Ref value;
    {
        Ref count = Ref::from(py::int_(narg));
        Ref parsed_all = Ref::from(call_method(iodd, "_parseEvent", {drvev, port, dio, count}));
        std::vector<py::object> parsed = unpack(parsed_all, 2);
        value = Ref::from(std::move(parsed[0]));
    }
    Ref args;
    if (PyTuple_Check(value.get())) {
        Py_ssize_t n = PyTuple_GET_SIZE(value.get());
        args = Ref::steal(PyTuple_GetSlice(value.get(), 0, narg == 6 && n > 0 ? n - 1 : n));
    } else {
        args = Ref::steal(PyTuple_Pack(1, value.get()));
    }
    Ref::steal(PyObject_Call(callback.get(), args.get(), nullptr));
}

// Wait-events, log line, collection and callbacks of one event; the caller holds `_threadLock`.
void process_event(py::handle self, py::handle port, py::handle drvev, py::handle dio) {
    Ref size = Ref::from(call_method(self, "_getEventCollectionSize", {port}));
    Ref kind, text;
    {
        Ref both = Ref::from(call_method(self, "_processWaitEvent", {port, drvev, dio}));
        std::vector<py::object> decoded = unpack(both, 2);
        kind = Ref::from(std::move(decoded[0]));
        text = Ref::from(std::move(decoded[1]));
    }
    call_method(self, "logEvent", {port, kind, text});
    collect_event(self, size, port, drvev, dio, kind);
    Ref all = get_attr(self, interned("_eventCallback"));
    if (is_true(all)) serve_callback(all, port, drvev, dio);
    Ref callbacks = get_attr(self, interned("_eventCallbacks"));
    if (!is_true(callbacks)) return;
    Ref own = Ref::steal(PyObject_GetItem(callbacks.get(), port.ptr()));
    if (is_true(own)) serve_callback(own, port, drvev, dio);
}

// An error of the general error class (not an interrupt or exit request) as a Python error; others go on.
py::error_already_set general_error() {
    py::error_already_set err = current_python_error();
    if (!err.matches(PyExc_Exception)) throw std::move(err);
    return err;
}

// The error being handled, if of the general error class, as plain references; with its trace text when
// `with_trace`.
Caught caught_error(bool with_trace) {
    py::error_already_set err = general_error();
    Caught c;
    c.value = Ref::from(err.value());
    c.timeout = err.matches(timeout_errors());
    if (with_trace) c.trace = Ref::from(trace_text(err));
    return c;
}

// Whether the logger writes trace texts (level 9 and above).
bool verbose_logger(py::handle logger) {
    if (logger.is_none()) return false;
    Ref level = get_attr(logger, interned("_logLevel"));
    Ref nine = Ref::from(py::int_(9));
    int verbose = PyObject_RichCompareBool(level.get(), nine.get(), Py_GE);
    if (verbose < 0) throw py::error_already_set();
    return verbose != 0;
}

// The three parts of a read event.
void take_event(py::handle read, Ref& port, Ref& drvev, Ref& dio) {
    std::vector<py::object> r = unpack(read, 3);
    port = Ref::from(std::move(r[0]));
    drvev = Ref::from(std::move(r[1]));
    dio = Ref::from(std::move(r[2]));
}

void tick_body(py::handle self) {
    Ref logger = Ref::from(host_logger());
    {
        Ref address = get_attr(self, interned("address"));
        event_timer_log(logger, "debugPeriodic", "Event callback triggered: %s", {address});
    }
    if (!is_true(get_attr(self, interned("_connected")))) return;
    const bool conn_err = is_true(call_method(self, "hasConnectionError"));
    const bool verbose = verbose_logger(logger);
    Ref port = Ref::borrow(Py_None), drvev = Ref::borrow(Py_None), dio = Ref::borrow(Py_None);
    {
        std::optional<Caught> failed;
        try {
            Ref wait = Ref::from(py::float_(2.0));
            Ref read = Ref::from(call_method(self, "readEvent", {wait}, family::kw_names({"timeout"})));
            take_event(read, port, drvev, dio);
            Ref zero = Ref::from(py::int_(0));
            set_attr(self, interned("_nConnErr"), zero);
        } TV_PASS_THREAD_EXIT catch (...) {
            failed = caught_error(verbose);
        }
        if (failed) {
            report_first_read_failure(self, logger, *failed, conn_err);
            drvev = Ref::borrow(Py_None);
        }
    }
    while (is_true(drvev) && is_true(get_attr(self, interned("_connected")))) {
        std::optional<Caught> failed;
        try {
            with_master_lock(self, [&] { process_event(self, port, drvev, dio); });
        } TV_PASS_THREAD_EXIT catch (...) {
            failed = caught_error(true);
        }
        if (failed) {
            // One failing event (a callback, a port out of range) must not end event checking.
            Ref now = Ref::from(host_logger());
            event_timer_log(now, "error", "Failed to process event of port %s: %s\n%s",
                            {port, failed->value, failed->trace});
            failed.reset();
        }
        drvev = Ref::borrow(Py_None);
        try {
            if (is_true(call_method(self, "isSpeedSlow"))) break;
            if (!any_flag(call_method(self, "getStatusEventAvailable"))) break;
            if (!is_true(get_attr(self, interned("_connected")))) break;
            Ref read = Ref::from(call_method(self, "readEvent"));
            take_event(read, port, drvev, dio);
        } TV_PASS_THREAD_EXIT catch (...) {
            failed = caught_error(false);
        }
        if (failed) {
            Ref now = Ref::from(host_logger());
            event_timer_log(now, "warning", "Failed to read event: %s", {failed->value});
            drvev = Ref::borrow(Py_None);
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
        if (!is_true(self.attr("_eventTimerCbActive"))) return true;
        if (clock::now() >= deadline) return false;
        without_gil([&] {
            // The main thread waits in slices and looks for signals between them, without the mutex.
            const auto until = signal_watched()
                                   ? std::min(deadline, clock::now() + std::chrono::milliseconds(SIGNAL_SLICE_MS))
                                   : deadline;
            bool ticked;
            {
                std::unique_lock<std::recursive_mutex> lk(tick_mutex);
                ticked = tick_ended.wait_until(lk, until, [&] { return tick_count != seen; });
            }
            if (!ticked) check_signals();
        });
    }
}

void stop_event_timer_for_disconnect(py::handle self) {
    check_lock_not_held_here(self);
    // Seven times half a second at most, as long as a tick may run.
    wait_event_tick_end(self, 3.5);
    with_master_lock(self, [&] { call_method(self, "_stopEventTimer", {py::handle(Py_True)}); });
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
