#include "simulation/bind.hpp"
#include "common/family/json.hpp"
#include "simulation/master/sim_master.hpp"
#include "simulation/sim_ids.hpp"

namespace tv::sim {

namespace {

using A = Args;

bool ge(py::handle a, py::handle b) { return compare(a, b, Py_GE); }
bool gt(py::handle a, py::handle b) { return compare(a, b, Py_GT); }

// The operations of the class that the read and process-data paths do in C++ unless replaced.
enum CoreOp : uint32_t {
    kCoreCheckValid = 1u << 0,
    kCorePluggedin = 1u << 1,
    kCoreHasIol = 1u << 2,
    kCorePortMode = 1u << 3,
    kCoreRead = 1u << 4,
};
OwnOps g_coreops;

// The members of the core that the read paths read.
enum McoreAttr : size_t { kMcPluggedin, kMcIolMode, kMcValid, kMcBase, kMcDevices, kMcCfgMode, kMcModes };
AttrSet& mcore_attrs() {
    static AttrSet attrs{"_pluggedin", "_iolMode", "_valid", "baseDrv", "_simDevices", "_cfgPortMode", "_portModes"};
    return attrs;
}

void check_event_mode(py::handle mode) {
    if (PyUnicode_Check(mode.ptr())) {
        Ref upper = invoke(mode, "upper");
        for (const char* s : {"IFM", "TMG", "STD"})
            if (PyUnicode_CompareWithASCIIString(upper.get(), s) == 0) return;
    }
    // The message keeps the mode's own text, whatever characters it holds.
    Ref text = own(cat({nm("Invalid simulation master event mode: "), mode}));
    PyErr_SetObject(PyExc_ValueError, text.get());
    throw py::error_already_set();
}

// A flag of the core: its state's field where it holds a boolean, else read by its name.
bool mcore_flag(py::handle self, MasterCoreSlot slot, McoreAttr name) {
    const int v = slot_bool(self.ptr(), slot);
    return v >= 0 ? v != 0 : mcore_attrs().flag(self, name);
}

void check_master_valid(py::handle self) {
    if (!mcore_flag(self, kMcValidSlot, kMcValid)) fail("DriverException", "Simulation master instance is invalid");
    Ref base = mcore_attrs().at(self, kMcBase);
    check_base_valid(base);
}

const char* const kPortLists[] = {"_cfgPortMode", "_cfgDioMode", "_cfgDsMode", "_cfgIolRev", "_cfgInspLevel",
                                  "_cfgVid", "_cfgDid", "_cfgPdInBytes", "_cfgPdOutBytes", "_iolMode",
                                  "_dataStorage", "evPdOutStatus", "pdOut", "_digitalOutput"};

void put_new(py::handle self, const char* name, Ref value) { family::put_attr(self, name, value); }

py::object construct(A& a) {
    py::handle self = a[0], address = a[2];
    check_event_mode(a[6]);
    {
        Ref master = master_ref();
        invoke(master, "__init__", self, a[1], address, a[3], a[4]);
    }
    if (address.is_none()) return py::none();
    if (!is_true(address)) fail("VarneloException", "Missing simulation master address.");
    if (!PyUnicode_Check(address.ptr())) fail("VarneloException", "Simulation master address has to be a string.");
    {
        Ref threading = at(sim_module(), "threading");
        put_new(self, "_commThreadLock", invoke(threading, "Lock"));
    }
    family::put_attr(self, "_valid", Py_True);
    put_new(self, "_simDeviceDrivers", new_dict());
    put_new(self, "_simDevices", new_dict());
    put_new(self, "_masterEventMode", invoke(a[6], "upper"));
    put_new(self, "numPorts", new_int(0));
    for (const char* name : kPortLists) put_new(self, name, new_list());
    family::put_attr(self, "_pdStreamTimer", Py_None);
    family::put_attr(self, "_pdStreamData", Py_None);
    family::put_attr(self, "_pluggedin", Py_False);
    put_new(self, "name", new_str("Simulation"));
    family::put_attr(self, "mac", Py_None);
    put_new(self, "vendorId", new_int(kSimVendorId));
    put_new(self, "deviceId", new_int(1));
    put_new(self, "vendor", new_str("Tarnvik"));
    put_new(self, "productName", new_str("Simulator"));
    put_new(self, "productCode", new_str("Vedrisim"));
    Ref base = sim_ref("SimBaseDriver");
    Ref serial = at(base, "_masterSerial");
    Ref one = new_int(1);
    Ref next = Ref::steal(PyNumber_Add(serial.get(), one.get()));
    family::put_attr(base, "_masterSerial", next);
    Ref fmt = new_str("%.8d");
    put_new(self, "serial", Ref::steal(PyUnicode_Format(fmt.get(), next.get())));
    return py::none();
}

py::object master_info(A& a) {
    py::handle self = a[0];
    Ref info = new_dict();
    auto set = [&](const char* key, Ref v) {
        family::put(info.handle(), key, v.handle());
    };
    set("Address", at(self, "address"));
    set("Name", at(self, "name"));
    set("Vendor ID", at(self, "vendorId"));
    set("Device ID", at(self, "deviceId"));
    set("Vendor", at(self, "vendor"));
    set("Product Name", at(self, "productName"));
    {
        Ref base = at(self, "baseDrv");
        set("Firmware Version", invoke(base, "getDriverVersion"));
    }
    set("Product Code", at(self, "productCode"));
    set("Serial Number", at(self, "serial"));
    set("Number Of Ports", at(self, "numPorts"));
    set("Event Mode", at(self, "_masterEventMode"));
    return std::move(info).object();
}

py::object get_info(py::handle self, py::handle name) {
    Ref outer = new_dict();
    if (!flag(self, "_valid")) {
        Ref invalid = new_str("invalid");
        put_item(outer, name, invalid);
    } else {
        Ref info;
        Ref failure;
        try {
            info = invoke(self, "getMasterInfo");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            failure = Ref::borrow(e.value());
        } catch (Error& e) {
            info = new_str(e.what());
        }
        if (failure) info = Ref::steal(PyObject_Str(failure.get()));
        Ref undef = own(halvix_attr("undefIfNone"));
        Ref inner = new_dict();
        auto set = [&](const char* key, Ref v) {
            family::put(inner.handle(), key, v.handle());
        };
        set("address", at(self, "address"));
        {
            Ref drv_info = invoke(self, "getDriverInfo");
            set("driverInfo", tv::call(undef, drv_info));
        }
        set("masterInfo", tv::call(undef, info));
        set("mode", new_str("Simulation"));
        set("connected", at(self, "_connected"));
        set("pluggedin", at(self, "_pluggedin"));
        put_item(outer, name, inner);
    }
    return family::json_text(outer).object();
}

Ref port_mode_of(py::handle self, py::handle port_arg) {
    Ref port = to_int(port_arg);
    Ref modes = mcore_attrs().at(self, kMcCfgMode);
    Ref mode = item(modes, port);
    Ref cache = mcore_attrs().at(self, kMcModes);
    set_item(cache, port, mode);
    return mode;
}

// Device slots.

Ref sim_devices(py::handle self) {
    Ref devs = mcore_attrs().at(self, kMcDevices);
    if (!PyDict_Check(devs.get())) wrong_type("_simDevices", "dict", devs);
    return devs;
}

// Whether the facade of a device description is connected; a description without one (still being
// set up) is not.
bool facade_connected(py::handle iodd) {
    Ref dev = at(iodd, "_dev");
    return !dev.is_none() && is_true(invoke(dev, "connected"));
}

Ref device_ports(py::handle self, py::handle onlyConnected) {
    Ref devs = sim_devices(self);
    Ref items = Ref::steal(PyDict_Items(devs.get()));
    Ref out = new_list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        Ref pair = Ref::borrow(PyList_GET_ITEM(items.get(), i));
        py::handle port = PyTuple_GET_ITEM(pair.get(), 0), iodd = PyTuple_GET_ITEM(pair.get(), 1);
        if (!onlyConnected.is_none() && facade_connected(iodd) != is_true(onlyConnected)) continue;
        append(out, port);
    }
    return out;
}

bool accepts(py::handle iodd, py::handle onlyConnected, py::handle onlyActive) {
    // The facade and driver are fetched once: a device that is being removed answers from what it was.
    if (!onlyConnected.is_none() && facade_connected(iodd) != is_true(onlyConnected)) return false;
    if (onlyActive.is_none()) return true;
    Ref mcore = at(iodd, "_mastercore");
    Ref drv = at(iodd, "_simdrv");
    if (mcore.is_none() || drv.is_none()) return false;
    Ref port = at(drv, "port");
    Ref mode = invoke(mcore, "getPortMode", port);
    return is_true(invoke(mode, "activated")) == is_true(onlyActive);
}

py::object get_sim_devices(py::handle self, py::handle ports, py::handle onlyConnected, py::handle onlyActive,
                           bool unlist, bool raiseException) {
    Ref devs = sim_devices(self);
    Ref out = new_list();
    const bool filtered = !onlyConnected.is_none() || !onlyActive.is_none();
    if (ports.is_none()) {
        Ref values = Ref::steal(PyDict_Values(devs.get()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
            Ref iodd = Ref::borrow(PyList_GET_ITEM(values.get(), i));
            if (!filtered || accepts(iodd, onlyConnected, onlyActive)) append(out, iodd);
        }
        return std::move(out).object();
    }
    const bool listed = is_list(ports);
    Ref sel;
    if (listed) {
        sel = Ref::steal(PySequence_List(ports.ptr()));
    } else {
        sel = new_list();
        append(sel, ports);
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sel.get()); ++i) {
        Ref port = to_int(PyList_GET_ITEM(sel.get(), i));
        // Fetched once: a device removed meanwhile is simply absent.
        PyObject* found = PyDict_GetItemWithError(devs.get(), port.get());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (found) {
            Ref iodd = Ref::borrow(found);
            if (!filtered || accepts(iodd, onlyConnected, onlyActive)) append(out, iodd);
        } else if (raiseException) {
            fail("DriverException", cat({nm("No simulation device available at port "), port}));
        }
    }
    if (PyList_GET_SIZE(out.get()) > 0 && unlist && !listed && !filtered) return get_index(out, 0).object();
    return std::move(out).object();
}

py::object get_sim_new_port(py::handle self) {
    Ref used = Ref::steal(PySet_New(nullptr));
    Ref mine = device_ports(self, Py_None);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(mine.get()); ++i)
        if (PySet_Add(used.get(), PyList_GET_ITEM(mine.get(), i)) < 0) throw py::error_already_set();
    Ref drivers = drivers_ref();
    Ref address = at(self, "address");
    Ref reg = invoke(drivers, "getPorts", address);
    if (!reg.is_none()) {
        Ref l = Ref::steal(PySequence_List(reg.get()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l.get()); ++i)
            if (PySet_Add(used.get(), PyList_GET_ITEM(l.get(), i)) < 0) throw py::error_already_set();
    }
    Ref count = at(self, "numPorts");
    long long n = index_ll(count);
    for (long long p = 0; p < n; ++p) {
        Ref port = new_int(p);
        int has = PySet_Contains(used.get(), port.get());
        if (has < 0) throw py::error_already_set();
        if (!has) return std::move(port).object();
    }
    fail("DriverException", cat({nm("Maximum number of ports exceeded: "), count}));
}

Ref has_iolink(py::handle self, py::handle port) {
    Ref devs = sim_devices(self);
    int has = PyDict_Contains(devs.get(), port.ptr());
    if (has < 0) {
        // An unhashable port names no device.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        has = 0;
    }
    if (!has) return new_int(-1);
    Ref mode = (g_coreops.own(self, kCorePortMode) & kCorePortMode) ? port_mode_of(self, port)
                                                                 : invoke(self, "getPortMode", port);
    Ref master = master_ref();
    // The framework's mapping, in C++ for an integer mode while the class keeps its own.
    static family::OwnSites* own_map = nullptr;
    if (!own_map && PyType_Check(master.get())) {
        auto* ops = new family::OwnSites();
        ops->init(master, {"_hasIolink"});
        own_map = ops;
    }
    if (own_map && PyType_Check(master.get()) && own_map->class_own(reinterpret_cast<PyTypeObject*>(master.get()))) {
        int overflow = 0;
        long long m = PyLong_Check(mode.get()) ? PyLong_AsLongLongAndOverflow(mode.get(), &overflow) : -1;
        if (m == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (PyLong_Check(mode.get()) && !overflow) return new_int(m == 6 || m == 7 ? 1 : m == 8 || m == 9 ? 2 : 0);
    }
    return invoke(master, "_hasIolink", mode);
}

void check_active_connection(py::handle self, py::handle force) {
    if (!is_true(force) && flag(self, "_connected")) {
        Ref address = at(self, "address");
        fail("DriverException", cat({nm("Simulation master has active connection: "), address,
                                     nm(". Use force to unplug anyway.")}));
    }
}

py::object unplug_sim_device(py::handle self, py::handle simdrv) {
    Ref p = at(simdrv, "port");
    Ref drivers = at(self, "_simDeviceDrivers");
    if (!contains(drivers, p)) fail("DriverException", cat({nm("No simulation device available at port "), p}));
    invoke(drivers, "pop", p);
    Ref devs = at(self, "_simDevices");
    invoke(devs, "pop", p, Py_None);
    Ref zero_b = Ref::steal(PyBytes_FromStringAndSize("\0", 1));
    set_item(at(self, "pdOut"), p, zero_b);
    Ref zero = new_int(0);
    set_item(at(self, "_digitalOutput"), p, zero);
    family::put_attr(simdrv, "master", Py_None);
    Ref dcore = at(simdrv, "core");
    family::put_attr(dcore, "master", Py_None);
    family::put_attr(dcore, "_pluggedin", Py_False);
    return py::none();
}

// Port configuration.

py::object core_get_port_config(A& a) {
    py::handle self = a[0];
    Ref port = to_int(a[1]);
    if (ge(port, at(self, "numPorts"))) return py::dict();
    Ref dio = item(at(self, "_cfgDioMode"), port);
    Ref insp = item(at(self, "_cfgInspLevel"), port);
    set_item(at(self, "_dioModes"), port, dio);
    set_item(at(self, "_inspLevels"), port, insp);
    Ref cfg = new_dict();
    auto set = [&](const char* key, Ref v) {
        family::put(cfg.handle(), key, v.handle());
    };
    set("modeCQ", invoke(self, "getPortMode", port));
    set("modeDIO", item(at(self, "_cfgDioMode"), port));
    {
        Ref rev = to_int(item(at(self, "_cfgIolRev"), port));
        Ref fmt = new_str("%.2X");
        Ref hex = Ref::steal(PyUnicode_Format(fmt.get(), rev.get()));
        Ref dot = new_str(".");
        set("iolRev", Ref::steal(PyUnicode_Join(dot.get(), hex.get())));
    }
    set("DS", item(at(self, "_cfgDsMode"), port));
    set("inspLevel", item(at(self, "_cfgInspLevel"), port));
    set("vid", item(at(self, "_cfgVid"), port));
    set("did", item(at(self, "_cfgDid"), port));
    set("inBytes", item(at(self, "_cfgPdInBytes"), port));
    set("outBytes", item(at(self, "_cfgPdOutBytes"), port));
    set("status", new_str("ok"));
    return std::move(cfg).object();
}

bool communicates(py::handle self, py::handle port) {
    Ref state = has_iolink(self, port);
    Ref zero = new_int(0);
    return gt(state, zero);
}

}  // namespace

namespace {

Ref arg_or_none(py::handle h) { return Ref::borrow(h ? h : py::handle(Py_None)); }

py::object core_set_port_config(A& a) {
    py::handle self = a[0];
    Ref pinCQ = arg_or_none(a[2]), pinDIO = arg_or_none(a[3]), inBytes = arg_or_none(a[4]), outBytes = arg_or_none(a[5]);
    Ref dsCfg = arg_or_none(a[6]), iolVer = arg_or_none(a[7]), inspLevel = arg_or_none(a[8]);
    Ref vid = arg_or_none(a[9]), did = arg_or_none(a[10]);
    check_master_valid(self);
    Ref port = to_int(a[1]);
    if (inspLevel.is_none()) inspLevel = item(at(self, "_cfgInspLevel"), port);
    if (vid.is_none()) vid = item(at(self, "_cfgVid"), port);
    if (did.is_none()) did = item(at(self, "_cfgDid"), port);
    {
        Ref master = master_ref();
        invoke(master, "checkValidationCfg", inspLevel, vid, did);
    }
    const bool before = communicates(self, port);
    auto store = [&](const char* list, py::handle v) {
        if (!v.is_none()) set_item(at(self, list), port, v);
    };
    store("_cfgDsMode", dsCfg);
    store("_cfgIolRev", iolVer);
    store("_inspLevels", inspLevel);
    store("_cfgInspLevel", inspLevel);
    store("_cfgVid", vid);
    store("_cfgDid", did);
    store("_dioModes", pinDIO);
    store("_cfgDioMode", pinDIO);
    if (!pinCQ.is_none()) {
        store("_portModes", pinCQ);
        store("_cfgPortMode", pinCQ);
        Ref master = master_ref();
        Ref iol = invoke(master, "_hasIolink", pinCQ);
        store("_iolMode", iol);
    }
    store("_cfgPdInBytes", inBytes);
    store("_cfgPdOutBytes", outBytes);
    Ref code = none_ref();
    Ref dev = none_ref();
    bool taken = false;
    if (is_true(inspLevel)) {
        if (!before && communicates(self, port)) {
            dev = sim_on_port(self, port);
            taken = true;
            if (!dev.is_none()) {
                Ref dcore = at(dev, "core");
                const bool tmg = is_true(invoke(self, "_useTmgEvents"));
                if (!eq(vid, at(dcore, "vendorId")))
                    code = new_int(tmg ? 67 : 0x1802);
                else if (!eq(did, at(dcore, "deviceId")))
                    code = new_int(tmg ? 68 : 0x1803);
            }
        }
    }
    if (!pinCQ.is_none() && is_true(pinCQ) && is_true(invoke(pinCQ, "activated"))) {
        if (!taken) dev = sim_on_port(self, port);
        if (!dev.is_none()) {
            Ref dcore = at(dev, "core");
            Ref in_len = at(dcore, "pdInByteLength"), out_len = at(dcore, "pdOutByteLength");
            set_item(at(self, "_cfgPdInBytes"), port, in_len);
            set_item(at(self, "_cfgPdOutBytes"), port, out_len);
        }
    }
    return tuple_of({code, port, inspLevel, vid, did}).object();
}

Ref option(py::handle options, const char* key, py::handle fallback) {
    Ref k = new_str(key);
    return invoke(options, "get", k, fallback);
}

// True while `iodd` is the device description on `port`.
bool device_listed(py::handle self, py::handle port, py::handle iodd) {
    Ref devs = sim_devices(self);
    PyObject* found = PyDict_GetItemWithError(devs.get(), port.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found == iodd.ptr();
}

py::object get_devices(A& a) {
    py::handle self = a[0], ports = a[2];
    if (!flag(self, "_pluggedin")) return py::list();
    Ref options = a[3].is_none() ? new_dict() : Ref::borrow(a[3]);
    Ref onlyConnected = option(options, "onlyConnected", Py_None);
    Ref onlyActive = option(options, "onlyActive", Py_True);
    Ref identIndexes = option(options, "identIndexes", Py_None);
    Ref newPort = option(options, "newPort", Py_False);
    Ref on = new_str("on"), operate = new_str("operate");
    Ref activate = option(options, "activatePorts", on);
    Ref mode;
    {
        Ref master = master_ref();
        Ref mode_cls = at(master, "Mode");
        Ref text = option(options, "portMode", operate);
        mode = invoke(mode_cls, "fromStr", text);
    }
    if (is_true(newPort) && (ports.is_none() || !contains(invoke(self, "getSimDevicePorts"), ports))) {
        Ref port = ports.is_none() ? invoke(self, "getSimNewPort") : Ref::borrow(ports);
        Ref out = new_list();
        Ref address = at(self, "address"), name = at(self, "productName"), code = at(self, "productCode");
        append(out, tuple_of({self, address, port, name, code}));
        return std::move(out).object();
    }
    if (!eq(activate, nm("off"))) {
        Ref sel = family::master_parse_ports(self, ports);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sel.get()); ++i) {
            Ref p = Ref::borrow(PyList_GET_ITEM(sel.get(), i));
            Ref current = invoke(self, "getPortMode", p);
            if (!is_true(invoke(current, "activated"))) invoke(self, "setPortConfig", p, mode);
        }
    }
    Ref devs = own(get_sim_devices(self, ports, onlyConnected, onlyActive, false, false));
    Ref list = Ref::steal(PySequence_List(devs.get()));
    Ref out = new_list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        Ref iodd = Ref::borrow(PyList_GET_ITEM(list.get(), i));
        // Fetched once: a device that left meanwhile is skipped.
        Ref drv = at(iodd, "_simdrv");
        if (drv.is_none()) continue;
        Ref port = at(drv, "port");
        Ref ident, page1;
        bool left = false;
        try {
            ident = invoke(iodd, "_readDeviceIdentification", identIndexes);
            page1 = invoke(iodd, "_readPage1");
        } catch (py::error_already_set&) {
            // A device removed while it was being read is no longer listed; other failures stand.
            left = !device_listed(self, port, iodd);
            if (!left) throw;
        }
        if (left) continue;
        Ref address = at(self, "address"), name = at(self, "productName"), code = at(self, "productCode");
        append(out, tuple_of({self, address, port, name, code, ident, page1}));
    }
    return std::move(out).object();
}

py::object get_device_info(A& a) {
    py::handle self = a[0], ports = a[1];
    Ref out = new_list();
    Ref sel = family::master_parse_ports(self, ports);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sel.get()); ++i) {
        Ref p = Ref::borrow(PyList_GET_ITEM(sel.get(), i));
        Ref dev = device_on_port(self, p);
        Ref v = dev.is_none() ? new_dict() : invoke(dev, "getDeviceInfo", a[2]);
        append(out, v);
    }
    if (PyList_GET_SIZE(out.get()) == 1 && !PyList_Check(ports.ptr())) return get_index(out, 0).object();
    return std::move(out).object();
}

}  // namespace

Ref sim_on_port(py::handle core, py::handle port) {
    Ref devs = own(get_sim_devices(core, port, Py_None, Py_None, true, false));
    if (PyList_Check(devs.get())) {
        if (PyList_GET_SIZE(devs.get()) == 0) return none_ref();
        devs = get_index(devs, 0);
    }
    return at(devs, "_simdrv");
}

Ref device_on_port(py::handle core, py::handle port) {
    Ref devs = sim_devices(core);
    PyObject* found = PyDict_GetItemWithError(devs.get(), port.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return none_ref();
    }
    Ref iodd = Ref::borrow(found);
    return at(iodd, "_dev");
}

void check_core_valid(py::handle core) {
    if (g_coreops.own(core, kCoreCheckValid) & kCoreCheckValid)
        check_master_valid(core);
    else
        invoke(core, "checkValid");
}

bool core_read_own(py::handle core) { return g_coreops.own(core, kCoreRead) & kCoreRead; }

// The core's `_iolMode`, a list the calls change in place.
Ref iol_modes_of(py::handle mcore) {
    if (PyObject* v = slot_of(mcore.ptr(), kMcIolModeSlot)) return Ref::borrow(v);
    return mcore_attrs().at(mcore, kMcIolMode);
}

Ref master_iol_mode(py::handle mcore, py::handle port) {
    Ref modes = iol_modes_of(mcore);
    return get_item(modes, port);
}

bool master_core_hot(py::handle mcore, Ref& iol_modes) {
    if (!(g_coreops.own(mcore, kCorePluggedin) & kCorePluggedin) || slot_bool(mcore.ptr(), kMcPluggedinSlot) != 1)
        return false;
    iol_modes = iol_modes_of(mcore);
    return true;
}

bool core_plugged_in(py::handle core) {
    if (g_coreops.own(core, kCorePluggedin) & kCorePluggedin) return mcore_flag(core, kMcPluggedinSlot, kMcPluggedin);
    return is_true(invoke(core, "pluggedin"));
}

Ref core_has_iolink(py::handle core, py::handle port) {
    if (g_coreops.own(core, kCoreHasIol) & kCoreHasIol) return has_iolink(core, port);
    return invoke(core, "hasIolink", port);
}

void bind_sim_master_core(py::module_& m) {
    const py::object none = py::none();
    ClassBuilder c(m, "SimMasterCore", {m.attr("SimMasterCommon")}, "IODD simulation master core.");
    c.def("__init__",
          {"baseDrv", arg("address") = none, arg("options") = none, arg("connect") = false, arg("numPorts") = 16,
           arg("masterEventMode") = "TMG"},
          construct);
    c.def("isValid", {},
          [](A& a) -> py::object {
              Ref valid = at(a[0], "_valid");
              if (!is_true(valid)) return std::move(valid).object();
              Ref base = at(a[0], "baseDrv");
              return invoke(base, "isValid").object();
          },
          "Return True, iff sim master and its base driver is valid.");
    c.def("checkValid", {}, [](A& a) -> py::object {
        check_master_valid(a[0]);
        return py::none();
    });
    c.def("pluggedin", {}, [](A& a) -> py::object { return at(a[0], "_pluggedin").object(); });
    c.def("getPortMode", {"port", arg("noLock") = false},
          [](A& a) -> py::object { return port_mode_of(a[0], a[1]).object(); });
    c.def("hasConnectionError", {}, [](A& a) -> py::object { return py::bool_(!flag(a[0], "_pluggedin")); });
    c.def("getMasterInfo", {}, master_info, "Retrieve sim master firmware information.");
    c.def("getIoddMasterBridge", {}, [](A& a) -> py::object {
        py::handle s = a[0];
        Ref base = at(s, "baseDrv");
        Ref version = invoke(base, "getDriverVersion");
        Ref address = at(s, "address"), mac = at(s, "mac"), vid = at(s, "vendorId"), did = at(s, "deviceId");
        Ref name = at(s, "name"), vendor = at(s, "vendor"), product = at(s, "productName"), code = at(s, "productCode");
        Ref serial = at(s, "serial");
        return invoke(base, "_genMasterBridge", address, mac, vid, did, name, vendor, product, code, version, serial)
            .object();
    });
    c.def("_getInfo", {"name"}, [](A& a) -> py::object { return get_info(a[0], a[1]); });
    c.def("__repr__", {}, [](A& a) -> py::object { return get_info(a[0], nm("SimMasterCore")); },
          "Returns the object data in JSON format");
    // Event mode and status.
    c.def_static("checkMasterEventMode", {"mode"}, [](A& a) -> py::object {
        check_event_mode(a[0]);
        return py::none();
    });
    c.def("_useTmgEvents", {}, [](A& a) -> py::object { return py::bool_(eq(at(a[0], "_masterEventMode"), nm("TMG"))); });
    c.def("readEvent", {arg("port") = none, arg("timeout") = 0},
          [](A&) -> py::object { raise_named("NotSupportedBySimDeviceException"); });
    c.def("getStatusEventAvailable", {arg("port") = none}, [](A& a) -> py::object {
        py::handle self = a[0];
        Ref status = at(self, "evPdOutStatus");
        if (a[1].is_none()) {
            Ref out = new_list();
            long long n = index_ll(at(self, "numPorts"));
            for (long long p = 0; p < n; ++p) {
                Ref pair = get_index(status, static_cast<Py_ssize_t>(p));
                append(out, get_index(pair, 0));
            }
            return std::move(out).object();
        }
        Ref pair = item(status, a[1]);
        return get_index(pair, 0).object();
    });
    // Plug-in state and device slots.
    c.def("plugin", {}, [](A& a) -> py::object {
        py::handle self = a[0];
        check_master_valid(self);
        Ref address = at(self, "address");
        if (flag(self, "_pluggedin"))
            fail("VarneloException", cat({nm("Simulation master already plugged in: "), address}));
        log_info("Attached simulation master \"%s\".", {address});
        family::put_attr(self, "_pluggedin", Py_True);
        return py::none();
    }, "Plug in simulation master into world.");
    c.def("unplug", {arg("force") = false}, [](A& a) -> py::object {
        py::handle self = a[0];
        Ref address = at(self, "address");
        if (!flag(self, "_pluggedin"))
            fail("VarneloException", cat({nm("Simulation master already unplugged: "), address}));
        invoke(self, "_checkActiveConnection", a[1]);
        log_info("Detached simulation master \"%s\".", {address});
        family::put_attr(self, "_pluggedin", Py_False);
        return py::none();
    }, "Unplug simulation master from world.");
    c.def("hasIolink", {"port"}, [](A& a) -> py::object { return has_iolink(a[0], a[1]).object(); });
    c.def("getSimDevicePorts", {arg("onlyConnected") = none},
          [](A& a) -> py::object { return device_ports(a[0], a[1]).object(); });
    c.def("getSimDevices",
          {arg("ports") = none, arg("onlyConnected") = none, arg("onlyActive") = none, arg("unlist") = true,
           arg("raiseException") = true},
          [](A& a) -> py::object { return get_sim_devices(a[0], a[1], a[2], a[3], is_true(a[4]), is_true(a[5])); });
    c.def("getSimNewPort", {}, [](A& a) -> py::object { return get_sim_new_port(a[0]); });
    c.def("_getSimDev", {"port"}, [](A& a) -> py::object {
        Ref iodd = own(get_sim_devices(a[0], a[1], Py_None, Py_None, true, true));
        return at(iodd, "_dev").object();
    });
    c.def("_getSimDrv", {"port"}, [](A& a) -> py::object { return sim_on_port(a[0], a[1]).object(); });
    c.def("_checkActiveConnection", {"force"}, [](A& a) -> py::object {
        check_active_connection(a[0], a[1]);
        return py::none();
    });
    c.def("_unplugSimDevice", {"sim"}, [](A& a) -> py::object { return unplug_sim_device(a[0], a[1]); });
    // Device listing and port configuration.
    c.def("getDevices", {arg("maxNum") = 0, arg("ports") = none, arg("options") = none}, get_devices);
    c.def("getDeviceInfo",
          {arg("ports") = none, arg("identIndexes") = py::module_::import("builtins").attr("range")(16, 25),
           arg("logger") = none},
          get_device_info);
    c.def("getPortConfig", {"port"}, core_get_port_config);
    py::object master = py::module_::import("tarnvik.base._KavrelBase").attr("IoddMasterDriver");
    c.def("setPortConfig",
          {"port", arg("pinCQ") = none, arg("pinDIO") = none, arg("inBytes") = 32, arg("outBytes") = 32,
           arg("dsCfg") = py::object(master.attr("DataStorageCfg").attr("DISABLED")),
           arg("iolVer") = py::object(master.attr("IolVersion").attr("IOL_11")),
           arg("inspLevel") = py::object(master.attr("InspectionLevel").attr("NO_CHECK")), arg("vid") = 0, arg("did") = 0,
           arg("lastPort") = true, arg("noLock") = false},
          core_set_port_config);
    add_core_data_ops(c);
    slot_properties(c, kMasterCoreKind, {"_pluggedin", "_iolMode", "_valid", "_connected"});
    py::object cls = c.finish();
    register_holder_class(cls, kMasterCoreKind);
    g_coreops.init(cls, {"checkValid", "pluggedin", "hasIolink", "getPortMode", "read"});
}

}  // namespace tv::sim
