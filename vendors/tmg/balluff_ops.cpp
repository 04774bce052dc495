#include "vendors/tmg/tmg_transport_ops.hpp"

namespace tv::tmg {

void add_balluff_master_ops(OpBodies&) {}
void add_balluff_v1_ops(OpBodies&) {}
void add_balluff_v2_ops(OpBodies&) {}

}  // namespace tv::tmg
