#include "vendors/tmg/tmg_transport_ops.hpp"

namespace tv::tmg {

void add_tmg_usb_master_ops(OpBodies&) {}
void add_tmg_usb_commands_ops(OpBodies&) {}

}  // namespace tv::tmg
