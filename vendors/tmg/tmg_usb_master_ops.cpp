// The TMG USB master driver: construction with its probe, port configuration within the firmware's limits,
// events, master information, the stream stop, the JSON report and the data-storage transfers.
#include "vendors/module/util.hpp"
#include "vendors/tmg/tmg_calls.hpp"
#include "vendors/tmg/tmg_transport_ops.hpp"
#include "vendors/tmg/tmg_usb_link.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace tv::tmg {

namespace usb_master {

using namespace family;
using vendors::vm;


// ---- pure helpers ----

// Whether a firmware text, each "."-separated part read as a hexadecimal number, is release 3.2.0 or later
// (numeric, part by part, missing parts counting as 0). A text that does not parse counts as older.
bool fw_from_3_2(const std::string& text) {
    if (text.empty()) return false;
    std::vector<uint64_t> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty()) return false;
        uint64_t v = 0;
        for (char ch : part) {
            int d;
            if (ch >= '0' && ch <= '9') d = ch - '0';
            else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
            else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
            else return false;
            v = v > (std::numeric_limits<uint64_t>::max() >> 4) ? std::numeric_limits<uint64_t>::max() : v * 16 + d;
        }
        parts.push_back(v);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    const std::array<uint64_t, 3> floor{3, 2, 0};
    for (std::size_t i = 0; i < std::max(parts.size(), floor.size()); ++i) {
        const uint64_t have = i < parts.size() ? parts[i] : 0, want = i < floor.size() ? floor[i] : 0;
        if (have != want) return have > want;
    }
    return true;
}

// ---- locking ----

// Runs `body` with the event poll suspended; resumed also when the body fails, whose failure then wins.
template <class Body>
py::object no_poll(py::handle self, Body&& body) {
    static PyObject* const key_disable = attr_name("disableEventChecking");
    static PyObject* const key_enable = attr_name("enableEventChecking");
    call_names(self, key_disable, {});
    Ref result;
    try {
        result = Ref::from(body());
    } TV_PASS_THREAD_EXIT catch (...) {
        try {
            call_names(self, key_enable, {});
        } TV_PASS_THREAD_EXIT catch (...) {
        }
        throw;
    }
    call_names(self, key_enable, {});
    return std::move(result).object();
}

// ---- construction ----

// __init__(self, baseDrv, address, options=None, connect=False)
py::object usb_master_init(Args& a) {
    py::handle self = a[0], base = a[1], address = a[2], options = a[3], connect = a[4];
    static PyObject* const key_init = attr_name("__init__");
    require_master_address(address);
    {
        Ref empty = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
        setattr(self, attr_name("nextdata"), empty.handle());
    }
    {
        Ref init = get_attr(vm().attr("UsbCommDriver"), key_init);
        call(init.handle(), {self});
    }
    {
        Ref init = get_attr(vm().attr("TmgMasterDriver"), key_init);
        Ref zero = Ref::steal(PyLong_FromLong(0));
        call(init.handle(), {self, base, address, options, connect, zero.handle()});
    }
    {
        Ref init = get_attr(vm().attr("UsbSerialMasterDriver"), key_init);
        call(init.handle(), {self, base, address, options, connect});
    }
    {
        Ref cls = get_attr(self, attr_name("TmgUsbMasterCommands"));
        Ref commands = Ref::from(call(cls.handle(), {self}));
        setattr(self, attr_name("commands"), commands.handle());
    }

    // A driver made without `connect` probes its master once and is left closed.
    Ref own_address = get_attr(self, attr_name("address"));
    family::finish_master_init(self, options, is_true(connect), own_address);
    return py::none();
}

// ---- port configuration ----

// Whether the stored master information names firmware 3.2 or later; any failure to tell counts as older.
bool stored_fw_from_3_2(py::handle self) {
    try {
        Ref info = get_attr(self, attr_name("_masterInfo"));
        if (info.is_none() || !is_true(info.handle())) return false;
        Ref fw = Ref::steal(PyObject_GetItem(info.get(), attr_name("Firmware Version")));
        if (!PyUnicode_Check(fw.get())) return false;
        return fw_from_3_2(str_of(fw.handle()));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    } catch (const Error&) {
        return false;
    }
}

// The member of `cls` among `names` that `value` equals, by name; empty when none does.
std::string matching(py::handle cls, py::handle value, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        Ref member = Ref::steal(PyObject_GetAttrString(cls.ptr(), name));
        if (compare(value, member.handle(), Py_EQ)) return name;
    }
    return {};
}

// setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, dsCfg=DISABLED, iolVer=IOL_11,
//               inspLevel=NO_CHECK, vid=0, did=0, lastPort=True, noLock=False, check=True)
py::object set_port_config(Args& a) {
    py::handle self = a[0], port = a[1], pinCQ = a[2], dsCfg = a[6], noLock = a[12];
    const std::string address = address_of(self);
    if (!none(pinCQ)) {
        Ref modes = Ref::from(vm().attr("IoddMasterDriver").attr("Mode"));
        const std::string refused =
            matching(modes.handle(), pinCQ, {"OPERATE_FALLBACK", "PREOPERATE_FALLBACK", "FALLBACK"});
        if (!refused.empty())
            throw Error("NotSupportedError",
                        "Setting mode \"" + refused + "\" not supported by this master: " + address);
    }
    if (!none(dsCfg)) {
        const bool from_3_2 = stored_fw_from_3_2(self);
        Ref settings = Ref::from(vm().attr("IoddMasterDriver").attr("DataStorageCfg"));
        const std::string refused =
            from_3_2 ? matching(settings.handle(), dsCfg, {"ENABLED", "UPLOAD"})
                     : matching(settings.handle(), dsCfg, {"UPLOAD", "DOWNLOAD", "UPLOAD_DOWNLOAD"});
        if (!refused.empty())
            throw Error("NotSupportedError",
                        "Setting data storage config \"" + refused + "\" not supported by this master: " + address);
    }
    {
        // The next setPortConfig in the resolution order: the TMG core's.
        static PyObject* const key_set = attr_name("setPortConfig");
        Ref super_type = Ref::borrow(reinterpret_cast<PyObject*>(&PySuper_Type));
        Ref cls = Ref::from(vm().attr("TmgUsbSerialMasterDriver"));
        Ref next = Ref::from(call(super_type.handle(), {cls.handle(), self}));
        call_names(next.handle(), key_set,
                        {port, pinCQ, a[3], a[4], a[5], dsCfg, a[7], a[8], a[9], a[10], a[11], noLock, a[13]});
    }
    pause_seconds(0.25);
    if (none(pinCQ)) return py::none();
    static PyObject* const key_get_mode = attr_name("getPortMode");
    Ref mode = call_names(self, key_get_mode, {port, noLock});
    if (!compare(mode.handle(), pinCQ, Py_EQ))
        throw Error("DriverException", "Could not set mode " + loose_text(mode.handle()) + " to " + loose_text(pinCQ));
    return py::none();
}

// ---- events, master information, stream stop, lost devices, activation ----

// readEvent(self, port=None, timeout=0)
py::object read_event(Args& a) {
    static PyObject* const key_read = attr_name("_readEventBuffer");
    static PyObject* const key_dio = attr_name("_processDioEvent");
    Ref pair = call_names(a[0], key_read, {a[1]});
    Ref items = Ref::steal(PySequence_Tuple(pair.get()));
    if (PyTuple_GET_SIZE(items.get()) != 2) {
        PyErr_Format(PyExc_ValueError, "expected (port, event), got %zd values", PyTuple_GET_SIZE(items.get()));
        throw py::error_already_set();
    }
    return call_names(a[0], key_dio, {PyTuple_GET_ITEM(items.get(), 0), PyTuple_GET_ITEM(items.get(), 1)}).object();
}

// getStatusEventAvailable(self, port=None)
py::object event_available(Args& a) {
    static PyObject* const key = attr_name("_getStatusEventAvailableFromBuffer");
    return call_names(a[0], key, {a[1]}).object();
}

// getMasterInfo(self, noLock=False): none while no serial port is open.
py::object get_info(Args& a) {
    py::handle self = a[0];
    {
        Ref handle = get_attr(self, attr_name("handle"));
        if (!is_true(handle.handle())) return py::none();
    }
    static const uint8_t request[] = {0x05, 0x00, 0x02, 0x67, 0x00};
    static PyObject* const kw = kw_names({"retPort", "noLock"});
    Ref telegram = bytes_ref(request);
    Ref stat = stat_of(self, -1);
    Ref reply = call_names(self, attr_name("_processTMG"), {telegram.handle(), stat.handle(), py::handle(Py_True), a[1]}, kw);
    Ref triple = Ref::steal(PySequence_Tuple(reply.get()));
    if (PyTuple_GET_SIZE(triple.get()) != 3) throw Error("DriverException", "Invalid exchange result");
    Ref parse = get_attr(vm().attr("TmgIpBaseDriver"), attr_name("_getMasterInfo"));
    Ref address = get_attr(self, attr_name("address"));
    return call(parse.handle(), {PyTuple_GET_ITEM(triple.get(), 0), address.handle()});
}

// streamProcessDataStopCmd(self): 05 00 02 1F with the streamed port; no reply is awaited.
py::object stream_stop(Args& a) {
    py::handle self = a[0];
    Ref pd_port = get_attr(self, attr_name("_pdPort"));
    Ref index = Ref::steal(PyNumber_Index(pd_port.get()));
    const long long port = PyLong_AsLongLong(index.get());
    if (port == -1 && PyErr_Occurred()) PyErr_Clear();
    else if (port >= 0 && port <= 255) {
        const Bytes telegram = frame(code::STREAM_STOP_USB, port);
        Ref data = bytes_ref(telegram);
        call_names(self, attr_name("_sendTMGdata"), {data.handle()});
        return py::none();
    }
    throw Error("ValueError", "bytes must be in range(0, 256)");
}

// getLostDeviceInfo(self, port)
py::object lost_device(Args& a) {
    Ref lost = get_attr(a[0], attr_name("_lostDevice"));
    return call_names(lost.handle(), attr_name("get"), {a[1], py::handle(Py_False)}).object();
}

// _activatePorts(self, ports=None, options=None, noLock=False)
py::object activate_ports(Args& a) {
    static PyObject* const key = attr_name("_activatePortsEx");
    Ref mode = text_ref("auto");
    return call_names(a[0], key, {a[1], a[2], mode, a[3]}).object();
}

void set_key(const Ref& dict, PyObject* key, const Ref& value) {
    if (PyDict_SetItem(dict.get(), key, value.get()) < 0) throw py::error_already_set();
}

// The JSON text of the report: indent 4, non-ASCII characters as they are.
Ref usb_master_json(const Ref& report) { return json_text(report); }

// __repr__(self): the JSON report; the link is not used while another exchange holds the lock. Every object
// held across a call into Python is a Ref.
py::object usb_master_repr(Args& a) {
    py::handle self = a[0];
    bool locked;
    {
        Ref lock = get_attr(self, attr_name("_threadLock"));
        locked = is_true(call_names(lock.handle(), attr_name("locked"), {}).handle());
    }
    Ref outer = Ref::steal(PyDict_New());
    if (!is_true(call_names(self, attr_name("isValid"), {}).handle())) {
        set_key(outer, attr_name("IoddMasterDriver"), Ref::steal(PyUnicode_FromString("invalid")));
        return usb_master_json(outer).object();
    }
    Ref info = Ref::borrow(Py_None);
    Ref failure;
    if (!locked) {
        try {
            info = call_names(self, attr_name("getMasterInfo"), {});
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            failure = Ref::borrow(e.value());
        }
    }
    if (failure) info = Ref::steal(PyObject_Str(failure.get()));
    Ref modes = get_attr(self, attr_name("_portModes"));
    if (is_true(modes.handle())) {
        Ref items = Ref::steal(PySequence_List(modes.get()));
        Ref texts = Ref::steal(PyList_New(0));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            Ref text = Ref::steal(PyObject_Str(PyList_GET_ITEM(items.get(), i)));
            if (PyList_Append(texts.get(), text.get()) < 0) throw py::error_already_set();
        }
        modes = std::move(texts);
    }
    Ref undef = Ref::from(halvix_attr("undefIfNone"));
    Ref inner = Ref::steal(PyDict_New());
    {
        Ref address = get_attr(self, attr_name("address"));
        set_key(inner, attr_name("address"), Ref::from(call(undef.handle(), {address.handle()})));
    }
    {
        Ref driver_info = call_names(self, attr_name("getDriverInfo"), {});
        set_key(inner, attr_name("driverInfo"), Ref::from(call(undef.handle(), {driver_info.handle()})));
    }
    set_key(inner, attr_name("masterInfo"), Ref::from(call(undef.handle(), {info.handle()})));
    set_key(inner, attr_name("portInfo"), Ref::from(call(undef.handle(), {modes.handle()})));
    set_key(inner, attr_name("connected"), call_names(self, attr_name("connected"), {}));
    set_key(outer, attr_name("IoddMasterDriver"), inner);
    return usb_master_json(outer).object();
}

// ---- data-storage transfers ----

// The image variant of a transfer: whether the master's own "Firmware Version" begins with "3.". The
// information is read afresh; without it the transfer fails before anything of it is sent.
bool transfer_v3(py::handle self) {
    Ref info = call_names(self, attr_name("getMasterInfo"), {});
    if (info.is_none())
        throw Error("DriverException", "No master information for " + address_of(self) + ".");
    PyObject* fw = PyObject_GetItem(info.get(), attr_name("Firmware Version"));
    if (!fw) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
    Ref version = fw ? Ref::steal(fw) : Ref::borrow(Py_None);
    if (!PyUnicode_Check(version.get()))
        throw Error("DriverException", "No firmware version in the master information of " + address_of(self) + ".");
    static PyObject* const prefix = leak(py::str("3."));
    const Py_ssize_t match = PyUnicode_Tailmatch(version.get(), prefix, 0, PY_SSIZE_T_MAX, -1);
    if (match < 0) throw py::error_already_set();
    return match == 1;
}

// getDataStorage(self, port, iodd=None)
py::object get_ds(Args& a) {
    py::handle self = a[0];
    static PyObject* const key_read = attr_name("_readDataStorage");
    static PyObject* const key_decode = attr_name("_processDataStorageData");
    const bool v3 = transfer_v3(self);
    Ref read = Ref::from(usb_link_locked(self, [&] {
        return no_poll(self, [&] { return call_names(self, key_read, {a[1], a[2]}).object(); });
    }));
    Ref pair = Ref::steal(PySequence_Tuple(read.get()));
    if (PyTuple_GET_SIZE(pair.get()) != 2) throw Error("DriverException", "Invalid data storage read result");
    return call_names(self, key_decode, {PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1),
                                              py::handle(v3 ? Py_True : Py_False)})
        .object();
}

// setDataStorage(self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None)
py::object set_ds(Args& a) {
    py::handle self = a[0];
    static PyObject* const key_encode = attr_name("_genDataStorageData");
    static PyObject* const key_write = attr_name("_writeDataStorage");
    const bool v3 = transfer_v3(self);
    Ref image = call_names(self, key_encode, {a[2], a[3], a[4], a[5], a[6], a[7], py::handle(v3 ? Py_True : Py_False)});
    usb_link_locked(self, [&] {
        return no_poll(self, [&] { return call_names(self, key_write, {a[1], image.handle(), a[8]}).object(); });
    });
    return py::none();
}

// _setDataStorageChunk(self, port, cnt, data, stat, iodd=None): only the final chunk (bit 7 of cnt) is
// exchanged; the others are written without waiting for a reply.
py::object ds_chunk(Args& a) {
    py::handle self = a[0];
    static PyObject* const key_chunk = attr_name("_genDataStorageChunk");
    static PyObject* const kw = kw_names({"iodd", "retPort", "noLock"});
    Ref telegram = call_names(self, key_chunk, {a[1], a[2], a[3]});
    if (!(int_of(a[2], "cnt") & 0x80)) {
        call_names(self, attr_name("_sendTMGdata"), {telegram.handle()});
        return py::none();
    }
    Ref reply = call_names(self, attr_name("_processTMG"),
                                {telegram.handle(), a[4], a[5], py::handle(Py_True), py::handle(Py_True)}, kw);
    return item(reply.handle(), 0);
}

}  // namespace usb_master

void add_tmg_usb_master_ops(OpBodies& b) {
    using namespace usb_master;
    b["__init__"] = usb_master::usb_master_init;
    b["setPortConfig"] = usb_master::set_port_config;
    b["readEvent"] = usb_master::read_event;
    b["getStatusEventAvailable"] = usb_master::event_available;
    b["getMasterInfo"] = usb_master::get_info;
    b["streamProcessDataStopCmd"] = usb_master::stream_stop;
    b["getLostDeviceInfo"] = usb_master::lost_device;
    b["_activatePorts"] = usb_master::activate_ports;
    b["__repr__"] = usb_master::usb_master_repr;
    b["getDataStorage"] = usb_master::get_ds;
    b["setDataStorage"] = usb_master::set_ds;
    b["_setDataStorageChunk"] = usb_master::ds_chunk;
}

// The command set's bodies come with the family (tmg_usb_family.cpp).
void add_tmg_usb_commands_ops(OpBodies&) {}

}  // namespace tv::tmg
