#include "framework/master/stream.hpp"
#include "common/family/call.hpp"
#include "common/family/clock.hpp"
#include "common/family/held_locks.hpp"

#include <chrono>
#include <cmath>

namespace tv::framework {

namespace {

using namespace stream;

bool on_thread(py::handle thread) {
    Ref threading = Ref::from(fw().attr("threading"));
    Ref current = Ref::from(call_method(threading, "current_thread"));
    return current.is(thread);
}

// A count as an integer; beyond what any table can hold it is cut to the largest one (no undefined cast).
long long clamped_count(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    return v >= 9.0e18 ? 9000000000000000000LL : static_cast<long long>(v);
}

// (count, seconds) of a limited stop; (0, 0) when there is nothing to wait for.
std::pair<long long, double> stop_time(py::handle self, py::handle max_number, py::handle max_secs) {
    if (!is_true(self.attr("_pdTimer")))
        fail("VarneloException", py::str("Process data streaming not started. Please start first."));
    const double ms = to_double(self.attr("_pdSampleTimeMs"));
    long long count = 0;
    const double secs = to_double(max_secs), number = to_double(max_number);
    if (secs > 0) count = std::max(1LL, clamped_count(std::floor(secs * 1000 / ms)));
    if (number > 0) {
        const long long n = clamped_count(number);
        count = count > 0 ? std::min(n, count) : n;
    }
    if (count <= 0) return {0, 0.0};
    if (static_cast<long long>(table_rows(self.attr("_pdTable"))) >= count) return {0, 0.0};
    return {count, count * ms / 1000};
}

py::object stop_time_op(Args& a) {
    auto [count, secs] = stop_time(a[0], a[2], a[3]);
    if (count == 0) return py::make_tuple(0, 0);
    return py::make_tuple(py::int_(count), py::float_(secs));
}

py::object estimated_time(Args& a) {
    py::object r = call_method(a[0], "_streamProcessDataStopTime", {a[1], a[2], a[3]});
    return r[py::int_(1)];
}

void gui_sleep(double secs) {
    Ref sleep = Ref::from(base_driver_class().attr("sleep"));
    Ref wait = Ref::steal(PyFloat_FromDouble(secs));
    call(sleep, {wait});
}

// Waits, without any lock, until the table holds `count` rows; the wait ends also when the stream timer is
// gone or its thread has ended, and after the expected recording time plus a margin.
void wait_for_rows(py::handle self, long long count) {
    // `Ref`s across the waits, which give the GIL up.
    Ref timer = get_attr(self, interned("_pdTimer"));
    const double ms = to_double(get_attr(self, interned("_pdSampleTimeMs")));
    const double x = ms / 500, step = std::min(x, 0.2), first_limit = std::max(3 * x, 0.45);
    const double t0 = family::wall_seconds();
    auto rows = [&] {
        Ref table = get_attr(self, interned("_pdTable"));
        return static_cast<long long>(table_rows(table));
    };
    while (rows() == 0) {
        gui_sleep(step);
        if (family::wall_seconds() - t0 >= first_limit) break;
    }
    if (rows() == 0) fail("VarneloException", py::str("No stream data found"));
    // The estimated recording time plus a margin for a sampler that lags behind its period.
    const double estimate = count * ms / 1000;
    const double deadline = t0 + estimate * 1.25 + first_limit + 1.0;
    while (rows() < count) {
        if (!get_attr(self, interned("_pdTimer")).is(timer) || !is_true(call_method(timer, "is_alive"))) break;
        if (family::wall_seconds() >= deadline) {
            Ref lg = Ref::from(logger());
            Ref address = get_attr(self, interned("address"));
            Ref wanted = Ref::steal(PyLong_FromLongLong(count)), got = Ref::steal(PyLong_FromLongLong(rows()));
            log_to(lg, "warning", "%s: Stream stopped before %s values arrived (got %s)", {address, wanted, got});
            break;
        }
        gui_sleep(step);
    }
}

// Runs a step of a stop; the first failure is kept as its exception object, in a `Ref`, across the steps
// that follow.
template <typename F>
void keep_first(Ref& failure, F&& step) {
    try {
        step();
    } TV_PASS_THREAD_EXIT catch (...) {
        Ref caught = family::caught_exception();
        if (!failure) failure = std::move(caught);
    }
}

void raise_kept(Ref& failure) {
    if (failure) family::raise_caught(std::move(failure));
}

py::object stream_stop(Args& a) {
    py::handle self = a[0];
    const long long count = stop_time(self, a[2], a[3]).first;
    Ref failure;
    keep_first(failure, [&] {
        self.attr("_pdMaxNum") = count;
        if (count != 0) wait_for_rows(self, count);
    });
    with_master_lock(self, [&] {
        Ref stop_failure;
        keep_first(stop_failure, [&] { call_method(self, "_stopPdStreamTimer"); });
        keep_first(stop_failure, [&] { call_method(self, "_pdStreamStopped"); });
        keep_first(stop_failure, [&] {
            Ref queues = get_attr(self, interned("_plotQueues"));
            call_method(queues, "clear");
        });
        keep_first(stop_failure, [&] { call_method(self, "enableEventChecking"); });
        if (!failure) failure = std::move(stop_failure);
    });
    raise_kept(failure);
    return self.attr("_pdTable");
}

py::object stop_pd_stream_timer(Args& a) {
    py::handle self = a[0];
    check_lock(self);
    const bool master_streams = !is_true(self.attr("_pdTimedReading"));
    if (!is_true(self.attr("_pdTimer"))) {
        if (master_streams) call_method(self, "streamProcessDataStopCmd");
        return py::none();
    }
    stop_timer_and_file(self, master_streams, master_streams);
    Ref lg = Ref::from(logger());
    Ref address = get_attr(self, interned("address"));
    Ref table = get_attr(self, interned("_pdTable"));
    Ref read = Ref::steal(PyLong_FromSize_t(table_rows(table)));
    log_to(lg, "info", "Stopped PD stream timer: %s (read %s values)", {address, read});
    return py::none();
}

py::object pd_stream_stopped(Args& a) {
    py::handle self = a[0];
    Ref failure;
    keep_first(failure, [&] { call_method(self, "_stopPlotUpdateTimer"); });
    uncount_stream(self);
    raise_kept(failure);
    return py::none();
}

}  // namespace

namespace stream {

// Only `Ref`s across the steps: cancelling and waiting for the timer, the master's stop and the final read
// give the GIL up.
void stop_timer_and_file(py::handle self, bool master_streams, bool final_read) {
    static PyObject* const sink_name = interned("_pdSink");
    // Its callers hold the master's lock: the timer's last sample, which cannot take it, reads for this stop.
    struct Stopping {
        PyObject* master;
        explicit Stopping(PyObject* m) : master(m) { family::stopping_streams().push_back(m); }
        ~Stopping() {
            // A thread that the interpreter's end unwinds has no GIL: the list is left as it is.
            if (PyGILState_Check()) family::erase_latest(family::stopping_streams(), master);
        }
    } stopping(self.ptr());
    Ref timer = get_attr(self, interned("_pdTimer"));
    Ref lg = Ref::from(logger());
    Ref failure;
    const bool own_thread = is_true(timer) && on_thread(timer);
    Ref comm_lock;
    keep_first(failure, [&] {
        if (is_true(timer)) {
            log_to(lg, "debug", "Stopping PD stream timer...");
            call_method(timer, "cancel");
        }
        if (master_streams) call_method(self, "streamProcessDataStopCmd");
        if (is_true(timer) && !own_thread) {
            for (int i = 0; i < 10 && is_true(call_method(timer, "is_alive")); ++i) sleep_seconds(0.1);
        }
        if (!final_read) return;
        // The final read is one exchange with the master: under its transport lock, which a last sample
        // that still drains the master's stream may hold a while after the bounded wait. Without the lock
        // the final read is left out rather than read beside that sample. The lock stays held until the
        // stream is released, so that a sample waiting for it takes nothing.
        if (!own_thread) {
            Ref lock = get_attr(self, interned("_commThreadLock"));
            Ref wait = Ref::steal(PyFloat_FromDouble(5.0));
            bool got = false;
            {
                family::LockWaitNote note(lock);
                got = is_true(call_method(lock, "acquire", {Py_True, wait}));
            }
            if (!got) {
                Ref address = get_attr(self, interned("address"));
                log_to(lg, "warning", "PD stream (%s): Failed to get lock", {address});
                return;
            }
            family::note_other_held(lock.get());
            comm_lock = std::move(lock);
        }
        call_method(self, "readStreamProcessData", {Py_True});
    });
    keep_first(failure, [&] {
        // Handed over: a sample still running finds the stream released and records nothing; the file is
        // closed here unless such a sample is writing to it, which then closes it when done.
        Ref sink_obj = Ref::from(getattr_or_null(self, sink_name));
        Sink* sink = sink_obj ? sink_of(sink_obj) : nullptr;
        if (sink) sink->released = true;
        set_attr(self, interned("_pdTimer"), Py_None);
        set_attr(self, interned("_pdIodd"), Py_None);
        if (sink_obj) set_attr(self, sink_name, Py_None);
        if (is_true(timer)) forget_before_exit(timer);
        Ref file = get_attr(self, interned("_pdFile"));
        if (!file.is_none() && is_true(file)) {
            set_attr(self, interned("_pdFile"), Py_None);
            set_attr(self, interned("_pdWriter"), Py_None);
            if (sink && sink->busy > 0) sink->pending_close = std::move(file);
            else call_method(file, "close");
        }
    });
    if (comm_lock) keep_first(failure, [&] {
        family::forget_other_held(comm_lock.get());
        call_method(comm_lock, "release");
    });
    raise_kept(failure);
}

void add_stop_ops(OpBodies& b) {
    b["_streamProcessDataStopTime"] = {stop_time_op};
    b["streamProcessDataEstimatedTime"] = estimated_time;
    b["streamProcessDataStop"] = stream_stop;
    b["_stopPdStreamTimer"] = {stop_pd_stream_timer};
    b["_pdStreamStopped"] = {pd_stream_stopped};
}

}  // namespace stream

}  // namespace tv::framework
