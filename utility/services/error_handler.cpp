#include "common/class_builder.hpp"
#include "common/errors.hpp"
#include "common/pyutil.hpp"
#include "utility/bind.hpp"

namespace tv::utility {

namespace {

struct HandlerKeys {
    PyObject* mode = interned("_mode");
    PyObject* maxStack = interned("maxStackLength");
    PyObject* logger = interned("_logger");
    PyObject* stack = interned("_errorStack");
    PyObject* lastCode = interned("_lastErrorCode");
    PyObject* last = interned("_lastError");
    PyObject* message = interned("message");
    PyObject* code = interned("code");
    PyObject* args = interned("args");
    PyObject* logLevel = interned("logLevel");
    PyObject* publicMode = interned("mode");
    PyObject* handleError = interned("handleError");
};

const HandlerKeys& handler_keys() {
    static const HandlerKeys* k = new HandlerKeys();
    return *k;
}

void clear_last_error(py::handle self) {
    setattr(self, handler_keys().lastCode, py::int_(0));
    setattr(self, handler_keys().last, py::str(""));
}

bool has(py::handle obj, PyObject* name) { return tv::hasattr(obj, name); }

// Text and last error of a failure, by the conventions of the system's exceptions.
py::object describe(py::handle self, py::handle error, py::handle errInfo) {
    if (has(error, handler_keys().message)) {
        py::object message = getattr(error, handler_keys().message);
        setattr(self, handler_keys().last, message);
        py::object text = message;
        if (has(error, handler_keys().code)) {
            py::object code = getattr(error, handler_keys().code);
            int eq = PyObject_RichCompareBool(code.ptr(), py::int_(-1).ptr(), Py_EQ);
            if (eq < 0) throw py::error_already_set();
            if (!eq) {
                setattr(self, handler_keys().lastCode, code);
                text = py::str(message) + py::str(" (error code ") + py::str(code) + py::str(")");
            }
        }
        if (is_true(errInfo)) text = py::str(text) + py::str(" [") + py::str(errInfo) + py::str("]");
        return text;
    }
    if (has(error, handler_keys().args)) {
        py::object args = getattr(error, handler_keys().args);
        const Py_ssize_t n = py::len(args);
        if (n == 2) {
            py::object first = args[py::int_(0)], second = args[py::int_(1)];
            setattr(self, handler_keys().last, second);
            if (PyTuple_Check(second.ptr()) && PyTuple_GET_SIZE(second.ptr()) == 4) {
                py::tuple t = py::reinterpret_borrow<py::tuple>(second);
                py::tuple values = py::make_tuple(first, t[0], t[1], t[2], t[3]);
                return steal_or_throw(
                    PyUnicode_Format(py::str("%s: File \"%s\", line %s, col %s: %s").ptr(), values.ptr()));
            }
            return py::str(second) + py::str(" (") + py::str(first) + py::str(")");
        }
        // Joined as Python text: any string (lone surrogates included) must survive.
        py::object joined = py::str("");
        for (auto item : args) joined = joined + py::str(item) + py::str(" ");
        py::object text = joined.attr("rstrip")();
        setattr(self, handler_keys().last, text);
        return text;
    }
    py::object text = py::str("DANGEROUS");
    setattr(self, handler_keys().last, text);
    return text;
}

py::object handle_error(py::handle self, py::handle error, py::handle mode, py::handle errInfo) {
    setattr(self, handler_keys().lastCode, py::int_(-1));
    py::object effective = mode.is_none() ? getattr(self, handler_keys().mode) : py::reinterpret_borrow<py::object>(mode);
    py::object text = describe(self, error, errInfo);
    // The logger formats printf-style; a percent sign in an error text is literal.
    py::object logged = text;
    if (PyUnicode_Check(text.ptr())) logged = text.attr("replace")("%", "%%");
    getattr(self, handler_keys().logger).attr("error")(logged);
    py::object stack = getattr(self, handler_keys().stack);
    stack.attr("append")(text);
    int over = PyObject_RichCompareBool(py::int_(py::len(stack)).ptr(), getattr(self, handler_keys().maxStack).ptr(), Py_GT);
    if (over < 0) throw py::error_already_set();
    if (over) stack.attr("pop")(0);
    int raise_it = PyObject_RichCompareBool(effective.ptr(), py::int_(1).ptr(), Py_EQ);
    if (raise_it < 0) throw py::error_already_set();
    if (raise_it) {
        if (!PyExceptionInstance_Check(error.ptr()) && !PyExceptionClass_Check(error.ptr()))
            throw Error("TypeError", "exceptions must derive from BaseException");
        raise(error);
    }
    return py::none();
}

// Hands a failure to the handler's own `handleError`, without a mode override.
void hand_on(py::handle self, py::error_already_set& e) {
    py::object value = e.value();
    getattr(self, handler_keys().handleError)(value);
}

}  // namespace

void bind_error_handler(py::module_& m) {
    py::object default_logger = m.attr("Logger")(0);
    ClassBuilder c(m, "ErrorHandler", {},
                   "Error policy: raises a handled failure on (\"raise\") or only records it (\"lastError\").");
    c.def("__init__", {arg("mode") = "raise", arg("logger") = default_logger}, [](Args& a) {
        setattr(a[0], handler_keys().mode, py::int_(1));
        setattr(a[0], handler_keys().maxStack, py::int_(100));
        setattr(a[0], handler_keys().logger, a[2]);
        setattr(a[0], handler_keys().stack, py::list());
        setattr(a[0], handler_keys().publicMode, a[1]);
        a[0].attr("clearLastError")();
        return py::none();
    });
    c.property(
        "mode",
        [](Args& a) {
            py::dict names;
            names[py::int_(1)] = py::str("raise");
            names[py::int_(2)] = py::str("lastError");
            return names.attr("get")(getattr(a[0], handler_keys().mode));
        },
        [](Args& a) {
            py::object number;
            try {
                py::dict numbers;
                numbers[py::str("raise")] = py::int_(1);
                numbers[py::str("lastError")] = py::int_(2);
                number = numbers.attr("get")(a[1]);
            } catch (py::error_already_set& e) {
                hand_on(a[0], e);
                return py::none();
            }
            if (!number.is_none()) {
                setattr(a[0], handler_keys().mode, number);
                return py::none();
            }
            py::object exc = py::reinterpret_borrow<py::object>(PyExc_Exception)(py::str("invalid mode: ") +
                                                                                 py::str(a[1]));
            getattr(a[0], handler_keys().handleError)(exc);
            return py::none();
        });
    c.property(
        "logLevel", [](Args& a) { return getattr(getattr(a[0], handler_keys().logger), handler_keys().logLevel); },
        [](Args& a) {
            try {
                setattr(getattr(a[0], handler_keys().logger), handler_keys().logLevel, a[1]);
            } catch (py::error_already_set& e) {
                hand_on(a[0], e);
            }
            return py::none();
        });
    c.def("handleError", {"error", arg("mode") = py::none(), arg("errInfo") = py::none()},
          [](Args& a) { return handle_error(a[0], a[1], a[2], a[3]); });
    c.def("clearLastError", {}, [](Args& a) {
        clear_last_error(a[0]);
        return py::none();
    });
    c.def("getErrorList", {}, [](Args& a) { return getattr(a[0], handler_keys().stack); });
    c.def("getLastError", {}, [](Args& a) { return getattr(a[0], handler_keys().last); });
    c.def("getLastErrorCode", {}, [](Args& a) { return getattr(a[0], handler_keys().lastCode); });
    c.def_static("getErrorMsg", {"errCode"}, [](Args& a) {
        py::object hex = steal_or_throw(PyUnicode_Format(py::str("%04X").ptr(), py::make_tuple(a[0]).ptr()));
        return py::object(py::str("IO-Link error code 0x") + hex);
    });
    c.finish();
}

}  // namespace tv::utility
