#include "framework/bind.hpp"
#include "framework/enums/enums.hpp"
#include "framework/master/common_master.hpp"

#include "common/family/convert.hpp"
#include "common/pyutil.hpp"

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

// Masters of the TMG protocol by vendor ID and device ID: (name, product code).
struct TmgMaster {
    long vid;
    long did;
    const char* name;
    const char* code;
};
const TmgMaster kTmgMasters[] = {
    {1, 1, "Pepperl+Fuchs IO-Link USB Master 2.0", "IO-Link-Master02-USB"},
    {26, 3, "SICK SiLink 2 USB Master 2.0", "IOLA2US-01101"},
    {888, 0x515042, "BNI PNT-502-105-Z015", "BNI004U"},
    {888, 0x515342, "BNI PNT-508-105-Z015", "BNI005H"},
    {888, 0x515445, "BNI PNT-509-105-Z033", "BNI007M"},
};

py::object did_to_name_code(py::handle vid, py::handle did) {
    for (const TmgMaster& t : kTmgMasters)
        if (vid.equal(py::int_(t.vid)) && did.equal(py::int_(t.did)))
            return py::make_tuple(t.name, t.code);
    py::str vendor(base_driver_class().attr("_vidToStr")(vid));
    return py::make_tuple(vendor + py::str(", did ") + py::str(did), py::str(""));
}

// The member of an event enumeration for the masked bits of a raw qualifier; Python's `&` first, so
// any integer is taken and anything else is the host's type error.
Impl raw_event_field(long mask, uint8_t (*bits)(long), py::object (*member_of)(int)) {
    return [=](Args& a) -> py::object {
        py::object masked = steal_or_throw(PyNumber_And(a[0].ptr(), py::int_(mask).ptr()));
        long v = PyLong_AsLong(masked.ptr());
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        return member_of(bits(v));
    };
}

void init_common_master(Args& a) {
    py::handle self = a[0], base = a[1], address = a[2], options = a[3], connect = a[4], num = a[5];
    family::require_master_address(address);
    py::list one_false, one_zero, one_none;
    one_false.append(false);
    one_zero.append(0);
    one_none.append(py::none());
    auto repeat = [&](py::handle list) { return steal_or_throw(PyNumber_Multiply(list.ptr(), num.ptr())); };
    self.attr("_pdByteLenSupport") = false;
    self.attr("_portsActivated") = repeat(one_false);
    self.attr("_status") = repeat(one_zero);
    self.attr("_pdStreamEnd") = false;
    fw_class("IoddMasterDriver").attr("__init__")(self, base, address, options, connect);
    self.attr("numPorts") = num;
    self.attr("_inspLevels") = repeat(one_none);
    py::object repeats = py::int_(21);
    if (!is_none(options)) repeats = options.attr("get")("checkDevSetPortRepeats", 21);
    py::object value = steal_or_throw(PyNumber_Long(repeats.ptr()));
    py::int_ zero(0);
    int negative = PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_LT);
    if (negative < 0) throw py::error_already_set();
    if (negative) value = zero;
    self.attr("_checkDevSetPortRepeats") = value;
}

}  // namespace

void bind_common_master_driver(py::module_& m) {
    ClassBuilder c(m, "CommonMasterDriver", {m.attr("IoddMasterDriver")}, "Common master communication driver.");
    py::dict events;
    events["TMG"] = tmg_events();
    events["IFM"] = ifm_events();
    events["STD"] = std_events();
    events["nubix"] = nubix_events();
    c.attr("_masterEvents", events);
    py::object ds_disabled = m.attr("IoddMasterDriver").attr("DataStorageCfg").attr("DISABLED");
    const auto S = OpKind::Static;
    const auto M = OpKind::Method;
    std::vector<Op> ops = {
        {"__init__", {"baseDrv", "address", "options", "connect", "numPorts"}, M,
         [](Args& a) -> py::object {
             init_common_master(a);
             return py::none();
         }},
        {"_didToNameCode", {"vid", "did"}, S, [](Args& a) { return did_to_name_code(a[0], a[1]); }},
        {"getDevices", {zero("maxNum"), n("ports"), n("options")}, M, get_devices()},
        {"getIoddMasterBridge", {}, M,
         [](Args& a) -> py::object {
             py::dict options;
             options["mac"] = a[0].attr("mac");
             return a[0].attr("baseDrv").attr("discover")(a[0].attr("address"), options);
         }},
        {"_activateReadPortModes", {"noLock"}, M, activate_read_port_modes()},
        {"_activateSetPortConfigs", {"ports", "portMode", "dscfg", "logger", "noLock"}, M,
         activate_set_port_configs()},
        {"_activateDeactivatePorts", {"ports", "noLock"}, M, activate_deactivate_ports()},
        {"_activatePorts", {n("ports"), n("options"), f("noLock")}, M, abstract()},
        {"_isPortActive", {"port", f("noLock")}, M, abstract()},
        {"_cfgToBackupMode", {"inspLevel", "dsCfg", "iolVer"}, M, cfg_to_backup_mode()},
        {"_parseDsMode", {"dsmode", "port", "statusOk", n("iolVerIn"), f("noLock")}, M, parse_ds_mode()},
        {"_updatePortCfg", {"port", "pinCQ", "pinDIO", "lastPort", "noLock", t("check")}, M, update_port_cfg()},
        {"_activatePortsEx", {n("ports"), n("options"), arg("activatePortsDef") = "auto", f("noLock")}, M,
         activate_ports_ex()},
        {"_checkAndReactivateIolinkMode",
         {"port", "portMode", arg("dsCfg") = ds_disabled, arg("outBytes") = 32, f("checkConn"), f("noLock")}, M,
         abstract()},
        {"_evModeFromRaw", {"x"}, S, raw_event_field(0xC0, qualifier_mode, event_mode_of)},
        {"_evTypeFromRaw", {"x"}, S, raw_event_field(0x30, qualifier_type, event_type_of)},
    };
    add_ops(c, ops, not_yet());
    c.finish();
}

void complete_master_events(py::module_& m) {
    py::object events = m.attr("CommonMasterDriver").attr("_masterEvents");
    events["IFM"].attr("update")(events["TMG"]);
}

}  // namespace tv::framework
