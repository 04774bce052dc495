/*
 * Fetches the due samples of a running stream, decodes them, writes them to the table and the
 * optional file, and passes them on to plots and a user callback. Each timer tick takes the
 * communication lock, runs one sampling call and, after releasing the lock, reports a failure
 * instead of raising it, so that the timer goes on. A sampling call takes either one reading of
 * its own or everything the master has buffered. Samples and the stop share a Sink: a sample marks
 * itself busy before it decodes and tests `released` again right before it writes.
 */
#include "framework/master/stream.hpp"
#include "common/family/held_locks.hpp"
#include "common/family/call.hpp"
#include "common/gil.hpp"

#include "common/family/bytes.hpp"

#include <algorithm>
#include <optional>

namespace tv::framework {

namespace {

using namespace stream;

// The names are built once as interned strings because each sample looks many of them up.
PyObject* const n_pd_plot = interned("_pdPlot");
PyObject* const n_pd_callback = interned("_pdCallback");
PyObject* const n_pd_table = interned("_pdTable");
PyObject* const n_pd_iodd = interned("_pdIodd");
PyObject* const n_pd_file = interned("_pdFile");
PyObject* const n_pd_writer = interned("_pdWriter");
PyObject* const n_pd_time_format = interned("_pdTimeFormat");
PyObject* const n_pd_named = interned("_pdStreamReadNamedValues");
PyObject* const n_pd_timed = interned("_pdTimedReading");
PyObject* const n_pd_port = interned("_pdPort");
PyObject* const n_pd_start = interned("_pdStartTime");
PyObject* const n_pd_delta = interned("_pdDelta");
PyObject* const n_pd_max = interned("_pdMaxNum");
PyObject* const n_pd_end = interned("_pdStreamEnd");
PyObject* const n_pd_timer = interned("_pdTimer");
PyObject* const n_pd_errors = interned("_pdErrors");
PyObject* const n_add_row = interned("add_row");
PyObject* const n_writerow = interned("writerow");
PyObject* const n_read_pd = interned("readProcessData");
PyObject* const n_get_stat = interned("_getStat");
PyObject* const n_has_data = interned("_hasData");
PyObject* const n_parse = interned("parseStreamProcessDataCmd");
PyObject* const n_parse_in = interned("_parseProcessDataIn");
PyObject* const n_strftime = interned("strftime");

// The bytes as two-digit upper-case hex numbers separated by blanks; other data through Halvix.toHexDelim.
py::object hex_text(py::handle raw) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_Check(raw.ptr())) {
        data = PyBytes_AS_STRING(raw.ptr());
        size = PyBytes_GET_SIZE(raw.ptr());
    } else if (PyByteArray_Check(raw.ptr())) {
        data = PyByteArray_AS_STRING(raw.ptr());
        size = PyByteArray_GET_SIZE(raw.ptr());
    } else {
        return halvix_attr("toHexDelim")(raw, " ");
    }
    // The bytes are read in place, so `raw` has to stay alive until the text is built. The bytes
    // 0x01 0xAB give "01 AB".
    return py::str(family::hex({reinterpret_cast<const uint8_t*>(data), static_cast<std::size_t>(size)}, " "));
}

// The unsigned big-endian integer of a byte array; other values unchanged.
py::object plain_value(py::handle value) {
    // The bytes 0x01 0x02 give 1 * 256 + 2 = 258, and empty data gives 0. A bytearray is turned
    // into bytes first.
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) {
        py::object b = PyBytes_Check(value.ptr()) ? py::reinterpret_borrow<py::object>(value)
                                                  : steal_or_throw(PyBytes_FromObject(value.ptr()));
        return py::module_::import("builtins").attr("int").attr("from_bytes")(b, "big");
    }
    return py::reinterpret_borrow<py::object>(value);
}

// Samples of one call for the plots and the callback.
struct Collector {
    // Taken from the table and fixed for the whole call: it decides whether samples go to `fields`
    // and `pd_values` or to `value`.
    bool is_dict = false;
    py::list names;
    // `index` and `time` get one item per sample. `pd_values` keeps the decoded dictionaries
    // whole, for callbacks that take three arguments.
    py::list index, time, value, pd_values;
    py::dict fields;  // name -> list of values

    void open(py::handle table) {
        is_dict = is_true(table.attr("isDict"));
        if (is_dict) {
            names = snapshot(table.attr("names"));
            // The table's names define the accepted fields, and each gets its own list before the
            // first sample arrives.
            for (py::handle n : names) fields[n] = py::list();
        }
    }

    void collect(long long idx, py::handle t, py::handle decoded) {
        index.append(py::int_(idx));
        time.append(t);
        if (is_dict) {
            pd_values.append(decoded);
            for (py::handle item : dict_items(as_dict(decoded, "decoded process data"))) {
                py::object name = item[py::int_(0)];
                py::object list = steal_or_throw([&] {
                    // The lookup returns a borrowed reference, or null without an error for a
                    // missing key. The KeyError is set by hand, so a decoded field that the table
                    // does not know fails instead of opening a new column.
                    PyObject* r = PyDict_GetItemWithError(fields.ptr(), name.ptr());
                    if (!r && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name.ptr());
                    return Py_XNewRef(r);
                }());
                as_list(list, "field values").append(item[py::int_(1)]);
            }
        } else {
            // Undecoded bytes become a number, since plots and callbacks work with values. The
            // table row still holds the bytes themselves.
            value.append(plain_value(decoded));
        }
    }

    // The sample dictionary of the call: "index", "time", then the fields or "value", each a tuple.
    py::dict cdata() const {
        py::dict d;
        d["index"] = py::tuple(index);
        d["time"] = py::tuple(time);
        if (is_dict) {
            for (py::handle n : names) d[n] = py::tuple(fields[n]);
        } else {
            d["value"] = py::tuple(value);
        }
        return d;
    }
};

py::object np() {
    // numpy is imported at the first plot update and then kept for the life of the process;
    // streams without plots do not import it here.
    static PyObject* mod = nullptr;
    if (!mod) mod = leak(py::module_::import("numpy"));
    return py::reinterpret_borrow<py::object>(mod);
}

// The new values of a source, one per sample of the call.
py::list source_values(py::handle self, py::handle src, const py::dict& cdata) {
    py::list out;
    if (PyUnicode_Check(src.ptr())) {
        // Datetimes become POSIX seconds, which the "time" axis formatter turns back into a clock
        // time.
        if (src.equal(py::str("time"))) {
            for (py::handle t : cdata["time"]) out.append(t.attr("timestamp")());
            return out;
        }
        // Both names give the seconds elapsed since `_pdInitialTime`. A sample after 125 seconds
        // is plotted at 125 in either case, and only the axis format for "minutes" shows it as
        // "02:05".
        if (src.equal(py::str("seconds")) || src.equal(py::str("minutes"))) {
            py::object initial = self.attr("_pdInitialTime");
            for (py::handle t : cdata["time"]) {
                py::object d = steal_or_throw(PyNumber_Subtract(t.ptr(), initial.ptr()));
                out.append(d.attr("total_seconds")());
            }
            return out;
        }
    }
    // Other sources are keys of the sample dictionary, such as "index", "value" or a field name;
    // an unknown one raises KeyError.
    py::object values = steal_or_throw(PyObject_GetItem(cdata.ptr(), src.ptr()));
    return snapshot(values);
}

// Appends the new values to the earlier data and cuts the result to the window, where wlen 0 means
// no limit. With before = 4, n_new = 3 and wlen = 5 the total is 7, so the last 2 old values and
// the 3 new ones remain.
py::object series(py::handle base, const py::list& fresh, long long before, long long n_new, long long wlen,
                  long long total) {
    py::object numpy = np();
    auto arr = [&](py::handle seq) { return numpy.attr("asarray")(seq); };
    if (wlen == 0 || total <= wlen) {
        // Before the first sample the line holds only its NaN placeholder, so `base` is ignored.
        if (before == 0) return arr(fresh);
        return numpy.attr("concatenate")(py::make_tuple(arr(base), arr(fresh)));
    }
    // The case n_new == wlen has to be caught here. Below it, the slice would start at -0, which
    // is the beginning, and keep all of the old data instead of none.
    if (n_new >= wlen) return arr(fresh[py::slice(std::optional<ssize_t>(-wlen), std::nullopt, std::nullopt)]);
    py::object tail = arr(base)[py::slice(std::optional<ssize_t>(-(wlen - n_new)), std::nullopt, std::nullopt)];
    return numpy.attr("concatenate")(py::make_tuple(tail, arr(fresh)));
}

void update_plot_queues(py::handle self, const py::dict& cdata, long long before, long long n_new) {
    // The wait gives the GIL up: what lives across it is a Ref.
    Ref mutex = Ref::from(self.attr("_plotMutex"));
    bool got = false;
    {
        family::LockWaitNote note(mutex);
        Ref bound = family::float_ref(0.5);
        // The wait is limited to half a second, so a slow redraw cannot hold up sampling for long.
        // On a timeout this call's samples are missing from the plots, but they are already in the
        // table.
        got = is_true(call_method(mutex, "acquire", {py::handle(Py_True), bound}));
    }
    if (!got) {
        log(logger(), "debugSendRecv", "Stream plot failed to get lock: %s", {self.attr("address")});
        return;
    }
    try {
        const long long total = before + n_new;
        const bool avail = is_true(self.attr("_plotDataAvail"));
        py::object queues = self.attr("_plotQueues");
        py::object numpy = np();
        for (py::handle entry : snapshot(getattr(self, n_pd_plot))) {
            py::object line = entry[py::int_(0)], xsrc = entry[py::int_(1)], ysrc = entry[py::int_(2)];
            const bool x_list = is_list(xsrc);
            // The fourth item of an entry is the optional window length. A missing or negative one
            // counts as 0, which keeps all samples.
            long long wlen = py::len(entry) > 3 ? py::cast<long long>(entry[py::int_(3)]) : 0;
            if (wlen < 0) wlen = 0;
            py::object queue = steal_or_throw(PyObject_GetItem(queues.ptr(), line.ptr()));
            py::list pair;
            // A pair still in the queue has not been drawn yet: it is taken as the base and
            // replaced by a longer one, so the samples in it are not lost. When the refresh has
            // already taken the pair, the line itself holds the earlier data.
            if (avail && py::len(queue) > 0) {
                pair = snapshot(queue[py::int_(0)]);
                call_method(queue, "clear");
            } else if (wlen == 0 || before > 0) {
                pair.append(call_method(line, "get_xdata"));
                pair.append(call_method(line, "get_ydata"));
            } else {
                pair.append(py::list());
                pair.append(py::list());
            }
            // Number of points after this update: with a window of 5 and 7 samples in total, m is
            // 5.
            const long long m = wlen ? std::min(wlen, total) : total;
            for (int k = 0; k < 2; ++k) {
                py::handle src = k == 0 ? py::handle(xsrc) : py::handle(ysrc);
                if (k == 0 && x_list) {
                    // A list given as x supplies fixed positions. Its first m items are used, so
                    // it needs at least m of them for x and y to match in length.
                    pair[0] = src[py::slice(std::optional<ssize_t>(0), std::optional<ssize_t>(m), std::nullopt)];
                    continue;
                }
                if (src.is_none()) {
                    // Without an x source the points are numbered 1 to m. Once the window is full
                    // these numbers stay put and the values move through them.
                    pair[k] = numpy.attr("arange")(1, m + 1);
                    continue;
                }
                py::list fresh = source_values(self, src, cdata);
                if (k == 1) {
                    py::object cats_map = self.attr("_plotCategories");
                    py::object cats = getattr(cats_map, interned("get"))(line);
                    const bool has_cats = !cats.is_none() && is_true(cats);
                    // Text cannot be plotted as a number, so it is replaced by its position in a
                    // list kept per line. Once a line has such a list, all its later values go
                    // through it.
                    if (py::len(fresh) > 0 && (PyUnicode_Check(py::object(fresh[0]).ptr()) || has_cats)) {
                        if (!has_cats) {
                            cats = py::list();
                            cats_map[line] = cats;
                        }
                        py::list mapped;
                        for (py::handle v : fresh) {
                            // A result of -1 with a ValueError just means that the value is new.
                            // It is appended at the end, so positions given earlier stay valid:
                            // "run", "idle", "run" become 0, 1, 0. Any other error is passed on.
                            Py_ssize_t pos = PySequence_Index(cats.ptr(), v.ptr());
                            if (pos < 0) {
                                if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
                                PyErr_Clear();
                                pos = py::len(cats);
                                call_method(cats, "append", {v});
                            }
                            mapped.append(py::int_(pos));
                        }
                        fresh = mapped;
                    }
                }
                pair[k] = series(pair[k], fresh, before, n_new, wlen, total);
            }
            // Queued only when both halves are complete, and the refresh cannot see it before the
            // mutex is released.
            call_method(queue, "append", {pair});
        }
        self.attr("_plotDataAvail") = true;
    } catch (...) {
        call_method(mutex, "release");
        throw;
    }
    call_method(mutex, "release");
}

void call_user_callback(py::handle callback, const Collector& c, const py::dict& cdata) {
    // A callback with exactly three parameters gets index, time and values separately; any other
    // gets the sample dictionary. For records the values are a list of dictionaries, one per
    // sample, otherwise a tuple of single values.
    py::object params = fw().attr("inspect").attr("signature")(callback).attr("parameters");
    if (py::len(params) == 3) {
        py::object values = c.is_dict ? py::object(c.pd_values) : py::object(cdata["value"]);
        call(callback, {cdata["index"], cdata["time"], values});
    } else {
        call(callback, {cdata});
    }
}

}  // namespace

namespace {

PyObject* const n_pd_sink = interned("_pdSink");
PyObject* const ss_n_log_level = interned("_logLevel");
PyObject* const ss_n_address = interned("address");
PyObject* const ss_n_close = interned("close");
PyObject* const ss_n_comm_lock = interned("_commThreadLock");
PyObject* const ss_n_acquire = interned("acquire");
PyObject* const ss_n_release = interned("release");
PyObject* const ss_n_interval = interned("interval");
PyObject* const ss_n_read_stream = interned("readStreamProcessData");
PyObject* const ss_n_debug_periodic = interned("debugPeriodic");
PyObject* const ss_n_debug_send_recv = interned("debugSendRecv");
PyObject* const ss_n_warning = interned("warning");

// The capsule keeps this pointer rather than a copy, so the text must live as long as any capsule.
// The name is also how sink_of tells a sink from other capsules.
const char* const sink_capsule_name = "tarnvik.base.stream_sink";

// Runs when the last reference to the capsule goes. A sample that holds one can therefore still
// use its sink after the master has dropped it.
void drop_sink(PyObject* capsule) {
    delete static_cast<Sink*>(PyCapsule_GetPointer(capsule, sink_capsule_name));
}

// logger.<name>(fmt, args...) through vectorcall; `fmt` is an interned text.
void stream_log_line(py::handle lg, PyObject* name, PyObject* fmt, std::initializer_list<py::handle> args) {
    // The vector holds borrowed pointers. Temporaries in the caller's argument list live until the
    // end of the calling statement, which covers the call.
    std::vector<PyObject*> argv{lg.ptr(), fmt};
    for (py::handle h : args) argv.push_back(h.ptr());
    Ref::steal(PyObject_VectorcallMethod(name, argv.data(), argv.size(), nullptr));
}

// Builds one row from the leading items and an optional list of values: {t} with [21.5, 3] gives
// [t, 21.5, 3]. `tail_list` must be a real list, as its size and items are read unchecked.
Ref stream_row(std::initializer_list<py::handle> head, py::handle tail_list = {}) {
    const Py_ssize_t tail = tail_list ? PyList_GET_SIZE(tail_list.ptr()) : 0;
    Ref row = Ref::steal(PyList_New(static_cast<Py_ssize_t>(head.size()) + tail));
    Py_ssize_t i = 0;
    // PyList_SET_ITEM takes over a reference, hence a new one for each item. Every slot is filled
    // before the row is handed out.
    for (py::handle h : head) PyList_SET_ITEM(row.get(), i++, Py_NewRef(h.ptr()));
    for (Py_ssize_t k = 0; k < tail; ++k) PyList_SET_ITEM(row.get(), i++, Py_NewRef(PyList_GET_ITEM(tail_list.ptr(), k)));
    return row;
}

long long stream_count_of(py::handle v) {
    // -1 is also a legal value, so only a pending Python error marks a failed conversion.
    const long long n = PyLong_AsLongLong(v.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

// Ends a sample's use of the sink while an error is on its way: the error is the one that counts.
void leave_quietly(Sink* sink) {
    try {
        sink_leave(sink);
    } TV_PASS_THREAD_EXIT catch (py::error_already_set&) {
    }
}

}  // namespace

namespace stream {

Ref new_sink() {
    // The capsule owns the sink once it exists. If creating it fails, its destructor will not run
    // and the sink has to be deleted here.
    auto* sink = new Sink();
    PyObject* capsule = PyCapsule_New(sink, sink_capsule_name, drop_sink);
    if (!capsule) {
        delete sink;
        throw py::error_already_set();
    }
    return Ref::steal(capsule);
}

// The returned pointer is borrowed from the object, so the caller must hold the object for as long
// as it uses the sink.
Sink* sink_of(py::handle obj) {
    if (!obj || !PyCapsule_CheckExact(obj.ptr()) || !PyCapsule_IsValid(obj.ptr(), sink_capsule_name)) return nullptr;
    return static_cast<Sink*>(PyCapsule_GetPointer(obj.ptr(), sink_capsule_name));
}

void sink_enter(Sink* sink) {
    // A count rather than a flag, because a sampling call made directly may overlap with one from
    // the timer.
    if (sink) ++sink->busy;
}

void sink_leave(Sink* sink) {
    if (!sink) return;
    // Closing needs all three: no other sample is busy, the stream has been released, and the stop
    // has left a file here. The file is moved out of the sink before it is closed, so a later call
    // finds nothing to close again.
    if (--sink->busy > 0 || !sink->released || !sink->pending_close) return;
    // The stop handed the file over to this sample: it closes it now that nothing writes.
    Ref file = std::move(sink->pending_close);
    call_method(file, ss_n_close);
}

bool admits(py::handle lg, long level) {
    PyObject* v = PyObject_GetAttr(lg.ptr(), ss_n_log_level);
    if (!v) {
        // A logger without the attribute is asked anyway, and the AttributeError must be cleared
        // before further Python calls are made.
        PyErr_Clear();
        return true;
    }
    bool yes = true;
    if (PyLong_Check(v)) {
        int overflow = 0;
        const long lvl = PyLong_AsLongAndOverflow(v, &overflow);
        // A number too large for a C long admits every level, and one too far below zero admits
        // none. In the normal case a `_logLevel` of 10 refuses level 11 and a `_logLevel` of 11
        // admits it.
        if (lvl == -1 && PyErr_Occurred()) PyErr_Clear();
        else yes = overflow ? overflow > 0 : lvl >= level;
    }
    Py_DECREF(v);
    return yes;
}

// Works in one of two ways. With timed reading it reads the port once and returns; otherwise it
// takes samples from the master's stream until no more are due, and with `finish` until the stream
// has ended. The result is the number of samples recorded by this call.
py::object read_stream(py::handle self, bool finish, py::handle sink_in, py::handle lg_in) {
    Ref lg = lg_in ? Ref::borrow(lg_in) : Ref::from(logger());
    const bool has_lg = lg && !lg.is_none();
    // The sink object is held for the whole call, so a new stream that puts another sink on the
    // master does not affect this sample.
    Ref sink_obj = sink_in ? Ref::borrow(sink_in) : Ref::from(getattr_or_null(self, n_pd_sink));
    Sink* sink = sink_of(sink_obj);
    Ref plot = get_attr(self, n_pd_plot), callback = get_attr(self, n_pd_callback);
    Ref table = get_attr(self, n_pd_table);
    // Read once: a stop that drops them meanwhile must not change how this call decodes or writes; the
    // sink tells whether they may still be used.
    Ref iodd = get_attr(self, n_pd_iodd);
    const bool has_iodd = !iodd.is_none() && is_true(iodd);
    Ref writer;
    if (Ref file = get_attr(self, n_pd_file); !file.is_none() && is_true(file)) writer = get_attr(self, n_pd_writer);
    // Members that this call may not need are read when first needed, and then only once.
    Ref fmt = writer ? get_attr(self, n_pd_time_format) : Ref();
    const bool has_fmt = fmt && is_true(fmt);
    Ref named = has_iodd ? get_attr(self, n_pd_named) : Ref();
    Ref port = get_attr(self, n_pd_port);
    const bool collecting = is_true(plot) || is_true(callback);
    // Only a stream with plots or a callback collects: the collector's lists cost at every sample.
    std::optional<Collector> col;
    if (collecting) col.emplace().open(table);
    // Rows present before this call. Sample numbers continue from here and the plots use it to
    // size their window.
    const long long before = static_cast<long long>(table_rows(table));
    long long added = 0;
    Ref t, delta;
    const long long max_num = stream_count_of(get_attr(self, n_pd_max));
    static PyObject* const no_lock_kw = leak(py::make_tuple(py::str("noLock")));
    static PyObject* const named_kw = leak(py::make_tuple(py::str("readNamedValues")));
    static PyObject* const read_fmt = interned("read stream PD for %s: %s");
    static PyObject* const empty = interned("");
    bool late = false;
    while (true) {
        const bool timed = is_true(get_attr(self, n_pd_timed));
        Ref raw;
        if (timed) {
            // The time is taken just before the port is read. The read gets noLock set to true;
            // the timer callback calls this with the communication lock already held.
            t = Ref::from(now());
            Ref stat = call_method(self, n_get_stat, port);
            raw = Ref::from(call_method(self, n_read_pd, {port, stat, Py_True}, no_lock_kw));
        } else {
            // Samples from the master carry no time of their own here. The first one gets
            // `_pdStartTime` and each further one `_pdDelta` more: a start at 10:00:00.0 and a
            // step of 0.1 s give .0, .1 and .2.
            if (!t) t = get_attr(self, n_pd_start);
            Ref pair = Ref::from(call_method(self, n_has_data));
            std::vector<py::object> r = unpack(pair, 2);
            bool go = is_true(r[0]);
            // A final read goes on without waiting data until `_pdStreamEnd` is true. A master
            // without that member counts as not ended, and the loop then ends when the parser
            // returns None.
            if (!go && finish) {
                Ref ended = Ref::from(getattr_or_null(self, n_pd_end));
                go = !(ended && is_true(ended));
            }
            if (!go) break;
            Ref data = Ref::from(std::move(r[1]));
            // The references in the vector are dropped before the next call into Python; only Refs
            // are held across it.
            r.clear();
            raw = call_method(self, n_parse, data, py::handle(finish ? Py_True : Py_False));
            if (has_lg && admits(lg, 11))
                stream_log_line(lg, ss_n_debug_send_recv, read_fmt, {Ref::from(self.attr(ss_n_address)), raw});
            if (raw.is_none()) break;
        }
        // A sample taken after the stop released the stream is not recorded.
        if (sink && sink->released) {
            late = true;
            break;
        }
        // With a full table, timed reading simply ends. A master stream is still read on, without
        // recording, so that the data it has buffered gets consumed. A limit of 0 means none.
        if (max_num != 0 && static_cast<long long>(table_rows(table)) >= max_num) {
            if (timed) break;
            continue;
        }
        // From here to the matching leave, the stop must not close the file itself. It puts the
        // file into the sink and sink_leave closes it.
        sink_enter(sink);
        try {
            // Without a device description the raw data itself is the value.
            Ref value = has_iodd ? Ref::from(call_method(iodd, n_parse_in, {raw, named}, named_kw)) : Ref::borrow(raw);
            const bool is_dict = has_iodd && PyDict_Check(value.get());
            Ref values = is_dict ? Ref::steal(PyDict_Values(value.get())) : Ref();
            Ref file_row;
            if (writer) {
                Ref ttext = has_fmt ? call_method(t, n_strftime, fmt) : Ref::borrow(empty);
                // The file gets text: raw data as hex, a record as one column per field, anything
                // else as a single column. The table row built next keeps the datetime and the
                // values as objects.
                file_row = !has_iodd ? stream_row({ttext, Ref::from(hex_text(raw))})
                                     : is_dict ? stream_row({ttext}, values) : stream_row({ttext, value});
            }
            Ref row = is_dict ? stream_row({t}, values) : stream_row({t, value});
            // Decoding and formatting run caller code: the stop may have released the stream meanwhile. No
            // Python code runs between this test and the write, so a released file is never written.
            if (sink && sink->released) {
                late = true;
            } else {
                if (file_row) call_method(writer, n_writerow, file_row);
                call_method(table, n_add_row, row);
                // The stamp of this row is saved because `t` moves on to the next sample before
                // the collector uses it.
                Ref row_time = Ref::borrow(t);
                ++added;
                // The next stamp of a master stream; a timed pass takes its own time.
                if (!timed) {
                    if (!delta) delta = get_attr(self, n_pd_delta);
                    t = Ref::steal(PyNumber_Add(t.get(), delta.get()));
                }
                // Numbers start at 1: with 10 rows present before the call, the first new sample
                // is number 11.
                if (col) col->collect(before + added, row_time, value);
            }
        } TV_PASS_THREAD_EXIT catch (...) {
            leave_quietly(sink);
            throw;
        }
        // Placed outside the try block so that an error from closing the file does not reach the
        // handler above, which would lower the busy count a second time.
        sink_leave(sink);
        if (late || timed) break;
    }
    // The members of a stopped stream (perhaps already those of the next one) are left alone.
    if (late) return py::int_(added);
    // Becomes the stamp of the first sample of the next call when the master does the streaming.
    setattr(self, n_pd_start, now());
    if (collecting && added > 0) {
        py::dict cdata = col->cdata();
        // The user callback still gets the samples recorded before a release, while the plots are
        // no longer fed after it.
        if (is_true(plot) && !(sink && sink->released)) update_plot_queues(self, cdata, before, added);
        if (is_true(callback)) call_user_callback(callback, *col, cdata);
    }
    return py::int_(added);
}

}  // namespace stream

namespace {

// Counts and reports an error of a sample: `exc` is the exception object. Only `Ref`s across the calls into
// Python here, the logger's and the warning's.
void report_error(py::handle self, py::handle exc, py::handle lg) {
    {
        // Counted before anything else, so the error is in `_pdErrors` even if the logger or the
        // warning below raises.
        Ref errors = get_attr(self, n_pd_errors);
        Ref one = Ref::steal(PyLong_FromLong(1));
        Ref more = Ref::steal(PyNumber_Add(errors.get(), one.get()));
        set_attr(self, n_pd_errors, more);
    }
    // A sample given up as the timers end at exit is counted, and told no more.
    if (tick_gives_up()) return;
    Ref text;
    {
        Ref traceback = Ref::steal(PyImport_ImportModule("traceback"));
        Ref lines = Ref::from(call_method(traceback, "format_exception", {exc}));
        Ref empty = Ref::steal(PyUnicode_FromString(""));
        text = Ref::steal(PyUnicode_Join(empty.get(), lines.get()));
    }
    if (lg && !lg.is_none()) {
        PyObject* raw = PyObject_GetAttr(lg.ptr(), ss_n_log_level);
        if (!raw) {
            PyErr_Clear();
            raw = Py_NewRef(Py_None);
        }
        Ref level = Ref::steal(raw);
        Ref nine = Ref::steal(PyLong_FromLong(9));
        // Needs an explicit level of at least 9. Unlike in `admits`, a logger without `_logLevel`
        // prints nothing here, and a level that cannot be compared counts as too low, its error
        // being cleared below.
        if (!level.is_none() && PyObject_RichCompareBool(level.get(), nine.get(), Py_GE) == 1)
            log_to(lg, "error", "PD stream callback error: %s%s", {exc, text});
        PyErr_Clear();
    }
    Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
    // The warning is issued with or without a logger. A filter that turns warnings into errors
    // makes this raise, which the timer callback catches.
    call_method(warnings, "warn", {text, PyExc_RuntimeWarning});
}

// The body of `readStreamProcessData` on the generic master class, once found.
PyObject* own_read_stream() {
    static PyObject* fn = nullptr;
    // Only a successful lookup is cached. A null result makes the comparison in stream_sample_once
    // fail, so the call goes through the object instead.
    if (!fn) {
        py::object cls = fw_class("IoddMasterDriver");
        PyObject* ns = PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls.ptr()));
        if (!ns) return nullptr;
        Ref dict = Ref::steal(ns);
        PyObject* f = PyDict_GetItemWithError(dict.get(), ss_n_read_stream);
        if (!f) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return nullptr;
        }
        fn = Py_NewRef(f);
    }
    return fn;
}

// One sampling call: the master's own body directly, an override of a subclass or instance through the object.
long long stream_sample_once(py::handle self, py::handle sink, py::handle lg) {
    Ref bound = get_attr(self, ss_n_read_stream);
    // All three must hold for the direct call: a bound method, bound to this very object, whose
    // function is the generic one. An override fails the test and is called as Python code; it
    // gets only the `finish` argument, so sink and logger are not passed to it.
    if (PyMethod_Check(bound.get()) && PyMethod_GET_SELF(bound.get()) == self.ptr() &&
        PyMethod_GET_FUNCTION(bound.get()) == own_read_stream())
        return stream_count_of(read_stream(self, false, sink, lg));
    Ref r = call(bound, Py_False);
    return stream_count_of(r);
}

// Whether this call is the tick of a timer that is no longer the stream's: one that began as the stream was
// stopped, or that started while another start or stop went on.
bool stale_tick(py::handle self) {
    Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    Ref current = Ref::from(call_method(threading, "current_thread"));
    Ref timer_cls = Ref::from(halvix_attr("RepeatTimer"));
    // Timers are threads here, so the running thread can be compared with `_pdTimer`. A call from
    // any other kind of thread is not stale, and its errors are reported.
    const int is_timer = PyObject_IsInstance(current.get(), timer_cls.get());
    if (is_timer < 0) throw py::error_already_set();
    return is_timer && !get_attr(self, n_pd_timer).is(current);
}

py::object timer_callback(Args& a) {
    py::handle self = a[0];
    Ref lg = Ref::from(logger());
    const bool has_lg = lg && !lg.is_none();
    Ref lock, sink;
    bool locked = false;
    long long added = 0;
    static PyObject* const fail_fmt = interned("PD stream (%s): Failed to get lock");
    static PyObject* const done_fmt = interned("PD stream callback triggered: %s%s");
    Ref failure;
    try {
        Ref timer = get_attr(self, n_pd_timer);
        const double interval = to_double(get_attr(timer, ss_n_interval));
        // Waits at most half an interval, and never more than a second, so a tick does not pile up
        // behind the next: 0.1 s gives 0.05 s and 10 s gives 1 s.
        const double timeout = std::min(interval / 2, 1.0);
        // Read before the wait for the lock, so it belongs to the stream that this tick was
        // started for.
        sink = Ref::from(getattr_or_null(self, n_pd_sink));
        lock = get_attr(self, ss_n_comm_lock);
        Ref wait = Ref::steal(PyFloat_FromDouble(timeout));
        bool got = false;
        {
            family::LockWaitNote note(lock);
            got = is_true(call_method(lock, ss_n_acquire, py::handle(Py_True), wait));
        }
        // A busy lock only costs this tick: a warning is logged and no error is counted.
        if (!got) {
            if (has_lg) stream_log_line(lg, ss_n_warning, fail_fmt, {Ref::from(self.attr(ss_n_address))});
            return py::none();
        }
        locked = true;
        // Undone by forget_other_held right before the lock is released, on the normal path and on
        // the failure path alike.
        family::note_other_held(lock.get());
        // A sample that waited for the lock while the stream was stopped is not taken.
        if (get_attr(self, n_pd_timer).is(timer)) {
            static PyObject* const thread_lock = interned("_threadLock");
            Ref master_lock = Ref::from(getattr_or_null(self, thread_lock));
            family::StreamSampleScope sampling(self.ptr(), master_lock.get());
            added = stream_sample_once(self, sink, lg);
        }
    } TV_PASS_THREAD_EXIT catch (...) {
        // Kept as the exception object: nothing of pybind11's lives across the calls below.
        failure = family::caught_exception();
    }
    // Handled after the catch block has ended. The lock is released first because the report runs
    // the logger and warning filters, which may take long or use the master themselves.
    if (failure) {
        if (locked) {
            family::forget_other_held(lock.get());
            call_method(lock, ss_n_release);
        }
        // Exceptions outside Python's Exception class, such as KeyboardInterrupt, are raised again
        // once the lock is free; they are not counted as stream errors.
        if (!PyErr_GivenExceptionMatches(failure.get(), PyExc_Exception)) family::raise_caught(std::move(failure));
        // A late sample of a stream that has been stopped is no error of the stream, nor one given up while a stop
        // ends it (the stop holds the master's lock while it waits for the timer to end).
        if (Sink* s = sink_of(sink); s && s->released) return py::none();
        if (family::stream_stopping(self.ptr())) return py::none();
        if (stale_tick(self)) return py::none();
        Ref report_failure;
        try {
            report_error(self, failure, lg);
        } TV_PASS_THREAD_EXIT catch (...) {
            // A warning filter that raises, or a failing logger, must not end the stream timer.
            report_failure = family::caught_exception();
        }
        // The same rule holds for the report itself: ordinary errors end here, others go on.
        if (report_failure && !PyErr_GivenExceptionMatches(report_failure.get(), PyExc_Exception))
            family::raise_caught(std::move(report_failure));
        return py::none();
    }
    family::forget_other_held(lock.get());
    call_method(lock, ss_n_release);
    // The line is formatted only for a logger that prints it.
    if (has_lg && admits(lg, 10)) {
        Ref suffix = added > 0 ? Ref::from(text_of({py::str(" ("), py::int_(added), py::str(" processed)")}))
                               : Ref::borrow(py::str("").ptr());
        stream_log_line(lg, ss_n_debug_periodic, done_fmt, {Ref::from(self.attr(ss_n_address)), suffix});
    }
    return py::none();
}

}  // namespace

namespace stream {

void add_sampling_ops(OpBodies& b) {
    // A direct call passes neither sink nor logger, so read_stream takes the sink from the master
    // and asks for the host's logger.
    b["readStreamProcessData"] = {[](Args& a) { return read_stream(a[0], is_true(a[1])); },
                                  "Read the due process data samples of the running stream."};
    b["_pdStreamTimerCallback"] = {timer_callback};
}

}  // namespace stream

}  // namespace tv::framework
