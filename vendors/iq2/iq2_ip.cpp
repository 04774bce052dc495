#include "vendors/bind.hpp"
#include "vendors/iq2/iq2_ops.hpp"
#include "vendors/module/util.hpp"

namespace tv::vendors {

using namespace params;

void bind_iq2_ip(py::module_& m) {
    {
        ClassBuilder c(m, "Iq2CommDriver", {}, "IQ2 communication driver.");
        add_port_status(c, m);
        add_ops(c, {{"_checkUpdateEvents", {n("address")}, M, [](Args&) -> py::object { return py::none(); }}},
                not_yet());
        c.finish();
    }
    ClassBuilder(m, "Iq2BaseDriver", {}, "IQ2 base driver").finish();
    {
        auto bs = bases(m, {"Iq2CommDriver", "IpCommDriver"});
        ClassBuilder c(m, "Iq2IpCommDriver", bs, "IQ2 IP comm driver");
        family::Bodies bodies;
        iq2::add_iq2_ip_comm_ops(bodies);
        add_vops(c, bs, attach({{"__init__", {}}}, bodies, "Iq2IpCommDriver"));
        c.finish();
    }
    auto bs = bases(m, {"UdpBaseDriver", "IoddBaseDriver", "Iq2BaseDriver", "Iq2IpCommDriver"});
    ClassBuilder c(m, "Iq2IpBaseDriver", bs, "IQ2 IP base driver");
    family::Bodies bodies;
    iq2::add_iq2_ip_base_ops(bodies);
    add_vops(c, bs, attach({
        {"__init__", {n("driverPaths"), n("options"), zero("portNumbering")}},
        {"getMaster", {"target", n("options"), f("connect")}},
        {"getMasterInfo", {"address", "stat", f("noLock")}},
        {"discover", {n("address"), n("options"), n("match")}},
        {"discoveryBlink", {"target"}},
        {"refreshOptions", {"options"}},
        {"_processDiscoverRet", {"data", "addr"}},
        {"_processDiscoverData", {"data", "addr", n("options")}},
        {"_checkAndStopStreaming", {"stat"}},
        {"driverName", {}, S, returns_text("IQ2-IP")},
        {"getMasterDriverType", {}, S, class_named("Iq2IpMasterDriver")},
    }, bodies, "Iq2IpBaseDriver"));
    iq2::ip_base_state().declare(c);
    iq2::ip_base_state().attach(c.finish());
}

}  // namespace tv::vendors
