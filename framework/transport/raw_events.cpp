#include "framework/transport/comm_drivers.hpp"
#include "framework/enums/enums.hpp"

#include "common/iso8601.hpp"
#include "common/pyutil.hpp"
#include "common/tmg_event.hpp"

#include <datetime.h>

#include <chrono>
#include <cmath>
#include <string>
#include <string_view>

namespace tv::framework {

namespace {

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

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

py::object parse_tmg(py::handle ret, py::handle port, py::handle counters) {
    py::object data = as_bytes(ret);
    std::span<const uint8_t> rec(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data.ptr())),
                                 static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
    if (tmg_raw_event_missing(rec) >= 0) throw Error("IndexError", "index out of range");
    TmgRawEvent ev = tv::parse_tmg_raw_event(rec);
    py::object count = count_event(counters, port);
    py::object source = event_source_of(ev.master ? 2 : 0);
    py::tuple drvev = py::make_tuple(py::int_(ev.code), event_type_of(ev.type), event_mode_of(ev.mode),
                                     source, count, py::float_(now_seconds()), py::none());
    return py::make_tuple(drvev, py::int_(ev.instance), py::bool_(ev.master), port);
}

// ---- REST event time ----

void ensure_datetime_api() {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
    }
}

[[noreturn]] void iso_error(const std::string& message) {
    raise(fw().attr("isodate").attr("ISO8601Error")(message));
}

std::string repr_of(py::handle t) { return str_of(py::repr(t)); }

py::object tz_of(const iso8601::Time& t) {
    if (!t.has_tz) return py::none();
    py::object offset = steal_or_throw(PyDelta_FromDSU(0, t.tz_minutes * 60, 0));
    return steal_or_throw(PyTimeZone_FromOffset(offset.ptr()));
}

py::object time_of_day(const iso8601::Time& t) {
    py::object tz = tz_of(t);
    return steal_or_throw(PyDateTimeAPI->Time_FromTime(t.hour, t.minute, t.second, t.microsecond, tz.ptr(),
                                                       PyDateTimeAPI->TimeType));
}

py::object date_time(long long year, long long month, long long day, const iso8601::Time& t) {
    for (long long v : {year, month, day})
        if (v < INT32_MIN || v > INT32_MAX) throw Error("OverflowError", "date value out of range");
    py::object tz = tz_of(t);
    return steal_or_throw(PyDateTimeAPI->DateTime_FromDateAndTime(
        static_cast<int>(year), static_cast<int>(month), static_cast<int>(day), t.hour, t.minute, t.second,
        t.microsecond, tz.ptr(), PyDateTimeAPI->DateTimeType));
}

// Whole calendar years and months, as a date is moved by them.
long long whole(double v) {
    if (std::floor(v) != v) throw Error("ValueError", "fractional years or months not supported for date calculations");
    if (std::fabs(v) > 1e15) throw Error("OverflowError", "date value out of range");
    return static_cast<long long>(v);
}

py::object now_plus(std::string_view text, py::handle t) {
    auto d = iso8601::parse_duration(text);
    if (!d) iso_error("Unable to parse duration string " + repr_of(t));
    py::module_ datetime = py::module_::import("datetime");
    py::object now = datetime.attr("datetime").attr("now")();
    if (d->years != 0 || d->months != 0) {
        long long years = whole(d->years), months = whole(d->months);
        long long month = PyDateTime_GET_MONTH(now.ptr()) - 1 + months;
        long long carry = month >= 0 ? month / 12 : -((-month + 11) / 12);
        month = month - carry * 12 + 1;
        long long year = PyDateTime_GET_YEAR(now.ptr()) + years + carry;
        if (year < 1 || year > 9999) throw Error("ValueError", "year " + std::to_string(year) + " is out of range");
        static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        long long max_day = month_days[month - 1] + (month == 2 && leap);
        long long day = std::min<long long>(PyDateTime_GET_DAY(now.ptr()), max_day);
        now = now.attr("replace")(py::arg("year") = year, py::arg("month") = month, py::arg("day") = day);
    }
    py::object delta = datetime.attr("timedelta")(py::arg("days") = d->days, py::arg("hours") = d->hours,
                                                  py::arg("minutes") = d->minutes, py::arg("seconds") = d->seconds,
                                                  py::arg("weeks") = d->weeks);
    return steal_or_throw(PyNumber_Add(now.ptr(), delta.ptr()));
}

py::object iso_date_time(std::string_view text, py::handle t) {
    size_t sep = text.find('T');
    std::string_view date_text = text.substr(0, sep), time_text = text.substr(sep + 1);
    if (time_text.find('T') != std::string_view::npos)
        iso_error("Unrecognised ISO 8601 date/time format: " + repr_of(t));
    auto date = iso8601::parse_date(date_text);
    if (!date) iso_error("Unrecognised ISO 8601 date format: " + repr_of(t));
    auto time = iso8601::parse_time(time_text);
    if (!time) iso_error("Unrecognised ISO 8601 time format: " + repr_of(t));
    return date_time(date->year, date->month, date->day, *time);
}

// "D:H:M:S.f": a number of days, then a time of day after 1900-01-01.
py::object days_and_time(std::string_view text, py::handle t) {
    size_t colon = text.find(':');
    py::object head = steal_or_throw(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(colon), "surrogatepass"));
    py::object days = steal_or_throw(PyLong_FromUnicodeObject(head.ptr(), 10));
    auto time = iso8601::parse_hms_fraction(text.substr(colon + 1));
    if (!time) {
        py::object rest = steal_or_throw(PyUnicode_DecodeUTF8(text.data() + colon + 1,
                                                              static_cast<Py_ssize_t>(text.size() - colon - 1),
                                                              "surrogatepass"));
        throw Error("ValueError", "time data " + repr_of(rest) + " does not match format '%H:%M:%S.%f'");
    }
    py::object base = date_time(1900, 1, 1, *time);
    py::object delta = py::module_::import("datetime").attr("timedelta")(py::arg("days") = days);
    return steal_or_throw(PyNumber_Add(base.ptr(), delta.ptr()));
}

py::object rest_event_time(py::handle t) {
    if (!PyUnicode_Check(t.ptr()))
        throw Error("AttributeError",
                    std::string("'") + Py_TYPE(t.ptr())->tp_name + "' object has no attribute 'count'");
    ensure_datetime_api();
    py::object utf8 = steal_or_throw(PyUnicode_AsEncodedString(t.ptr(), "utf-8", "surrogatepass"));
    std::string_view text(PyBytes_AS_STRING(utf8.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(utf8.ptr())));
    size_t colons = 0;
    for (char c : text) colons += c == ':';
    bool has_t = text.find('T') != std::string_view::npos;
    if (text.starts_with('P')) return now_plus(text, t);
    if (has_t) return iso_date_time(text, t);
    if (colons == 2) {
        auto time = iso8601::parse_time(text);
        if (!time) iso_error("Unrecognised ISO 8601 time format: " + repr_of(t));
        return time_of_day(*time);
    }
    if (colons == 3) return days_and_time(text, t);
    return py::reinterpret_borrow<py::object>(t);
}

// An optional key: none when absent.
py::object optional_item(py::handle obj, const char* key) {
    PyObject* v = PyObject_GetItem(obj.ptr(), py::str(key).ptr());
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

py::object parse_rest(py::handle ret, py::handle counters) {
    py::object type = fw_class("Kavrel").attr("EventType").attr("fromStr")(item(ret, "severity"));
    py::object origin = item(ret, "origin");
    py::object port = optional_item(origin, "portNumber");
    bool alias = truthy(optional_item(origin, "deviceAlias"));
    py::object source = py::none();
    if (alias)
        source = event_source_of(0);
    else if (truthy(port))
        source = event_source_of(1);
    else if (truthy(optional_item(origin, "masterNumber")))
        source = event_source_of(2);
    else if (truthy(optional_item(origin, "gateway")))
        source = event_source_of(3);
    py::object message = item(ret, "message");
    py::object code = item(message, "code");
    py::object mode = fw_class("Kavrel").attr("EventMode").attr("fromStr")(item(message, "mode"));
    py::object text = optional_item(message, "text");
    py::object time = rest_event_time(item(ret, "time"));
    py::object count = count_event(counters, port);
    py::tuple drvev = py::make_tuple(code, type, mode, source, count, time, text);
    return py::make_tuple(drvev, py::none(), py::bool_(!alias), port);
}

}  // namespace

Impl parse_tmg_raw_event() {
    return [](Args& a) -> py::object { return parse_tmg(a[0], a[1], a[3]); };
}

Impl parse_rest_event() {
    return [](Args& a) -> py::object { return parse_rest(a[0], a[3]); };
}

}  // namespace tv::framework
