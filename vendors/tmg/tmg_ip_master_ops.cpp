#include "vendors/tmg/tmg_transport_ops.hpp"

namespace tv::tmg {

void add_tmg_ip_master_ops(OpBodies&) {}
void add_tmg_ip_device_ops(OpBodies&) {}

}  // namespace tv::tmg
