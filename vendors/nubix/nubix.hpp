// The Nubix family: core rows here, the IP and Bluetooth LE rows in their own files.
#pragma once

#include "vendors/bind.hpp"

namespace tv::vendors {

void bind_nubix_ip_base(py::module_& m);
void bind_nubix_ip_master(py::module_& m);
void bind_nubix_ble(py::module_& m);

}  // namespace tv::vendors
