#include "framework/bind.hpp"
#include "framework/enums/enums.hpp"
#include "framework/master/master_driver.hpp"
#include "framework/master/master_events.hpp"

namespace tv::framework {

using namespace params;

namespace {

py::dict entry(const char* name, const char* descr = nullptr) {
    py::dict e;
    e["name"] = name;
    if (descr) e["descr"] = descr;
    return e;
}

py::dict isdu_errors() {
    py::dict std_table;
    std_table[py::int_(0x1000)] = entry(
        "Master - communication error",
        "The Master generates a negative service response with this ErrorType if a communication error occurred "
        "during a read or write service, for example the SDCI connection is interrupted");
    std_table[py::int_(0x1100)] = entry(
        "Master - ISDU error / timeout",
        "The Master generates a negative service response with this ErrorType, if a Read or Write service is "
        "pending longer than the specified I-Service timeout in the Master");
    std_table[py::int_(0x5600)] = entry(
        "Master - ISDU checksum error",
        "The Master generates a negative service response with this ErrorType, if its data link layer detects an "
        "ISDU checksum error");
    std_table[py::int_(0x5700)] = entry(
        "Master - ISDU illegal service primitive",
        "The Master generates a negative service response with this ErrorType, if its data link layer detects an "
        "ISDU illegal service primitive");
    py::dict iq2;
    iq2[py::int_(0x7E00)] = entry("Index and/or subindex discrepancy in start and get ISDU services response");
    iq2[py::int_(0x7F00)] = entry("On-request data write access in process");
    iq2[py::int_(0x7F01)] = entry("On-request data read access in process");
    py::dict errors;
    errors["STD"] = std_table;
    errors["IQ2"] = iq2;
    return errors;
}

void bind_ip_master_commands(ClassBuilder& outer, py::module_& m) {
    ClassBuilder c(m, "IpMasterCommands", {m.attr("Halvix").attr("MasterCommands")}, "Base IP master commands.");
    c.def(
        "discoveryBlink", {},
        [](Args& a) -> py::object {
            py::object master = a[0].attr("_master");
            master.attr("baseDrv").attr("discoveryBlink")(master.attr("address"));
            return py::none();
        },
        "Activate discovery blinking for the master.");
    outer.attr("IpMasterCommands", c.finish_nested(outer.name()));
}

}  // namespace

void bind_master_driver(py::module_& m) {
    ClassBuilder c(m, "IoddMasterDriver", {}, "Abstract master driver class.");
    py::dict errors = isdu_errors();
    c.attr("_isduErrors", errors);
    c.attr("isduErrorsDef", errors["STD"]);
    c.attr("_identNames", py::make_tuple("vendorName", "vendorText", "productName", "productId", "productText",
                                         "serialNumber", "hardwareRevision", "firmwareRevision",
                                         "applicationSpecificTag"));
    c.attr("_userDir", py::none());
    c.attr("_vendorUrl", py::str("https://io-link.com/share/Downloads/Vendor_ID_Table.xml"));
    c.attr("_vendors", py::dict());
    c.attr("_vendorsVersion", py::int_(0));
    // The final read of a stream asks for it; the vendor masters set their own.
    c.attr("_pdStreamEnd", py::bool_(false));
    c.attr("_emptyCommands", m.attr("Halvix").attr("MasterCommands")());

    bind_ip_master_commands(c, m);
    py::dict enums = add_master_enums(c, m);
    py::object ds_disabled = enums["DataStorageCfg"].attr("DISABLED");
    py::object iol_11 = enums["IolVersion"].attr("IOL_11");
    py::object no_check = enums["InspectionLevel"].attr("NO_CHECK");
    py::object ident_indexes = py::module_::import("builtins").attr("range")(16, 25);
    const auto S = OpKind::Static;

    std::vector<Op> ops = {
        {"__init__", {"baseDrv", "address", n("options"), f("connect")}},
        // Events.
        {"readEvent", {n("port"), zero("timeout")}, OpKind::Method, abstract()},
        {"logEvent", {"port", "event", n("description"), n("logger")}, OpKind::Method, log_event()},
        {"getStatusEventAvailable", {n("port")}, OpKind::Method, abstract()},
        {"getStatusPdInvalid", {"port"}, OpKind::Method, abstract()},
        {"disableEventChecking", {}, OpKind::Method, abstract()},
        {"enableEventChecking", {}, OpKind::Method, abstract()},
    };
    // The event and wait-event rows shared with the placeholder master, with their bodies here.
    family::Bodies event_bodies;
    event_bodies["getEventCallback"] = get_event_callback();
    event_bodies["setEventCallback"] = set_event_callback();
    event_bodies["getEventCollectionSize"] = get_event_collection_size();
    event_bodies["setEventCollectionSize"] = set_event_collection_size_public();
    event_bodies["getEventCollection"] = get_event_collection();
    event_bodies["clearEventCollection"] = clear_event_collection();
    event_bodies["registerWaitEvent"] = register_wait_event();
    event_bodies["getWaitEvent"] = get_wait_event();
    event_bodies["popWaitEvent"] = pop_wait_event();
    event_bodies["getWaitEventRet"] = get_wait_event_ret();
    event_bodies["execWaitEventCommand"] = exec_wait_event_command();
    for (Op& op : family::attach(event_op_rows(), event_bodies, "IoddMasterDriver")) ops.push_back(std::move(op));
    ops.insert(ops.end(), {
        {"_getEventCollectionSize", {n("port")}, OpKind::Method, get_event_collection_size_locked()},
        {"popEventFifo", {n("port")}, OpKind::Method, pop_event_fifo()},
        // Driver and master state.
        {"getDriverInfo", {}},
        {"getDriverVersion", {}},
        {"hasIolink", {"port"}},
        {"connected", {}},
        {"isStreamingActive", {n("port")}},
        {"checkWrongDevice", {"port", "vid", "did"}},
        {"getLostDeviceInfo", {"port"}},
        {"getCachedPortMode", {"port"}},
        {"getCachedDioMode", {"port"}},
        {"getCachedInspectionLevel", {"port"}},
        {"hasConnectionError", {}},
        {"isWrongDevice", {"iodd"}},
        // Ports, devices and connection.
        {"getPortMode", {"port", f("noLock")}},
        {"getPortConfig", {"port"}},
        {"setPortConfig",
         {"port", n("pinCQ"), n("pinDIO"), arg("inBytes") = 32, arg("outBytes") = 32, arg("dsCfg") = ds_disabled,
          arg("iolVer") = iol_11, arg("inspLevel") = no_check, zero("vid"), zero("did"), t("lastPort"), f("noLock"),
          t("check")}},
        {"getPortModes", {n("ports")}},
        {"setPortModes",
         {"ports", n("pinCQ"), n("pinDIO"), arg("dsCfg") = ds_disabled, arg("iolVer") = iol_11,
          arg("inspLevel") = no_check, zero("vid"), zero("did"), arg("inBytes") = 32, arg("outBytes") = 32}},
        {"getDeviceInfo", {n("ports"), arg("identIndexes") = ident_indexes, n("logger")}},
        {"getDevices", {zero("maxNum"), n("ports"), n("options")}},
        {"connect", {n("options"), f("check"), t("activatePorts")}},
        {"disconnect", {n("options"), f("force"), f("removeDriverOrigin"), f("check")}},
        {"reconnect", {n("options")}},
        // Device data and pins.
        {"readPage1", {"port", n("iodd"), f("noneIfException"), f("noLock")}},
        {"read", {"port", "index", zero("subIdx"), n("stat"), n("iodd"), f("noLock")}},
        {"prepareMultiData", {"func", "globalColl", varargs("args")}},
        {"readMultiData", {"coll", "globalColl"}},
        {"writeMultiData", {"coll", "globalColl", "values", "mode"}},
        {"write", {"port", "index", "subIdx", "data", "stat", n("iodd")}},
        {"readProcessData", {"ports", "stat", f("noLock")}},
        {"writeProcessData", {"ports", "pdOut", "stat"}},
        {"transferProcessData", {"ports", "pdOut", "stat"}},
        {"getWriteProcessData", {"ports", "stat"}},
        {"readDigitalInput", {"ports", "stat"}},
        {"writeDigitalOutput", {"ports", "value", "stat"}},
        {"getWriteDigitalOutput", {"ports", "stat"}},
        {"readSioInput", {"ports", "stat"}},
        {"writeSioOutput", {"ports", "value", "stat"}},
        {"getWriteSioOutput", {"ports", "stat"}},
        // Process-data streaming and plots.
        {"getStreamingSpec", {}},
        {"clearStreamBuffer", {}},
        {"getStreamBuffer", {}},
        {"streamProcessDataGetNumErrors", {}},
        {"streamProcessDataStart",
         {"port", n("filename"), arg("sampleTimeMs") = 100, n("timedSampling"), n("iodd"), arg("format") = "",
          f("append"), n("plot"), n("callback"), f("matlabFieldNaming"), n("readNamedValues"), n("maxPlotRows"),
          varkw("plotFigKwArgs")}},
        {"_plotConv", {"pl", "figKwArgs"}},
        {"getPlotCanvas", {}},
        {"getStreamTable", {}},
        {"streamProcessDataEstimatedTime", {n("port"), zero("maxNumber"), zero("maxDurationSecs")}},
        {"streamProcessDataStop", {n("port"), zero("maxNumber"), zero("maxDurationSecs")}},
        {"readStreamProcessData", {f("finish")}},
        {"_minutesFormat", {"x", "pos"}, S},
        {"_timeFormat", {"x", "pos"}, S},
        {"_updatePlots", {varargs("args")}},
        {"streamProcessDataStartCmd", {"port", arg("sampleTimeMs") = 100, n("timedSampling")}},
        {"parseStreamProcessDataCmd", {"data", "finish"}},
        {"streamProcessDataStopCmd", {}},
        // Master, data storage and master events.
        {"stopAllThreads", {}},
        {"getCachedMasterInfo", {}},
        {"getMasterInfo", {}},
        {"isValid", {}},
        {"refreshOptions", {"options"}},
        {"dataStorageCommand", {"port", "cmd", n("iodd")}},
        {"getDataStorage", {"port", n("iodd")}},
        {"setDataStorage", {"port", "vid", "did", "chksum", "indexList", "dsdata", "ds0", n("iodd")}},
        {"isMasterEventCode", {"code"}, OpKind::Method, returns_false()},
        {"getMasterEventDef", {}, OpKind::Method, abstract()},
        {"getMasterEventName", {"code", n("mode")}, OpKind::Method, abstract()},
        {"getIoddMasterBridge", {}},
    });
    std::vector<Op> internal = {
        {"_pdStreamStopped", {}},
        {"_stopPlotUpdateTimer", {}},
        {"_streamProcessDataStopTime", {n("port"), zero("maxNumber"), zero("maxDurationSecs")}},
        {"_reconnectCheck", {"info"}},
        {"_setEventCallback", {n("port"), n("callback"), n("iodd")}, OpKind::Method, set_event_callback_entry()},
        {"_setEventCollectionSize", {"port", "size"}, OpKind::Method, set_event_collection_size()},
        {"_setEventCheckPeriod", {"value"}, OpKind::Method, set_event_check_period_checked()},
        {"updateEventSettings", {"port", "period", "collectionSize", "callback", "iodd"}, OpKind::Method, update_event_settings()},
        {"_hasData", {}},
        {"_checkRefreshConnection", {}},
        {"_getWrongDeviceInfo", {"port"}},
        {"_connectStat", {"dt"}},
        {"_setCachedInspLevel", {"port", "inspLevel", "vid", "did"}},
        {"_getWaitEvent", {"port"}, OpKind::Method, get_wait_event_internal()},
        {"_popWaitEvent", {"port"}, OpKind::Method, pop_wait_event_internal()},
        {"_addEventOrder", {"port"}, OpKind::Method, add_event_order()},
        {"_removeEventOrder", {n("port")}, OpKind::Method, remove_event_order()},
        {"_eventTimerCallback", {}, OpKind::Method, event_timer_callback()},
        {"_pdStreamTimerCallback", {}},
        {"_parseEvent", {"drvev", "dioEvent", n("iodd")}, OpKind::Method, parse_event()},
        {"_processWaitEvent", {"port", "drvev", "dioEvent"}, OpKind::Method, process_wait_event()},
        {"_checkLock", {}, OpKind::Method, check_lock_op()},
        {"_stopEventTimer", {f("disconnect")}, OpKind::Method, stop_event_timer()},
        {"_isEventCollectionEnabled", {}, OpKind::Method, is_event_collection_enabled()},
        {"_setupEventTimer", {}, OpKind::Method, setup_event_timer()},
        {"_startEventCallback", {}, OpKind::Method, no_op()},
        {"_stopEventCallback", {f("disconnect")}, OpKind::Method, no_op()},
        {"_checkStreamSetup", {"sampleTimeMs", "scale", "minDt", "maxDt", "minDtTimedMs", n("timedSampling")}},
        {"_stopPdStreamTimer", {}},
        {"_preparePdStream", {"filename", "iodd", "format", f("append"), n("plot")}},
        {"_disconnectDefault", {"ports", n("options"), f("check"), n("iodd"), n("defMode")}},
        {"_disconnectMaster", {n("options"), f("force"), f("removeDriverOrigin"), f("checkOnly")}},
        {"_getPorts", {n("onlyConnected")}},
        {"_isMultiPorts", {"ports"}},
        {"_parsePorts", {"ports", n("data")}},
        {"_getStat", {"port"}},
        // Static operations.
        {"driverName", {}, S},
        {"getBaseDriverType", {}, S},
        {"getDriverType", {}, S},
        {"getDefaultEventCheckPeriod", {}, S},
        {"getMinEventCheckPeriod", {}, S},
        {"multiDataCapabilities", {}, S},
        {"isSpeedSlow", {}, S, returns_false()},
        {"getStreamPdInterval", {}, S},
        {"getMasterEventNameEx", {"events", "code", n("mode")}, S, get_master_event_name_ex()},
        {"_hasIolink", {"mode"}, S},
        {"extractData", {"data", "index", "islist", "length"}, S},
        {"_isMultiPortVar", {"coll"}, S},
        {"getIdentName", {"index", n("var")}, S},
        {"checkValidationCfg", {"inspLevel", "vid", "did"}, S},
        {"_decodeDS", {"dsbytes", "endian"}, S},
        {"_encodeDS", {"indexList", "dsdata", "endian"}, S},
        {"getBoolValue", {"val"}, S},
        {"_getMultiDataPort", {"func", "args"}, S},
        {"_processMasterStdEventsState", {"mode", "code", "instance", "address", "port", "wrongDevice", "lostDevice"}, S, process_master_std_events_state()},
        {"_processMasterTmgEventsState", {"mode", "code", "instance", "address", "port", "wrongDevice", "lostDevice"}, S, process_master_tmg_events_state()},
        {"clearVendorList", {}, S},
        {"_readVendorList", {}, S},
        {"isSinglePortRet", {"ret", "ports"}, S},
        {"_readVendorListEx", {n("file"), n("path")}, S},
        {"deleteUserVendorList", {}, S},
        {"_updateVendorList", {f("checkOnly")}, S},
    };
    OpBodies bodies;
    add_object_ops(bodies);
    add_interface_ops(bodies);
    add_port_ops(bodies);
    add_port_cache_ops(bodies);
    add_connection_ops(bodies);
    add_data_storage_ops(bodies);
    add_vendor_table_ops(bodies);
    add_stream_ops(bodies);
    family::attach({&ops, &internal}, bodies, "IoddMasterDriver");
    add_ops(c, ops, not_yet());
    c.property("eventCheckPeriod", event_check_period_get(), event_check_period_set(),
               "Event checking period in seconds.");
    add_ops(c, internal, not_yet());
    // A deep copy would need copies of the link, the locks and the base driver's registry entry.
    c.def("__deepcopy__", {"memo"}, [](Args& a) -> py::object {
        throw Error("TypeError", std::string("cannot deep-copy a ") + Py_TYPE(a[0].ptr())->tp_name +
                                     " object: it holds its link and locks (copy.copy gives a copy with members of its own)");
    });
    c.finish();
}

}  // namespace tv::framework
