#include "vendors/bind.hpp"
#include "vendors/iq2/iq2_ops.hpp"
#include "vendors/module/util.hpp"

namespace tv::vendors {

using namespace params;

py::dict merged_isdu_errors(py::module_& m) {
    py::object tables = m.attr("CommonMasterDriver").attr("_isduErrors");
    py::dict merged;
    for (const char* name : {"STD", "IQ2"}) {
        py::object table = tables[py::str(name)];
        if (!py::isinstance(table, py::module_::import("collections.abc").attr("Mapping")))
            throw Error("TypeError", std::string("ISDU error table ") + name + " is not a mapping");
        merged.attr("update")(table);
    }
    return merged;
}

namespace iq2_classes {

void bind_master_driver(py::module_& m) {
    auto bs = bases(m, {"CommonMasterDriver"});
    ClassBuilder c(m, "Iq2MasterDriver", bs, "IQ2 master communication driver.");
    c.attr("isduErrorsDef", merged_isdu_errors(m));
    family::Bodies commands;
    iq2::add_iq2_command_ops(commands);
    nested(c, m, "Iq2MasterCommands", {m.attr("IoddMasterDriver").attr("IpMasterCommands")}, "IQ2 master commands",
           attach({{"__init__", {"master"}},
            {"powerControl", {"switch"}},
            {"setIsduCacheMode", {"mode"}},
            {"interferenceActivateInvalidMSeq", {"freq", zero("itype")}},
            {"factoryReset", {}},
            {"reboot", {}}}, commands, "Iq2MasterCommands"));
    MasterDefaults d = master_defaults(m);
    py::bytes empty("");
    family::Bodies bodies;
    for (auto add : {iq2::add_iq2_master_ops, iq2::add_iq2_isdu_ops, iq2::add_iq2_device_info_ops, iq2::add_iq2_port_ops,
                     iq2::add_iq2_info_ops, iq2::add_iq2_event_ops, iq2::add_iq2_stream_ops, iq2::add_iq2_pd_ops})
        add(bodies);
    add_vops(c, bs, attach({
        {"__init__", {"baseDrv", "address", "options", "connect", "numPorts"}},
        {"getMasterInfo", {f("noLock")}},
        {"getStatusEventAvailable", {n("port")}},
        {"getStatusPdInvalid", {"port"}},
        {"isWrongDevice", inh()},
        {"getPortMode", inh()},
        {"getPortConfig", {"port", f("noLock")}},
        {"setPortConfig", set_port_config_params(d)},
        {"getDeviceInfo", device_info_params(d)},
        {"read", inh()},
        {"prepareMultiData", inh()},
        {"readMultiData", inh()},
        {"write", inh()},
        {"readEvent", {n("port"), n("stat"), zero("timeout")}},
        {"readProcessData", inh()},
        {"writeProcessData", inh()},
        {"transferProcessData", inh()},
        {"getWriteProcessData", inh()},
        {"readDigitalInput", inh()},
        {"writeDigitalOutput", inh()},
        {"getWriteDigitalOutput", inh()},
        {"readSioInput", inh()},
        {"writeSioOutput", inh()},
        {"getWriteSioOutput", inh()},
        {"getDataStorage", inh()},
        {"setDataStorage", inh()},
        {"dataStorageCommand", inh()},
        {"getStreamingSpec", inh()},
        {"streamProcessDataStartCmd", {"port", arg("sampleTimeMs") = 100, n("timedSampling")}},
        {"parseStreamProcessDataCmd", inh()},
        {"streamProcessDataStopCmd", inh()},
        {"_readPortModes", {}},
        {"_getNumPorts", {n("options")}},
        {"_getStatusOd", {"stat", f("noLock")}},
        {"_getStatusPdOutSet", {"stat", f("noLock")}},
        {"_getStatus", {"stat", f("noLock")}},
        {"_getStatusEx", {"stat", f("noLock")}},
        {"_getStatusPdIn", {"stat", f("noLock")}},
        {"_checkAndReactivateIolinkMode", reactivate_params(d)},
        {"_activatePorts", {n("ports"), n("options"), f("noLock")}},
        {"_isPortActive", inh()},
        {"_readParam", {"par", "stat", f("noLock")}},
        {"_writeParam", {"par", "val", "stat"}},
        {"_iolCmd", {"cmd", arg("data") = empty, n("stat"), f("noLock")}},
        {"_serviceModeCmd", {"cmd", arg("data") = empty}},
        {"_iq2comm", {"ch", "cmd", arg("val") = empty, n("stat"), f("noLock")}},
        {"_iq2sendRcv", {"data", "stat", f("noLock")}},
        {"_iq2sendRcvLock", {"data", "stat"}},
        {"_parseRawEvent", {"ret", "port", "address", "eventCounters"}, S},
        {"_calc6bitChecksum", {"data"}, S},
        {"__repr__", {}},
        {"isMasterEventCode", {"code"}, S},
        {"getMasterEventName", {"code", n("mode")}, S},
        {"getMasterEventDef", {}, S},
        {"multiDataCapabilities", {}, S},
    }, bodies, "Iq2MasterDriver"));
    iq2::master_state().declare(c);
    iq2::master_state().attach(c.finish());
}

void bind_ip_classes(py::module_& m) {
    {
        auto bs = bases(m, {"TcpMasterDriver", "Iq2MasterDriver"});
        ClassBuilder c(m, "Iq2IpMasterDriver", bs, "IQ2 IP master");
        family::Bodies bodies;
        iq2::add_iq2_tcp_master_ops(bodies);
        add_vops(c, bs, attach({
            {"__init__", {"baseDrv", "address", n("options"), f("connect")}},
            {"disableEventChecking", inh()},
            {"enableEventChecking", inh()},
            {"_hasData", inh()},
            {"_iq2sendRcvNoLock", {"data", "stat"}},
            {"_iq2processEvent", {"port", "ret", "address", "parseRawEvent", t("store")}},
            {"getMinEventCheckPeriod", {}, S, returns(py::float_(1.0))},
            {"driverName", {}, S, driver_name_of("Iq2IpBaseDriver")},
            {"getBaseDriverType", {}, S, class_named("Iq2IpBaseDriver")},
            {"getDriverType", {}, S, class_named("Iq2Ip")},
        }, bodies, "Iq2IpMasterDriver"));
        iq2::tcp_state().declare(c);
        iq2::tcp_state().attach(c.finish());
    }
    auto bs = bases(m, {"CommonDrv"});
    ClassBuilder c(m, "Iq2Ip", bs, "IQ2 IP driver");
    family::Bodies device;
    iq2::add_iq2_ip_device_ops(device);
    add_vops(c, bs, attach(ip_device_rows("Iq2IpBaseDriver", "Iq2IpMasterDriver"), device, "Iq2Ip"));
    c.finish();
}

py::dict iqi_errors() {
    return code_table<const char*>({
        {0x1201, "RS232 interbyte timeout"},
        {0x1202, "SSP interbyte timeout"},
        {0x1203, "checksum error"},
        {0x1204, "unknown command"},
        {0x1205, "illegal command data"},
        {0x1301, "bootloader error (no details)"},
        {0x1401, "fast download answer interbyte timeout (1 msec)"},
        {0x1402, "fast download answer in process"},
        {0x1501, "iq parameter does not exist"},
        {0x1502, "iq parameter access denied"},
        {0x1503, "iq parameter value out of range"},
        {0x1601, "master appl state conflict"},
        {0x1602, "wrong data length"},
        {0x1603, "no such master iq command"},
        {0x1701, "device appl state conflict"},
        {0x1702, "wrong data length"},
        {0x1703, "no such device iq command"},
        {0x1704, "ISDU internal error"},
        {0x1705, "ISDU does not exist"},
        {0x1706, "ISDU is locked"},
        {0x1707, "ISDU access denied"},
        {0x1708, "ISDU subindex is not available"},
        {0x1709, "ISDU value out of range"},
        {0x170A, "ISDU length underrun"},
        {0x170B, "ISDU length overrun"},
        {0x170C, "ISDU value underrun"},
        {0x170D, "ISDU value overrun"},
        {0x170E, "ISDU is unavaliable"},
        {0x170F, "ISDU is temporary unavaliable"},
        {0x1710, "ISDU inconsistent set"},
        {0x1801, "service mode common test error"},
        {0x1802, "no such service mode command"},
        {0x1803, "wrong RAM/ROM address"},
        {0x1804, "ZMD access error"},
    });
}

void bind_usb_classes(py::module_& m) {
    {
        auto bs = bases(m, {"SerialBaseDriver", "Iq2BaseDriver"});
        ClassBuilder c(m, "Iq2UsbSerialBaseDriver", bs, "IQ2 USB base driver");
        family::Bodies bodies;
        iq2::add_iq2_usb_base_ops(bodies);
        add_vops(c, bs, attach({
            {"__init__", {n("driverPaths"), n("options"), zero("portNumbering")}},
            {"discover", {n("address"), n("options"), n("match"), n("info"), f("noLock")}},
            {"discoveryBlink", {"target"}},
            {"driverName", {}, S, returns_text("IQ2-USB")},
            {"getMasterDriverType", {}, S, class_named("Iq2UsbSerialMasterDriver")},
        }, bodies, "Iq2UsbSerialBaseDriver"));
        c.finish();
    }
    {
        auto bs = bases(m, {"UsbCommDriver", "Iq2CommDriver"});
        ClassBuilder c(m, "Iq2UsbCommDriver", bs, "IQ2 USB comm driver");
        family::Bodies bodies;
        iq2::add_iq2_usb_comm_ops(bodies);
        add_vops(c, bs, attach({{"__init__", {}}}, bodies, "Iq2UsbCommDriver"));
        c.finish();
    }
    {
        auto bs = bases(m, {"UsbSerialMasterDriver", "Iq2MasterDriver", "Iq2UsbCommDriver"});
        ClassBuilder c(m, "Iq2UsbSerialMasterDriver", bs, "IQ2 USB master driver");
        c.attr("_errors", iqi_errors());
        family::Bodies bodies;
        iq2::add_iq2_usb_master_ops(bodies);
        add_vops(c, bs, attach({
            {"__init__", {"baseDrv", "address", n("options"), f("connect")}},
            {"getLostDeviceInfo", {"port"}},
            {"_iq2processEvent", {"port", "ret", "address", "parseRawEvent", t("store")}},
            {"_iq2sendRcvNoLock", {"data", "stat", arg("wait") = 0.0001}},
            {"getDefaultEventCheckPeriod", {}, S, returns(py::float_(0.25))},
            {"getMinEventCheckPeriod", {}, S, returns(py::float_(0.15))},
            {"driverName", {}, S, driver_name_of("Iq2UsbSerialBaseDriver")},
            {"getBaseDriverType", {}, S, class_named("Iq2UsbSerialBaseDriver")},
            {"getDriverType", {}, S, class_named("Iq2UsbSerial")},
        }, bodies, "Iq2UsbSerialMasterDriver"));
        iq2::usb_state().declare(c);
        iq2::usb_state().attach(c.finish());
    }
    auto bs = bases(m, {"UsbSerial"});
    ClassBuilder c(m, "Iq2UsbSerial", bs, "IQ2 USB IO-Link driver");
    family::Bodies device;
    iq2::add_iq2_usb_device_ops(device);
    add_vops(c, bs, attach({
        {"setWriteProcessDataValid", {"pdValid"}},
        {"getBaseDriverType", {}, S, class_named("Iq2UsbSerialBaseDriver")},
        {"getMasterDriverType", {}, S, class_named("Iq2UsbSerialMasterDriver")},
    }, device, "Iq2UsbSerial"));
    c.finish();
}

}  // namespace iq2_classes

void bind_iq2_master(py::module_& m) {
    using namespace iq2_classes;
    bind_master_driver(m);
    bind_ip_classes(m);
    bind_usb_classes(m);
}

}  // namespace tv::vendors
