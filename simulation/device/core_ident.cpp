// Identification, identifier matching and the JSON self-description of the simulated device core.
#include "simulation/device/sim_core.hpp"

#include <pybind11/detail/exception_translation.h>

namespace tv::sim {

namespace {

// Bytes print as upper-case hexadecimal pairs with single spaces; anything else JSON cannot
// hold prints as its text.
py::object json_default() {
    static PyObject* fn = nullptr;
    if (fn) return py::reinterpret_borrow<py::object>(fn);
    FunctionSpec spec;
    spec.name = "default";
    spec.params = {"obj"};
    fn = leak(make_function(spec, [](Args& a) -> py::object {
        if (is_bytes_like(a[0])) {
            static const char* digits = "0123456789ABCDEF";
            Bytes b = buffer_bytes(a[0]);
            std::string out;
            for (size_t i = 0; i < b.size(); ++i) {
                if (i) out += ' ';
                out += digits[b[i] >> 4];
                out += digits[b[i] & 0xF];
            }
            return py::str(out);
        }
        return py::str(a[0]);
    }));
    return py::reinterpret_borrow<py::object>(fn);
}

bool text_matches(py::handle pattern, py::handle value) {
    if (value.is_none()) return false;
    if (is_bytes_like(value)) {
        py::object rx = sim_attr("re").attr(nm("compile"))(py::reinterpret_borrow<py::object>(pattern).attr(nm("encode"))("utf-8"),
                                                      sim_attr("re").attr(nm("IGNORECASE")));
        return !rx.attr(nm("fullmatch"))(py::bytes(py::reinterpret_borrow<py::object>(value))).is_none();
    }
    py::object rx = sim_attr("re").attr(nm("compile"))(pattern, sim_attr("re").attr(nm("IGNORECASE")));
    py::object text = PyUnicode_Check(value.ptr()) ? py::reinterpret_borrow<py::object>(value) : py::str(value);
    return !rx.attr(nm("fullmatch"))(text).is_none();
}

}  // namespace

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
    using namespace pybind11::literals;
    return sim_attr("json").attr(nm("dumps"))(value, "indent"_a = 4, "ensure_ascii"_a = false, "default"_a = json_default());
}

py::object device_info(py::handle self, py::handle ident_indexes, py::handle data) {
    py::dict result;
    bool valid = false;
    py::object indexes = py::reinterpret_borrow<py::object>(ident_indexes);
    PyObject* it = PyObject_GetIter(indexes.ptr());
    if (it) {
        Py_DECREF(it);
    } else {
        PyErr_Clear();
        indexes = py::list(py::make_tuple(indexes));
    }
    py::object iodd = self.attr(nm("iodd"));
    bool own_read = false;
    if (!truthy(call(self, "isSimDevice"))) {
        own_read = !core_read(self, py::int_(16), py::int_(0), py::bool_(true), py::none()).is_none();
    }
    py::object ident_name = sim_attr("IoddMasterDriver").attr(nm("getIdentName"));
    for (py::handle idx : indexes) {
        py::object var = call(iodd, "_getIndexVar", idx);
        if (!truthy(var)) continue;
        py::object name = ident_name(idx, var);
        py::object value = py::none();
        try {
            if (own_read) {
                call(iodd.attr(nm("_logger")), "rw", py::str("reading index %s"), idx);
                value = core_read(self, idx, py::int_(0), py::bool_(true), data);
            } else {
                value = call(iodd, "_readEx", idx, py::int_(0), data);
            }
            if (!value.is_none() && truthy(value)) valid = true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            call(iodd.attr(nm("_errorHandler")), "handleError", e.value(), py::int_(0));
            value = py::none();
        } catch (Error&) {
            call(iodd.attr(nm("_errorHandler")), "handleError", error_object(), py::int_(0));
            value = py::none();
        }
        result[name] = value;
    }
    if (!valid) return py::none();
    return result;
}

bool match_identifier(py::handle self, py::handle text, py::handle ident_indexes) {
    py::object info = device_info(self, ident_indexes, py::none());
    if (!truthy(info)) return false;
    for (py::handle v : info.attr(nm("values"))()) {
        if (text_matches(text, v)) return true;
    }
    return false;
}

py::object info_text(py::handle self, py::handle name) {
    py::dict outer;
    if (!truthy(self.attr(nm("_valid")))) {
        outer[name] = "invalid";
        return json_text(outer);
    }
    py::object master_info, dev_info;
    try {
        master_info = call(self, "getMasterInfo");
        dev_info = call(self, "getDeviceInfo");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        master_info = dev_info = py::str(e.value());
    } catch (Error&) {
        master_info = dev_info = py::str(error_object());
    }
    py::object undef = halvix_attr("undefIfNone");
    py::object master = self.attr(nm("master"));
    py::dict rec;
    rec["address"] = master.is_none() ? py::object(py::str("undefined")) : master.attr(nm("address"));
    rec["port"] = undef(self.attr(nm("port")));
    rec["driverInfo"] = undef(call(self.attr(nm("baseDrv")), "getDriverInfo"));
    rec["masterInfo"] = undef(master_info);
    rec["mode"] = "Simulation";
    rec["connected"] = self.attr(nm("_connected"));
    rec["pluggedin"] = self.attr(nm("_pluggedin"));
    rec["deviceInfo"] = undef(dev_info);
    outer[name] = rec;
    return json_text(outer);
}

}  // namespace tv::sim
