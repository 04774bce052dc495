#include "framework/transport/comm_drivers.hpp"
#include "framework/enums/enums.hpp"

#include "common/family/names.hpp"
#include "common/family/clock.hpp"
#include "common/pyutil.hpp"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tv::framework {

namespace {

// A TMG raw event record: the payload of an event telegram after its port byte.
struct TmgRawEvent {
    uint8_t instance = 0;
    uint8_t mode = 0;  // qualifier bits 7-6 as 0..3: none, single shot, disappeared, appeared
    uint8_t type = 0;  // qualifier bits 5-4 as 0..3: none, notification, warning, error
    bool master = false;
    uint16_t code = 0;
};

// Offset of the first byte a record needs but lacks, or -1 when the record is long enough.
// Bytes 0, 1, 2 and 4 are required; the code takes what there is of bytes 5 and 6.
std::ptrdiff_t tmg_raw_event_missing(std::span<const uint8_t> rec) {
    for (std::ptrdiff_t i : {0, 1, 2, 4})
        if (static_cast<size_t>(i) >= rec.size()) return i;
    return -1;
}

// Decodes a record that is long enough (see tmg_raw_event_missing).
TmgRawEvent decode_tmg_raw_event(std::span<const uint8_t> rec) {
    TmgRawEvent ev;
    ev.instance = rec[0];
    ev.mode = qualifier_mode(rec[1]);
    ev.type = qualifier_type(rec[2]);
    ev.master = rec[4] > 0;
    if (rec.size() > 5) ev.code = rec[5];
    if (rec.size() > 6) ev.code = static_cast<uint16_t>(ev.code | (rec[6] << 8));
    return ev;
}

// Adds one to the counter of `port` and gives the new count.
py::object count_event(py::handle counters, py::handle port) {
    if (!contains(counters, port)) {
        if (PyObject_SetItem(counters.ptr(), port.ptr(), py::int_(0).ptr()) < 0) throw py::error_already_set();
    }
    py::object count = steal_or_throw(PyObject_GetItem(counters.ptr(), port.ptr()));
    py::object next = steal_or_throw(PyNumber_Add(count.ptr(), py::int_(1).ptr()));
    if (PyObject_SetItem(counters.ptr(), port.ptr(), next.ptr()) < 0) throw py::error_already_set();
    return next;
}

py::object as_bytes(py::handle ret) {
    if (PyBytes_Check(ret.ptr())) return py::reinterpret_borrow<py::object>(ret);
    return steal_or_throw(PyBytes_FromObject(ret.ptr()));
}

py::object parse_tmg(py::handle ret, py::handle port, py::handle counters) {
    py::object data = as_bytes(ret);
    std::span<const uint8_t> rec(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data.ptr())),
                                 static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
    if (tmg_raw_event_missing(rec) >= 0) throw Error("IndexError", "index out of range");
    TmgRawEvent ev = decode_tmg_raw_event(rec);
    py::object count = count_event(counters, port);
    py::object source = event_source_of(ev.master ? 2 : 0);
    py::tuple drvev = py::make_tuple(py::int_(ev.code), event_type_of(ev.type), event_mode_of(ev.mode),
                                     source, count, py::float_(family::wall_seconds()), py::none());
    return py::make_tuple(drvev, py::int_(ev.instance), py::bool_(ev.master), port);
}

// ---- REST event time ----

PyObject* const re_k_isodate = interned("isodate");
PyObject* const re_k_datetime = interned("datetime");
PyObject* const re_k_timedelta = interned("timedelta");
PyObject* const re_k_now = interned("now");
PyObject* const re_k_strptime = interned("strptime");
PyObject* const re_k_parse_duration = interned("parse_duration");
PyObject* const re_k_parse_datetime = interned("parse_datetime");
PyObject* const re_k_parse_time = interned("parse_time");

Ref re_datetime_class() {
    Ref module = Ref::steal(PyImport_Import(re_k_datetime));
    return get_attr(module, re_k_datetime);
}

// isodate.<parser>(t): the package that the loader imported, with its own errors.
Ref re_iso_parse(py::handle t, PyObject* parser) {
    Ref isodate = get_attr(fw(), re_k_isodate);
    return call_method(isodate, parser, t);
}

// "D:H:M:S.f": a number of days, then a time of day after 1900-01-01, as strptime reads it.
Ref re_days_and_time(py::handle t, Py_ssize_t colon) {
    Ref head = Ref::steal(PyUnicode_Substring(t.ptr(), 0, colon));
    Ref days = Ref::steal(PyLong_FromUnicodeObject(head.get(), 10));
    Ref rest = Ref::steal(PyUnicode_Substring(t.ptr(), colon + 1, PY_SSIZE_T_MAX));
    Ref pattern = Ref::steal(PyUnicode_FromString("%H:%M:%S.%f"));
    Ref base = call_method(re_datetime_class(), re_k_strptime, rest, pattern);
    Ref module = Ref::steal(PyImport_Import(re_k_datetime));
    Ref timedelta = get_attr(module, re_k_timedelta);
    Ref delta = Ref::from(call(timedelta, {days.handle()}, family::kw_names({"days"})));
    return Ref::steal(PyNumber_Add(base.get(), delta.get()));
}

py::object rest_event_time(py::handle t) {
    if (!PyUnicode_Check(t.ptr()))
        throw Error("AttributeError",
                    std::string("'") + Py_TYPE(t.ptr())->tp_name + "' object has no attribute 'count'");
    Ref colon_text = Ref::steal(PyUnicode_FromString(":"));
    Ref t_text = Ref::steal(PyUnicode_FromString("T"));
    Ref p_text = Ref::steal(PyUnicode_FromString("P"));
    Py_ssize_t colons = PyUnicode_Count(t.ptr(), colon_text.get(), 0, PY_SSIZE_T_MAX);
    if (colons < 0) throw py::error_already_set();
    int has_t = PyUnicode_Contains(t.ptr(), t_text.get());
    if (has_t < 0) throw py::error_already_set();
    Py_ssize_t starts_p = PyUnicode_Tailmatch(t.ptr(), p_text.get(), 0, PY_SSIZE_T_MAX, -1);
    if (starts_p < 0) throw py::error_already_set();
    if (starts_p) {
        Ref duration = re_iso_parse(t, re_k_parse_duration);
        Ref now = Ref::from(call_method(re_datetime_class(), re_k_now));
        // isodate's Duration moves the calendar by whole years and months.
        return Ref::steal(PyNumber_Add(now.get(), duration.get())).object();
    }
    if (has_t) return re_iso_parse(t, re_k_parse_datetime).object();
    if (colons == 2) return re_iso_parse(t, re_k_parse_time).object();
    if (colons == 3) {
        Py_ssize_t colon = PyUnicode_FindChar(t.ptr(), ':', 0, PY_SSIZE_T_MAX, 1);
        if (colon < 0) throw py::error_already_set();
        return re_days_and_time(t, colon).object();
    }
    return py::reinterpret_borrow<py::object>(t);
}

// A required key, as a Ref: the host's key-lookup error when absent.
Ref re_item(py::handle obj, const char* key) {
    Ref k = Ref::steal(PyUnicode_FromString(key));
    return Ref::steal(PyObject_GetItem(obj.ptr(), k.get()));
}

// An optional key: none when absent.
Ref re_optional_item(py::handle obj, const char* key) {
    Ref k = Ref::steal(PyUnicode_FromString(key));
    PyObject* v = PyObject_GetItem(obj.ptr(), k.get());
    if (v) return Ref::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return Ref::borrow(Py_None);
}

PyObject* const re_k_from_str = interned("fromStr");

// `Kavrel.<enumeration>.fromStr(text)`.
Ref re_event_enum(const char* enumeration, py::handle text) {
    Ref kavrel = Ref::from(fw_class("Kavrel"));
    Ref cls = Ref::steal(PyObject_GetAttrString(kavrel.get(), enumeration));
    return call_method(cls, re_k_from_str, text);
}

// The enumerations' look-ups and the time parser run Python code, which may end the thread at
// interpreter exit: everything this frame holds across them is a Ref.
py::object parse_rest(py::handle ret, py::handle counters) {
    Ref type = re_event_enum("EventType", re_item(ret, "severity"));
    Ref origin = re_item(ret, "origin");
    Ref port = re_optional_item(origin, "portNumber");
    const bool alias = is_true(re_optional_item(origin, "deviceAlias"));
    Ref source = Ref::borrow(Py_None);
    if (alias)
        source = Ref::from(event_source_of(0));
    else if (is_true(port))
        source = Ref::from(event_source_of(1));
    else if (is_true(re_optional_item(origin, "masterNumber")))
        source = Ref::from(event_source_of(2));
    else if (is_true(re_optional_item(origin, "gateway")))
        source = Ref::from(event_source_of(3));
    Ref message = re_item(ret, "message");
    Ref code = re_item(message, "code");
    Ref mode = re_event_enum("EventMode", re_item(message, "mode"));
    Ref text = re_optional_item(message, "text");
    Ref time = Ref::from(rest_event_time(re_item(ret, "time")));
    Ref count = Ref::from(count_event(counters, port));
    Ref drvev = Ref::steal(PyTuple_Pack(7, code.get(), type.get(), mode.get(), source.get(), count.get(), time.get(),
                                        text.get()));
    return Ref::steal(PyTuple_Pack(4, drvev.get(), Py_None, alias ? Py_False : Py_True, port.get())).object();
}

}  // namespace

Impl parse_tmg_raw_event() {
    return [](Args& a) -> py::object { return parse_tmg(a[0], a[1], a[3]); };
}

Impl parse_rest_event() {
    return [](Args& a) -> py::object { return parse_rest(a[0], a[3]); };
}

}  // namespace tv::framework
