// Identification, identifier matching and the JSON self-description of the simulated device core.
#include "simulation/device/sim_core.hpp"

#include "common/family/bytes.hpp"

#include <pybind11/detail/exception_translation.h>

namespace tv::sim {

namespace {

// Bytes print as upper-case hexadecimal pairs with single spaces; anything else JSON cannot
// hold prints as its text.
py::object json_default() {
    // Built on first use and then kept for the life of the process; later calls hand out a new
    // reference to the same function.
    static PyObject* fn = nullptr;
    if (fn) return py::reinterpret_borrow<py::object>(fn);
    FunctionSpec spec;
    spec.name = "default";
    spec.params = {"obj"};
    fn = leak(make_function(spec, [](Args& a) -> py::object {
        if (is_bytes_like(a[0])) {
            Bytes b = buffer_bytes(a[0]);
            return py::str(family::hex(b, " "));
        }
        return py::str(a[0]);
    }));
    return py::reinterpret_borrow<py::object>(fn);
}

// The pattern must cover the whole value, ignoring case: "ab.*" matches "ABC" but not "xABC". None
// never matches.
bool text_matches(py::handle pattern, py::handle value) {
    if (value.is_none()) return false;
    Ref re = at(sim_module(), "re");
    Ref flags = at(re, "IGNORECASE");
    Ref rx, subject;
    if (bytes_like(value)) {
        // Python's re refuses a text pattern on bytes, so for a bytes value the pattern is encoded
        // too.
        Ref encoded_pattern = call(pattern, "encode", nm("utf-8"));
        rx = call(re, "compile", encoded_pattern, flags);
        subject = own(to_bytes(buffer_bytes(value)));
    } else {
        rx = call(re, "compile", pattern, flags);
        subject = PyUnicode_Check(value.ptr()) ? Ref::borrow(value) : Ref::steal(PyObject_Str(value.ptr()));
    }
    return !call(rx, "fullmatch", subject).is_none();
}

}  // namespace

// Must be called from inside a catch handler, because the bare throw rethrows the exception being
// handled. A C++ exception is first translated to a Python error by pybind11 and then fetched as
// an object.
py::object error_object() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        return e.value();
    } catch (...) {
        py::detail::try_translate_exceptions();
        py::error_already_set e;
        return e.value();
    }
}

py::object json_text(py::handle value) {
    Ref json = at(sim_module(), "json");
    Ref dflt = own(json_default());
    Ref indent = new_int(4);
    // With ensure_ascii off, non-ASCII characters stay readable in the text instead of becoming
    // escapes.
    return invoke_kw(json, "dumps", {value, indent, Py_False, dflt}, kw_names({"indent", "ensure_ascii", "default"}))
        .object();
}

py::object device_info(py::handle self, py::handle ident_indexes, py::handle data) {
    Ref result = new_dict();
    bool valid = false;
    Ref indexes;
    {
        // Asking for an iterator only tests whether several indexes were given. A single number
        // fails the test, the error is cleared, and the number becomes a list of one.
        PyObject* it = PyObject_GetIter(ident_indexes.ptr());
        if (it) {
            Py_DECREF(it);
            indexes = Ref::steal(PySequence_List(ident_indexes.ptr()));
        } else {
            PyErr_Clear();
            indexes = new_list();
            append(indexes, ident_indexes);
        }
    }
    Ref iodd = at(self, "iodd");
    Ref zero = new_int(0);
    // For a core that is not a simulated device, a value at index 16 decides the route: if there
    // is one, all indexes are read from this core, otherwise through the description's _readEx.
    bool own_read = false;
    if (!is_true(call(self, "isSimDevice"))) {
        Ref first = new_int(16);
        own_read = !own(core_read(self, first, zero, Py_True, Py_None)).is_none();
    }
    Ref master_cls = at(sim_module(), "IoddMasterDriver");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(indexes.get()); ++i) {
        Ref idx = Ref::borrow(PyList_GET_ITEM(indexes.get(), i));
        Ref var = call(iodd, "_getIndexVar", idx);
        // An index the description does not know is left out of the result.
        if (!is_true(var)) continue;
        Ref name = call(master_cls, "getIdentName", idx, var);
        Ref value = none_ref();
        Ref failure;
        try {
            if (own_read) {
                Ref logger = at(iodd, "_logger");
                Ref text = new_str("reading index %s");
                call(logger, "rw", text, idx);
                value = own(core_read(self, idx, zero, Py_True, data));
            } else {
                value = call(iodd, "_readEx", idx, zero, data);
            }
            // One non-empty value is enough to make the result valid. If every value is None,
            // empty or failed, the caller gets None instead of a dictionary.
            if (!value.is_none() && is_true(value)) valid = true;
        } catch (py::error_already_set& e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
            // and end the loop.
            if (!e.matches(PyExc_Exception)) throw;
            failure = Ref::borrow(e.value());
        } catch (Error&) {
            failure = own(error_object());
        }
        // Handled outside the handler: the caught error holds pybind11 objects.
        if (failure) {
            Ref handler = at(iodd, "_errorHandler");
            call(handler, "handleError", failure, zero);
            // A failed index still appears in the result, with None as its value, and the loop
            // goes on with the next one.
            value = none_ref();
        }
        put_item(result, name, value);
    }
    if (!valid) return py::none();
    return std::move(result).object();
}

// Stops at the first identification value that matches. When device_info finds no valid value it
// returns None, which counts as no match.
bool match_identifier(py::handle self, py::handle text, py::handle ident_indexes) {
    Ref info = own(device_info(self, ident_indexes, Py_None));
    if (!is_true(info)) return false;
    Ref values = Ref::steal(PySequence_List(call(info, "values").get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
        if (text_matches(text, PyList_GET_ITEM(values.get(), i))) return true;
    }
    return false;
}

py::object info_text(py::handle self, py::handle name) {
    Ref outer = new_dict();
    // An invalid driver is not queried at all; its name simply maps to "invalid".
    if (!flag(self, "_valid")) {
        Ref invalid = new_str("invalid");
        put_item(outer, name, invalid);
        return json_text(outer);
    }
    Ref master_info, dev_info, failure;
    // Both calls share one handler: if either fails, the error text stands in for the master
    // information as well as the device information, and the description is still produced.
    try {
        master_info = call(self, "getMasterInfo");
        dev_info = call(self, "getDeviceInfo");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = Ref::borrow(e.value());
    } catch (Error&) {
        failure = own(error_object());
    }
    if (failure) {
        master_info = Ref::steal(PyObject_Str(failure.get()));
        dev_info = Ref::borrow(master_info);
    }
    Ref undef = own(halvix_attr("undefIfNone"));
    Ref master = at(self, "master");
    Ref rec = new_dict();
    // The keys appear in the JSON in the order of these calls, as Python dictionaries keep
    // insertion order.
    auto set = [&](const char* key, Ref v) {
        family::put(rec.handle(), key, v.handle());
    };
    set("address", master.is_none() ? new_str("undefined") : at(master, "address"));
    set("port", tv::call(undef, at(self, "port")));
    {
        Ref base = at(self, "baseDrv");
        Ref info = call(base, "getDriverInfo");
        set("driverInfo", tv::call(undef, info));
    }
    set("masterInfo", tv::call(undef, master_info));
    set("mode", new_str("Simulation"));
    set("connected", at(self, "_connected"));
    set("pluggedin", at(self, "_pluggedin"));
    set("deviceInfo", tv::call(undef, dev_info));
    put_item(outer, name, rec);
    return json_text(outer);
}

}  // namespace tv::sim
