/*
 * Builds the Python class Logger, whose level methods all end in one printing path. A level method
 * calls a replaced `log` when the object has one, and otherwise goes straight to log_impl, which
 * compares levels, checks the unlock code from level 9 up and hands the line to logger_print.
 * Settings are attributes of the instance, but the unlock code is on the class and so shared by
 * all loggers. bind_logger has to run first, because it sets the module and class pointers the
 * other functions read.
 */
#include "common/class_builder.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/pyutil.hpp"
#include "utility/bind.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace tv::utility {

namespace {

// Set at the end of bind_logger, which keeps the reference for good. own_log compares types with
// it, and log_impl reads `_dev` through it.
PyObject* logger_class = nullptr;
PyObject* module = nullptr;  // the utility module: its globals `datetime` and `time` give the clock

struct LoggerKeys {
    PyObject* logLevel = interned("_logLevel");
    PyObject* printDate = interned("_printDate");
    PyObject* prefix = interned("_prefix");
    PyObject* secDecimals = interned("_printSecDecimals");
    PyObject* dateformat = interned("_dateformat");
    PyObject* scale = interned("_decimalsscale");
    PyObject* dev = interned("_dev");
    PyObject* log = interned("log");
};

// Built on first use and never deleted, so a logger that runs during shutdown still finds its
// names.
const LoggerKeys& logger_keys() {
    static const LoggerKeys* k = new LoggerKeys();
    return *k;
}

// The code that unlocks the debug levels: two bytes, given as four hex digits in
// TARNVIK_LOGGER_DEV_CODE, read once; without a valid setting the built-in default.
py::bytes dev_code() {
    // Holds one reference for the process. Callers get a further one by borrowing, and a change of
    // the environment after the first call has no effect.
    static PyObject* code = nullptr;
    if (!code) {
        unsigned char bytes[2] = {0x5A, 0xC3};
        const char* env = std::getenv("TARNVIK_LOGGER_DEV_CODE");
        // Exactly four hex digits: strtoul alone would also take blanks, signs and "0x".
        if (env && std::strlen(env) == 4 &&
            std::all_of(env, env + 4, [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; })) {
            // The high byte comes first: "12AB" gives 0x12AB, split into 0x12 and 0xAB.
            unsigned long v = std::strtoul(env, nullptr, 16);
            bytes[0] = static_cast<unsigned char>(v >> 8);
            bytes[1] = static_cast<unsigned char>(v & 0xFF);
        }
        code = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes), 2);
    }
    return py::reinterpret_borrow<py::bytes>(code);
}

py::object get(py::handle self, PyObject* key) { return getattr(self, key); }
void set(py::handle self, PyObject* key, py::handle value) { setattr(self, key, value); }
py::object binop(PyObject* r) { return steal_or_throw(r); }

// Stores the count with the format and the divisor derived from it, so that date_text need not
// work them out for each line. With 2 the format is "%.2d:%.2d:%.2d.%.2d" and the divisor
// 10**(6-2) = 10000.
void set_seconds_decimals(py::handle self, py::handle decimals) {
    // An integer count beyond what a time stamp can show would make every later line build a huge text.
    if (PyLong_Check(decimals.ptr())) {
        std::optional<long long> n = long_value(decimals);
        if (!n || *n < 0 || *n > 99) throw Error("ValueError", "decimals must be in 0..99");
    }
    set(self, logger_keys().secDecimals, decimals);
    // date_text makes the same test on the stored count, and the two must agree: this format takes
    // a tuple of four numbers, the other one is for strftime.
    if (is_true(decimals)) {
        set(self, logger_keys().dateformat, py::str("%.2d:%.2d:%.2d.%.") + py::str(decimals) + py::str("d"));
        // Microseconds have six digits, so six decimals divide by 1. Above six the power is a
        // fraction, 0.01 for eight, and dividing by it fills the extra places.
        py::object exponent = binop(PyNumber_Subtract(py::int_(6).ptr(), decimals.ptr()));
        set(self, logger_keys().scale, binop(PyNumber_Power(py::int_(10).ptr(), exponent.ptr(), Py_None)));
    } else {
        set(self, logger_keys().dateformat, py::str("%H:%M:%S"));
    }
}

// Formatting and printing may run Python code, which may give the GIL up: from here on every
// reference a frame holds is a `Ref`, and print is called through the vectorcall protocol.
struct ClockNames {
    PyObject* datetime = interned("datetime");
    PyObject* now = interned("now");
    PyObject* microsecond = interned("microsecond");
    PyObject* hour = interned("hour");
    PyObject* minute = interned("minute");
    PyObject* second = interned("second");
    PyObject* time = interned("time");
    PyObject* strftime = interned("strftime");
};

const ClockNames& clock_names() {
    static const ClockNames* k = new ClockNames();
    return *k;
}

Ref text(const char* s) { return Ref::steal(PyUnicode_FromString(s)); }
Ref add(py::handle a, py::handle b) { return Ref::steal(PyNumber_Add(a.ptr(), b.ptr())); }

Ref date_text(py::handle self) {
    const ClockNames& c = clock_names();
    // Without a date the text is empty, but the brackets and the prefix are still printed.
    if (!is_true(get_attr(self, logger_keys().printDate))) return text("");
    Ref decimals = get_attr(self, logger_keys().secDecimals);
    Ref fmt = get_attr(self, logger_keys().dateformat);
    if (is_true(decimals)) {
        // The four fields come from one reading of the clock. Separate readings could fall on both
        // sides of a full second and show a time that never was.
        Ref now = Ref::from(call_method(get_attr(get_attr(module, c.datetime), c.datetime), c.now));
        // The quotient is cut, not rounded, when it is made an integer below. With two decimals
        // 999999 / 10000 = 99.9999 becomes 99, where rounding would give 100 and a third digit.
        Ref frac = Ref::steal(
            PyNumber_TrueDivide(get_attr(now, c.microsecond).get(), get_attr(self, logger_keys().scale).get()));
        Ref values = Ref::steal(PyTuple_New(4));
        // PyTuple_SET_ITEM takes over the reference it is given, hence the release() on each
        // value.
        PyTuple_SET_ITEM(values.get(), 0, get_attr(now, c.hour).object().release().ptr());
        PyTuple_SET_ITEM(values.get(), 1, get_attr(now, c.minute).object().release().ptr());
        PyTuple_SET_ITEM(values.get(), 2, get_attr(now, c.second).object().release().ptr());
        PyTuple_SET_ITEM(values.get(), 3, Ref::steal(PyNumber_Long(frac.get())).object().release().ptr());
        return Ref::steal(PyNumber_Remainder(fmt.get(), values.get()));
    }
    // Given only a format, strftime uses the current local time.
    return call_method(get_attr(module, c.time), c.strftime, fmt);
}

// Joins the parts in a fixed order. Prefix " main", head "ERROR: ", msg "code %d" and args (5,)
// print as "[09:05:07.9 main] ERROR: code 5".
void logger_print(py::handle self, py::handle head, py::handle msg, py::handle args) {
    Ref line = add(text("["), date_text(self));
    line = add(line, get_attr(self, logger_keys().prefix));
    line = add(line, text("] "));
    line = add(line, head);
    // The % operator runs even when args is empty, so a literal percent sign in msg has to be
    // written as %%.
    line = add(line, Ref::steal(PyNumber_Remainder(msg.ptr(), args.ptr())));
    // Looked up once, so replacing builtins.print after the first line changes nothing here.
    // Redirecting sys.stdout still works, as print reads it on each call.
    static PyObject* print_fn = leak(py::module_::import("builtins").attr("print"));
    call(print_fn, line);
}

py::object log_impl(py::handle self, py::handle level_obj, py::handle head, py::handle msg, const Args& a) {
    // Level first, before anything is read or formatted: a suppressed line costs one comparison.
    PyObject* lv = PyObject_GetAttr(self.ptr(), logger_keys().logLevel);
    if (!lv) throw py::error_already_set();
    // Equal levels pass. A logger at -1 drops level 0 too, since -1 < 0. The result is -1 on an
    // error, which would count as true, so that case is tested first.
    int below = PyObject_RichCompareBool(lv, level_obj.ptr(), Py_LT);
    Py_DECREF(lv);
    if (below < 0) throw py::error_already_set();
    if (below) return py::none();
    // Levels below 9 need no code and go straight on to printing.
    int debug = PyObject_RichCompareBool(level_obj.ptr(), py::int_(9).ptr(), Py_GE);
    if (debug < 0) throw py::error_already_set();
    if (debug) {
        // Read from the class, so a `_dev` set on an instance does not count. The initial None
        // never equals the bytes, which keeps the levels locked until enableDbg stores a match.
        py::object dev = get(logger_class, logger_keys().dev);
        int eq = PyObject_RichCompareBool(dev.ptr(), dev_code().ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (!eq) return py::none();
    }
    Ref args = Ref::from(a.varargs());
    logger_print(self, head, msg, args);
    return py::none();
}

// True when `log` of this object is the class's own: exact type, nothing in the instance dict.
bool own_log(py::handle self) {
    // A subclass fails this test even if it inherits `log` unchanged; its lines then take the
    // slower way through the look-up.
    if (Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject*>(logger_class)) return false;
    py::object dict = steal_or_throw(PyObject_GenericGetDict(self.ptr(), nullptr));
    PyObject* found = PyDict_GetItemWithError(dict.ptr(), logger_keys().log);
    // The look-up gives null both for a missing key and for an error; only the pending exception
    // tells them apart.
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found == nullptr;
}

}  // namespace

void bind_logger(py::module_& m) {
    module = m.inc_ref().ptr();  // held for the process, as loggers may log from finalizers at exit
    ClassBuilder c(m, "Logger", {}, "Leveled console logger: prints a message when its level is at most the logger's level.");
    c.attr("_dev", py::none());
    c.def("__init__", {"logLevel", arg("prefix") = ""}, [](Args& a) {
        set(a[0], logger_keys().logLevel, a[1]);
        set(a[0], logger_keys().printDate, py::bool_(true));
        set(a[0], logger_keys().prefix, a[2]);
        // Sets the count, format and divisor that date_text needs before the first line can be
        // printed. The call goes through the attribute, so a subclass's own version is used.
        a[0].attr("setSecondsDecimals")(1);
        return py::none();
    }, "Make a logger that prints to stdout the lines up to logLevel.\n\n"
       "Arguments:\n"
       "    logLevel: the highest level printed: 0 deprecations, 1 errors, 2 warnings, 3 information, 4 to 6\n"
       "        reads and writes with results and data; 9 to 11 (debug, periodic, the bytes on the wire) need\n"
       "        enableDbg, or a subclass that overrides log. -1 prints nothing.\n"
       "    prefix: text put before every line.\n\n"
       "Returns:\n    None.\n\nRaises:\n    nothing of its own.");
    // Puts a blank before the label to part it from the time. The constructor stores its prefix as
    // given, without that blank.
    c.def("setPrefix", {"label"}, [](Args& a) {
        set(a[0], logger_keys().prefix, binop(PyNumber_Add(py::str(" ").ptr(), a[1].ptr())));
        return py::none();
    });
    c.def("setSecondsDecimals", {"decimals"}, [](Args& a) {
        set_seconds_decimals(a[0], a[1]);
        return py::none();
    });
    // log_impl reads the level anew for each line, so a new value counts from the next line on.
    c.property(
        "logLevel", [](Args& a) { return get(a[0], logger_keys().logLevel); },
        [](Args& a) -> py::object {
            if (!PyLong_Check(a[1].ptr())) throw Error("TypeError", "logLevel must be integer");
            set(a[0], logger_keys().logLevel, a[1]);
            return py::none();
        });
    // Stores whatever it is given; the comparison is made in log_impl for each debug line. A wrong
    // code therefore raises nothing here, and it locks the levels again if they were open. The
    // method is static, so a[0] is the code and not a logger.
    c.def_static("enableDbg", {"pwd"}, [](Args& a) {
        set(logger_class, logger_keys().dev, a[0]);
        return py::none();
    }, "Unlock the debug levels 9 to 11 for every logger.\n\n"
       "Arguments:\n    pwd: the code set by TARNVIK_LOGGER_DEV_CODE (or the built-in one).\n\n"
       "Returns:\n    None; a wrong code leaves the levels locked.\n\nRaises:\n    nothing.");
    struct Level {
        const char* method;
        int level;
        const char* head;
        const char* param;
    };
    // Some methods share a level, such as rwr and rwv at 5, and differ only in the head they
    // print.
    static const Level levels[] = {
        {"deprecated", 0, "DEPRECATED: ", "msg"}, {"error", 1, "ERROR: ", "msg"},
        {"warning", 2, "WARNING: ", "msg"},        {"info", 3, "INFO: ", "msg"},
        {"rw", 4, "R/W: ", "msg"},                 {"rwr", 5, "R/W Result: ", "msg"},
        {"rwv", 5, "R/W Value: ", "msg"},          {"rwd", 6, "R/W Data: ", "msg"},
        {"debugExecute", 9, "DEBUG: calling ", "methodCall"},
        {"debug", 9, "DEBUG: ", "msg"},            {"debugPeriodic", 10, "DEBUG: ", "msg"},
        {"debugSendRecv", 11, "DEBUG: ", "msg"},
    };
    for (const Level& l : levels) {
        // Level and head are made once per method and captured by value, so each call reuses the
        // same two objects.
        py::object level = py::int_(l.level);
        py::object head = py::str(l.head);
        c.def(l.method, {l.param, varargs()}, [level, head](Args& a) -> py::object {
            // A subclass or an instance may replace `log`; a plain logger skips the look-up.
            if (!own_log(a[0])) {
                // The arguments in the order `log` takes them: error("code %d", 5) becomes log(1,
                // "ERROR: ", "code %d", 5). No level is compared on this way, so a replaced `log`
                // also receives lines that the logger's level would suppress.
                Ref call = Ref::from(py::make_tuple(level, head, a[1]) + a.varargs());
                Ref log = get_attr(a[0], logger_keys().log);
                // What the replacement returns is dropped, while an exception it raises goes on to
                // the caller.
                Ref::steal(PyObject_CallObject(log.get(), call.get()));
                return py::none();
            }
            return log_impl(a[0], level, head, a[1], a);
        }, std::string("Log a line at level ") + std::to_string(l.level) + " with the head \"" + l.head +
               "\" through log().\n\nArguments:\n    " + l.param +
               ": the text, a %-format when args follow.\n    *args: the values of the format.\n\n"
               "Returns:\n    None.\n\nRaises:\n    what log() raises.");
    }
    // An override that calls the inherited `log` arrives here and so still gets the level and code
    // checks.
    c.def("log", {"level", "head", "msg", varargs()}, [](Args& a) { return log_impl(a[0], a[1], a[2], a[3], a); },
          "Print one line, when level is at most the logger's level: the time, head and msg % args.\n"
          "Every line of the package comes here: a subclass that overrides log takes them all.\n\n"
          "Arguments:\n    level: the line's level (see the constructor).\n    head: its head (\"ERROR: \", ...).\n"
          "    msg: the text, a %-format when args follow.\n    *args: the values of the format.\n\n"
          "Returns:\n    None.\n\nRaises:\n    TypeError when msg and args do not fit.");
    // The callbacks above read this pointer only when they are called, so it can be set last, once
    // the class exists.
    logger_class = c.finish().release().ptr();
}

}  // namespace tv::utility
