/*
 * Turns driver events into readable records, logs them and keeps wrong-device and lost-device
 * flags per port. Parsing splits an event into seven fields, takes its name from the device
 * description or from the master depending on the source, and formats the time by its Python type.
 * Master names come from a separate lookup that knows exact codes, masked codes and names with
 * appear and disappear parts; parsing reaches names through methods of the Python master. The two
 * state functions share one update rule and differ in the event codes they pass to it.
 */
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

// The type checks and field macros of datetime.h go through this pointer, which is null until
// imported, so this must run before any of them.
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
    // Milliseconds are cut, not rounded: 999999 microseconds print as .999, so no carry into the
    // seconds is needed.
    char buf[64];
    std::snprintf(buf, sizeof buf, pad_hours ? "%02ld:%02ld:%02ld.%03ld" : "%ld:%02ld:%02ld.%03ld", h, m, s,
                  us / 1000);
    return buf;
}

// A timedelta keeps seconds and microseconds non-negative and puts the sign in the days, so minus
// one second reads "-1 day, 23:59:59.000".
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
    // Joins the parts into one signed number, because a negative offset is stored as a negative
    // day plus positive seconds. For minus 90 minutes that is -1 day and 81000 seconds, in total
    // -5400 seconds, printed as -01:30.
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

// Formats seconds since the epoch as local time of day; the date is not shown.
std::string epoch_text(py::handle value) {
    double t = PyFloat_AsDouble(value.ptr());
    if (t == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isnan(t)) throw Error("ValueError", "Invalid value NaN (not a number)");
    double whole;
    double frac = std::modf(t, &whole);
    // Rounded to microseconds (ties to even) as the host's clock conversion does.
    double us = std::nearbyint(frac * 1e6);
    // Rounding can reach a full second: a fraction of 0.9999996 becomes 1000000 microseconds and
    // is carried over. A negative fraction borrows instead: -0.25 becomes second -1 plus 750000
    // microseconds.
    if (us >= 1e6) {
        whole += 1;
        us -= 1e6;
    } else if (us < 0) {
        whole -= 1;
        us += 1e6;
    }
    // Converting a double beyond the integer's range is undefined in C++, so the range is tested
    // before the cast; infinity ends here too.
    if (!(whole >= -9.2e18 && whole <= 9.2e18)) throw Error("OverflowError", "timestamp out of range for platform time_t");
    std::time_t secs = static_cast<std::time_t>(whole);
    std::tm tm{};
    if (!localtime_r(&secs, &tm)) throw Error("OverflowError", "timestamp out of range for platform time_t");
    return clock_text(tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(us), true);
}

// The type of the value decides the form. Durations and plain times get the suffix "after
// startup"; datetimes and numbers are shown as clock times without it.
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
        Ref offset = Ref::from(call_method(value, "utcoffset"));
        // A time without a time zone answers None and gets no offset.
        if (!offset.is_none()) text += offset_text(offset);
        return py::str(text + " after startup");
    }
    return py::str(epoch_text(value));
}

py::object concat(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr())); }

// Parsing and logging run on the event timer's and user threads, and call the description and the logger
// (Python code): what they hold across those calls is `Ref`s (see common/gil.hpp).
// The text form of an event field: enumeration members by name, integers as digits, none as "None".
Ref text_ref_of(py::handle value) { return Ref::steal(PyObject_Str(value.ptr())); }

Ref concat_ref(py::handle a, py::handle b) { return Ref::steal(PyNumber_Add(a.ptr(), b.ptr())); }

// Returns a pair: the seven-part record (name, code, type, mode, source, count, time text) and the
// description text, which stays empty unless a device description supplied one.
py::object parse(py::handle self, py::handle drvev, py::handle dio, py::handle iodd) {
    std::vector<Ref> f;
    for (py::object& o : unpack(drvev, 7)) f.push_back(Ref::from(std::move(o)));
    // These handles only borrow; `f` owns the fields and must live through all the calls below.
    py::handle code = f[0], type = f[1], mode = f[2], source = f[3], count = f[4], time = f[5], text = f[6];
    bool device;
    {
        py::object dev = source_device();
        device = compare(source, dev, Py_EQ);
    }
    Ref name = Ref::steal(PyUnicode_FromString("")), descr = Ref::steal(PyUnicode_FromString(""));
    // Without a device description, a device event keeps an empty name, since the other branch is
    // for events from other sources only.
    if (is_true(iodd) && device) {
        Ref got = Ref::from(call_method(iodd, "_getEventNameDescr", {code}));
        std::vector<py::object> nd = unpack(got, 2);
        descr = Ref::from(std::move(nd[1]));
        name = Ref::from(std::move(nd[0]));
    } else if (!device) {
        // Text carried by the event itself comes first. Otherwise the master is asked for a name
        // only if it knows the code, and an unknown code keeps the empty name.
        bool named = is_true(text);
        if (!named) {
            Ref known = Ref::from(call_method(self, "isMasterEventCode", {code}));
            named = is_true(known);
        }
        if (named)
            name = is_true(text) ? Ref::borrow(text) : Ref::from(call_method(self, "getMasterEventName", {code, mode}));
    }
    Ref when = Ref::from(time_text(time));
    if (is_true(dio)) {
        // A lookup may have answered None, to which the suffix could not be added.
        if (name.is_none()) name = Ref::steal(PyUnicode_FromString(""));
        Ref pin = Ref::steal(PyUnicode_FromString(" (pin2)"));
        name = concat_ref(name, pin);
    }
    // An empty or zero type becomes None itself, not the text "None", while mode and source are
    // always converted to text.
    Ref type_text = is_true(type) ? text_ref_of(type) : Ref::borrow(Py_None);
    Ref mode_text = text_ref_of(mode);
    Ref source_text = text_ref_of(source);
    Ref record = Ref::steal(PyTuple_Pack(7, name.get(), code.ptr(), type_text.get(), mode_text.get(),
                                         source_text.get(), count.ptr(), when.get()));
    return Ref::steal(PyTuple_Pack(2, record.get(), descr.get())).object();
}

// `events` is either a table from code to name or a pair of that table and a masked table with
// (value, mask) keys. A non-empty name from the masked table wins over the plain one.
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
            // The loop does not stop at a match, so the last matching key decides. With key
            // (0x1200, 0xFF00), code 0x1234 matches, and a "%s" in the name is filled with the
            // bits outside the mask, 0x34, printed as 52.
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
            // Only a missing key means an unknown code, which gives an empty name; other errors go
            // on to the caller.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
            name = py::str("");
        }
    }
    if (is_true(name) && !PyUnicode_Check(name.ptr())) {
        Py_ssize_t n = PyObject_Size(name.ptr());
        if (n < 0) {
            // An object without a length is allowed: `n` stays -1, and its first item is taken
            // below.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
        }
        if (n == 3) {
            std::vector<py::object> parts = unpack(name, 3);
            // The three parts are a common start, the ending for appeared and the ending for
            // disappeared. ("Link ", "up", "down") gives "Link down" for disappeared, "Link up"
            // for another mode, and "Link up / down" when no mode is given.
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

// Both ends belong to the range. The comparison is done by Python, so large integers need no
// conversion.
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
    // Any mode other than appeared counts as disappeared and clears the event's own flag.
    const bool appeared = a[0].equal(mode_appeared());
    if (wrong_event) {
        wrong[port] = py::bool_(appeared);
        // The flags also affect each other: an appearing wrong device clears the lost flag, and
        // the end of a lost-device state clears the wrong flag.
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

// Logs one event at info level, through the given logger or else the host's.
Impl log_event() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], port = a[1], description = a[3];
        Ref logger = is_true(a[4]) ? Ref::borrow(a[4]) : Ref::from(host_logger());
        Ref event = Ref::borrow(a[2]);
        // Shortens two tuple shapes for the log. Six items starting with an integer become five,
        // with the second to fourth as text and the last dropped; seven items, the form of a
        // parsed record, lose the last one, the time. Other values are logged as they are.
        if (PyTuple_Check(event.get())) {
            Py_ssize_t n = PyTuple_GET_SIZE(event.get());
            if (n == 6 && PyLong_Check(PyTuple_GET_ITEM(event.get(), 0))) {
                PyObject* t = event.get();
                Ref f1 = text_ref_of(PyTuple_GET_ITEM(t, 1)), f2 = text_ref_of(PyTuple_GET_ITEM(t, 2)),
                    f3 = text_ref_of(PyTuple_GET_ITEM(t, 3));
                event = Ref::steal(PyTuple_Pack(5, PyTuple_GET_ITEM(t, 0), f1.get(), f2.get(), f3.get(),
                                                PyTuple_GET_ITEM(t, 4)));
            } else if (n == 7) {
                event = Ref::steal(PyTuple_GetSlice(event.get(), 0, 6));
            }
        }
        Ref tail;
        if (is_true(description)) {
            Ref sep = Ref::steal(PyUnicode_FromString(": "));
            Ref text = text_ref_of(description);
            tail = concat_ref(sep, text);
        } else {
            tail = Ref::steal(PyUnicode_FromString(""));
        }
        Ref fmt = Ref::steal(PyUnicode_FromString("%s port %s: Read event %s%s"));
        Ref address = Ref::steal(PyObject_GetAttrString(self.ptr(), "address"));
        Ref info = Ref::steal(PyObject_GetAttrString(logger.get(), "info"));
        // The event tuple is passed as a single argument, so it fills one "%s" and is not spread
        // over several.
        tv::call(info, fmt, address, port, event, tail);
        return py::none();
    };
}

Impl get_master_event_name_ex() {
    return [](Args& a) -> py::object { return master_event_name(a[0], a[1], a[2]); };
}

// Codes 0x1802, 0x1803 and 0x6001 drive the wrong-device flag and 0x1800 the lost-device flag;
// other codes change neither.
Impl process_master_std_events_state() {
    return [](Args& a) -> py::object {
        py::handle code = a[1];
        update_state(a, in_range(code, 0x1802, 0x1803) || equals(code, 0x6001), equals(code, 0x1800));
        return py::none();
    };
}

// The same rule with another set of codes. The range includes its end, so 0x48 still counts as a
// wrong-device event, while 0x49 changes nothing.
Impl process_master_tmg_events_state() {
    return [](Args& a) -> py::object {
        py::handle code = a[1];
        update_state(a, in_range(code, 0x40, 0x48) || equals(code, 0x1A), equals(code, 0x10) || equals(code, 0x24));
        return py::none();
    };
}

}  // namespace tv::framework
