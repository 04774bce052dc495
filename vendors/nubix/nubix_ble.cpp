/*
 * Registers three Python classes of the Nubix Bluetooth LE family on a module: the base driver,
 * the master and the device driver, in that order. Each class is put together in the same way:
 * tables of rows give the Python names and argument defaults, a map filled by the add_..._ops
 * functions gives the C++ bodies under the same names, and attach brings the two together before
 * the rows go to the class builder. A row that carries its own body, such as isAsync, needs no
 * entry in the map. The classes refer to each other by name through their driver type methods.
 */
#include "vendors/nubix/nubix.hpp"
#include "vendors/bind.hpp"
#include "vendors/module/util.hpp"
#include "vendors/nubix/nubix_ble_ops.hpp"
#include "vendors/nubix/nubix_state.hpp"

namespace tv::vendors {

using namespace params;

namespace nubix_ble {

void bind_ble_classes(py::module_& m) {
    {
        // Base classes are named by text and come from the module, so the code that binds them has
        // to run before this function.
        auto bs = bases(m, {"NubixBaseDriver", "BleBaseDriver"});
        ClassBuilder c(m, "NubixBleBaseDriver", bs, "Nubix Bluetooth LE base driver");
        c.attr("RW_UUID", py::str("309bafc8-8203-4782-0d4a-7f33a3d1dbc9"));
        c.attr("R_PD_IN_UUID", py::str("35163022-af20-20ae-164a-c8d66593bf13"));
        family::Bodies bodies;
        nubix::add_ble_base_ops(bodies);
        std::vector<Op> init = {{"__init__", {n("driverPaths"), n("options"), zero("portNumbering")}}};
        // These two names go through add_hybrid instead of add_vops, which is why they sit in a
        // table of their own. Their bodies return coroutines, unlike discover, which blocks.
        std::vector<Op> hybrid = {{"getMaster", {"target", n("options"), f("connect")}},
                                  {"getMasterInfo", {"address", "stat", f("noLock")}}};
        std::vector<Op> rest = {
            {"discover", {n("address"), n("options"), n("match")}},
            {"refreshOptions", {"options"}},
            {"_getMasterInfo", {"address", n("options"), f("noLock")}},
            {"_processDiscoverAdv", {"adv"}},
            {"_checkAndStopStreaming", {"stat"}},
            {"isAsync", {}, S, returns(py::bool_(true))},
            {"driverName", {}, S, returns_text("nubix-BLE")},
            {"getMasterDriverType", {}, S, class_named("NubixBleMasterDriver")},
        };
        attach({&init, &hybrid, &rest}, bodies, "NubixBleBaseDriver");
        add_vops(c, bs, init);
        add_hybrid(c, m, bs, hybrid);
        add_vops(c, bs, rest);
        // The held record is declared on the builder while the class is still open, and it
        // receives the class object that finish returns. Keep the two calls in this order.
        nubix::held::ble_base().declare(c);
        nubix::held::ble_base().attach(c.finish());
    }
    {
        auto bs = bases(m, {"BleMasterDriver", "UsbCommDriver", "NubixMasterDriver"});
        ClassBuilder c(m, "NubixBleMasterDriver", bs, "Nubix Bluetooth LE master");
        family::Bodies bodies;
        nubix::add_ble_master_ops(bodies);
        // The create row is a class operation, so its body receives the class as argument 0 and
        // builds the instance itself. The nullptr leaves the body to be filled from the map.
        std::vector<Op> first = {
            {"__init__", {"baseDrv", "address", n("options"), f("connect")}},
            {"create", {"baseDrv", "address", n("options"), f("connect")}, OpKind::Class, nullptr,
             "The correct way to init + connect."},
        };
        // Rows with inh() list no arguments here, yet their bodies pick arguments by position:
        // read expects stat at position 4, write expects it at 5 because data comes first. A
        // change to the inherited signatures must be matched in those bodies.
        std::vector<Op> hybrid = {
            {"connect", {n("options"), f("check"), t("activatePorts")}},
            {"disconnect", {n("options"), f("force"), f("removeDriverOrigin"), f("check")}},
            {"read", inh()},
            {"write", inh()},
            {"readPage1", inh()},
            {"readProcessData", {"ports", "stat", f("noLock")}},
            {"writeProcessData", {"ports", "pdOut", "stat"}},
            {"transferProcessData", {"ports", "pdOut", "stat"}},
            {"setWriteProcessDataValid", {"port", "pdValid"}},
            {"getMasterInfo", {}},
            {"streamProcessDataStartCmd", {"port", arg("sampleTimeMs") = 100, n("timedSampling")}},
            {"streamProcessDataStopCmd", {}},
        };
        py::bytes empty("");
        std::vector<Op> rest = {
            {"disableEventChecking", {}},
            {"enableEventChecking", {}},
            {"_hasData", inh()},
            {"_pdHandler", {"characteristic", "data"}},
            {"_rwHandler", {"characteristic", "data"}},
            {"_readCmdStr", {"cmd", "stat"}},
            {"_writeCmd", {"cmd", "stat", arg("value") = empty}},
            {"_writeCmdEx", {"cmd", "stat", arg("value") = empty}},
            {"_devDisconnectedCb", {"client"}},
            {"_initAfterConnect", {"client"}},
            {"_cleanupBeforeDisonnect", {"client"}},
            {"getMinEventCheckPeriod", {}, S, returns(py::int_(0))},
            {"driverName", {}, S, driver_name_of("NubixBleBaseDriver")},
            {"getBaseDriverType", {}, S, class_named("NubixBleBaseDriver")},
            {"getDriverType", {}, S, class_named("NubixBle")},
        };
        attach({&first, &hybrid, &rest}, bodies, "NubixBleMasterDriver");
        add_vops(c, bs, first);
        add_hybrid(c, m, bs, hybrid);
        add_vops(c, bs, rest);
        // The event path reaches the Nubix master's own hook, ahead of the abstract one of CommDriver.
        c.attr("_processMasterEventsState",
               m.attr("NubixMasterDriver").attr("__dict__")[py::str("_processMasterEventsState")]);
        // The notification handler for process data reads its counters through this record, so it
        // must be declared and attached for the master as well as for the base driver.
        nubix::held::ble_master().declare(c);
        nubix::held::ble_master().attach(c.finish());
    }
    auto bs = bases(m, {"CommonDrv"});
    ClassBuilder c(m, "NubixBle", bs, "Nubix Bluetooth LE device driver");
    // One map collects the bodies from both calls below, and attach then serves the three device
    // tables from it.
    family::Bodies device;
    nubix::add_device_shared_ops(device);
    nubix::add_ble_device_ops(device);
    std::vector<Op> first = {
        {"__init__", {"master", "port", "iodd"}},
        {"connected", {}},
        {"disconnect", {n("options"), n("iodd")}},
    };
    std::vector<Op> last = {
        {"_updateTimeout", {"minTimeout"}, M, family::base_timeout_grows("_bleTimeout")},
        {"__repr__", {}},
        {"getBaseDriverType", {}, S, class_named("NubixBleBaseDriver")},
        {"getMasterDriverType", {}, S, class_named("NubixBleMasterDriver")},
    };
    std::vector<Op> hybrid = {
        {"connect", {n("options"), n("iodd")}},
        {"read", {"index", zero("subIdx"), t("simAccessRightsCheck"), n("data")}},
        {"write", {"index", "subIdx", "data", t("simAccessRightsCheck"), t("simWriteValueCheck")}},
        {"readProcessData", {}},
        {"writeProcessData", {"pdOut"}},
        {"transferProcessData", {"pdOut"}},
        {"setWriteProcessDataValid", {"pdValid"}},
        {"readEvent", {}},
    };
    attach({&first, &hybrid, &last}, device, "NubixBle");
    add_vops(c, bs, first);
    add_hybrid(c, m, bs, hybrid);
    add_vops(c, bs, last);
    c.finish();
}

}  // namespace nubix_ble

void bind_nubix_ble(py::module_& m) { nubix_ble::bind_ble_classes(m); }

}  // namespace tv::vendors
