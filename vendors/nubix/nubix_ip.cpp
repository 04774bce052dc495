/*
 * Publishes the Nubix IP classes to Python: the comm driver, the base driver, the master and the
 * device driver. For each class a table of method signatures is joined with a table of C++ bodies,
 * which the add_... functions fill, and the result is added to a class builder. The classes refer
 * to each other by name, so a class has to be finished before another one lists it among its
 * bases. The base driver and the master also get a holder for native members, which the link code
 * reads without a Python attribute lookup.
 */
#include "vendors/nubix/nubix.hpp"
#include "vendors/bind.hpp"
#include "vendors/module/util.hpp"
#include "vendors/nubix/nubix_ip_ops.hpp"
#include "vendors/nubix/nubix_ops.hpp"
#include "vendors/nubix/nubix_state.hpp"

namespace tv::vendors {

using namespace params;

namespace nubix_ip {

void bind_ip_classes(py::module_& m) {
    {
        // A scope of its own: this class must be finished before NubixIpBaseDriver lists it as a
        // base below.
        auto bs = bases(m, {"IpCommDriver"});
        ClassBuilder c(m, "NubixIpCommDriver", bs, "Nubix IP comm driver");
        family::Bodies comm;
        comm["__init__"] = [](Args& a) -> py::object {
            Ref init = get_attr(vm().attr("IpCommDriver"), family::attr_name("__init__"));
            // Passes on self alone. The parent's __init__ is fetched from the module at call time.
            call(init.handle(), {a[0]});
            return py::none();
        };
        add_vops(c, bs, attach({{"__init__", {}}}, comm, "NubixIpCommDriver"));
        c.finish();
    }
    // The order of the bases is Python's method resolution order, so a method found in
    // NubixBaseDriver wins over the same name in the classes after it.
    auto bs = bases(m, {"NubixBaseDriver", "UdpBaseDriver", "IoddBaseDriver", "NubixIpCommDriver"});
    ClassBuilder c(m, "NubixIpBaseDriver", bs, "Nubix IP base driver");
    // One bytes object serves as the default of both write commands; bytes are immutable, so
    // sharing it is harmless.
    py::bytes empty("");
    family::Bodies bodies;
    // The bodies are keyed by the same method names as the rows below, so a renamed method has to
    // be changed in both tables.
    nubix::add_nubix_ip_base_ops(bodies);
    add_vops(c, bs, attach({
        {"__init__", {n("driverPaths"), n("options"), zero("portNumbering")}},
        {"getMaster", {"target", n("options"), f("connect")}},
        {"getMasterInfo", {"address", "stat", f("noLock")}},
        {"_getMasterInfo", {"address", "stat", n("options"), f("noLock")}},
        {"discover", {n("address"), n("options"), n("match")}},
        {"refreshOptions", {"options"}},
        {"_processDiscoverRet", {"data", "addr"}},
        {"_readCmdStr", {"address", "cmd", "stat", f("noLock")}},
        {"_writeCmd", {"address", "cmd", "stat", arg("value") = empty, f("noLock")}},
        {"_writeCmdEx",
         {"address", "cmd", "stat", arg("value") = empty, f("noLock"), n("rwIsdu"), n("retries")}},
        {"_sendRcv", {"address", "udp", "stat", "stopRet", "rwIsdu", "retries"}},
        {"_sendRcvNoLock", {"address", "udp", "stat", "stopRet", "rwIsdu", "retries"}},
        {"_send", {"address", "udp"}},
        {"_rcv", {"address", "stat", "stopRet", n("rwIsdu"), f("readStream"), n("retries")}},
        {"_processMasterEventsState", inh()},
        {"_processDiscoverData", {"data", "addr", n("options")}},
        {"_checkAndStopStreaming", {"stat"}},
        {"driverName", {}, S, returns_text("nubix-IP")},
        {"getMasterDriverType", {}, S, class_named("NubixIpMasterDriver")},
    }, bodies, "NubixIpBaseDriver"));
    // The holder is declared while the class is still being built and attached once finish has
    // returned the class. The order cannot be swapped, as attach needs the finished class.
    nubix::held::ip_base().declare(c);
    nubix::held::ip_base().attach(c.finish());
}

void bind_ip_master(py::module_& m) {
    {
        // Both bases must already be in the module when this runs.
        auto bs = bases(m, {"IpMasterDriver", "NubixMasterDriver"});
        ClassBuilder c(m, "NubixIpMasterDriver", bs, "Nubix IP master");
        py::bytes empty("");
        family::Bodies bodies;
        nubix::add_nubix_ip_master_ops(bodies);
        add_vops(c, bs, attach({
            {"__init__", {"baseDrv", "address", n("options"), f("connect")}},
            {"connect", {n("options"), f("check"), t("activatePorts")}},
            {"disconnect", {n("options"), f("force"), f("removeDriverOrigin"), f("check")}},
            {"read", inh()},
            {"write", inh()},
            {"readProcessData", {"ports", "stat", f("noLock")}},
            {"writeProcessData", {"ports", "pdOut", "stat"}},
            {"transferProcessData", {"ports", "pdOut", "stat"}},
            {"setWriteProcessDataValid", {"port", "pdValid"}},
            {"getMasterInfo", {}},
            {"streamProcessDataStartCmd", {"port", arg("sampleTimeMs") = 100, n("timedSampling")}},
            {"streamProcessDataStopCmd", {}},
            {"getIoddMasterBridge", inh()},
            {"disableEventChecking", {}},
            {"enableEventChecking", {}},
            {"_startConnRefresh", {}},
            {"_stopConnRefresh", {}},
            {"_hasData", inh()},
            {"_checkRefreshConnection", inh()},
            {"_sendConnectCmd", {f("noLock"), n("timeout")}},
            {"_readCmdStr", {"cmd", "stat", f("noLock")}},
            {"_writeCmd", {"cmd", "stat", arg("value") = empty, f("noLock")}},
            {"_writeCmdEx", {"cmd", "stat", arg("value") = empty, f("noLock"), n("rwIsdu"), n("retries")}},
            {"getStreamPdInterval", {}, S, returns(py::float_(0.1))},
            {"getMinEventCheckPeriod", {}, S, returns(py::int_(0))},
            {"driverName", {}, S, driver_name_of("NubixIpBaseDriver")},
            {"getBaseDriverType", {}, S, class_named("NubixIpBaseDriver")},
            {"getDriverType", {}, S, class_named("NubixIp")},
        }, bodies, "NubixIpMasterDriver"));
        // Same two steps as for the base driver: declare before finish, attach afterwards.
        nubix::held::ip_master().declare(c);
        nubix::held::ip_master().attach(c.finish());
    }
    auto bs = bases(m, {"CommonDrv"});
    ClassBuilder c(m, "NubixIp", bs, "Nubix IP device driver");
    family::Bodies device;
    // The three steps fill one table in order, so a later one replaces an entry of the same name;
    // _updateTimeout is set last and stands.
    nubix::add_device_shared_ops(device);
    nubix::add_ip_device_forward_ops(device);
    // Bound to the name _udpTimeout, the attribute that the base driver's refreshOptions stores.
    device["_updateTimeout"] = family::base_timeout_grows("_udpTimeout");
    add_vops(c, bs, attach(ip_device_rows("NubixIpBaseDriver", "NubixIpMasterDriver"), device, "NubixIp"));
    c.finish();
}

}  // namespace nubix_ip

void bind_nubix_ip_base(py::module_& m) { nubix_ip::bind_ip_classes(m); }
void bind_nubix_ip_master(py::module_& m) { nubix_ip::bind_ip_master(m); }

}  // namespace tv::vendors
