#include "framework/master/master_events.hpp"

#include "common/pyutil.hpp"

#include <datetime.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace tv::framework {

namespace {

void datetime_api() {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
    }
}

std::string two(long v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02ld", v);
    return buf;
}

// Hours, minutes, seconds and milliseconds: the text with microseconds, cut to milliseconds.
std::string clock_text(long h, long m, long s, long us, bool pad_hours) {
    char buf[64];
    std::snprintf(buf, sizeof buf, pad_hours ? "%02ld:%02ld:%02ld.%03ld" : "%ld:%02ld:%02ld.%03ld", h, m, s,
                  us / 1000);
    return buf;
}

std::string duration_text(PyObject* delta) {
    long days = PyDateTime_DELTA_GET_DAYS(delta);
    long secs = PyDateTime_DELTA_GET_SECONDS(delta);
    long us = PyDateTime_DELTA_GET_MICROSECONDS(delta);
    std::string text;
    if (days) text = std::to_string(days) + (std::labs(days) != 1 ? " days, " : " day, ");
    return text + clock_text(secs / 3600, secs % 3600 / 60, secs % 60, us, false);
}

// The UTC offset as +HH:MM, with seconds and microseconds only when they are not zero.
std::string offset_text(py::handle offset) {
    long days = PyDateTime_DELTA_GET_DAYS(offset.ptr());
    long secs = PyDateTime_DELTA_GET_SECONDS(offset.ptr());
    long us = PyDateTime_DELTA_GET_MICROSECONDS(offset.ptr());
    long long total = (static_cast<long long>(days) * 86400 + secs) * 1000000 + us;
    std::string sign = total < 0 ? "-" : "+";
    if (total < 0) total = -total;
    long long s = total / 1000000;
    std::string text = sign + two(static_cast<long>(s / 3600)) + ":" + two(static_cast<long>(s % 3600 / 60));
    if (s % 60 || total % 1000000) text += ":" + two(static_cast<long>(s % 60));
    if (total % 1000000) {
        char buf[16];
        std::snprintf(buf, sizeof buf, ".%06lld", total % 1000000);
        text += buf;
    }
    return text;
}

std::string epoch_text(py::handle value) {
    double t = PyFloat_AsDouble(value.ptr());
    if (t == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isnan(t)) throw Error("ValueError", "Invalid value NaN (not a number)");
    double whole;
    double frac = std::modf(t, &whole);
    // Rounded to microseconds (ties to even) as the host's clock conversion does.
    double us = std::nearbyint(frac * 1e6);
    if (us >= 1e6) {
        whole += 1;
        us -= 1e6;
    } else if (us < 0) {
        whole -= 1;
        us += 1e6;
    }
    if (!(whole >= -9.2e18 && whole <= 9.2e18)) throw Error("OverflowError", "timestamp out of range for platform time_t");
    std::time_t secs = static_cast<std::time_t>(whole);
    std::tm tm{};
    if (!localtime_r(&secs, &tm)) throw Error("OverflowError", "timestamp out of range for platform time_t");
    return clock_text(tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(us), true);
}

py::str time_text(py::handle value) {
    datetime_api();
    PyObject* v = value.ptr();
    if (PyDelta_Check(v)) return py::str(duration_text(v) + " after startup");
    if (PyDateTime_Check(v))
        return py::str(clock_text(PyDateTime_DATE_GET_HOUR(v), PyDateTime_DATE_GET_MINUTE(v), PyDateTime_DATE_GET_SECOND(v),
                                  PyDateTime_DATE_GET_MICROSECOND(v), true));
    if (PyTime_Check(v)) {
        std::string text = clock_text(PyDateTime_TIME_GET_HOUR(v), PyDateTime_TIME_GET_MINUTE(v),
                                      PyDateTime_TIME_GET_SECOND(v), PyDateTime_TIME_GET_MICROSECOND(v), true);
        py::object offset = call_method(value, "utcoffset");
        if (!offset.is_none()) text += offset_text(offset);
        return py::str(text + " after startup");
    }
    return py::str(epoch_text(value));
}

// The text form of an event field: enumeration members by name, integers as digits, none as "None".
py::str text_form(py::handle value) { return py::str(value); }

py::object concat(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr())); }

py::object parse(py::handle self, py::handle drvev, py::handle dio, py::handle iodd) {
    std::vector<py::object> f = unpack(drvev, 7);
    py::handle code = f[0], type = f[1], mode = f[2], source = f[3], count = f[4], time = f[5], text = f[6];
    const bool device = source.equal(source_device());
    py::object name = py::str(""), descr = py::str("");
    if (is_true(iodd) && device) {
        std::vector<py::object> nd = unpack(call_method(iodd, "_getEventNameDescr", {code}), 2);
        name = nd[0];
        descr = nd[1];
    } else if (!device && (is_true(text) || is_true(call_method(self, "isMasterEventCode", {code})))) {
        name = is_true(text) ? py::reinterpret_borrow<py::object>(text) : call_method(self, "getMasterEventName", {code, mode});
    }
    py::str when = time_text(time);
    if (is_true(dio)) {
        if (name.is_none()) name = py::str("");
        name = concat(name, py::str(" (pin2)"));
    }
    py::object type_text = is_true(type) ? py::object(text_form(type)) : py::object(py::none());
    py::tuple record = py::make_tuple(name, code, type_text, text_form(mode), text_form(source), count, when);
    return py::make_tuple(record, descr);
}

py::object master_event_name(py::handle events, py::handle code, py::handle mode) {
    py::object table = py::reinterpret_borrow<py::object>(events);
    py::object masked;
    if (PyTuple_Check(events.ptr())) {
        std::vector<py::object> pair = unpack(events, 2);
        table = pair[0];
        masked = pair[1];
    }
    py::object name = py::none();
    if (masked && is_true(masked)) {
        py::object it = steal_or_throw(PyObject_GetIter(masked.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object key = py::reinterpret_steal<py::object>(raw);
            std::vector<py::object> vm = unpack(key, 2);
            py::object bits = steal_or_throw(PyNumber_And(code.ptr(), vm[1].ptr()));
            if (!bits.equal(vm[0])) continue;
            name = steal_or_throw(PyObject_GetItem(masked.ptr(), key.ptr()));
            if (PyUnicode_Check(name.ptr()) && contains(name, py::str("%s"))) {
                py::object rest = steal_or_throw(PyNumber_Invert(vm[1].ptr()));
                rest = steal_or_throw(PyNumber_And(code.ptr(), rest.ptr()));
                name = steal_or_throw(PyNumber_Remainder(name.ptr(), rest.ptr()));
            }
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    if (!is_true(name)) {
        PyObject* entry = PyObject_GetItem(table.ptr(), code.ptr());
        if (entry) {
            name = py::reinterpret_steal<py::object>(entry);
        } else {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
            name = py::str("");
        }
    }
    if (is_true(name) && !PyUnicode_Check(name.ptr())) {
        Py_ssize_t n = PyObject_Size(name.ptr());
        if (n < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
        }
        if (n == 3) {
            std::vector<py::object> parts = unpack(name, 3);
            if (is_true(mode))
                name = concat(parts[0], mode.equal(mode_disappeared()) ? parts[2] : parts[1]);
            else
                name = concat(concat(concat(parts[0], parts[1]), py::str(" / ")), parts[2]);
        } else {
            name = name[py::int_(0)];
        }
    }
    return name;
}

bool in_range(py::handle code, long lo, long hi) {
    py::int_ low(lo), high(hi);
    int a = PyObject_RichCompareBool(low.ptr(), code.ptr(), Py_LE);
    if (a < 0) throw py::error_already_set();
    if (!a) return false;
    int b = PyObject_RichCompareBool(code.ptr(), high.ptr(), Py_LE);
    if (b < 0) throw py::error_already_set();
    return b != 0;
}

// Wrong-device events set the port's wrong-device flag; lost-device events its lost-device flag.
void update_state(Args& a, bool wrong_event, bool lost_event) {
    py::handle port = a[4], wrong = a[5], lost = a[6];
    const bool appeared = a[0].equal(mode_appeared());
    if (wrong_event) {
        wrong[port] = py::bool_(appeared);
        if (appeared) lost[port] = py::bool_(false);
    } else if (lost_event) {
        lost[port] = py::bool_(appeared);
        if (!appeared) wrong[port] = py::bool_(false);
    }
}

}  // namespace

Impl parse_event() {
    return [](Args& a) -> py::object { return parse(a[0], a[1], a[2], a[3]); };
}

Impl log_event() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], port = a[1], description = a[3];
        py::object logger = is_true(a[4]) ? py::reinterpret_borrow<py::object>(a[4]) : host_logger();
        py::object event = py::reinterpret_borrow<py::object>(a[2]);
        if (PyTuple_Check(event.ptr())) {
            Py_ssize_t n = PyTuple_GET_SIZE(event.ptr());
            if (n == 6 && PyLong_Check(PyTuple_GET_ITEM(event.ptr(), 0))) {
                py::tuple t = py::reinterpret_borrow<py::tuple>(event);
                event = py::make_tuple(t[0], text_form(t[1]), text_form(t[2]), text_form(t[3]), t[4]);
            } else if (n == 7) {
                event = steal_or_throw(PyTuple_GetSlice(event.ptr(), 0, 6));
            }
        }
        py::object tail = is_true(description) ? concat(py::str(": "), py::str(description)) : py::str("");
        logger.attr("info")("%s port %s: Read event %s%s", self.attr("address"), port, event, tail);
        return py::none();
    };
}

Impl get_master_event_name_ex() {
    return [](Args& a) -> py::object { return master_event_name(a[0], a[1], a[2]); };
}

Impl process_master_std_events_state() {
    return [](Args& a) -> py::object {
        py::handle code = a[1];
        update_state(a, in_range(code, 0x1802, 0x1803) || equals(code, 0x6001), equals(code, 0x1800));
        return py::none();
    };
}

Impl process_master_tmg_events_state() {
    return [](Args& a) -> py::object {
        py::handle code = a[1];
        update_state(a, in_range(code, 0x40, 0x48) || equals(code, 0x1A), equals(code, 0x10) || equals(code, 0x24));
        return py::none();
    };
}

}  // namespace tv::framework
