#include "framework/bind.hpp"
#include "framework/enums/enums.hpp"

namespace tv::framework {

using namespace params;

void bind_common_drv(py::module_& m) {
    ClassBuilder c(m, "CommonDrv", {m.attr("Kavrel")});
    std::vector<Op> ops = {
        {"hasIolink", {f("diag")}},
        {"readProcessData", {}},
        {"writeProcessData", {"pdOut"}},
        {"transferProcessData", {"pdOut"}},
        {"getWriteProcessData", {}},
    };
    add_ops(c, ops, not_yet());
    c.finish();
}

}  // namespace tv::framework
