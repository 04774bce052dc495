#include "simulation/bind.hpp"
#include "simulation/device/sim_core.hpp"

namespace tv::sim {

namespace {

py::object from_import(const char* module, const char* name) {
    py::object mod = py::module_::import(module);
    if (py::object value = getattr_or_null(mod, name)) return value;
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw py::error_already_set();
}

}  // namespace

void bind_imports(py::module_& m) {
    set_sim_module(m);
    m.attr("IntEnum") = from_import("enum", "IntEnum");
    m.attr("deque") = from_import("collections", "deque");
    for (const char* name : {"re", "zlib", "queue", "time", "json", "threading", "struct"})
        m.attr(name) = py::module_::import(name);
    py::module_::import("os.path");
    m.attr("os") = py::module_::import("os");
    m.attr("bitstring") = py::module_::import("bitstring");
    for (const char* name :
         {"Halvix", "MultiDataFunc", "SubAccMode", "IoddBaseDriver", "CommonMasterDriver", "IoddMasterDriver", "Kavrel"})
        m.attr(name) = from_import("tarnvik.base._KavrelBase", name);
}

}  // namespace tv::sim
