#include "vendors/tmg/tmg_transport_ops.hpp"

namespace tv::tmg {

void add_tmg_usb_link_ops(OpBodies&) {}

}  // namespace tv::tmg
