#include "vendors/tmg/tmg_transport_ops.hpp"

namespace tv::tmg {

void add_tmg_ip_base_ops(OpBodies&) {}
void add_tmg_ip_comm_ops(OpBodies&) {}

}  // namespace tv::tmg
