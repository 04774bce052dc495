#include "vendors/tmg/tmg_transport_ops.hpp"

namespace tv::tmg {

void add_tmg_usb_base_ops(OpBodies&) {}
void add_tmg_usb_comm_ops(OpBodies&) {}
void add_tmg_usb_device_ops(OpBodies&) {}

}  // namespace tv::tmg
