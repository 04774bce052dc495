// Iq2MasterCommands: the command set of the master.
#include "vendors/iq2/iq2_master_ops.hpp"

#include "common/family/family.hpp"

namespace tv::iq2 {

void add_iq2_command_ops(family::Bodies& b) {
    using namespace master_ops;
    b["__init__"] = [](Args& a) -> py::object {
        py::handle self = a[0];
        Ref init;
        {
            Ref cls = framework_class("IoddMasterDriver");
            Ref cmds = get_attr(cls, N("IpMasterCommands"));
            init = get_attr(cmds, N("__init__"));
        }
        call(init.handle(), self, a[1]);
        Ref stat = stat_of(a[1], -1);
        set_attr(self, N("_stat"), stat);
        return py::none();
    };
    auto write_cmd = [](py::handle self, uint8_t par, Bytes val) -> py::object {
        Ref master = get_attr(self, N("_master"));
        Ref stat = get_attr(self, N("_stat"));
        return result(write_param(master, par, val, stat));
    };
    b["powerControl"] = [](Args& a) -> py::object {
        Ref as_int = Ref::steal(PyNumber_Long(a[1].ptr()));
        const uint8_t v[] = {byte_arg(as_int, "switch")};
        Ref master = get_attr(a[0], N("_master"));
        Ref stat = get_attr(a[0], N("_stat"));
        return result(iol_cmd(master, 0x13, v, stat, false));
    };
    b["setIsduCacheMode"] = [write_cmd](Args& a) -> py::object {
        return write_cmd(a[0], 0x5A, Bytes{byte_arg(a[1], "mode"), 0x00});
    };
    b["interferenceActivateInvalidMSeq"] = [write_cmd](Args& a) -> py::object {
        return write_cmd(a[0], 0x16, Bytes{byte_arg(a[1], "freq"), byte_arg(a[2], "itype")});
    };
    b["factoryReset"] = [write_cmd](Args& a) -> py::object { return write_cmd(a[0], 0x27, Bytes{0x00}); };
    b["reboot"] = [write_cmd](Args& a) -> py::object { return write_cmd(a[0], 0x26, Bytes{0x00}); };
}

}  // namespace tv::iq2
