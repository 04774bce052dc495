/*
 * Declares which attributes the Nubix drivers hold in native state and binds the Nubix classes to
 * the vendor module. Each accessor in the first half returns one HeldState that is built on first
 * use and shared by all later callers. The BLE master also carries a BleNotes payload for each
 * object, reached through ble_notes and ble_notes_made. The second half declares classes as tables
 * of rows, joins the rows to their native bodies and finishes each class before the next bind step
 * starts.
 */
#include "vendors/nubix/nubix.hpp"
#include "vendors/bind.hpp"
#include "vendors/module/util.hpp"
#include "vendors/nubix/nubix_ops.hpp"
#include "vendors/nubix/nubix_state.hpp"

namespace tv::nubix::held {

family::HeldState& ip_base() {
    // The static is initialized once, even with several threads calling. It is a pointer that is
    // never deleted, so the state remains usable while other static objects are destroyed at exit.
    static auto* s = [] {
        auto* state = new family::HeldState(
            "_tvState", {"_udp", "_udpport", "_udpTimeout", "_threadLock", "lastConnTime", "_hasConnErr",
                         "_sendRetries", "_recvRetries", "_discoverRetries", "_pdIn", "_streamDiscard",
                         "_pdSampleTimeMs", "_openingMasters"});
        // A negative time-out would become the socket's 0 at the next connect, which a later write does not undo.
        state->check(kUdpTimeout, family::seconds_member);
        return state;
    }();
    return *s;
}

family::HeldState& ip_master() {
    static auto* s = new family::HeldState("_tvState", {"baseDrv", "address", "_commThreadLock", "_retries",
                                                        "_refreshConnTimer", "_sendConnectRot", "_streamReqCnt"});
    return *s;
}

family::HeldState& ble_base() {
    static auto* s = new family::HeldState("_tvState", {"_bleTimeout"});
    return *s;
}

namespace {
// These three handle the payload as void*, so they must agree on BleNotes as the real type.
// Copying makes a separate BleNotes, so each copy can be dropped on its own.
void* make_notes() { return new BleNotes(); }
void drop_notes(void* p) { delete static_cast<BleNotes*>(p); }
void* copy_notes(const void* p) { return new BleNotes(*static_cast<const BleNotes*>(p)); }
}  // namespace

family::HeldState& ble_master() {
    static auto* s = [] {
        auto* state = new family::HeldState(
            "_tvState", {"baseDrv", "address", "_client", "_exchangeLock", "_write_received", "_ret", "_replies",
                         "_hasConnErr", "_streamDiscard", "_pdSampleTimeMs"});
        // Registered inside the initializer, so no caller can get this state before its payload
        // functions are set.
        state->payload(make_notes, drop_notes, copy_notes);
        return state;
    }();
    return *s;
}

// Looks up without creating: null means that obj has no holder yet. The notes belong to the
// holder, so the caller must not delete them.
BleNotes* ble_notes(PyObject* obj) {
    family::StateHolder* h = ble_master().holder(obj);
    return h ? static_cast<BleNotes*>(h->payload) : nullptr;
}

// Goes through make() instead of holder(), so the caller receives a reference and has no null case
// to handle.
BleNotes& ble_notes_made(py::handle obj) { return *static_cast<BleNotes*>(ble_master().make(obj)->payload); }

}  // namespace tv::nubix::held

namespace tv::vendors {

using namespace params;

namespace nubix_core {

// Needs CommonMasterDriver and IoddMasterDriver on the module already, because the bases and the
// default values are read from them here. Rows with inh() take their parameters from
// CommonMasterDriver; the others state their own, which may differ from the base.
void bind_master_driver(py::module_& m) {
    auto bs = bases(m, {"CommonMasterDriver"});
    ClassBuilder c(m, "NubixMasterDriver", bs, "Nubix master communication driver");
    c.attr("isduErrorsDef", merged_isdu_errors(m));
    MasterDefaults d = master_defaults(m);
    std::vector<Op> ops = {
        {"__init__", inh()},
        {"getStatusEventAvailable", {n("port")}},
        {"getStatusPdInvalid", {"port"}},
        {"isWrongDevice", {"iodd"}},
        {"getPortMode", inh()},
        {"getPortConfig", inh()},
        {"setPortConfig", set_port_config_params(d)},
        {"getDeviceInfo", device_info_params(d)},
        {"_getWrongDeviceInfo", inh()},
        {"getLostDeviceInfo", inh()},
        {"prepareMultiData", {"func", "globalColl", varargs("args")}},
        {"readMultiData", {"coll", "globalColl"}},
        {"readEvent", {n("port"), n("stat"), zero("timeout")}},
        {"getWriteProcessData", {"ports", "stat"}},
        {"readDigitalInput", {"ports", "stat"}},
        {"writeDigitalOutput", {"ports", "value", "stat"}},
        {"getWriteDigitalOutput", {"ports", "stat"}},
        {"readSioInput", {"ports", "stat"}},
        {"writeSioOutput", {"ports", "value", "stat"}},
        {"getWriteSioOutput", {"ports", "stat"}},
        {"getDataStorage", {"port", n("iodd")}},
        {"setDataStorage", {"port", "vid", "did", "chksum", "indexList", "dsdata", "ds0", n("iodd")}},
        {"dataStorageCommand", {"port", "cmd", n("iodd")}},
        {"getStreamingSpec", inh()},
        {"parseStreamProcessDataCmd", inh()},
        {"_processMasterEventsState", {"mode", "code", "instance", "address", "port"}},
        {"_parseNubixRawEvent", {"ret", "port", "address", "eventCounters"}, S},
        {"_readPortModes", {}},
        {"_getNumPorts", {n("options")}},
        {"_activatePorts", {n("ports"), n("options"), f("noLock")}},
        {"_checkAndReactivateIolinkMode", reactivate_params(d)},
        {"__repr__", {}},
        {"isMasterEventCode", {"code"}, S},
        {"getMasterEventName", {"code", n("mode")}, S},
        {"getMasterEventDef", {}, S,
         [](Args&) -> py::object {
             // Read on each call, so later changes to the table on CommonMasterDriver are seen.
             return vm().attr("CommonMasterDriver").attr("_masterEvents")[py::str("nubix")];
         }},
        {"multiDataCapabilities", {}, S, [](Args&) -> py::object { return py::tuple(); }},
        {"_processMasterNubixEventsState",
         {"mode", "code", "instance", "address", "port", "wrongDevice", "lostDevice"}, S},
        {"_genIsduCmd", any(), S, not_yet()},
        {"_genCmd", {"cmd", arg("data") = py::bytes("")}, S},
        {"_checkCmdRet", {"ret", "idx"}, S},
        {"_processCmdRet", {"ret", "idx"}, S},
        {"_processIsduRet", {"data", "index", "subIdx", "iodd"}, S},
    };
    family::Bodies bodies;
    // Fills the set of bodies before attach() uses it; attach() then pairs them with rows under
    // the class name given, so that text has to match the one the bodies were registered with.
    nubix::add_master_core_ops(bodies);
    add_vops(c, bs, attach(std::move(ops), bodies, "NubixMasterDriver"));
    c.finish();
}

}  // namespace nubix_core

// The order matters where one class builds on another: bases() finds classes by name on the
// module, so a base has to be bound before a class that names it.
void bind_nubix(py::module_& m) {
    {
        ClassBuilder c(m, "NubixBaseDriver", {}, "Nubix base driver mixin");
        family::Bodies bodies;
        nubix::add_base_mixin_ops(bodies);
        // The class has no bases and its row spells out its parameters, so add_ops is called
        // directly, without the step that resolves inherited ones.
        add_ops(c, attach({{"discoveryBlink", {"target"}}}, bodies, "NubixBaseDriver"), not_yet());
        c.finish();
    }
    bind_nubix_ip_base(m);
    nubix_core::bind_master_driver(m);
    bind_nubix_ip_master(m);
    bind_nubix_ble(m);
}

}  // namespace tv::vendors
