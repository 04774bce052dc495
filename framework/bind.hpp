// The areas of the framework module, bound in load order by module.cpp.
#pragma once

#include <pybind11/pybind11.h>

namespace tv::framework {

namespace py = pybind11;

void bind_imports(py::module_& m);
void bind_hybrid_method(py::module_& m);
void bind_enum_bases(py::module_& m);
void bind_dbg_lock(py::module_& m);
void bind_base_driver(py::module_& m);
void bind_master_bridge(py::module_& m);
void bind_master_driver(py::module_& m);
void bind_device(py::module_& m);
void bind_base_master(py::module_& m);
void bind_common_master_driver(py::module_& m);
void bind_common_drv(py::module_& m);
void bind_transport(py::module_& m);
void complete_master_events(py::module_& m);

}  // namespace tv::framework
