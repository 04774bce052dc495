// The per-port device drivers NubixIp and NubixBle: what both transports share.
#include "vendors/nubix/nubix_ops.hpp"

#include "common/pyutil.hpp"

namespace tv::nubix {

namespace device_ops {

// A Nubix master serves one device: it goes with the device's disconnect.
void disconnect_master(py::handle, py::handle master, py::handle) { family::call_kw(master, "disconnect", {}); }

}  // namespace device_ops

void add_device_shared_ops(family::Bodies& b) {
    family::IpDevice how;
    how.on_disconnect = device_ops::disconnect_master;
    how.pd_valid_needs_connection = true;
    family::add_ip_device_ops(b, how);
}

}  // namespace tv::nubix
