#include "framework/bind.hpp"
#include "framework/enums/enums.hpp"
#include "framework/master/master_driver.hpp"

namespace tv::framework {

using namespace params;

namespace {

Impl not_supported() {
    return [](Args&) -> py::object { raise_named("NotSupportedError"); };
}

}  // namespace

void bind_base_master(py::module_& m) {
    ClassBuilder c(m, "BaseMaster", {m.attr("IoddMasterDriver")}, "Base master driver.");
    const auto S = OpKind::Static;
    const auto M = OpKind::Method;
    std::vector<Op> ops = {
        {"__init__", {}, M,
         [](Args& a) -> py::object {
             py::object master = fw_class("IoddMasterDriver");
             py::object none = py::none();
             master.attr("__init__")(a[0], none, none, none, false);
             a[0].attr("commands") = master.attr("_emptyCommands");
             return py::none();
         },
         "Make a master without function: its operations raise NotSupportedError."},
        {"connect", {n("options"), f("check"), t("activatePorts")}},
        {"disconnect", {n("options"), f("force"), f("removeDriverOrigin"), f("check")}},
    };
    for (Op& op : event_op_rows()) ops.push_back(std::move(op));
    // The texts of the working masters' operations would mislead here.
    for (Op& op : ops)
        if (!op.impl) op.doc = "Not supported by a master without function: raises NotSupportedError.";
    add_ops(c, ops, not_supported());
    c.property("eventCheckPeriod", not_supported(), not_supported());
    add_ops(c,
            {{"multiDataCapabilities", {}, S, [](Args&) -> py::object { return py::tuple(); }},
             {"driverName", {}, S, [](Args&) -> py::object { return py::str("Base"); }},
             {"getIoddMasterBridge", {}, M,
              [](Args&) -> py::object {
                  py::object none = py::none();
                  return fw_class("IoddMasterBridge")(none, none, none, none, none, none, none, none, none, none,
                                                      none);
              }},
             {"__repr__", {}, M,
              [](Args&) -> py::object {
                  py::dict outer;
                  outer["BaseMasterDriver"] = "base master without function";
                  return json_text(outer);
              }}},
            not_yet());
    c.finish();
}

}  // namespace tv::framework
