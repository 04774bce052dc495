/*
 * Registers the Python class `CommonDrv` on top of `Kavrel`, which must already be an attribute of
 * the module. A table ties method names to implementations; write and transfer take the extra
 * argument `pdOut`.
 */
#include "framework/bind.hpp"
#include "framework/device/common_drv.hpp"
#include "framework/enums/enums.hpp"

namespace tv::framework {

using namespace params;

void bind_common_drv(py::module_& m) {
    ClassBuilder c(m, "CommonDrv", {m.attr("Kavrel")});
    std::vector<Op> ops = {
        {"hasIolink", {f("diag")}, OpKind::Method, has_iolink()},
        {"readProcessData", {}, OpKind::Method, read_process_data()},
        {"writeProcessData", {"pdOut"}, OpKind::Method, write_process_data()},
        {"transferProcessData", {"pdOut"}, OpKind::Method, transfer_process_data()},
        {"getWriteProcessData", {}, OpKind::Method, get_write_process_data()},
    };
    add_ops(c, ops, not_yet());
    c.finish();
}

}  // namespace tv::framework
