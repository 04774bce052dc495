#include "common/module.hpp"

namespace py = pybind11;

TV_MODULE(_KavrelBase, m) {
    m.doc() = "Driver framework: enumerations, base and master drivers, device facade and transports.";
    m.attr("Halvix") = py::module_::import("tarnvik.base.Halvix");
}
