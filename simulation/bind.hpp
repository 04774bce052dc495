// The areas of the simulation module, bound in load order by module.cpp.
#pragma once

#include <pybind11/pybind11.h>

namespace tv::simulation {

namespace py = pybind11;

// Simulated masters: base driver, common master base, master core and master driver, in this order.
void bind_sim_base_driver(py::module_& m);
void bind_sim_master_common(py::module_& m);
void bind_sim_master_core(py::module_& m);
void bind_sim_master_driver(py::module_& m);

}  // namespace tv::simulation
