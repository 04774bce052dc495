#include "common/errors.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_KavrelSim, m) {
    tv::register_translator();
    m.doc() = "Simulated IO-Link masters and devices.";
    py::module_ base = py::module_::import("tarnvik.base._KavrelBase");
    m.attr("_KavrelBase") = base;
    m.attr("Halvix") = base.attr("Halvix");
}
