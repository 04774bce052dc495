// The areas of the vendor module, bound in load order by module/module.cpp.
#pragma once

#include <pybind11/pybind11.h>

namespace tv::vendors {

namespace py = pybind11;

void bind_frame(py::module_& m);
void bind_tmg_master(py::module_& m);
void bind_tmg_ip(py::module_& m);
void bind_balluff(py::module_& m);
void bind_tmg_ip_device(py::module_& m);
void bind_rest_transport(py::module_& m);
void bind_rest_master(py::module_& m);
void bind_ifm_comm(py::module_& m);
void bind_ifm_ip_base(py::module_& m);
void bind_ifm_master(py::module_& m);
void bind_tmg_usb(py::module_& m);
void bind_ifm_usb(py::module_& m);
void bind_turck(py::module_& m);
void bind_iq2_ip(py::module_& m);
void bind_iq2_master(py::module_& m);
void bind_nubix(py::module_& m);
void bind_driver_list(py::module_& m);

}  // namespace tv::vendors
