#include "common/class_builder.hpp"
#include "common/pyutil.hpp"
#include "utility/bind.hpp"

namespace tv::utility {

namespace {

PyObject* key_message = interned("message");
PyObject* key_code = interned("code");
PyObject* key_args = interned("args");
PyObject* no_code = PyLong_FromLong(-1);

void set_args(py::handle self, py::handle message) {
    py::object args = steal_or_throw(PyTuple_Pack(1, message.ptr()));
    setattr(self, key_args, args);
}

// The root initialiser: `message`, `code` only when it is an integer, and args = (message,).
void varnelo_init(py::handle self, py::handle message, py::handle code) {
    setattr(self, key_message, message);
    if (PyLong_Check(code.ptr())) setattr(self, key_code, code);
    set_args(self, message);
}

void varnelo_init(py::handle self, py::handle message) { varnelo_init(self, message, no_code); }

PyObject* interned_error_handler() {
    static PyObject* const name = interned("ErrorHandler");
    return name;
}

PyObject* interned_varnelo() {
    static PyObject* const name = interned("VarneloException");
    return name;
}

// The text of an exception's constructor, from its parameters.
std::string init_doc(const std::vector<Param>& params) {
    static const std::pair<const char*, const char*> texts[] = {
        {"message", "the text of the failure (e.message, str(e))."},
        {"code", "the error code (e.code): the IO-Link error code of an IOLinkException."},
        {"address", "the master's address."},
        {"bytesdata", "the master's reply (bytes), shown in hex in the message."},
        {"name", "the name of the operation the master does not support."},
        {"masterDrv", "the master driver that fails."},
        {"fn", "the name of the device description file."},
    };
    // What the code is when the caller gives none: required, the parameter's default, or -1 without one.
    std::string code = "code -1";
    for (const Param& p : params)
        if (p.name == "code") code = p.def ? "code " + str_of(py::repr(p.def)) + " unless given" : "code required";
    std::string doc = "Make the exception: it carries message and code (" + code + ").\n\nArguments:\n";
    for (const Param& p : params)
        for (const auto& [name, text] : texts)
            if (p.name == name) doc += "    " + p.name + ": " + text + "\n";
    if (params.empty()) doc += "    none: the message is fixed.\n";
    return doc + "\nReturns:\n    None. The package's exceptions derive from VarneloException, except NotImplementedYet and\n"
                 "    NotImplementedAbstract, which are NotImplementedErrors.";
}

struct Builder {
    py::module_& m;
    py::object make(const char* name, const char* base, const char* doc, std::vector<Param> params, Impl init) {
        const std::string bn = base;
        py::object b = bn == "NotImplementedError" ? py::reinterpret_borrow<py::object>(PyExc_NotImplementedError)
                       : bn == "Exception"         ? py::reinterpret_borrow<py::object>(PyExc_Exception)
                                                   : py::object(m.attr(base));
        ClassBuilder c(m, name, {b}, doc);
        std::string init_text = init_doc(params);
        c.def("__init__", std::move(params), std::move(init), std::move(init_text));
        return c.finish();
    }
    // A class whose message is fixed and whose code is -1.
    void fixed(const char* name, const char* base, const char* doc, const char* message) {
        std::string msg = message;
        make(name, base, doc, {}, [msg](Args& a) {
            varnelo_init(a[0], py::str(msg));
            return py::none();
        });
    }
    // A class that takes its message and has the code -1.
    void plain(const char* name, const char* base, const char* doc) {
        make(name, base, doc, {"message"}, [](Args& a) {
            varnelo_init(a[0], a[1]);
            return py::none();
        });
    }
    // A class that takes a message, or takes `fallback` when the message is false.
    void defaulted(const char* name, const char* base, const char* doc, const char* fallback, bool varnelo) {
        std::string fb = fallback;
        make(name, base, doc, {arg("message") = ""}, [fb, varnelo](Args& a) {
            py::object msg = py::reinterpret_borrow<py::object>(a[1]);
            if (!is_true(msg)) msg = py::str(fb);
            if (varnelo) varnelo_init(a[0], msg);
            else set_args(a[0], msg);
            return py::none();
        });
    }
};

}  // namespace

void bind_exceptions(py::module_& m) {
    Builder b{m};
    b.make("NotImplementedAbstract", "NotImplementedError", "Not implemented abstract exception", {}, [](Args& a) {
        set_args(a[0], py::str("Abstract not implemented"));
        return py::none();
    });
    b.defaulted("NotImplementedYet", "NotImplementedError", "Not implemented yet exception", "Not implemented yet", false);
    b.make("VarneloException", "Exception", "Base class for Varnelo exceptions", {"message", arg("code") = -1},
           [](Args& a) {
               varnelo_init(a[0], a[1], a[2]);
               return py::none();
           });
    b.plain("NonConformIoddException", "VarneloException", "Non conform IODD exception");
    b.plain("IoddCollectionException", "VarneloException", "IoddCollection exception");
    b.plain("DriverException", "VarneloException", "Varnelo driver exception");
    b.plain("InvalidDataException", "DriverException", "Invalid data received exception");
    b.plain("CouldNotOpenMasterException", "DriverException", "Could not open master driver exception");
    b.make("InvalidCallException", "DriverException", "Invalid driver call exception", {"message"}, [](Args& a) {
        py::object msg = py::reinterpret_borrow<py::object>(a[1]) + py::str(" Please send us traceback for analyse.");
        varnelo_init(a[0], msg);
        return py::none();
    });
    b.make("MasterException", "DriverException", "Varnelo master exception", {"address", "bytesdata"}, [](Args& a) {
        py::str hex = a[2].attr("hex")(".");
        varnelo_init(a[0], py::str("Master Error (") + py::str(a[1]) + py::str("): ") + hex);
        return py::none();
    });
    b.fixed("NotConnectedException", "VarneloException", "Not connected exception", "not connected");
    b.fixed("MasterNotConnectedException", "NotConnectedException", "Master not connected exception",
            "Master not connected");
    b.make("NotSupportedError", "DriverException", "Not supported exception",
           {arg("message") = py::none(), arg("name") = py::none()}, [](Args& a) {
               py::object msg;
               if (is_true(a[1])) {
                   msg = py::reinterpret_borrow<py::object>(a[1]);
               } else if (!is_true(a[2])) {
                   msg = py::str("Not supported by this master");
               } else {
                   msg = py::str("\"") + py::str(a[2]) + py::str("\" is not supported by this master");
               }
               varnelo_init(a[0], msg);
               return py::none();
           });
    b.fixed("CommunicationFailedError", "DriverException", "Communication failed exception", "Communication failed");
    b.make("MasterMalfunctionException", "DriverException", "Master malfunction exception", {"masterDrv"},
           [](Args& a) {
               py::handle drv = a[1];
               auto text_of = [](py::handle v) { return str_of(Ref::steal(PyObject_Str(v.ptr())).handle()); };
               Ref name = Ref::from(call_method(drv, "driverName"));
               // A master whose information was never read has no product name, not a failed exception.
               Ref info = get_attr(drv, interned("_masterInfo"));
               Ref key = Ref::steal(PyUnicode_FromString("Product Name"));
               Ref product = info.is_none() ? Ref::borrow(Py_None) : Ref::from(call_method(info, "get", {key.handle()}));
               Ref address = get_attr(drv, interned("address"));
               std::string text = text_of(name) + ": master malfunction detected: \"" + text_of(product) + "\" (" +
                                  text_of(address) + "). Please restart the master.";
               varnelo_init(a[0], py::str(text));
               return py::none();
           });
    b.plain("CommException", "DriverException", "Communication exception");
    b.make("RequestException", "DriverException", "Request exception", {"message", arg("code") = 0}, [](Args& a) {
        varnelo_init(a[0], a[1], a[2]);
        return py::none();
    });
    b.make("PermissionDeniedException", "RequestException", "Permission denied exception", {"message", "code"},
           [](Args& a) {
               varnelo_init(a[0], a[1], a[2]);
               return py::none();
           });
    b.make("IOLinkException", "VarneloException", "IO-Link exception", {"message", "code"}, [m](Args& a) {
        // The error texts come from the host's IODD object, which is Python code: Refs across it.
        static PyObject* const get_error_text = interned("_getErrorText");
        static PyObject* const get_error = interned("_getError");
        static PyObject* const get_error_msg = interned("getErrorMsg");
        py::handle message = a[1], second = a[2];
        Ref msg, code;
        if (PyLong_Check(message.ptr()) || PyList_Check(message.ptr()) || PyTuple_Check(message.ptr())) {
            if (PyLong_Check(message.ptr())) {
                code = Ref::borrow(message);
            } else {
                Ref hi = Ref::steal(PySequence_GetItem(message.ptr(), 0));
                Ref lo = Ref::steal(PySequence_GetItem(message.ptr(), 1));
                Ref scale = Ref::steal(PyLong_FromLong(256));
                Ref high = Ref::steal(PyNumber_Multiply(hi.get(), scale.get()));
                code = Ref::steal(PyNumber_Add(high.get(), lo.get()));
            }
            if (is_true(second)) {
                msg = call_method(second, get_error_text, code);
            } else {
                Ref handler = get_attr(m, interned_error_handler());
                msg = call_method(handler, get_error_msg, code);
            }
        } else if (PyLong_Check(second.ptr())) {
            msg = Ref::borrow(message);
            code = Ref::borrow(second);
        } else {
            msg = Ref::borrow(message);
            PyObject* found = PyObject_CallMethodOneArg(second.ptr(), get_error, message.ptr());
            if (found) {
                code = Ref::steal(found);
            } else {
                // The class is looked up with the failure set aside: no look-up runs with an error pending.
                PyObject* failure = PyErr_GetRaisedException();
                PyObject* varnelo = PyObject_GetAttr(m.ptr(), interned_varnelo());
                if (!varnelo) {
                    Py_XDECREF(failure);
                    throw py::error_already_set();
                }
                bool ours = PyErr_GivenExceptionMatches(failure, varnelo);
                Py_DECREF(varnelo);
                PyErr_SetRaisedException(failure);
                if (!ours) throw py::error_already_set();
                PyErr_Clear();
                code = Ref::steal(PyLong_FromLong(-1));
            }
        }
        varnelo_init(a[0], msg, code);
        return py::none();
    });
    b.make("InvalidIoddException", "VarneloException", "Invalid IODD exception", {"fn"}, [](Args& a) {
        varnelo_init(a[0], py::str("Not a valid IODD: \"") + py::str(a[1]) + py::str("\""));
        return py::none();
    });
    b.fixed("NotSupportedBySimDeviceException", "VarneloException",
            "Function not supported by simulation device exception", "Function not supported by simulation device");
    b.defaulted("SimNotPluggedinException", "VarneloException", "Simulation device or master not plugged in exception",
                "Simulation device or master not plugged in", true);
    b.fixed("NotSimulatorException", "VarneloException", "Not simulator exception", "not simulator");
    b.make("NotAvailableException", "VarneloException", "Operation not available exception, check port config",
           {"message"}, [](Args& a) {
               varnelo_init(a[0], py::reinterpret_borrow<py::object>(a[1]) + py::str(" not active"));
               return py::none();
           });
    b.fixed("NoIoLinkException", "NotAvailableException", "IO-Link not active exception", "IO-Link not active");
    b.plain("IndexUnavailableException", "VarneloException", "Index unavailable exception.");
    b.plain("TTimeException", "VarneloException", "TTime exception.");
    b.plain("RecordFieldException", "VarneloException", "Record field exception.");
    b.plain("BlockParameterException", "VarneloException", "Block parameter exception");
    b.fixed("BlockParameterNotAllowedException", "BlockParameterException",
            "Block parameter command not allowed exception", "Block parameter command not allowed");
    b.fixed("BlockParameterAlreadyActiveException", "BlockParameterException",
            "Block parameter already active exception", "Block parameter already active");
    b.fixed("BlockParameterWritingNotActiveException", "BlockParameterException",
            "Block parameter writing not active exception", "Block parameter writing not active");
    b.fixed("BlockParameterReadingNotActiveException", "BlockParameterException",
            "Block parameter reading not active exception", "Block parameter reading not active");
}

}  // namespace tv::utility
