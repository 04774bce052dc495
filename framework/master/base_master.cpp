#include "framework/bind.hpp"
#include "framework/enums/enums.hpp"

namespace tv::framework {

using namespace params;

void bind_base_master(py::module_& m) {
    ClassBuilder c(m, "BaseMaster", {m.attr("IoddMasterDriver")});
    const auto S = OpKind::Static;
    std::vector<Op> ops = {
        {"__init__", {}},
        {"connect", {n("options"), f("check"), t("activatePorts")}},
        {"disconnect", {n("options"), f("force"), f("removeDriverOrigin"), f("check")}},
        {"getEventCallback", {n("port")}},
        {"setEventCallback", {n("port"), n("callback"), n("iodd")}},
        {"getEventCollectionSize", {n("port")}},
        {"setEventCollectionSize", {"port", "size"}},
        {"getEventCollection", {n("port")}},
        {"clearEventCollection", {n("port")}},
        {"registerWaitEvent",
         {"port", n("eventcode"), n("drvmode"), n("drvsource"), n("iodd"), n("command"), n("args"), n("kwargs")}},
        {"getWaitEvent", {"ports"}},
        {"popWaitEvent", {"ports"}},
        {"getWaitEventRet", {"ports"}},
        {"execWaitEventCommand", {"ports"}},
    };
    add_ops(c, ops, not_yet());
    c.property("eventCheckPeriod", not_yet(), not_yet());
    add_ops(c,
            {{"multiDataCapabilities", {}, S},
             {"driverName", {}, S},
             {"getIoddMasterBridge", {}},
             {"__repr__", {}}},
            not_yet());
    c.finish();
}

}  // namespace tv::framework
