#include "simulation/bind.hpp"
#include "common/class_toolkit.hpp"
#include "simulation/device/sim_core.hpp"

namespace tv::sim {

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
