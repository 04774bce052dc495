// The areas of the simulation module, bound in load order by module.cpp.
#pragma once

#include <pybind11/pybind11.h>

namespace tv::sim {

namespace py = pybind11;

void bind_imports(py::module_& m);
// Simulated masters (simulation/master/): base driver, common master base, master core and master driver.
void bind_sim_base_driver(py::module_& m);
void bind_sim_master_common(py::module_& m);
void bind_sim_master_core(py::module_& m);
void bind_sim_master_driver(py::module_& m);
// Simulated devices (simulation/device/).
void bind_sim_data(py::module_& m);
void bind_sim_common(py::module_& m);
void bind_sim_core(py::module_& m);
void bind_sim(py::module_& m);

}  // namespace tv::sim
