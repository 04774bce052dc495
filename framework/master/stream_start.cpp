#include "framework/master/stream.hpp"
#include "common/family/convert.hpp"
#include "common/family/call.hpp"
#include "common/family/names.hpp"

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
    if (!counted || !is_true(counted)) return;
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
    Ref old_table;
    bool prepared = false;
    bool events_disabled = false;
    bool master_streams = false;
    bool timer_started = false;
};

void undo_start(py::handle self, const StartState& st) {
    // A start refused before its set-up (another thread's stream began after the first check) changed nothing:
    // the file, timer and count are that stream's.
    if (!st.prepared) return;
    if (st.timer_started || st.master_streams) {
        guarded([&] { stop_timer_and_file(self, st.master_streams, false); });
    } else {
        guarded([&] {
            Ref file = get_attr(self, interned("_pdFile"));
            set_attr(self, interned("_pdFile"), Py_None);
            set_attr(self, interned("_pdWriter"), Py_None);
            if (!file.is_none()) call_method(file, "close");
        });
    }
    guarded([&] { set_attr(self, interned("_pdTimer"), Py_None); });
    guarded([&] { stop_plot_update_timer(self); });
    guarded([&] { uncount_stream(self); });
    if (st.prepared) guarded([&] { set_attr(self, interned("_pdTable"), st.old_table); });
    if (st.events_disabled) guarded([&] { call_method(self, "enableEventChecking"); });
}

// Only `Ref`s across the calls into Python of a start: the master's command, the logger and the timer's
// thread start may give the GIL up while the interpreter ends.
void start_locked(py::handle self, Args& a, py::handle file, py::handle plot, py::handle callback) {
    py::handle port = a[1], sample = a[3], timed_arg = a[4], iodd = a[5], format = a[6], append = a[7];
    StartState st;
    st.old_table = get_attr(self, interned("_pdTable"));
    // A failure is kept as its exception object while the start is undone after the handler: the undoing
    // calls into Python, and a thread ended there must not drop a pybind11 error on its way out.
    Ref failure;
    try {
        call_method(self, "_preparePdStream", {file, iodd, format, append, plot});
        st.prepared = true;
        // Not before: a start refused here leaves the count of the stream that runs.
        {
            Ref zero = Ref::from(py::int_(0));
            set_attr(self, interned("_pdErrors"), zero);
        }
        set_attr(self, interned("_pdPlot"), plot);
        set_attr(self, interned("_pdCallback"), callback);
        if (is_true(get_attr(self, interned("_pdTimer"))))
            fail("DriverException", py::str("Stream timer already running"));
        call_method(self, "disableEventChecking");
        st.events_disabled = true;
        Ref lg = Ref::from(logger());
        if (!lg) lg = Ref::borrow(Py_None);
        Ref t0 = Ref::from(now());
        set_attr(self, interned("_pdInitialTime"), t0);
        set_attr(self, interned("_pdStartTime"), t0);
        Ref ret, ret_ms;
        {
            Ref both = Ref::from(call_method(self, "streamProcessDataStartCmd", {port, sample, timed_arg}));
            std::vector<py::object> r = unpack(both, 2);
            ret = Ref::from(std::move(r[0]));
            ret_ms = Ref::from(std::move(r[1]));
        }
        Ref zero = Ref::from(py::int_(0));
        if (compare(ret, zero, Py_GT))
            fail("DriverException", text_of({py::str("Failed to start process data stream: code 0x"),
                                             py::str("{:X}").attr("format")(ret.handle())}));
        const bool timed = compare(ret, zero, Py_LT);
        st.master_streams = !timed;
        if (!compare(ret_ms, sample, Py_EQ))
            log_to(lg, "warning", "Stream process data sample time set to %s ms (requested: %s ms)", {ret_ms, sample});
        set_attr(self, interned("_pdSampleTimeMs"), ret_ms);
        {
            Ref timedelta = Ref::from(fw().attr("datetime").attr("timedelta"));
            Ref delta = Ref::from(call(timedelta, {ret_ms}, family::kw_names({"milliseconds"})));
            set_attr(self, interned("_pdDelta"), delta);
            Ref start = Ref::steal(PyNumber_Add(t0.get(), delta.get()));
            set_attr(self, interned("_pdStartTime"), start);
        }
        set_attr(self, interned("_pdTimedReading"), timed ? Py_True : Py_False);
        const double ms = to_double(ret_ms);
        Ref per;
        if (timed) {
            per = Ref::from(py::float_(ms / 1000));
        } else {
            per = Ref::from(call_method(self, "getStreamPdInterval"));
            if (!is_true(per)) per = Ref::from(py::float_(std::max(ms / 1000 / 2, 0.2)));
        }
        Ref zero_max = Ref::from(py::int_(0));
        set_attr(self, interned("_pdMaxNum"), zero_max);
        set_attr(self, interned("_pdIodd"), iodd);
        set_attr(self, interned("_pdPort"), port);
        Ref address = get_attr(self, interned("address"));
        log_to(lg, "info", "Starting PD stream timer: %s (period %ss, sampleTime %sms, hw=%s)",
            {address, per, ret_ms, timed ? Py_False : Py_True});
        set_attr(self, interned("_pdStreamReadNamedValues"), a[11]);
        Ref timer;
        {
            Ref driver = Ref::from(call_method(self, "driverName"));
            Ref name = Ref::from(text_of({py::str("StreamTimer ("), driver, py::str(": '"), address,
                                          py::str("', "), port, py::str(")")}));
            Ref callback_of_timer = get_attr(self, interned("_pdStreamTimerCallback"));
            Ref cls = Ref::from(halvix_attr("RepeatTimer"));
            timer = Ref::from(call(cls, {name, per, callback_of_timer, lg}));
        }
        {
            Ref sink = new_sink();
            set_attr(self, sink_attr, sink);
        }
        set_attr(self, interned("_pdTimer"), timer);
        cancel_before_exit(timer);
        call_method(timer, "start");
        st.timer_started = true;
        const bool plotting = is_true(get_attr(self, interned("_pdPlot")));
        count_stream(self, plotting);
        if (plotting) {
            set_attr(self, interned("_plotCbAct"), Py_False);
            install_refresh(self);
        }
    } TV_PASS_THREAD_EXIT catch (...) {
        failure = family::caught_exception();
    }
    if (failure) {
        undo_start(self, st);
        family::raise_caught(std::move(failure));
    }
}

py::object stream_start(Args& a) {
    py::handle self = a[0];
    Ref filename = Ref::borrow(a[2]);
    Ref iodd = Ref::borrow(a[5]);
    Ref plot = Ref::borrow(a[8]);
    Ref callback = Ref::borrow(a[9]);
    // An int of any size is compared as it stands; anything else must be a real number.
    if (!PyLong_Check(a[3].ptr())) family::number_of(a[3], "sampleTimeMs");
    {
        Ref zero = Ref::from(py::int_(0));
        if (compare(a[3], zero, Py_LE)) value_error(py::str("Sample time should be > 0"));
    }
    if (!PyLong_Check(a[3].ptr())) {
        // NaN passes the comparison above; refused here before any file is created.
        const double ms = PyFloat_AsDouble(a[3].ptr());
        if (ms == -1.0 && PyErr_Occurred()) PyErr_Clear();
        else if (std::isnan(ms)) value_error(py::str(nan_sample_time_text));
    }
    // A running stream refuses a second start before anything of it changes.
    if (is_true(get_attr(self, interned("_pdTimer"))))
        fail("VarneloException", py::str("Process data streaming already running"));
    call_method(self, "_checkRefreshConnection");
    if (!iodd.is_none() && is_true(iodd) && !is_true(call_method(iodd, "getProcessDataSelection")))
        call_method(iodd, "selectProcessData");
    Ref file = Ref::borrow(Py_None);
    if (PyFunction_Check(filename.get()) || PyMethod_Check(filename.get())) {
        if (is_true(callback)) value_error(py::str("Callback is specified twice. Use only one of both options!"));
        callback = Ref::borrow(filename);
    } else if (PyUnicode_Check(filename.get())) {
        file = Ref::borrow(filename);
    } else if (!filename.is_none()) {
        // Only a plain function or a bound method counts as the callback here; any other callable would be taken
        // for a plot configuration and fail far from here.
        if (PyCallable_Check(filename.get()) && !PyType_Check(filename.get())) {
            PyErr_Format(PyExc_TypeError,
                         "filename takes a file name, a plain function or bound method (the callback) or a plot "
                         "configuration, not a callable %.200s: give it as callback=",
                         Py_TYPE(filename.get())->tp_name);
            throw py::error_already_set();
        }
        if (is_true(plot)) value_error(py::str("Plot is specified twice. Use only one of both options!"));
        plot = Ref::borrow(filename);
    }
    set_attr(self, interned("_plotDataAvail"), Py_False);
    {
        Ref queues = get_attr(self, interned("_plotQueues"));
        call_method(queues, "clear");
        Ref categories = get_attr(self, interned("_plotCategories"));
        call_method(categories, "clear");
    }
    if (is_true(plot)) plot = Ref::from(plot_setup(self, plot, iodd, a[10], a[12], a.kwargs()));
    with_master_lock(self, [&] { start_locked(self, a, file, plot, callback); });
    return py::none();
}

}  // namespace

namespace stream {

void add_start_ops(OpBodies& b) { b["streamProcessDataStart"] = stream_start; }

}  // namespace stream

}  // namespace tv::framework
