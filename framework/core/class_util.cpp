#include "framework/core/class_util.hpp"
#include "common/family/json.hpp"

#include "common/pyutil.hpp"

namespace tv::framework {

namespace {
PyObject* framework_module = nullptr;
}

void set_framework_module(py::module_ m) { framework_module = m.inc_ref().ptr(); }

py::module_ fw() { return py::reinterpret_borrow<py::module_>(framework_module); }

py::object json_text(py::handle value) { return family::json_text(value).object(); }

void log_debug(const char* text) {
    // The logger may give the GIL up: nothing of pybind11's is alive across the call.
    static PyObject* const iodd_name = interned("iodd");
    static PyObject* const logger_name = interned("_logger");
    static PyObject* const debug_name = interned("debug");
    Ref iodd = get_attr(Ref::from(halvix_attr("CommonDriverManager")), iodd_name);
    if (iodd.is_none()) return;
    call_method(get_attr(iodd, logger_name), debug_name, Ref::steal(PyUnicode_FromString(text)));
}

}  // namespace tv::framework
