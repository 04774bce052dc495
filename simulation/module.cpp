#include "common/module.hpp"

namespace py = pybind11;

TV_MODULE(_KavrelSim, m) {
    m.doc() = "Simulated IO-Link masters and devices.";
    py::module_ base = py::module_::import("tarnvik.base._KavrelBase");
    m.attr("_KavrelBase") = base;
    m.attr("Halvix") = base.attr("Halvix");
}
