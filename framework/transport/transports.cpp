#include "framework/bind.hpp"
#include "framework/transport/transport.hpp"

namespace tv::framework {

void bind_transport(py::module_& m) {
    bind_tcp_listener_base_driver(m);
    bind_eth_drivers(m);
    bind_ble_drivers(m);
    bind_comm_drivers(m);
    bind_ip_master_drivers(m);
    bind_usb_serial_drivers(m);
}

}  // namespace tv::framework
