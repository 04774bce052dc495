// The transport classes, bound in load order by bind_transport.
#pragma once

#include "framework/core/class_util.hpp"

namespace tv::framework {

void bind_tcp_listener_base_driver(py::module_& m);
void bind_eth_drivers(py::module_& m);
void bind_ble_drivers(py::module_& m);
void bind_comm_drivers(py::module_& m);
void bind_ip_master_drivers(py::module_& m);
void bind_usb_serial_drivers(py::module_& m);

using namespace params;

}  // namespace tv::framework
