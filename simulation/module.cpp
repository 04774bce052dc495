#include "common/module.hpp"
#include "simulation/bind.hpp"

namespace py = pybind11;

TV_MODULE(_KavrelSim, m) {
    using namespace tv::simulation;
    m.doc() = "Simulated IO-Link masters and devices.";
    py::module_ base = py::module_::import("tarnvik.base._KavrelBase");
    m.attr("_KavrelBase") = base;
    m.attr("Halvix") = base.attr("Halvix");

    // Simulated masters.
    bind_sim_base_driver(m);
    bind_sim_master_common(m);
    bind_sim_master_core(m);
    bind_sim_master_driver(m);
}
