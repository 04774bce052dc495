#include "framework/master/stream.hpp"

#include <cmath>

namespace tv::framework {

namespace stream {

namespace {

PyObject* const counted_name = interned("_pdCounted");
PyObject* const sink_attr = interned("_pdSink");

void add_to_counter(const char* name, long long delta) {
    py::object cls = base_driver_class();
    py::object value = cls.attr(name);
    // No Python code runs between the read and the write: the GIL makes the change atomic.
    cls.attr(name) = steal_or_throw(PyNumber_Add(value.ptr(), py::int_(delta).ptr()));
}

}  // namespace

void count_stream(py::handle self, bool plotting) {
    add_to_counter("_numStreamingActive", 1);
    if (plotting) add_to_counter("_numStreamPlottingActive", 1);
    setattr(self, counted_name, py::int_(plotting ? 2 : 1));
}

void uncount_stream(py::handle self) {
    py::object counted = getattr_or_null(self, counted_name);
    if (!counted || !truthy(counted)) return;
    const long long kind = counted.cast<long long>();
    setattr(self, counted_name, py::int_(0));
    add_to_counter("_numStreamingActive", -1);
    if (kind == 2) add_to_counter("_numStreamPlottingActive", -1);
}

}  // namespace stream

namespace {

using namespace stream;

// Runs a clean-up step of a failed start; its own failure must not hide the first one.
template <typename F>
void guarded(F&& step) {
    try {
        step();
    } TV_PASS_THREAD_EXIT catch (py::error_already_set&) {
    } catch (std::exception&) {
    }
}

struct StartState {
    py::object old_table;
    bool prepared = false;
    bool events_disabled = false;
    bool master_streams = false;
    bool timer_started = false;
};

void undo_start(py::handle self, const StartState& st) {
    if (st.timer_started || st.master_streams) {
        guarded([&] { stop_timer_and_file(self, st.master_streams, false); });
    } else {
        guarded([&] {
            py::object file = self.attr("_pdFile");
            self.attr("_pdFile") = py::none();
            self.attr("_pdWriter") = py::none();
            if (!file.is_none()) call_method(file, "close");
        });
    }
    guarded([&] { self.attr("_pdTimer") = py::none(); });
    guarded([&] { stop_plot_update_timer(self); });
    guarded([&] { uncount_stream(self); });
    if (st.prepared) guarded([&] { self.attr("_pdTable") = st.old_table; });
    if (st.events_disabled) guarded([&] { call_method(self, "enableEventChecking"); });
}

void start_locked(py::handle self, Args& a, py::handle file, py::handle plot, py::handle callback) {
    py::handle port = a[1], sample = a[3], timed_arg = a[4], iodd = a[5], format = a[6], append = a[7];
    StartState st;
    st.old_table = self.attr("_pdTable");
    try {
        call_method(self, "_preparePdStream", {file, iodd, format, append, plot});
        st.prepared = true;
        self.attr("_pdPlot") = plot;
        self.attr("_pdCallback") = callback;
        if (truthy(self.attr("_pdTimer"))) fail("DriverException", py::str("Stream timer already running"));
        call_method(self, "disableEventChecking");
        st.events_disabled = true;
        py::object lg = logger();
        py::object t0 = now();
        self.attr("_pdInitialTime") = t0;
        self.attr("_pdStartTime") = t0;
        std::vector<py::object> r = unpack(call_method(self, "streamProcessDataStartCmd", {port, sample, timed_arg}), 2);
        py::object ret = r[0], ret_ms = r[1];
        py::int_ zero(0);
        if (compare(ret, zero, Py_GT))
            fail("DriverException", text_of({py::str("Failed to start process data stream: code 0x"),
                                             py::str("{:X}").attr("format")(ret)}));
        const bool timed = compare(ret, zero, Py_LT);
        st.master_streams = !timed;
        if (!compare(ret_ms, sample, Py_EQ))
            log(lg, "warning", "Stream process data sample time set to %s ms (requested: %s ms)", {ret_ms, sample});
        self.attr("_pdSampleTimeMs") = ret_ms;
        py::object delta = fw().attr("datetime").attr("timedelta")(py::arg("milliseconds") = ret_ms);
        self.attr("_pdDelta") = delta;
        self.attr("_pdStartTime") = steal_or_throw(PyNumber_Add(t0.ptr(), delta.ptr()));
        self.attr("_pdTimedReading") = py::bool_(timed);
        const double ms = to_double(ret_ms);
        py::object per;
        if (timed) {
            per = py::float_(ms / 1000);
        } else {
            per = call_method(self, "getStreamPdInterval");
            if (!truthy(per)) per = py::float_(std::max(ms / 1000 / 2, 0.2));
        }
        self.attr("_pdMaxNum") = 0;
        self.attr("_pdIodd") = iodd;
        self.attr("_pdPort") = port;
        py::handle address = self.attr("address");
        log(lg, "info", "Starting PD stream timer: %s (period %ss, sampleTime %sms, hw=%s)",
            {address, per, ret_ms, py::bool_(!timed)});
        self.attr("_pdStreamReadNamedValues") = a[11];
        py::str name = text_of({py::str("StreamTimer ("), call_method(self, "driverName"), py::str(": '"), address,
                                py::str("', "), port, py::str(")")});
        py::object timer = halvix_attr("RepeatTimer")(name, per, self.attr("_pdStreamTimerCallback"),
                                                      lg ? py::object(lg) : py::object(py::none()));
        setattr(self, sink_attr, new_sink());
        self.attr("_pdTimer") = timer;
        cancel_before_exit(timer);
        call_method(timer, "start");
        st.timer_started = true;
        const bool plotting = truthy(self.attr("_pdPlot"));
        count_stream(self, plotting);
        if (plotting) {
            self.attr("_plotCbAct") = false;
            install_refresh(self);
        }
    } catch (...) {
        undo_start(self, st);
        throw;
    }
}

py::object stream_start(Args& a) {
    py::handle self = a[0];
    py::object filename = py::reinterpret_borrow<py::object>(a[2]);
    py::object iodd = py::reinterpret_borrow<py::object>(a[5]);
    py::object plot = py::reinterpret_borrow<py::object>(a[8]);
    py::object callback = py::reinterpret_borrow<py::object>(a[9]);
    if (compare(a[3], py::int_(0), Py_LE)) value_error(py::str("Sample time should be > 0"));
    if (!PyLong_Check(a[3].ptr())) {
        // NaN passes the comparison above; refused here before any file is created.
        const double ms = PyFloat_AsDouble(a[3].ptr());
        if (ms == -1.0 && PyErr_Occurred()) PyErr_Clear();
        else if (std::isnan(ms)) value_error(py::str(nan_sample_time_text));
    }
    // A running stream refuses a second start before anything of it changes.
    if (truthy(self.attr("_pdTimer"))) fail("VarneloException", py::str("Process data streaming already running"));
    call_method(self, "_checkRefreshConnection");
    if (!iodd.is_none() && truthy(iodd) && !truthy(call_method(iodd, "getProcessDataSelection")))
        call_method(iodd, "selectProcessData");
    py::object file = py::none();
    if (PyFunction_Check(filename.ptr()) || PyMethod_Check(filename.ptr())) {
        if (truthy(callback)) value_error(py::str("Callback is specified twice. Use only one of both options!"));
        callback = filename;
    } else if (PyUnicode_Check(filename.ptr())) {
        file = filename;
    } else if (!filename.is_none()) {
        if (truthy(plot)) value_error(py::str("Plot is specified twice. Use only one of both options!"));
        plot = filename;
    }
    self.attr("_plotDataAvail") = false;
    call_method(self.attr("_plotQueues"), "clear");
    call_method(self.attr("_plotCategories"), "clear");
    self.attr("_pdErrors") = 0;
    if (truthy(plot)) plot = plot_setup(self, plot, iodd, a[10], a[12], a.kwargs());
    with_master_lock(self, [&] { start_locked(self, a, file, plot, callback); });
    return py::none();
}

}  // namespace

namespace stream {

void add_start_ops(OpBodies& b) { b["streamProcessDataStart"] = {stream_start, "Start process data streaming."}; }

}  // namespace stream

}  // namespace tv::framework
