#include "framework/core/class_util.hpp"

#include "common/pyutil.hpp"

namespace tv::framework {

namespace {
PyObject* framework_module = nullptr;
}

void set_framework_module(py::module_ m) { framework_module = m.inc_ref().ptr(); }

py::module_ fw() { return py::reinterpret_borrow<py::module_>(framework_module); }

py::object json_text(py::handle value) {
    return fw().attr("json").attr("dumps")(value, py::arg("indent") = 4, py::arg("ensure_ascii") = false);
}

void log_debug(const char* text) {
    py::object iodd = halvix_attr("CommonDriverManager").attr("iodd");
    if (iodd.is_none()) return;
    iodd.attr("_logger").attr("debug")(text);
}

}  // namespace tv::framework
