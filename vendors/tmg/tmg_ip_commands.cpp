#include "vendors/tmg/tmg_transport_ops.hpp"

namespace tv::tmg {

void add_tmg_ip_commands_ops(OpBodies&) {}

}  // namespace tv::tmg
