#include "framework/master/stream.hpp"

#include <algorithm>
#include <optional>

namespace tv::framework {

namespace {

using namespace stream;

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

py::object kw_names(const char* name) { return py::make_tuple(py::str(name)); }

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
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(size * 3);
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (i) out.push_back(' ');
        const auto b = static_cast<unsigned char>(data[i]);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return py::str(out);
}

// The unsigned big-endian integer of a byte array; other values unchanged.
py::object plain_value(py::handle value) {
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) {
        py::object b = PyBytes_Check(value.ptr()) ? py::reinterpret_borrow<py::object>(value)
                                                  : steal_or_throw(PyBytes_FromObject(value.ptr()));
        return py::module_::import("builtins").attr("int").attr("from_bytes")(b, "big");
    }
    return py::reinterpret_borrow<py::object>(value);
}

// Samples of one call for the plots and the callback.
struct Collector {
    bool is_dict = false;
    py::list names;
    py::list index, time, value, pd_values;
    py::dict fields;  // name -> list of values

    void open(py::handle table) {
        is_dict = truthy(table.attr("isDict"));
        if (is_dict) {
            names = snapshot(table.attr("names"));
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
                    PyObject* r = PyDict_GetItemWithError(fields.ptr(), name.ptr());
                    if (!r && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name.ptr());
                    return Py_XNewRef(r);
                }());
                as_list(list, "field values").append(item[py::int_(1)]);
            }
        } else {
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
    static PyObject* mod = nullptr;
    if (!mod) mod = leak(py::module_::import("numpy"));
    return py::reinterpret_borrow<py::object>(mod);
}

// The new values of a source, one per sample of the call.
py::list source_values(py::handle self, py::handle src, const py::dict& cdata) {
    py::list out;
    if (PyUnicode_Check(src.ptr())) {
        if (src.equal(py::str("time"))) {
            for (py::handle t : cdata["time"]) out.append(t.attr("timestamp")());
            return out;
        }
        if (src.equal(py::str("seconds")) || src.equal(py::str("minutes"))) {
            py::object initial = self.attr("_pdInitialTime");
            for (py::handle t : cdata["time"]) {
                py::object d = steal_or_throw(PyNumber_Subtract(t.ptr(), initial.ptr()));
                out.append(d.attr("total_seconds")());
            }
            return out;
        }
    }
    py::object values = steal_or_throw(PyObject_GetItem(cdata.ptr(), src.ptr()));
    return snapshot(values);
}

py::object series(py::handle base, const py::list& fresh, long long before, long long n_new, long long wlen,
                  long long total) {
    py::object numpy = np();
    auto arr = [&](py::handle seq) { return numpy.attr("asarray")(seq); };
    if (wlen == 0 || total <= wlen) {
        if (before == 0) return arr(fresh);
        return numpy.attr("concatenate")(py::make_tuple(arr(base), arr(fresh)));
    }
    if (n_new >= wlen) return arr(fresh[py::slice(std::optional<ssize_t>(-wlen), std::nullopt, std::nullopt)]);
    py::object tail = arr(base)[py::slice(std::optional<ssize_t>(-(wlen - n_new)), std::nullopt, std::nullopt)];
    return numpy.attr("concatenate")(py::make_tuple(tail, arr(fresh)));
}

void update_plot_queues(py::handle self, const py::dict& cdata, long long before, long long n_new) {
    py::object mutex = self.attr("_plotMutex");
    if (!truthy(call_method(mutex, "acquire", {py::bool_(true), py::float_(0.5)}))) {
        log(logger(), "debugSendRecv", "Stream plot failed to get lock: %s", {self.attr("address")});
        return;
    }
    try {
        const long long total = before + n_new;
        const bool avail = truthy(self.attr("_plotDataAvail"));
        py::object queues = self.attr("_plotQueues");
        py::object numpy = np();
        for (py::handle entry : snapshot(getattr(self, n_pd_plot))) {
            py::object line = entry[py::int_(0)], xsrc = entry[py::int_(1)], ysrc = entry[py::int_(2)];
            const bool x_list = is_list(xsrc);
            long long wlen = py::len(entry) > 3 ? py::cast<long long>(entry[py::int_(3)]) : 0;
            if (wlen < 0) wlen = 0;
            py::object queue = steal_or_throw(PyObject_GetItem(queues.ptr(), line.ptr()));
            py::list pair;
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
            const long long m = wlen ? std::min(wlen, total) : total;
            for (int k = 0; k < 2; ++k) {
                py::handle src = k == 0 ? py::handle(xsrc) : py::handle(ysrc);
                if (k == 0 && x_list) {
                    pair[0] = src[py::slice(std::optional<ssize_t>(0), std::optional<ssize_t>(m), std::nullopt)];
                    continue;
                }
                if (src.is_none()) {
                    pair[k] = numpy.attr("arange")(1, m + 1);
                    continue;
                }
                py::list fresh = source_values(self, src, cdata);
                if (k == 1) {
                    py::object cats_map = self.attr("_plotCategories");
                    py::object cats = getattr(cats_map, interned("get"))(line);
                    const bool has_cats = !cats.is_none() && truthy(cats);
                    if (py::len(fresh) > 0 && (PyUnicode_Check(py::object(fresh[0]).ptr()) || has_cats)) {
                        if (!has_cats) {
                            cats = py::list();
                            cats_map[line] = cats;
                        }
                        py::list mapped;
                        for (py::handle v : fresh) {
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
    py::object params = fw().attr("inspect").attr("signature")(callback).attr("parameters");
    if (py::len(params) == 3) {
        py::object values = c.is_dict ? py::object(c.pd_values) : py::object(cdata["value"]);
        call(callback, {cdata["index"], cdata["time"], values});
    } else {
        call(callback, {cdata});
    }
}

}  // namespace

namespace stream {

py::object read_stream(py::handle self, bool finish) {
    py::object lg = logger();
    py::object plot = getattr(self, n_pd_plot), callback = getattr(self, n_pd_callback);
    py::object table = getattr(self, n_pd_table);
    // Read once: a stop that drops them meanwhile must not change how this call decodes or writes.
    py::object iodd = getattr(self, n_pd_iodd);
    const bool has_iodd = !iodd.is_none() && truthy(iodd);
    py::object writer;
    if (py::object file = getattr(self, n_pd_file); !file.is_none() && truthy(file)) writer = getattr(self, n_pd_writer);
    py::object fmt = getattr(self, n_pd_time_format);
    const bool has_fmt = truthy(fmt);
    py::object named = getattr(self, n_pd_named);
    py::object port = getattr(self, n_pd_port);
    py::object address = self.attr("address");
    const bool collecting = truthy(plot) || truthy(callback);
    Collector col;
    if (collecting) col.open(table);
    const long long before = static_cast<long long>(table_rows(table));
    long long added = 0;
    py::object t = getattr(self, n_pd_start);
    py::object delta = getattr(self, n_pd_delta);
    const long long max_num = py::cast<long long>(getattr(self, n_pd_max));
    py::object no_lock_kw = kw_names("noLock");
    py::object named_kw = kw_names("readNamedValues");
    py::str empty("");
    while (true) {
        const bool timed = truthy(getattr(self, n_pd_timed));
        py::object raw;
        if (timed) {
            t = now();
            py::object stat = call_method(self, "_getStat", {port});
            raw = call_method(self, "readProcessData", {port, stat, py::bool_(true)}, no_lock_kw);
        } else {
            std::vector<py::object> r = unpack(call_method(self, "_hasData"), 2);
            bool go = truthy(r[0]);
            if (!go && finish) {
                py::object ended = getattr_or_null(self, n_pd_end);
                go = !(ended && truthy(ended));
            }
            if (!go) break;
            raw = call_method(self, "parseStreamProcessDataCmd", {r[1], py::bool_(finish)});
            log(lg, "debugSendRecv", "read stream PD for %s: %s", {address, raw});
            if (raw.is_none()) break;
        }
        if (max_num == 0 || static_cast<long long>(table_rows(table)) < max_num) {
            py::object value = has_iodd ? call_method(iodd, "_parseProcessDataIn", {raw, named}, named_kw) : raw;
            const bool is_dict = has_iodd && PyDict_Check(value.ptr());
            py::list values;
            if (is_dict) values = dict_values(py::reinterpret_borrow<py::dict>(value));
            if (writer) {
                py::object ttext = has_fmt ? call_method(t, "strftime", {fmt}) : py::object(empty);
                py::list row;
                row.append(ttext);
                if (!has_iodd) {
                    row.append(hex_text(raw));
                } else if (is_dict) {
                    for (py::handle v : values) row.append(v);
                } else {
                    row.append(value);
                }
                call_method(writer, "writerow", {row});
            }
            py::list row;
            row.append(t);
            if (is_dict) {
                for (py::handle v : values) row.append(v);
            } else {
                row.append(value);
            }
            call_method(table, "add_row", {row});
            py::object row_time = t;
            t = steal_or_throw(PyNumber_Add(t.ptr(), delta.ptr()));
            ++added;
            if (collecting) col.collect(before + added, row_time, value);
        }
        if (timed) break;
    }
    setattr(self, n_pd_start, now());
    if (collecting && added > 0) {
        py::dict cdata = col.cdata();
        if (truthy(plot)) update_plot_queues(self, cdata, before, added);
        if (truthy(callback)) call_user_callback(callback, col, cdata);
    }
    return py::int_(added);
}

}  // namespace stream

namespace {

void report_error(py::handle self, py::error_already_set& err) {
    py::object errors = getattr(self, n_pd_errors);
    setattr(self, n_pd_errors, steal_or_throw(PyNumber_Add(errors.ptr(), py::int_(1).ptr())));
    py::object lg = logger();
    if (lg) {
        py::object level = getattr_or_null(lg, "_logLevel");
        if (level && PyObject_RichCompareBool(level.ptr(), py::int_(9).ptr(), Py_GE) == 1)
            log(lg, "error", "PD stream callback error: %s%s", {err.value(), trace_text(err)});
        PyErr_Clear();
    }
    py::object tb = err.trace() ? py::reinterpret_borrow<py::object>(err.trace()) : py::object(py::none());
    py::object lines = fw().attr("traceback").attr("format_exception")(err.type(), err.value(), tb);
    py::object text = py::str("").attr("join")(lines);
    fw().attr("warnings").attr("warn")(text, py::handle(PyExc_RuntimeWarning));
}

py::object timer_callback(Args& a) {
    py::handle self = a[0];
    py::object lock;
    bool locked = false;
    long long added = 0;
    try {
        py::object timer = getattr(self, n_pd_timer);
        const double interval = py::float_(timer.attr("interval")).cast<double>();
        const double timeout = std::min(interval / 2, 1.0);
        lock = self.attr("_commThreadLock");
        if (!truthy(call_method(lock, "acquire", {py::bool_(true), py::float_(timeout)}))) {
            log(logger(), "warning", "PD stream (%s): Failed to get lock", {self.attr("address")});
            return py::none();
        }
        locked = true;
        // A sample that waited for the lock while the stream was stopped is not taken.
        if (getattr(self, n_pd_timer).is(timer))
            added = py::object(call_method(self, "readStreamProcessData", {py::bool_(false)})).cast<long long>();
    } TV_PASS_THREAD_EXIT catch (...) {
        py::error_already_set err = current_python_error();
        if (!err.matches(PyExc_Exception)) {
            if (locked) call_method(lock, "release");
            throw std::move(err);
        }
        if (locked) call_method(lock, "release");
        try {
            report_error(self, err);
        } TV_PASS_THREAD_EXIT catch (...) {
            // A warning filter that raises, or a failing logger, must not end the stream timer.
            py::error_already_set report = current_python_error();
            if (!report.matches(PyExc_Exception)) throw std::move(report);
        }
        return py::none();
    }
    call_method(lock, "release");
    py::object suffix = added > 0 ? text_of({py::str(" ("), py::int_(added), py::str(" processed)")}) : py::str("");
    log(logger(), "debugPeriodic", "PD stream callback triggered: %s%s", {self.attr("address"), suffix});
    return py::none();
}

}  // namespace

namespace stream {

void add_sampling_ops(OpBodies& b) {
    b["readStreamProcessData"] = {[](Args& a) { return read_stream(a[0], truthy(a[1])); },
                                  "Read the due process data samples of the running stream."};
    b["_pdStreamTimerCallback"] = {timer_callback};
}

}  // namespace stream

}  // namespace tv::framework
