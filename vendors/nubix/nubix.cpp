#include "vendors/bind.hpp"
#include "vendors/module/util.hpp"

namespace tv::vendors {

using namespace params;

namespace nubix_classes {

constexpr OpKind A = OpKind::Async;

void bind_master_driver(py::module_& m) {
    auto bs = bases(m, {"CommonMasterDriver"});
    ClassBuilder c(m, "NubixMasterDriver", bs, "Nubix master communication driver");
    c.attr("isduErrorsDef", merged_isdu_errors(m));
    MasterDefaults d = master_defaults(m);
    add_vops(c, bs, {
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
             return vm().attr("CommonMasterDriver").attr("_masterEvents")[py::str("nubix")];
         }},
        {"multiDataCapabilities", {}, S, [](Args&) -> py::object { return py::tuple(); }},
        {"_processMasterNubixEventsState",
         {"mode", "code", "instance", "address", "port", "wrongDevice", "lostDevice"}, S},
        {"_genIsduCmd", any(), S},
        {"_genCmd", {"cmd", "data"}, S},
        {"_checkCmdRet", {"ret", "idx"}, S},
        {"_processCmdRet", {"ret", "idx"}, S},
        {"_processIsduRet", {"data", "index", "subIdx", "iodd"}, S},
    });
    c.finish();
}

void bind_ip_classes(py::module_& m) {
    {
        auto bs = bases(m, {"IpCommDriver"});
        ClassBuilder c(m, "NubixIpCommDriver", bs, "Nubix IP comm driver");
        add_vops(c, bs, {{"__init__", {}}});
        c.finish();
    }
    auto bs = bases(m, {"NubixBaseDriver", "UdpBaseDriver", "IoddBaseDriver", "NubixIpCommDriver"});
    ClassBuilder c(m, "NubixIpBaseDriver", bs, "Nubix IP base driver");
    py::bytes empty("");
    add_vops(c, bs, {
        {"__init__", {n("driverPaths"), n("options"), zero("portNumbering")}},
        {"getMaster", {"target", n("options"), f("connect")}},
        {"getMasterInfo", {"address", "stat", f("noLock")}},
        {"_getMasterInfo", any()},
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
        {"_rcv", any()},
        {"_processMasterEventsState", inh()},
        {"_processDiscoverData", {"data", "addr", n("options")}},
        {"_checkAndStopStreaming", {"stat"}},
        {"driverName", {}, S, returns_text("nubix-IP")},
        {"getMasterDriverType", {}, S, class_named("NubixIpMasterDriver")},
    });
    c.finish();
}

void bind_ip_master(py::module_& m) {
    {
        auto bs = bases(m, {"IpMasterDriver", "NubixMasterDriver"});
        ClassBuilder c(m, "NubixIpMasterDriver", bs, "Nubix IP master");
        py::bytes empty("");
        add_vops(c, bs, {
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
            {"_sendConnectCmd", {"noLock", "timeout"}},
            {"_readCmdStr", {"cmd", "stat", f("noLock")}},
            {"_writeCmd", {"cmd", "stat", arg("value") = empty, f("noLock")}},
            {"_writeCmdEx", {"cmd", "stat", arg("value") = empty, f("noLock"), n("rwIsdu"), n("retries")}},
            {"getStreamPdInterval", {}, S, returns(py::float_(0.1))},
            {"getMinEventCheckPeriod", {}, S, returns(py::int_(0))},
            {"driverName", {}, S, driver_name_of("NubixIpBaseDriver")},
            {"getBaseDriverType", {}, S, class_named("NubixIpBaseDriver")},
            {"getDriverType", {}, S, class_named("NubixIp")},
        });
        c.finish();
    }
    auto bs = bases(m, {"CommonDrv"});
    ClassBuilder c(m, "NubixIp", bs, "Nubix IP device driver");
    add_vops(c, bs, ip_device_rows("NubixIpBaseDriver", "NubixIpMasterDriver"));
    c.finish();
}

void bind_ble_classes(py::module_& m) {
    {
        auto bs = bases(m, {"NubixBaseDriver", "BleBaseDriver"});
        ClassBuilder c(m, "NubixBleBaseDriver", bs, "Nubix Bluetooth LE base driver");
        c.attr("RW_UUID", py::str("309bafc8-8203-4782-0d4a-7f33a3d1dbc9"));
        c.attr("R_PD_IN_UUID", py::str("35163022-af20-20ae-164a-c8d66593bf13"));
        add_vops(c, bs, {{"__init__", {n("driverPaths"), n("options"), zero("portNumbering")}}});
        add_hybrid(c, m, bs,
                   {{"getMaster", {"target", n("options"), f("connect")}}, {"getMasterInfo", {"address", "stat", f("noLock")}}});
        add_vops(c, bs, {
            {"discover", {n("address"), n("options"), n("match")}},
            {"refreshOptions", {"options"}},
            {"_getMasterInfo", {"address", n("options"), f("noLock")}, A},
            {"_processDiscoverAdv", {"adv"}},
            {"_checkAndStopStreaming", {"stat"}},
            {"isAsync", {}, S, returns(py::bool_(true))},
            {"driverName", {}, S, returns_text("nubix-BLE")},
            {"getMasterDriverType", {}, S, class_named("NubixBleMasterDriver")},
        });
        c.finish();
    }
    {
        auto bs = bases(m, {"BleMasterDriver", "UsbCommDriver", "NubixMasterDriver"});
        ClassBuilder c(m, "NubixBleMasterDriver", bs, "Nubix Bluetooth LE master");
        add_vops(c, bs, {
            {"__init__", {"baseDrv", "address", n("options"), f("connect")}},
            {"create", {"baseDrv", "address", n("options"), f("connect")}, OpKind::Class, async_op(not_yet())},
        });
        add_hybrid(c, m, bs, {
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
        });
        py::bytes empty("");
        add_vops(c, bs, {
            {"disableEventChecking", {}},
            {"enableEventChecking", {}},
            {"_hasData", inh()},
            {"_pdHandler", {"characteristic", "data"}},
            {"_rwHandler", {"characteristic", "data"}},
            {"_readCmdStr", {"cmd", "stat"}, A},
            {"_writeCmd", {"cmd", "stat", arg("value") = empty}, A},
            {"_writeCmdEx", {"cmd", "stat", arg("value") = empty}, A},
            {"_devDisconnectedCb", {"client"}},
            {"_initAfterConnect", {"client"}, A},
            {"_cleanupBeforeDisonnect", {"client"}, A},
            {"getMinEventCheckPeriod", {}, S, returns(py::int_(0))},
            {"driverName", {}, S, driver_name_of("NubixBleBaseDriver")},
            {"getBaseDriverType", {}, S, class_named("NubixBleBaseDriver")},
            {"getDriverType", {}, S, class_named("NubixBle")},
        });
        // The event path reaches the Nubix master's own hook, ahead of the abstract one of CommDriver.
        c.attr("_processMasterEventsState",
               m.attr("NubixMasterDriver").attr("__dict__")[py::str("_processMasterEventsState")]);
        c.finish();
    }
    auto bs = bases(m, {"CommonDrv"});
    ClassBuilder c(m, "NubixBle", bs, "Nubix Bluetooth LE device driver");
    add_vops(c, bs, {
        {"__init__", {"master", "port", "iodd"}},
        {"connected", {}},
        {"disconnect", {n("options"), n("iodd")}},
    });
    add_hybrid(c, m, bs, {
        {"connect", {n("options"), n("iodd")}},
        {"read", {"index", zero("subIdx"), t("simAccessRightsCheck"), n("data")}},
        {"write", {"index", "subIdx", "data", t("simAccessRightsCheck"), t("simWriteValueCheck")}},
        {"readProcessData", {}},
        {"writeProcessData", {"pdOut"}},
        {"transferProcessData", {"pdOut"}},
        {"setWriteProcessDataValid", {"pdValid"}},
        {"readEvent", {}},
    });
    add_vops(c, bs, {
        {"_updateTimeout", {"minTimeout"}},
        {"__repr__", {}},
        {"getBaseDriverType", {}, S, class_named("NubixBleBaseDriver")},
        {"getMasterDriverType", {}, S, class_named("NubixBleMasterDriver")},
    });
    c.finish();
}

}  // namespace nubix_classes

void bind_nubix(py::module_& m) {
    using namespace nubix_classes;
    {
        ClassBuilder c(m, "NubixBaseDriver", {}, "Nubix base driver mixin");
        add_ops(c, {{"discoveryBlink", {"target"}}}, not_yet());
        c.finish();
    }
    bind_ip_classes(m);
    bind_master_driver(m);
    bind_ip_master(m);
    bind_ble_classes(m);
}

}  // namespace tv::vendors
