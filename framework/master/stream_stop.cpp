#include "framework/master/stream.hpp"

#include <chrono>
#include <cmath>

namespace tv::framework {

namespace {

using namespace stream;

double wall_time() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

bool on_thread(py::handle thread) {
    return fw().attr("threading").attr("current_thread")().is(thread);
}

// A count as an integer; beyond what any table can hold it is cut to the largest one (no undefined cast).
long long clamped_count(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    return v >= 9.0e18 ? 9000000000000000000LL : static_cast<long long>(v);
}

// (count, seconds) of a limited stop; (0, 0) when there is nothing to wait for.
std::pair<long long, double> stop_time(py::handle self, py::handle max_number, py::handle max_secs) {
    if (!truthy(self.attr("_pdTimer")))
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
    py::object sleep = base_driver_class().attr("sleep");
    call(sleep, {py::float_(secs)});
}

// Waits, without any lock, until the table holds `count` rows; the wait ends also when the stream timer is
// gone or its thread has ended, and after the expected recording time plus a margin.
void wait_for_rows(py::handle self, long long count) {
    py::object timer = self.attr("_pdTimer");
    const double ms = to_double(self.attr("_pdSampleTimeMs"));
    const double x = ms / 500, step = std::min(x, 0.2), first_limit = std::max(3 * x, 0.45);
    const double t0 = wall_time();
    auto rows = [&] { return static_cast<long long>(table_rows(self.attr("_pdTable"))); };
    while (rows() == 0) {
        gui_sleep(step);
        if (wall_time() - t0 >= first_limit) break;
    }
    if (rows() == 0) fail("VarneloException", py::str("No stream data found"));
    // The estimated recording time plus a margin for a sampler that lags behind its period.
    const double estimate = count * ms / 1000;
    const double deadline = t0 + estimate * 1.25 + first_limit + 1.0;
    while (rows() < count) {
        if (!py::object(self.attr("_pdTimer")).is(timer) || !truthy(call_method(timer, "is_alive"))) break;
        if (wall_time() >= deadline) {
            log(logger(), "warning", "%s: Stream stopped before %s values arrived (got %s)",
                {self.attr("address"), py::int_(count), py::int_(rows())});
            break;
        }
        gui_sleep(step);
    }
}

template <typename F>
void keep_first(std::exception_ptr& failure, F&& step) {
    try {
        step();
    } TV_PASS_THREAD_EXIT catch (...) {
        if (!failure) failure = std::current_exception();
    }
}

py::object stream_stop(Args& a) {
    py::handle self = a[0];
    const long long count = stop_time(self, a[2], a[3]).first;
    std::exception_ptr failure;
    keep_first(failure, [&] {
        self.attr("_pdMaxNum") = count;
        if (count != 0) wait_for_rows(self, count);
    });
    with_master_lock(self, [&] {
        std::exception_ptr stop_failure;
        keep_first(stop_failure, [&] { call_method(self, "_stopPdStreamTimer"); });
        keep_first(stop_failure, [&] { call_method(self, "_pdStreamStopped"); });
        keep_first(stop_failure, [&] { call_method(self.attr("_plotQueues"), "clear"); });
        keep_first(stop_failure, [&] { call_method(self, "enableEventChecking"); });
        if (!failure) failure = stop_failure;
    });
    if (failure) std::rethrow_exception(failure);
    return self.attr("_pdTable");
}

py::object stop_pd_stream_timer(Args& a) {
    py::handle self = a[0];
    check_lock(self);
    const bool master_streams = !truthy(self.attr("_pdTimedReading"));
    if (!truthy(self.attr("_pdTimer"))) {
        if (master_streams) call_method(self, "streamProcessDataStopCmd");
        return py::none();
    }
    stop_timer_and_file(self, master_streams, master_streams);
    log(logger(), "info", "Stopped PD stream timer: %s (read %s values)",
        {self.attr("address"), py::int_(table_rows(self.attr("_pdTable")))});
    return py::none();
}

py::object pd_stream_stopped(Args& a) {
    py::handle self = a[0];
    std::exception_ptr failure;
    keep_first(failure, [&] { call_method(self, "_stopPlotUpdateTimer"); });
    uncount_stream(self);
    if (failure) std::rethrow_exception(failure);
    return py::none();
}

}  // namespace

namespace stream {

void stop_timer_and_file(py::handle self, bool master_streams, bool final_read) {
    static PyObject* const sink_name = interned("_pdSink");
    py::object timer = self.attr("_pdTimer");
    py::object lg = logger();
    std::exception_ptr failure;
    const bool own_thread = truthy(timer) && on_thread(timer);
    py::object comm_lock;
    keep_first(failure, [&] {
        if (truthy(timer)) {
            log(lg, "debug", "Stopping PD stream timer...");
            call_method(timer, "cancel");
        }
        if (master_streams) call_method(self, "streamProcessDataStopCmd");
        if (truthy(timer) && !own_thread) {
            for (int i = 0; i < 10 && truthy(call_method(timer, "is_alive")); ++i) sleep_seconds(0.1);
        }
        if (!final_read) return;
        // The final read is one exchange with the master: under its transport lock, which a last sample
        // that still drains the master's stream may hold a while after the bounded wait. Without the lock
        // the final read is left out rather than read beside that sample. The lock stays held until the
        // stream is released, so that a sample waiting for it takes nothing.
        py::object lock = own_thread ? py::object(py::none()) : py::object(self.attr("_commThreadLock"));
        if (!lock.is_none()) {
            if (!truthy(call_method(lock, "acquire", {py::bool_(true), py::float_(5.0)}))) {
                log(lg, "warning", "PD stream (%s): Failed to get lock", {self.attr("address")});
                return;
            }
            comm_lock = lock;
        }
        call_method(self, "readStreamProcessData", {py::bool_(true)});
    });
    keep_first(failure, [&] {
        // Handed over: a sample still running finds the stream released and records nothing; the file is
        // closed here unless such a sample is writing to it, which then closes it when done.
        py::object sink_obj = getattr_or_null(self, sink_name);
        Sink* sink = sink_obj ? sink_of(sink_obj) : nullptr;
        if (sink) sink->released = true;
        self.attr("_pdTimer") = py::none();
        self.attr("_pdIodd") = py::none();
        if (sink_obj) setattr(self, sink_name, py::none());
        if (truthy(timer)) forget_before_exit(timer);
        py::object file = self.attr("_pdFile");
        if (!file.is_none() && truthy(file)) {
            self.attr("_pdFile") = py::none();
            self.attr("_pdWriter") = py::none();
            if (sink && sink->busy > 0) sink->pending_close = Ref::from(std::move(file));
            else call_method(file, "close");
        }
    });
    if (comm_lock) keep_first(failure, [&] { call_method(comm_lock, "release"); });
    if (failure) std::rethrow_exception(failure);
}

void add_stop_ops(OpBodies& b) {
    b["_streamProcessDataStopTime"] = {stop_time_op};
    b["streamProcessDataEstimatedTime"] = {estimated_time, "Estimated time in seconds until the stream stops."};
    b["streamProcessDataStop"] = {stream_stop, "Stop process data streaming and return the stream table."};
    b["_stopPdStreamTimer"] = {stop_pd_stream_timer};
    b["_pdStreamStopped"] = {pd_stream_stopped};
}

}  // namespace stream

}  // namespace tv::framework
