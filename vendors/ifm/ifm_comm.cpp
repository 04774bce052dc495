#include "vendors/bind.hpp"
#include "vendors/ifm/ifm_ops.hpp"
#include "vendors/module/util.hpp"

namespace tv::vendors {

using namespace params;

namespace ifm_comm_classes {

std::vector<Param> tlg_params() {
    return {"address", "sendRcvFnc", "adr", "stat", n("data"), n("auth"), arg("cid") = -1, n("iodd"), f("noLock"),
            zero("timeout")};
}

std::vector<Param> set_params(bool as_str) {
    std::vector<Param> p = {"address", "sendRcvFnc", "adr", "stat", "value", n("auth"), arg("cid") = -1,
                            n("duration"), n("iodd"), f("noLock")};
    if (as_str) p.push_back(f("asStr"));
    return p;
}

void bind_comm_driver(py::module_& m) {
    ClassBuilder c(m, "IfmCommDriver", {}, "ifm communication driver");
    nested(c, m, "Duration", {m.attr("DrvStrEnum")}, "Duration of a value or a subscription", {},
           {{"LIFETIME", py::str("lifetime")}, {"UPTIME", py::str("uptime")}, {"ONCE", py::str("once")}});
    add_port_status(c, m);
    family::Bodies bodies;
    ifm::add_ifm_comm_ops(bodies);
    add_ops(c, attach({
        {"_checkUpdateEvents", {n("address")}, M, [](Args&) -> py::object { return py::none(); }},
        {"_getTagInfo", {"address", "tree", "sendRcvFnc", "stat", f("noLock")}, S},
        {"_getMasterInfo", {"address", "tree", "options", "sendRcvFnc", "stat", f("noLock")}, S},
        {"_getTlgValue", tlg_params(), S},
        {"_getTlgMulti",
         {"address", "sendRcvFnc", "adrs", "stat", n("auth"), arg("cid") = -1, arg("base") = "", n("strip"), n("iodd"),
          f("noLock")},
         S},
        {"_getTlgData", tlg_params(), S},
        {"_setTlgValueStr", set_params(false), S},
        {"_setTlgValue", set_params(true), S},
        {"_getSubscriptionInfo", {"address", "sendRcvFnc", "adr", "stat", "callback", n("auth"), arg("cid") = -1}, S},
        {"_subscribe",
         {"address", "sendRcvFnc", "adr", "stat", "callback", "datatosend", n("auth"), arg("cid") = -1, n("duration")},
         S},
        {"_unsubscribe", {"address", "sendRcvFnc", "adr", "stat", "callback", n("auth"), arg("cid") = -1}, S},
        {"_getTlg", tlg_params(), S},
        {"_getTreeSub", {"tree", "sub", f("retData"), n("name"), t("raiseException")}, S},
        {"_getTreeValueList", {"tree", "adr", n("name"), t("raiseException")}, S},
        {"_getTreeType", {"tree", "adr", n("name"), t("raiseException")}, S},
        {"_getTreeValueInfo", {"tree", "adr", n("name"), t("raiseException")}, S},
        {"_getServicesEnd", {"tree", n("sub"), n("ident"), arg("pre") = "", n("name")}, S},
        {"_hasService", {"tree", n("sub"), n("ident"), arg("pre") = ""}, S},
        {"_getServices",
         {"tree", arg("sub") = "", n("ident"), arg("pre") = "", n("name"), f("stripGetSetData"), n("strip")}, S},
    }, bodies, "IfmCommDriver"), not_yet());
    c.finish();
}

}  // namespace ifm_comm_classes

void bind_ifm_comm(py::module_& m) {
    using namespace ifm_comm_classes;
    bind_comm_driver(m);
    {
        ClassBuilder c(m, "IfmBaseDriver", {}, "ifm base driver mixin");
        family::Bodies bodies;
        ifm::add_ifm_base_ops(bodies);
        add_ops(c, attach({{"__init__", {}},
                           {"_getTree", {"address", "sendRcv", "stat", n("auth"), arg("cid") = -1, f("noLock")}},
                           {"_getSubscribedPorts", {"address"}}},
                          bodies, "IfmBaseDriver"), not_yet());
        c.finish();
    }
    auto bs = bases(m, {"IfmCommDriver", "IpCommDriver"});
    ClassBuilder c(m, "IfmIpCommDriver", bs, "ifm IP comm driver");
    family::Bodies ip_bodies;
    ifm::add_ifm_ip_comm_ops(ip_bodies);
    add_vops(c, bs, ifm::attach_some({{"__init__", {}}}, ip_bodies, "IfmIpCommDriver"));
    c.finish();
}

}  // namespace tv::vendors
