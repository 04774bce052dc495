/*
 * Builds the Python classes of the TMG USB transport: base driver, comm driver, master driver with
 * its nested command set and status enum, and device driver. The class statements give signatures
 * and defaults; bodies not written inline come from maps that the add_tmg_usb_* functions fill and
 * attach() matches by operation name. bind_tmg_usb() runs the sequence, and its order matters,
 * because the master driver inherits from the comm driver, which therefore has to be finished
 * first.
 */
#include "vendors/bind.hpp"
#include "vendors/module/util.hpp"
#include "vendors/tmg/tmg_transport_ops.hpp"

namespace tv::vendors {

using namespace params;

namespace tmg_usb_classes {

// The state text of a sensor status; an integer that names no state is "unknown", anything that is no
// integer the TypeError of int().
py::object sensor_status_text(py::handle member) {
    Ref index = Ref::steal(PyNumber_Index(member.ptr()));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // -1 is also a legitimate value, so only a pending Python exception marks a failure. An
    // integer too large for long long sets overflow instead and raises nothing.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // An overflowing value is folded into -1, which has no case, so 2**70 ends as "unknown". The
    // whole number is compared, without masking: 1 gives "connected", 5 gives "unknown".
    switch (overflow ? -1 : v) {
        case 0: return py::str("connection lost");
        case 1: return py::str("connected");
        case 2: return py::str("preoperate");
        case 16: return py::str("wrong sensor");
        default: return py::str("unknown");
    }
}

void bind_master_driver(py::module_& m) {
    auto bs = bases(m, {"UsbSerialMasterDriver", "TmgUsbCommDriver", "TmgMasterDriver"});
    ClassBuilder c(m, "TmgUsbSerialMasterDriver", bs, "TMG USB master driver.");
    // Both calls add to one map, and it must be filled before attach() pairs it with the
    // signatures of the nested class.
    family::Bodies commands;
    tmg::add_tmg_usb_family_commands_ops(commands);
    tmg::add_tmg_usb_commands_ops(commands);
    nested(c, m, "TmgUsbMasterCommands", {m.attr("Halvix").attr("MasterCommands")}, "TMG-USB master commands.",
           attach({{"__init__", {"master"}},
            {"setTransparentMode",
             {zero("tPowerDown1"), zero("tRecover1"), f("initiateWakeup"), zero("tWakeup"),
              arg("transmissionFlags") = 1, arg("baudrate") = 38400, arg("tMinWait") = 1000, zero("tWaitReturn"),
              zero("tPowerDown2"), arg("startPattern") = "", arg("returnPattern") = ""}}},
                       commands, "TmgUsbMasterCommands"));
    // The low values and 0x10 are states, while 4 and 8 are separate flag bits. SS_MASK is 0x10 +
    // 2 + 1, so a status of 0x0D (8 + 4 + 1) masked with it leaves 1, SS_CONNECTED. The states
    // given a text in sensor_status_text() must keep the same numbers as here.
    nested(c, m, "SensorStatus", {m.attr("IntEnum")}, "Sensor Status",
           {{"__repr__", {}, M, [](Args& a) -> py::object { return sensor_status_text(a[0]); }}},
           {{"SS_LOST", py::int_(0)}, {"SS_CONNECTED", py::int_(1)}, {"SS_PREOPERATE", py::int_(2)},
            {"SS_WRONGSENSOR", py::int_(0x10)}, {"SS_MASK", py::int_(0x13)}, {"SS_EVENTAVAILABLE", py::int_(4)},
            {"SS_PDVALID", py::int_(8)}});
    // Taken from the module before the method table is built, since the setPortConfig signature
    // gets its parameters from these defaults.
    MasterDefaults d = master_defaults(m);
    // The link and master operations share this map, so the table below can mix them; a name in
    // the table has to match the operation name in the map.
    family::Bodies bodies;
    tmg::add_tmg_usb_link_ops(bodies);
    tmg::add_tmg_usb_master_ops(bodies);
    add_vops(c, bs, attach({
        {"__init__", {"baseDrv", "address", n("options"), f("connect")}},
        {"setPortConfig", set_port_config_params(d)},
        {"readEvent", {n("port"), zero("timeout")}},
        {"getStatusEventAvailable", {n("port")}},
        {"getMasterInfo", {f("noLock")}},
        {"getDataStorage", {"port", n("iodd")}},
        {"setDataStorage", {"port", "vid", "did", "chksum", "indexList", "dsdata", "ds0", n("iodd")}},
        {"streamProcessDataStopCmd", {}},
        {"getLostDeviceInfo", {"port"}},
        {"_activatePorts", {n("ports"), n("options"), f("noLock")}},
        {"_setDataStorageChunk", {"port", "cnt", "data", "stat", n("iodd")}},
        {"_sendTMG", {"bytesdata", "stat", arg("wait") = 0.0001}},
        {"_sendTMGnoLock", {"bytesdata", "stat", zero("wait")}},
        {"_sendTMGdata", {"data", arg("wait") = 0.0001}},
        {"_hasData", {}},
        {"_recvTMG", {"stat", f("readStream")}},
        {"_processTMGmsg", {"ret", "confCode", n("retPort")}},
        {"_processTMG",
         {"data", "stat", n("confCode"), arg("wait") = 0.0001, t("raiseErr"), n("errStr"), n("iodd"), n("retPort"),
          f("noLock")}},
        {"_checkUpdateEvents", {n("address")}},
        {"__repr__", {}},
        {"driverName", {}, S, driver_name_of("TmgUsbSerialBaseDriver")},
        {"getBaseDriverType", {}, S, class_named("TmgUsbSerialBaseDriver")},
        {"getDriverType", {}, S, class_named("TmgUsbSerial")},
    }, bodies, "TmgUsbSerialMasterDriver"));
    c.finish();
}

}  // namespace tmg_usb_classes

void bind_tmg_usb(py::module_& m) {
    using namespace tmg_usb_classes;
    {
        auto bs = bases(m, {"SerialBaseDriver"});
        ClassBuilder c(m, "TmgUsbSerialBaseDriver", bs, "TMG USB base driver.");
        family::Bodies bodies;
        tmg::add_tmg_usb_base_ops(bodies);
        // getMasterDriverType names a class that is bound further down, so the name cannot be
        // resolved while this table is being built.
        add_vops(c, bs, attach({
            {"__init__", {n("driverPaths"), n("options"), zero("portNumbering")}},
            {"discover", {n("address"), n("options"), n("match"), n("info"), f("noLock")}},
            {"discoveryBlink", {"target"}},
            {"driverName", {}, S, returns_text("TMG-USB")},
            {"getMasterDriverType", {}, S, class_named("TmgUsbSerialMasterDriver")},
        }, bodies, "TmgUsbSerialBaseDriver"));
        c.finish();
    }
    {
        auto bs = bases(m, {"UsbCommDriver", "TmgCommDriver"});
        ClassBuilder c(m, "TmgUsbCommDriver", bs, "TMG USB comm driver.");
        family::Bodies bodies;
        tmg::add_tmg_usb_comm_ops(bodies);
        add_vops(c, bs, attach({{"__init__", {}}}, bodies, "TmgUsbCommDriver"));
        c.finish();
    }
    // Has to follow the comm driver's finish(), as that class is among the master driver's bases.
    bind_master_driver(m);
    auto bs = bases(m, {"UsbSerial"});
    ClassBuilder c(m, "TmgUsbSerial", bs, "TMG USB IO-Link driver.");
    family::Bodies bodies;
    tmg::add_tmg_usb_device_ops(bodies);
    add_vops(c, bs, attach({
        {"setWriteProcessDataValid", {"pdValid"}},
        {"getBaseDriverType", {}, S, class_named("TmgUsbSerialBaseDriver")},
        {"getMasterDriverType", {}, S, class_named("TmgUsbSerialMasterDriver")},
    }, bodies, "TmgUsbSerial"));
    c.finish();
}

}  // namespace tv::vendors
