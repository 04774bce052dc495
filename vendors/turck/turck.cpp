#include "vendors/bind.hpp"
#include "vendors/module/util.hpp"
#include "vendors/turck/turck_ops.hpp"

namespace tv::vendors {

using namespace params;

namespace turck_classes {

py::tuple reflect_table() {
    py::tuple table(256);
    for (int i = 0; i < 256; ++i) {
        int r = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (i & (1 << bit)) r |= 1 << (7 - bit);
        table[i] = py::int_(r);
    }
    return table;
}

void bind_base_driver(py::module_& m) {
    auto bs = bases(m, {"HttpBaseDriver", "UdpBaseDriver", "IpCommDriver"});
    ClassBuilder c(m, "TurckIpBaseDriver", bs, "Turck IP base driver");
    c.attr("REFLECT_TABLE", reflect_table());
    family::Bodies bodies;
    turck::add_base_ops(bodies);
    // Discovery and the rest of the base driver are not built for this family.
    const Impl unbuilt = not_yet();
    add_vops(c, bs, attach({
        {"__init__", {n("driverPaths"), n("options"), zero("portNumbering")}},
        {"close", inh()},
        {"discoveryBlink", inh(), M, unbuilt},
        {"getMaster", inh()},
        {"getMasterInfo", {"address", "stat"}, M, unbuilt},
        {"discover", {n("address"), n("options"), n("match")}, M, unbuilt},
        {"discoverHttp", any(), M, unbuilt},
        {"discoverUdp", any(), M, unbuilt},
        {"refreshOptions", inh()},
        {"_processMasterEventsState", inh()},
        {"_checkUpdateEvents", {n("address")}},
        {"_processDiscoverRet", inh(), M, unbuilt},
        {"_checkAndStopStreaming", any(), M, unbuilt},
        {"_processDiscoverData", inh(), M, unbuilt},
        {"_decodeDiscover", any(), S, unbuilt},
        {"_reqTcp", {"idx", arg("gom") = py::bytes(), zero("port"), arg("data") = py::bytes()}, S},
        {"_decodeIp", {"data"}, S},
        {"_decodeTcp", {"idx", "data", t("hasGom"), f("retString")}, S},
        {"_decodeString", {"data"}, S},
        {"_crc", {"data"}, S},
        {"_reflectbitorder", any(), S, unbuilt},
        {"driverName", {}, S, returns_text("Turck-IP")},
        {"getMasterDriverType", {}, S, class_named("TurckIpMasterDriver")},
    }, bodies, "TurckIpBaseDriver"));
    family::HeldState& state = turck::base_state();
    state.declare(c);
    state.attach(c.finish());
}

py::tuple master_events() {
    py::dict exact = code_table<const char*>({
        {0xFFE1, "Address increment error"},
        {0xFFE2, "Access outside PD length"},
        {0xFFE3, "Incomplete PD length"},
        {0xFFE4, "Read at input length 0"},
        {0xFFE5, "Write at output length 0"},
        {0xFF21, "Device (re-)connected, perhaps port configuration changed"},
        {0xFF22, "Device communication lost - connect device"},
        {0xFF23, "Data storage identification mismatch - Device exchange"},
        {0xFF24, "Data storage buffer overflow - Device exchange"},
        {0xFF25, "Data storage parameter access denied - Unlock Data storage lock"},
        {0xFF31, "Incorrect event signalling"},
        {0xFF91, "Data storage upload request"},
    });
    py::dict masked;
    masked[py::make_tuple(0xC000, 0xF000)] = "ISDU write error with index %s";
    masked[py::make_tuple(0xD000, 0xF000)] = "ISDU read error with index %s";
    return py::make_tuple(exact, masked);
}

// A master event: a code of the exact table, or an ISDU read or write error.
py::object is_master_event_code(Args& a) {
    const long long code = family::int_of(a[1], "code");
    if ((code & 0xF000) == 0xC000 || (code & 0xF000) == 0xD000) return py::bool_(true);
    Ref cls = turck::class_of("TurckIpMasterDriver");
    Ref events = turck::attr(cls, "_masterEventsOwn");
    Ref exact = Ref::steal(PySequence_GetItem(events.get(), 0));
    const int has = PySequence_Contains(exact.get(), a[1].ptr());
    if (has < 0) throw py::error_already_set();
    return py::bool_(has != 0);
}

py::object master_event_name(Args& a) {
    Ref master = turck::class_of("IoddMasterDriver");
    Ref events = turck::attr(turck::class_of("TurckIpMasterDriver"), "_masterEventsOwn");
    Ref name = turck::call(master, "getMasterEventNameEx", {events, a[1], a[2]});
    if (name.is_none()) return py::str("");
    return std::move(name).object();
}

void bind_master_driver(py::module_& m) {
    auto bs = bases(m, {"TcpMasterDriver", "CommonMasterDriver"});
    ClassBuilder c(m, "TurckIpMasterDriver", bs, "Turck IP master");
    c.attr("_masterEventsOwn", master_events());
    family::Bodies commands;
    turck::add_command_ops(commands);
    nested(c, m, "TurckMasterCommands", {m.attr("IoddMasterDriver").attr("IpMasterCommands")},
           "Turck master commands",
           attach({{"__init__", {"master"}},
                   {"configNames", {n("names")}},
                   {"getStatistics", {n("port")}},
                   {"getDiagnostics", {n("port")}},
                   {"_statusValue", {"code", "table"}, S}},
                  commands, "TurckMasterCommands"));
    family::Bodies bodies;
    for (auto add : {turck::add_access_ops, turck::add_master_ops, turck::add_port_ops, turck::add_isdu_ops,
                     turck::add_pd_ops, turck::add_event_ops})
        add(bodies);
    MasterDefaults d = master_defaults(m);
    py::bytes pd_idx(std::string("\x07", 1)), all_pd_idx(std::string("\x37", 1));
    add_vops(c, bs, attach({
        {"__init__", {"baseDrv", "address", n("options"), f("connect")}},
        {"connect", {n("options"), f("check"), t("activatePorts")}},
        {"disconnect", {n("options"), f("force"), f("removeDriverOrigin"), f("check")}},
        {"refreshOptions", inh()},
        {"getMasterInfo", inh()},
        {"readFirmwareVer", {"stat"}},
        {"isWrongDevice", inh()},
        {"getPortMode", {"port", f("noLock")}},
        {"getPortConfig", {"port", f("noLock")}},
        {"getPortConfigs", {f("noLock")}},
        {"setPortConfig", set_port_config_params(d)},
        {"getDeviceInfo", device_info_params(d)},
        {"read", inh()},
        {"write", inh()},
        {"readAllPDin", {"ports", "stat", n("pdPorts"), arg("idx") = all_pd_idx}},
        {"readIdent", {"port", f("noLock")}},
        {"readPage1", inh()},
        {"readProcessData", {"ports", "stat", f("noLock"), arg("idx") = pd_idx}},
        {"writeProcessData", inh()},
        {"transferProcessData", inh()},
        {"getWriteProcessData", inh()},
        {"readDigitalInput", inh()},
        {"readSioInput", inh()},
        {"writeDigitalOutput", inh()},
        {"writeSioOutput", inh()},
        {"getWriteDigitalOutput", inh()},
        {"getWriteSioOutput", inh()},
        {"writeAllPDout", {"portsPd", "pdOut", "portsDo", "sout", "dout", "stat"}},
        {"getStatusPdInvalid", inh()},
        {"getDataStorage", inh()},
        {"setDataStorage", inh()},
        {"dataStorageCommand", inh()},
        {"prepareMultiData", inh()},
        {"readMultiData", inh()},
        {"writeMultiData", inh()},
        {"getStreamingSpec", inh()},
        {"streamProcessDataStartCmd", {"port", arg("sampleTimeMs") = 100, n("timedSampling")}},
        {"parseStreamProcessDataCmd", inh()},
        {"streamProcessDataStopCmd", inh()},
        {"getStatusEventAvailable", inh()},
        {"readEvent", {n("port"), n("stat"), zero("timeout"), f("store")}},
        {"isMasterEventCode", {"code"}, M, is_master_event_code},
        {"getMasterEventName", {"code", n("mode")}, M, master_event_name},
        {"disableEventChecking", inh()},
        {"enableEventChecking", inh()},
        {"_activateReadPortModes", inh()},
        {"_activateSetPortConfigs", inh()},
        {"_activateDeactivatePorts", inh()},
        {"_isPortActive", inh()},
        {"_checkAndReactivateIolinkMode", reactivate_params(d)},
        {"_setRead", {"gom", "port", "index", "subIdx", "iodd"}},
        {"_readBack", {"gom", "port", "index", "subIdx", "iodd", f("errNone")}},
        {"_readAllPdData", {"idx"}},
        {"_checkPdInLen", {"ports"}},
        {"_startEventCallback", inh()},
        {"_stopEventCallback", inh()},
        {"_startConnRefresh", {}},
        {"_stopConnRefresh", {}},
        {"_readEventFromHistory", {"port", "stat", f("store")}},
        {"_getStatusEventAvailableDirect", {n("port")}},
        {"multiDataCapabilities", {}, S},
        {"_processMasterEventsState", {"mode", "code", "instance", "address", "port", "wrongDevice", "lostDevice"}, S},
        {"_checkRefreshConnection", inh()},
        {"_readEventHist", {}},
        {"_readEventsActive", {}},
        {"_readNetCfg", {n("stat")}},
        {"_parseEventHist", {"now", "t", "r"}, S},
        {"_parseRawEvent", {"data", "port", "address", "eventCounters"}, S},
        {"_activatePorts", inh()},
        {"_readPortData", {n("stat"), f("noLock")}},
        {"_readMasterTagName", {"stat"}},
        {"_getNumPorts", {n("options")}},
        {"_readMasterMac", {n("stat")}},
        {"_readDiagWrongDev", {"port", n("stat")}},
        {"_readDiag", {"port", n("stat")}},
        {"_readStatisticsStatusPreop", {"port", n("stat")}},
        {"_readStatisticsStatusDataLink", {"port", n("stat")}},
        {"_readStatistics", {"port", n("stat")}},
        {"_readGomString", {"gom", n("stat")}},
        {"_readGomInt", {"gom", n("stat")}},
        {"_readGomRevision", {"gom", n("stat")}},
        {"_readGom", {"gom", n("stat"), zero("port"), f("retString"), f("noLock")}},
        {"_writeGom", {"gom", "data", n("stat"), zero("port")}},
        {"_readIdx", {"idx", n("stat"), f("retString")}},
        {"driverName", {}, S, driver_name_of("TurckIpBaseDriver")},
        {"getBaseDriverType", {}, S, class_named("TurckIpBaseDriver")},
        {"getDriverType", {}, S, class_named("TurckIp")},
        {"getMasterEventDef", {}, S,
         [](Args&) -> py::object { return vm().attr("TurckIpMasterDriver").attr("_masterEventsOwn"); }},
        {"_decodePortConfig", {"pr", "oe", "data"}, S},
        {"_encodePortConfig", {"data", "pinCQ", "pinDIO", "dsCfg", "iolVer", "inspLevel", "vid", "did"}, S},
        {"_rwIdent", {"port", "index", "subIdx", "id"}, S},
        {"__repr__", {}},
    }, bodies, "TurckIpMasterDriver"));
    family::HeldState& state = turck::master_state();
    state.declare(c);
    state.attach(c.finish());
}

}  // namespace turck_classes

void bind_turck(py::module_& m) {
    using namespace turck_classes;
    bind_base_driver(m);
    bind_master_driver(m);
    auto bs = bases(m, {"CommonDrv"});
    ClassBuilder c(m, "TurckIp", bs, "Turck IP device driver");
    family::Bodies device;
    turck::add_device_ops(device);
    add_vops(c, bs, attach(ip_device_rows("TurckIpBaseDriver", "TurckIpMasterDriver", {"hasIolink"}), device, "TurckIp"));
    c.finish();
}

}  // namespace tv::vendors
