#include "common/module.hpp"

namespace py = pybind11;

TV_MODULE(_Kavrel, m) {
    m.doc() = "IO-Link master driver families.";
    py::module_ base = py::module_::import("tarnvik.base._KavrelBase");
    m.attr("_KavrelBase") = base;
    m.attr("_KavrelSim") = py::module_::import("tarnvik.base._KavrelSim");
    m.attr("Halvix") = base.attr("Halvix");
}
