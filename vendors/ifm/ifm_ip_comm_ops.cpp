// IfmIpCommDriver: the IP request mixin.
#include "vendors/ifm/ifm_ip_util.hpp"
#include "vendors/ifm/ifm_ops.hpp"

namespace tv::ifm {

using namespace family;

void add_ifm_ip_comm_ops(Bodies& b) {
    using namespace ip_family;
    b["__init__"] = [](Args& a) -> py::object {
        run_init(fw("IpCommDriver"), {a[0]});
        run_init(cls_of("IfmCommDriver"), {a[0]});
        return py::none();
    };
}

}  // namespace tv::ifm
