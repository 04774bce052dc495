// Process-data streaming of the master driver: set-up, start, sampling, stop and live plots.
#pragma once

#include "framework/master/master_driver.hpp"
#include "framework/master/master_events.hpp"

#include "common/pyutil.hpp"

namespace tv::framework::stream {

// The host API's logger, or null when the registry holds no host object.
inline py::object logger() { return host_logger(py::none()); }

// A number as a double (Python's float()).
inline double to_double(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// logger.<level>(fmt, args...) when there is a logger. The logger is Python code: nothing of pybind11's lives
// across the call.
inline void log_to(py::handle lg, const char* level, const char* fmt, std::initializer_list<py::handle> args = {}) {
    if (!lg || lg.is_none()) return;
    Ref text = Ref::steal(PyUnicode_FromString(fmt));
    std::vector<PyObject*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(lg.ptr());
    argv.push_back(text.get());
    for (py::handle h : args) argv.push_back(h.ptr());
    Ref name = Ref::steal(PyUnicode_InternFromString(level));
    Ref::steal(PyObject_VectorcallMethod(name.get(), argv.data(), argv.size(), nullptr));
}

inline void log(const py::object& lg, const char* level, const char* fmt, std::initializer_list<py::handle> args = {}) {
    log_to(lg, level, fmt, args);
}

// The refusal of a sample time that is NaN.
inline constexpr const char* nan_sample_time_text = "Sample time should be > 0, not NaN";

// Raises ValueError with a message that may hold any text.
[[noreturn]] inline void value_error(py::handle text) {
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw py::error_already_set();
}

// What the sampling of one stream may use, handed over by the stop. Once `released`, a sample that is still
// running neither decodes, writes nor records; the stop closes the file itself unless a sample is using it
// (`busy`), in which case the last such sample closes it when done (`pending_close`). Touched under the GIL only.
struct Sink {
    bool released = false;
    int busy = 0;
    Ref pending_close;
};

// A new sink, as the object the master keeps in `_pdSink`.
Ref new_sink();
// The sink of such an object; null for none or any other object.
Sink* sink_of(py::handle obj);
// A sample starts or ends using the file, the writer and the device description.
void sink_enter(Sink* sink);
void sink_leave(Sink* sink);

// Whether the logger prints lines of `level`: its own `_logLevel` test, made before anything is formatted.
// A logger without an integer `_logLevel` is asked anyway.
bool admits(py::handle lg, long level);

// Number of rows of a stream table, without copying its row list.
size_t table_rows(py::handle table);

// The current local date and time.
py::object now();

// The y-data names that a stream of this header accepts in plots: "index", "value" and the record keys.
py::list y_names(py::handle table_or_none, py::handle info);

using family::is_list;

// Teardown shared by the stop and a failed start: timer cancelled and waited for (the sample in progress
// finished), the master's own streaming stopped when asked, final read, file closed, timer and `iodd` dropped.
void stop_timer_and_file(py::handle self, bool master_streams, bool final_read);

// The counters of one started stream: raised once by the start, lowered once by the stop.
void count_stream(py::handle self, bool plotting);
void uncount_stream(py::handle self);

// Sampling: one call of `readStreamProcessData`. `sink` is the stream's sink object when the caller has it (the
// timer callback), else null: then it is read from the master. `lg` likewise.
py::object read_stream(py::handle self, bool finish, py::handle sink = {}, py::handle lg = {});

// Plot set-up at start (plot list from the configuration) and the refresh installation.
py::object plot_setup(py::handle self, py::handle plot, py::handle iodd, py::handle matlab, py::handle max_rows,
                      py::handle fig_kwargs);
void install_refresh(py::handle self);
void stop_plot_update_timer(py::handle self);

// Bodies of the operations, by concern.
void add_setup_ops(OpBodies& b);
void add_start_ops(OpBodies& b);
void add_sampling_ops(OpBodies& b);
void add_stop_ops(OpBodies& b);
void add_plot_ops(OpBodies& b);

}  // namespace tv::framework::stream
