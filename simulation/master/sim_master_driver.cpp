#include "simulation/bind.hpp"
#include "simulation/master/sim_master.hpp"

#include "common/family/call.hpp"

namespace tv::sim {

namespace {

using A = Args;

constexpr long kMaxPorts = 1024;

// The driver's operations that the read paths do in C++ unless replaced.
enum DriverOp : uint32_t { kDrvPluggedin = 1u << 0, kDrvConnected = 1u << 1, kDrvCheckComm = 1u << 2, kDrvRead = 1u << 3 };
OwnOps g_driverops;

AttrSet& driver_attrs() {
    static AttrSet attrs{"core", "_connected"};
    return attrs;
}

bool driver_connected(py::handle self) {
    if (g_driverops.own(self, kDrvConnected) & kDrvConnected) {
        const int v = slot_bool(self.ptr(), kDrvConnectedSlot);
        return v >= 0 ? v != 0 : driver_attrs().flag(self, 1);
    }
    return is_true(invoke(self, "connected"));
}

void check_connected_plugged_in(py::handle self) {
    if (!driver_connected(self)) raise_named("MasterNotConnectedException");
    if (!master_plugged_in(self)) raise_named("CommunicationFailedError");
}

py::object construct_master_driver(A& a) {
    py::handle self = a[0], baseDrv = a[1], address = a[2], options = a[3], connect = a[4];
    // Without an address the core would be a bare object and registration would fail later.
    if (address.is_none()) fail("VarneloException", "Missing simulation master address.");
    Ref core;
    {
        Ref cls = sim_ref("SimMasterCore");
        core = tv::call(cls, baseDrv, address, options, connect, a[5], a[6]);
    }
    family::put_attr(self, "core", core);
    family::put_attr(self, "events", new_list());
    family::put_attr(self, "eventCounters", new_list());
    family::put_attr(self, "_wrongDevice", new_dict());
    family::put_attr(self, "_lostDevice", new_dict());
    {
        Ref master = master_ref();
        invoke(master, "__init__", self, baseDrv, Py_None, options, connect);
        family::put_attr(self, "address", address);
        family::put_attr(self, "_commThreadLock", at(core, "_commThreadLock"));
        family::put_attr(self, "commands", at(master, "_emptyCommands"));
    }
    log_info("Created simulation master \"%s\".", {address});
    for (const char* name : {"_inspLevels", "_portModes", "_dioModes"}) family::put_attr(self, name, at(core, name));
    invoke(self, "setNumPorts", a[5]);
    invoke(self, "plugin");
    if (is_true(connect)) invoke(self, "connect", options);
    Ref drivers = drivers_ref();
    invoke(drivers, "addMasterDriver", address, self);
    return py::none();
}

py::object connect(A& a) {
    py::handle self = a[0];
    Ref core = core_of(self);
    invoke(self, "checkValid");
    if (!flag(core, "_pluggedin")) raise_named("SimNotPluggedinException");
    if (flag(core, "_connected")) {
        Ref address = at(self, "address");
        fail("DriverException", cat({nm("Master already connected: "), address}));
    }
    Ref time_mod = at(sim_module(), "time");
    Ref start = invoke(time_mod, "time");
    Ref options = a[1].is_none() ? new_dict() : Ref::borrow(a[1]);
    family::put_attr(self, "_connected", Py_True);
    family::put_attr(core, "_connected", Py_True);
    // A failed opening leaves the master as it was: not connected and not active. The failure is kept as its
    // exception object while the undo calls into Python.
    Ref failed;
    bool active = false;
    try {
        if (is_true(a[3])) {
            Ref key = new_str("activatePorts"), on = new_str("on");
            Ref act = invoke(options, "get", key, on);
            if (!eq(act, nm("off"))) {
                Ref master = master_ref();
                Ref mode_cls = at(master, "Mode");
                Ref mkey = new_str("portMode"), operate = new_str("operate");
                Ref text = invoke(options, "get", mkey, operate);
                Ref mode = invoke(mode_cls, "fromStr", text);
                Ref modes_r = invoke(self, "getPortModes", Py_None);
                Ref modes = Ref::steal(PySequence_List(modes_r.get()));
                for (Py_ssize_t p = 0; p < PyList_GET_SIZE(modes.get()); ++p) {
                    Ref m = Ref::borrow(PyList_GET_ITEM(modes.get(), p));
                    if (!is_true(invoke(m, "activated"))) {
                        Ref port = Ref::steal(PyLong_FromSsize_t(p));
                        invoke(self, "setPortConfig", port, mode);
                    }
                }
            }
        }
        Ref drivers = drivers_ref();
        Ref address = at(self, "address");
        invoke(drivers, "addActiveMasterDriver", address, self);
        active = true;
        Ref now = invoke(time_mod, "time");
        Ref took = Ref::steal(PyNumber_Subtract(now.get(), start.get()));
        invoke(self, "_connectStat", took);
    } TV_PASS_THREAD_EXIT catch (...) {
        failed = family::caught_exception();
    }
    if (failed) {
        family::put_attr(self, "_connected", Py_False);
        family::put_attr(core, "_connected", Py_False);
        if (active) {
            Ref drivers = drivers_ref();
            Ref address = at(self, "address");
            invoke(drivers, "removeActiveMasterDriver", address, Py_True);
        }
        family::raise_caught(std::move(failed));
    }
    if (!is_true(a[2])) with_lock(self, "_threadLock", [&] { invoke(self, "_setupEventTimer"); });
    return py::none();
}

py::object disconnect(A& a) {
    py::handle self = a[0], options = a[1], force = a[2], removeOrigin = a[3], check = a[4];
    Ref core = core_of(self);
    if (!is_true(removeOrigin) && !flag(core, "_connected")) {
        Ref address = at(self, "address");
        fail("DriverException", cat({nm("Master \""), address, nm("\" already disconnected.")}));
    }
    invoke(self, "_disconnectDefault", Py_None, options, check);
    {
        Ref master = master_ref();
        invoke(master, "_disconnectMaster", self, options, force, removeOrigin);
    }
    family::put_attr(core, "_connected", at(self, "_connected"));
    Ref modes = new_list();
    long long n = index_ll(at(self, "numPorts"));
    Ref minus = new_int(-1);
    for (long long i = 0; i < n; ++i) append(modes, minus);
    family::put_attr(core, "_iolMode", modes);
    return py::none();
}

py::object reconnect(A& a) {
    py::handle self = a[0];
    check_master_lock_free(self);
    return with_lock(self, "_threadLock", [&]() -> py::object {
        if (master_plugged_in(self)) return py::none();
        Ref core = core_of(self);
        Ref info = invoke(core, "getCachedMasterInfo");
        Ref name_key = new_str("Product Name"), code_key = new_str("Product Code");
        Ref name = invoke(info, "get", name_key), code = invoke(info, "get", code_key);
        Ref address = at(self, "address");
        fail("DriverException",
             cat({nm("Master not found: "), address, nm(" - "), name, nm(" ("), code, nm(")")}));
    });
}

// Per-port lists and the entry a new port gets.
struct PortList {
    const char* name;
    bool onCore;
    py::object (*fresh)();
};

py::object none_entry() { return py::none(); }
py::object zero_entry() { return py::int_(0); }
py::object minus_one() { return py::int_(-1); }
py::object bytes32() { return py::int_(32); }
py::object status_pair() {
    py::list l;
    l.append(false);
    l.append(true);
    return l;
}
py::object mode_inactive() { return master_enum("Mode", "INACTIVE"); }
py::object dio_input() { return master_enum("DioMode", "INPUT"); }
py::object ds_disabled() { return master_enum("DataStorageCfg", "DISABLED"); }
py::object iol_11() { return master_enum("IolVersion", "IOL_11"); }
py::object no_check() { return master_enum("InspectionLevel", "NO_CHECK"); }

const PortList kLists[] = {
    {"_iolMode", true, minus_one},       {"_cfgPortMode", true, mode_inactive}, {"_cfgDioMode", true, dio_input},
    {"_cfgDsMode", true, ds_disabled},   {"_cfgIolRev", true, iol_11},          {"_cfgInspLevel", true, no_check},
    {"_cfgVid", true, zero_entry},       {"_cfgDid", true, zero_entry},         {"_cfgPdInBytes", true, bytes32},
    {"_cfgPdOutBytes", true, bytes32},   {"_dataStorage", true, none_entry},    {"evPdOutStatus", true, status_pair},
    {"pdOut", true, zero_byte},          {"_digitalOutput", true, zero_entry},  {"_inspLevels", true, none_entry},
    {"_portModes", true, none_entry},    {"_dioModes", true, none_entry},       {"events", false, none_entry},
    {"eventCounters", false, zero_entry},
};

// Event state that exists only once event collection or callbacks are set up.
py::object collection_size() { return py::int_(10); }
const PortList kEventLists[] = {
    {"_eventCollections", false, none_entry},
    {"eventCollectionFifo", false, zero_entry},
    {"_eventCallbacks", false, none_entry},
    {"_eventCollectionSizes", false, collection_size},
};

void resize(py::handle list, Py_ssize_t n, py::object (*fresh)()) {
    Py_ssize_t len = length(list);
    for (; len < n; ++len) {
        Ref entry = own(fresh());
        invoke(list, "append", entry);
    }
    if (len > n) {
        Ref cut = Ref::steal(PySlice_New(Ref::steal(PyLong_FromSsize_t(n)).get(), nullptr, nullptr));
        if (PyObject_DelItem(list.ptr(), cut.get()) < 0) throw py::error_already_set();
    }
}

// Drops the order entries of ports that no longer exist.
void filter_order(py::handle self, const char* name, Py_ssize_t n) {
    Ref order = at(self, name);
    Ref all = Ref::steal(PySequence_List(order.get()));
    Ref keep = new_list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.get()); ++i) {
        PyObject* p = PyList_GET_ITEM(all.get(), i);
        if (PyLong_Check(p)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
            if (overflow > 0 || (!overflow && v >= n)) continue;
        }
        append(keep, p);
    }
    invoke(order, "clear");
    invoke(order, "extend", keep);
}

py::object set_num_ports(A& a) {
    py::handle self = a[0];
    Ref core = core_of(self);
    // Any size of integer: a count beyond the limit is refused with the limit's own error.
    Ref count = to_int(a[1]);
    Ref limit = new_int(kMaxPorts), zero = new_int(0);
    if (compare(count, limit, Py_GT)) fail("VarneloException", "Max. number of ports exceeded (max. 1024)");
    long long n = compare(count, zero, Py_LT) ? 0 : index_ll(count);  // as a list repeated a negative number of times
    long long old = index_ll(at(self, "numPorts"));
    if (n < old) {
        Ref drivers = at(core, "_simDeviceDrivers");
        if (!PyDict_Check(drivers.get())) wrong_type("_simDeviceDrivers", "dict", drivers);
        Ref keys = Ref::steal(PyDict_Keys(drivers.get()));
        long long highest = -1;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i)
            highest = std::max(highest, index_ll(PyList_GET_ITEM(keys.get(), i)));
        if (n <= highest) fail("VarneloException", "Cannot remove connected ports. Please disconnect them first.");
    }
    // Every per-port list changes together, under the lock the event readers hold.
    check_master_lock_free(self);
    with_lock(self, "_threadLock", [&] {
        for (const PortList& l : kLists) {
            Ref list = at(l.onCore ? core.handle() : self, l.name);
            resize(list, static_cast<Py_ssize_t>(n), l.fresh);
        }
        for (const PortList& l : kEventLists) {
            Ref list = at(self, l.name);
            if (PyList_Check(list.get()) && PyList_GET_SIZE(list.get()) > 0)
                resize(list, static_cast<Py_ssize_t>(n), l.fresh);
        }
        if (n < old) {
            filter_order(self, "eventOrder", static_cast<Py_ssize_t>(n));
            filter_order(self, "eventCollectionOrder", static_cast<Py_ssize_t>(n));
        }
        Ref value = new_int(n);
        family::put_attr(self, "numPorts", value);
        family::put_attr(core, "numPorts", value);
    });
    return py::none();
}

}  // namespace

void bind_sim_master_driver(py::module_& m) {
    const py::object none = py::none();
    ClassBuilder c(m, "SimMasterDriver", {m.attr("SimMasterCommon")}, "IODD simulation master driver.");
    c.def("__init__",
          {"baseDrv", arg("address") = none, arg("options") = none, arg("connect") = false, arg("numPorts") = 16,
           arg("masterEventMode") = "TMG"},
          construct_master_driver);
    c.def("isValid", {}, [](A& a) -> py::object { return invoke(core_of(a[0]), "isValid").object(); });
    c.def("checkValid", {}, [](A& a) -> py::object {
        check_core_valid(core_of(a[0]));
        return py::none();
    });
    c.def("hasIolink", {"port"}, [](A& a) -> py::object { return core_has_iolink(core_of(a[0]), a[1]).object(); });
    c.def("plugin", {}, [](A& a) -> py::object { return invoke(core_of(a[0]), "plugin").object(); });
    c.def("pluggedin", {}, [](A& a) -> py::object { return invoke(core_of(a[0]), "pluggedin").object(); });
    c.def("unplug", {arg("force") = false}, [](A& a) -> py::object { return invoke(core_of(a[0]), "unplug", a[1]).object(); });
    c.def("connected", {}, [](A& a) -> py::object { return at(a[0], "_connected").object(); });
    c.def("connect", {arg("options") = none, arg("check") = false, arg("activatePorts") = true}, connect);
    c.def("disconnect",
          {arg("options") = none, arg("force") = false, arg("removeDriverOrigin") = false, arg("check") = false},
          disconnect);
    c.def("reconnect", {arg("options") = none}, reconnect);
    c.def("setNumPorts", {"numPorts"}, set_num_ports);
    add_driver_event_ops(c);
    add_driver_io_ops(c);
    c.def("_checkComm", {}, [](A& a) -> py::object {
        check_connected_plugged_in(a[0]);
        return py::none();
    });
    c.def("__repr__", {}, [](A& a) -> py::object { return invoke(core_of(a[0]), "_getInfo", nm("SimMasterDriver")).object(); });
    slot_properties(c, kDriverKind, {"_connected", "core"});
    py::object cls = c.finish();
    register_holder_class(cls, kDriverKind);
    g_driverops.init(cls, {"pluggedin", "connected", "_checkComm", "read"});
}

Ref master_core_of(py::handle master) {
    if (PyObject* v = slot_of(master.ptr(), kDrvCoreSlot)) return Ref::borrow(v);
    return driver_attrs().at(master, 0);
}

bool master_hot(py::handle master, Ref& iol_modes) {
    if (!(g_driverops.own(master, kDrvPluggedin) & kDrvPluggedin)) return false;
    Ref core = master_core_of(master);
    return master_core_hot(core, iol_modes);
}

bool master_plugged_in(py::handle master) {
    if (g_driverops.own(master, kDrvPluggedin) & kDrvPluggedin) return core_plugged_in(master_core_of(master));
    return is_true(invoke(master, "pluggedin"));
}

void check_comm(py::handle self) {
    if (g_driverops.own(self, kDrvCheckComm) & kDrvCheckComm)
        check_connected_plugged_in(self);
    else
        invoke(self, "_checkComm");
}

}  // namespace tv::sim
