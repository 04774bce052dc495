// The per-port device drivers NubixIp and NubixBle: what both transports share.
#include "vendors/nubix/nubix_ops.hpp"

#include "common/pyutil.hpp"

namespace tv::nubix {

namespace device_ops {

// A Nubix master serves one device: it goes with the device's disconnect.
void disconnect_master(py::handle, py::handle master, py::handle) { family::call_kw(master, "disconnect", {}); }

family::IpDevice how() {
    family::IpDevice how;
    how.on_disconnect = disconnect_master;
    how.pd_valid_needs_connection = true;
    return how;
}

}  // namespace device_ops

void add_device_shared_ops(family::Bodies& b) { family::add_device_core_ops(b, device_ops::how()); }

void add_ip_device_forward_ops(family::Bodies& b) { family::add_device_forward_ops(b, device_ops::how()); }

}  // namespace tv::nubix
