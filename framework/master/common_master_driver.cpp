#include "framework/bind.hpp"
#include "framework/enums/enums.hpp"

namespace tv::framework {

using namespace params;

namespace {

py::dict tmg_events() {
    py::dict d;
    d[py::int_(0x0002)] = "a frame with a CRC error has been received";
    d[py::int_(0x0010)] = py::make_tuple("Device has been disconnected: ", "line break", "device is in operate");
    const std::pair<int, const char*> texts[] = {
        {0x001A, "a wrong sensor has been detected. Unspecific error. The normal case is code 64-72"},
        {0x001B, "Retries have been detected"},
        {0x001E, "a short circuit has been detected on the C/Q line"},
        {0x001F, "there is an error in the Sensor supply"},
        {0x0020, "there is an error in the Actor supply"},
        {0x0021, "there is an error in the Power Supply of the IO-Link master"},
        {0x0022, "an event is send if a port has been resetted"},
        {0x0023, "fallback has been done successful, device is back in SIO state"},
        {0x0024, "device has reached the preoperate state"},
        {0x0028, "data storage come to the end, but there is no action, because the CRC was correct"},
        {0x0029, "the sensor doesnt match the content in the data storage"},
        {0x002A, "the sensor parameters doesnt fit in the memory of the data storage"},
        {0x002B, "error in uploading the data storage"},
        {0x002C, "error in downloading the data storage"},
        {0x002F, "error in data storage function because the device is locked"},
        {0x0032, "the parameter download has come to the end"},
        {0x0033, "the parameter upload has come to the end"},
        {0x0040, "process data input length dont match"},
        {0x0041, "process data output length dont match"},
        {0x0042, "device revision doesnt match"},
        {0x0043, "vendor id is wrong V1.1 sensor"},
        {0x0044, "device id is wrong V1.1 sensor"},
        {0x0045, "vendor id is wrong V1.0 sensor"},
        {0x0046, "device id is wrong V1.0 sensor"},
        {0x0047, "serial number is wrong"},
        {0x0048, "cycle time not matching"},
    };
    for (const auto& [code, text] : texts) d[py::int_(code)] = text;
    return d;
}

py::dict ifm_events() {
    const std::tuple<int, const char*, const char*> entries[] = {
        {0x1600, "Overvoltage US", "US error message"},
        {0x1601, "Overvoltage UA", "UA error message"},
        {0x1800, "No Device",
         "IO-Link - No device information: no IO-Link device connected - pull/plug deactivated"},
        {0x1801, "Wrong sensor",
         "IO-Link - wrong sensor: connected IO-Link device does not match the set validation value - unspecific - "
         "IO-Link device not recognised"},
        {0x1802, "Incorrect VendorID",
         "IO-Link - incorrect Vendor ID: connected IO-Link device does not match the set Vendor ID (VID)"},
        {0x1803, "Incorrect DeviceID",
         "IO-Link - incorrect device ID: connected IO-Link device does not match the set Device ID (DID)"},
        {0x1804, "Short circuit at C/Q - check wire connection",
         "Short circuit: Port operating mode 'IO-Link' and pin 4 + 3 or pin 1 + 3"},
        {0x1806, "Short circuit at L+ - check wire connection", "Short circuit: pins 1 + 3"},
        {0x1807, "Overcurrent at L+ - check power supply (e.g. L1+)", "Excessive current"},
        {0x180E, "P24 (Class B) missing or undervoltage", "Undervoltage UA"},
        {0x180F, "Short circuit at P24 (Class B) - check wire connection (e.g. L2+)",
         "Short circuit: Port operating mode 'DO' and pin 2 + 5 or Type B supply and pin 2 + 5"},
        {0x1811, "Short circuit at C/Q - check load",
         "Short circuit: Port operating mode 'DO' and Pin 4 + 3 or Pin 1 + 3"},
        {0x6000, "Invalid cycle time",
         "IO-Link - incorrect cycle time: connected IO-Link device does not match the set cycle time"},
        {0x6001, "Revision fault",
         "IO-Link - incorrect revision: connected IO-Link device does not match the set revision"},
    };
    py::dict d;
    for (const auto& [code, name, descr] : entries) d[py::int_(code)] = py::make_tuple(name, descr);
    return d;
}

py::dict std_events() {
    const std::pair<int, const char*> texts[] = {
        {0x1800, "No Device communication (COMLOST)"},
        {0x1802, "Incorrect VendorID \u2013 Inspection Level mismatch"},
        {0x1803, "Incorrect DeviceID \u2013 Inspection Level mismatch"},
        {0x180A, "Backup inconsistency \u2013 identity fault"},
        {0x180C, "Backup inconsistency \u2013 upload fault"},
        {0x180D, "Parameter inconsistency \u2013 download fault"},
        {0x6001, "Revision fault \u2013 incompatible protocol version"},
        {0xFF22, "No Device communication (COMLOST)"},
        {0xFF27, "Data Storage upload completed and new data object available"},
    };
    py::dict d;
    for (const auto& [code, text] : texts) d[py::int_(code)] = text;
    return d;
}

py::dict nubix_events() {
    py::dict d;
    d[py::int_(0x0005)] = "Device has been disconnected: line break";
    d[py::int_(0x009A)] = "Device has been disconnected: device is in operate";
    d[py::int_(0x0099)] = "Device ready";
    return d;
}

}  // namespace

void bind_common_master_driver(py::module_& m) {
    ClassBuilder c(m, "CommonMasterDriver", {m.attr("IoddMasterDriver")});
    py::dict events;
    events["TMG"] = tmg_events();
    events["IFM"] = ifm_events();
    events["STD"] = std_events();
    events["nubix"] = nubix_events();
    c.attr("_masterEvents", events);
    py::object ds_disabled = m.attr("IoddMasterDriver").attr("DataStorageCfg").attr("DISABLED");
    const auto S = OpKind::Static;
    std::vector<Op> ops = {
        {"__init__", {"baseDrv", "address", "options", "connect", "numPorts"}},
        {"_didToNameCode", {"vid", "did"}, S},
        {"getDevices", {zero("maxNum"), n("ports"), n("options")}},
        {"getIoddMasterBridge", {}},
        {"_activateReadPortModes", {"noLock"}},
        {"_activateSetPortConfigs", {"ports", "portMode", "dscfg", "logger", "noLock"}},
        {"_activateDeactivatePorts", {"ports", "noLock"}},
        {"_activatePorts", {n("ports"), n("options"), f("noLock")}},
        {"_isPortActive", {"port", f("noLock")}},
        {"_cfgToBackupMode", {"inspLevel", "dsCfg", "iolVer"}},
        {"_parseDsMode", {"dsmode", "port", "statusOk", n("iolVerIn"), f("noLock")}},
        {"_updatePortCfg", {"port", "pinCQ", "pinDIO", "lastPort", "noLock", t("check")}},
        {"_activatePortsEx", {n("ports"), n("options"), arg("activatePortsDef") = "auto", f("noLock")}},
        {"_checkAndReactivateIolinkMode",
         {"port", "portMode", arg("dsCfg") = ds_disabled, arg("outBytes") = 32, f("checkConn"), f("noLock")}},
        {"_evModeFromRaw", {"ret"}, S},
        {"_evTypeFromRaw", {"ret"}, S},
    };
    add_ops(c, ops, not_yet());
    c.finish();
}

void complete_master_events(py::module_& m) {
    py::object events = m.attr("CommonMasterDriver").attr("_masterEvents");
    events["IFM"].attr("update")(events["TMG"]);
}

}  // namespace tv::framework
