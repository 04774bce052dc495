#include "common/errors.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_KavrelBase, m) {
    tv::register_translator();
    m.doc() = "Driver framework: enumerations, base and master drivers, device facade and transports.";
    m.attr("Halvix") = py::module_::import("tarnvik.base.Halvix");
}
