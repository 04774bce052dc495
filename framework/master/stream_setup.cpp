#include "framework/master/stream.hpp"
#include "common/family/call.hpp"
#include "common/family/names.hpp"

#include <cmath>

namespace tv::framework {

namespace stream {

size_t table_rows(py::handle table) {
    // The table's `rows` is a copy of its row list: read the list itself when it is there.
    static PyObject* rows_name = interned("_rows");
    if (py::object rows = getattr_or_null(table, rows_name); rows && PyList_Check(rows.ptr()))
        return static_cast<size_t>(PyList_GET_SIZE(rows.ptr()));
    return py::len(table.attr("rows"));
}

py::object now() {
    // The bound class method, kept: looking it up on the class costs more than the call at every sample.
    static PyObject* now_fn = nullptr;
    if (!now_fn) now_fn = leak(fw().attr("datetime").attr("datetime").attr("now"));
    return steal_or_throw(PyObject_CallNoArgs(now_fn));
}

py::list y_names(py::handle, py::handle info) {
    py::list names;
    names.append("index");
    names.append("value");
    if (info && !info.is_none()) {
        py::object type = info["type"];
        if (type.equal(py::str("RecordT"))) {
            // A record of one item accepts its key too: the default plot of such a record is named by it.
            for (py::handle key : snapshot(info["record"])) names.append(key);
        }
    }
    return names;
}

}  // namespace stream

namespace {

using namespace stream;

// ---- The stream file's row writer: tab-separated fields, CR LF line ends, minimal quoting.

py::object field_text(py::handle value) {
    if (value.is_none()) return py::str("");
    py::object text = steal_or_throw(PyObject_Str(value.ptr()));
    bool quote = false;
    for (Py_UCS4 ch : {Py_UCS4('\t'), Py_UCS4('"'), Py_UCS4('\r'), Py_UCS4('\n')}) {
        Py_ssize_t at = PyUnicode_FindChar(text.ptr(), ch, 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
        if (at == -2) throw py::error_already_set();
        if (at >= 0) quote = true;
    }
    if (!quote) return text;
    py::str q("\""), qq("\"\"");
    py::object doubled = steal_or_throw(PyUnicode_Replace(text.ptr(), q.ptr(), qq.ptr(), -1));
    py::object left = steal_or_throw(PyUnicode_Concat(q.ptr(), doubled.ptr()));
    return steal_or_throw(PyUnicode_Concat(left.ptr(), q.ptr()));
}

py::object row_line(py::handle row) {
    py::list fields;
    for (py::handle value : snapshot(row)) fields.append(field_text(value));
    py::str tab("\t"), end("\r\n");
    py::object line = steal_or_throw(PyUnicode_Join(tab.ptr(), fields.ptr()));
    return steal_or_throw(PyUnicode_Concat(line.ptr(), end.ptr()));
}

PyObject* writer_type = nullptr;

py::object writer_class() {
    if (writer_type) return py::reinterpret_borrow<py::object>(writer_type);
    py::module_ scope = py::reinterpret_steal<py::module_>(PyModule_New("tarnvik.base._KavrelBase"));
    ClassBuilder c(scope, "StreamFileWriter", {}, "Writes rows of a stream file.");
    c.def("__init__", {"file"}, [](Args& a) -> py::object {
        a[0].attr("_file") = a[1];
        return py::none();
    });
    c.def("writerow", {"row"}, [](Args& a) -> py::object {
        static PyObject* file_name = interned("_file");
        static PyObject* write_name = interned("write");
        static PyObject* flush_name = interned("flush");
        Ref line = Ref::from(row_line(a[1]));
        Ref file = get_attr(a[0], file_name);
        // The whole line goes out at once, as the row is taken: a process that ends at any moment leaves
        // the rows it has taken, each of them whole.
        call_method(file, write_name, line);
        call_method(file, flush_name);
        return py::none();
    });
    writer_type = leak(c.finish());
    return py::reinterpret_borrow<py::object>(writer_type);
}

// ---- Sample-time check.

// Relative slack for the comparisons: a request of exactly a limit must pass despite rounding.
bool below(double a, double b) {
    if (!std::isfinite(b)) return a < b;
    return a < b - 1e-9 * std::max(1.0, std::fabs(b));
}

[[noreturn]] void sample_time_failure(const char* head, py::handle limit, bool timed, py::handle address) {
    fail("DriverException", text_of({py::str(head), limit, py::str(" ms, hw="), py::str(timed ? "False" : "True"),
                                     py::str("): "), address}));
}

// A limit or sample time as a double: an integer too large for one counts as an infinity of its sign, so
// that it is refused as too high or too low like any other out-of-range value.
double limit_value(py::handle v) {
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyLong_Check(v.ptr()) || !PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return compare(v, py::int_(0), Py_LT) ? -INFINITY : INFINITY;
    }
    return d;
}

py::object check_stream_setup(Args& a) {
    py::handle self = a[0];
    // A limit may convert through Python code: `Ref`s across those calls.
    py::handle sample = a[1], min_timed = a[5];
    Ref scale = Ref::borrow(a[2]), min_dt = Ref::borrow(a[3]), max_dt = Ref::borrow(a[4]), timed = Ref::borrow(a[6]);
    const double ms = limit_value(sample);
    // NaN passes no comparison: it would pass every limit and then give no integer period.
    if (std::isnan(ms)) value_error(py::str(nan_sample_time_text));
    bool is_timed;
    if (!timed.is_none() && is_true(timed)) {
        is_timed = true;
    } else if (timed.is_none()) {
        const double sc = limit_value(scale), longest = limit_value(max_dt) * sc, shortest = limit_value(min_dt) * sc;
        const double timed_min = limit_value(min_timed);
        is_timed = (ms > longest && longest > 0) || (!below(ms, timed_min) && below(ms, shortest));
        timed = Ref::borrow(is_timed ? Py_True : Py_False);
    } else {
        is_timed = false;
        timed = Ref::borrow(Py_False);
    }
    if (is_timed) {
        scale = Ref::steal(PyFloat_FromDouble(0.1));
        min_dt = Ref::steal(PyFloat_FromDouble(limit_value(min_timed) / 0.1));
        max_dt = Ref::steal(PyFloat_FromDouble(60000 / 0.1));
    }
    const double q = ms / limit_value(scale);
    const double dt = std::isfinite(q) ? std::trunc(q + 1e-9 * std::max(1.0, std::fabs(q))) : q;
    Ref address = get_attr(self, interned("address"));
    const double lo = limit_value(min_dt), hi = limit_value(max_dt);
    if (hi < 0) fail("NotSupportedError", text_of({py::str("Hardware streaming not available: "), address}));
    if (lo == hi) fail("DriverException", text_of({py::str("Hardware streaming not implemented yet: "), address}));
    auto product = [&](py::handle units) { return Ref::steal(PyNumber_Multiply(units.ptr(), scale.get())); };
    if (below(dt, lo)) sample_time_failure("Too low sample time (min. is ", product(min_dt), is_timed, address);
    if (dt > hi) sample_time_failure("Too high sample time (max. is ", product(max_dt), is_timed, address);
    // Exact conversion: a period that is no finite number (limits that are NaN) fails with a ValueError.
    Ref period = Ref::steal(PyLong_FromDouble(dt));
    return Ref::steal(PyTuple_Pack(3, period.get(), scale.get(), timed.get())).object();
}

// ---- Stream set-up.

// The set-up runs in user threads and calls the caller's objects (the description, the plot entries): what it
// holds across calls into Python is `Ref`s (see common/gil.hpp).
void check_plot_names(py::handle plot, py::handle info) {
    Ref ys = Ref::from(y_names(py::none(), info));
    Ref xs = Ref::steal(PyList_New(0));
    for (const char* x : {"time", "seconds", "minutes"}) {
        Ref name = Ref::steal(PyUnicode_FromString(x));
        if (PyList_Append(xs.get(), name.get()) < 0) throw py::error_already_set();
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ys.get()); ++i)
        if (PyList_Append(xs.get(), PyList_GET_ITEM(ys.get(), i)) < 0) throw py::error_already_set();
    Ref entries = Ref::from(snapshot(plot));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
        Ref entry = Ref::borrow(PyList_GET_ITEM(entries.get(), i));
        const Py_ssize_t n = PyObject_Length(entry.get());
        if (n < 0) throw py::error_already_set();
        if (n < 3) throw Error("ValueError", "A plot entry needs a target, an x-data and a y-data name");
        Ref x = Ref::steal(PySequence_GetItem(entry.get(), 1)), y = Ref::steal(PySequence_GetItem(entry.get(), 2));
        if (!x.is_none() && !is_list(x) && !contains(xs, x))
            value_error(text_of({py::str("Invalid x-data name: '"), x, py::str("'")}));
        if (y.is_none() || is_list(y) || !contains(ys, y))
            value_error(text_of({py::str("Invalid y-data name: '"), y, py::str("'")}));
    }
}

// Opens the stream's file and writes its header. Opening gives the GIL up, and so may the writer: the caller's
// pybind11 objects are all handles, and only `Ref`s live here across those calls.
void open_stream_file(py::handle self, py::handle filename, bool appending, py::handle header) {
    Ref file;
    {
        Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
        Ref open = get_attr(builtins, interned("open"));
        Ref mode = Ref::steal(PyUnicode_FromString(appending ? "a" : "w"));
        Ref encoding = Ref::steal(PyUnicode_FromString("utf-8"));
        Ref newline = Ref::steal(PyUnicode_FromString(""));
        file = Ref::from(call(open, {filename, mode, encoding, newline}, family::kw_names({"encoding", "newline"})));
    }
    Ref writer;
    // Kept as its exception object: closing the file gives the GIL up.
    Ref failed;
    try {
        Ref cls = Ref::from(writer_class());
        writer = Ref::from(call(cls, {file}));
        if (!appending) call_method(writer, "writerow", {header});
    } TV_PASS_THREAD_EXIT catch (...) {
        failed = family::caught_exception();
    }
    if (failed) {
        call_method(file, "close");
        family::raise_caught(std::move(failed));
    }
    set_attr(self, interned("_pdFile"), file);
    set_attr(self, interned("_pdWriter"), writer);
}

// The header of the stream's table and file: the time, then the process data as the description names it.
Ref item_of(py::handle map, const char* key) {
    Ref k = Ref::steal(PyUnicode_FromString(key));
    return Ref::steal(PyObject_GetItem(map.ptr(), k.get()));
}

void append_text(py::handle list, std::initializer_list<py::handle> parts) {
    Ref text = Ref::from(text_of(parts));
    if (PyList_Append(list.ptr(), text.get()) < 0) throw py::error_already_set();
}

py::object stream_header(py::handle iodd, Ref& info) {
    Ref header = Ref::steal(PyList_New(0));
    {
        Ref time = Ref::steal(PyUnicode_FromString("time"));
        if (PyList_Append(header.get(), time.get()) < 0) throw py::error_already_set();
    }
    Ref open = Ref::steal(PyUnicode_FromString(" (")), close = Ref::steal(PyUnicode_FromString(")"));
    if (!iodd.is_none() && is_true(iodd)) {
        Ref selection = Ref::from(call_method(iodd, "getProcessDataSelection"));
        Ref in = Ref::steal(PyUnicode_FromString("in"));
        info = Ref::from(call_method(iodd, "_getProcessDataInfoEx", {selection, in}));
        if (info.is_none() || !is_true(info))
            fail("VarneloException", py::str("No process data in definition available"));
        Ref type = item_of(info, "type");
        Ref record_type = Ref::steal(PyUnicode_FromString("RecordT"));
        if (compare(type, record_type, Py_EQ)) {
            Ref record = item_of(info, "record");
            Ref keys = Ref::from(snapshot(record));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
                Ref key = Ref::borrow(PyList_GET_ITEM(keys.get(), i));
                Ref entry = Ref::steal(PyObject_GetItem(record.get(), key.get()));
                Ref entry_type = item_of(entry, "type");
                append_text(header, {key, open, entry_type, close});
            }
        } else {
            Ref name = item_of(info, "name");
            append_text(header, {name, open, type, close});
        }
    } else {
        Ref bytes = Ref::steal(PyUnicode_FromString("PD (bytes)"));
        if (PyList_Append(header.get(), bytes.get()) < 0) throw py::error_already_set();
    }
    return std::move(header).object();
}

py::object prepare_pd_stream(Args& a) {
    py::handle self = a[0], filename = a[1], iodd = a[2], format = a[3], append = a[4], plot = a[5];
    // Before anything changes: a number would be opened as a descriptor and closed with the stream.
    if (!filename.is_none()) require_path(filename, "filename");
    if (is_true(get_attr(self, interned("_pdTimer"))))
        fail("VarneloException", py::str("Process data streaming already running"));
    Ref info;
    Ref header = Ref::from(stream_header(iodd, info));
    if (!plot.is_none() && is_true(plot)) check_plot_names(plot, info ? info.handle() : py::handle(Py_None));
    {
        Ref cls = Ref::from(halvix_attr("ProcessDataStreamTable"));
        Ref table = Ref::from(call(cls, {header}));
        set_attr(self, interned("_pdTable"), table);
    }
    if (!filename.is_none() && is_true(filename)) open_stream_file(self, filename, is_true(append), header);
    set_attr(self, interned("_pdTimeFormat"), format);
    return py::none();
}

py::object is_streaming_active(Args& a) {
    py::handle self = a[0], port = a[1];
    {
        Ref timer = get_attr(self, interned("_pdTimer"));
        if (!is_true(timer)) return py::bool_(false);
    }
    if (port.is_none()) return py::bool_(true);
    Ref streamed = get_attr(self, interned("_pdPort"));
    return py::bool_(compare(port, streamed, Py_EQ));
}

}  // namespace

namespace stream {

void add_setup_ops(OpBodies& b) {
    for (const char* name : {"getStreamingSpec", "streamProcessDataStartCmd", "parseStreamProcessDataCmd",
                             "streamProcessDataStopCmd", "_hasData", "getStreamBuffer", "clearStreamBuffer"})
        b[name] = {abstract()};
    b["getStreamPdInterval"] = {[](Args&) -> py::object { return py::int_(0); }};
    b["isStreamingActive"] = {is_streaming_active, "Whether a process-data stream runs (on the port, when given)."};
    b["streamProcessDataGetNumErrors"] = {[](Args& a) -> py::object { return a[0].attr("_pdErrors"); },
                                          "Number of failed sampling calls of the current stream."};
    b["_checkStreamSetup"] = {check_stream_setup};
    b["_preparePdStream"] = {prepare_pd_stream};
}

}  // namespace stream

}  // namespace tv::framework
