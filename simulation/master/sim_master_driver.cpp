#include "simulation/bind.hpp"
#include "simulation/master/sim_master.hpp"

namespace tv::sim {

namespace {

using A = Args;

constexpr long kMaxPorts = 1024;

void check_connected_plugged_in(py::handle self) {
    if (!truthy(self.attr("connected")())) fail_fixed("MasterNotConnectedException");
    if (!truthy(self.attr("pluggedin")())) fail_fixed("CommunicationFailedError");
}

py::object construct_master_driver(A& a) {
    py::handle self = a[0], baseDrv = a[1], address = a[2], options = a[3], connect = a[4];
    // Without an address the core would be a bare object and registration would fail later.
    if (address.is_none()) fail("VarneloException", "Missing simulation master address.");
    py::object core = sim_class("SimMasterCore")(baseDrv, address, options, connect, a[5], a[6]);
    self.attr("core") = core;
    self.attr("events") = py::list();
    self.attr("eventCounters") = py::list();
    self.attr("_wrongDevice") = py::dict();
    self.attr("_lostDevice") = py::dict();
    master_class().attr("__init__")(self, baseDrv, py::none(), options, connect);
    self.attr("address") = address;
    self.attr("_commThreadLock") = core.attr("_commThreadLock");
    self.attr("commands") = master_class().attr("_emptyCommands");
    log_info("Created simulation master \"%s\".", {address});
    for (const char* name : {"_inspLevels", "_portModes", "_dioModes"}) self.attr(name) = core.attr(name);
    self.attr("setNumPorts")(a[5]);
    self.attr("plugin")();
    if (truthy(connect)) self.attr("connect")(options);
    common_drivers().attr("addMasterDriver")(address, self);
    return py::none();
}

py::object connect(A& a) {
    py::handle self = a[0];
    py::object core = core_of(self);
    self.attr("checkValid")();
    if (!truthy(core.attr("_pluggedin"))) fail_fixed("SimNotPluggedinException");
    if (truthy(core.attr("_connected")))
        fail("DriverException", cat({py::str("Master already connected: "), self.attr("address")}));
    py::object time = py::module_::import("time").attr("time");
    py::object start = time();
    py::object options = a[1].is_none() ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(a[1]);
    self.attr("_connected") = true;
    core.attr("_connected") = true;
    try {
        if (truthy(a[3]) && !eq(options.attr("get")("activatePorts", "on"), py::str("off"))) {
            py::object mode = master_class().attr("Mode").attr("fromStr")(options.attr("get")("portMode", "operate"));
            py::list modes = snapshot(self.attr("getPortModes")(py::none()));
            for (Py_ssize_t p = 0; p < static_cast<Py_ssize_t>(modes.size()); ++p)
                if (!truthy(modes[p].attr("activated")())) self.attr("setPortConfig")(p, mode);
        }
        common_drivers().attr("addActiveMasterDriver")(self.attr("address"), self);
    } catch (...) {
        self.attr("_connected") = false;
        core.attr("_connected") = false;
        throw;
    }
    self.attr("_connectStat")(time() - start);
    if (!truthy(a[2])) with_lock(self, "_threadLock", [&] { self.attr("_setupEventTimer")(); });
    return py::none();
}

py::object disconnect(A& a) {
    py::handle self = a[0], options = a[1], force = a[2], removeOrigin = a[3], check = a[4];
    py::object core = core_of(self);
    if (!truthy(removeOrigin) && !truthy(core.attr("_connected")))
        fail("DriverException", py::str("Master \"%s\" already disconnected.").attr("__mod__")(py::make_tuple(self.attr("address"))));
    self.attr("_disconnectDefault")(py::none(), options, check);
    master_class().attr("_disconnectMaster")(self, options, force, removeOrigin);
    core.attr("_connected") = self.attr("_connected");
    py::list modes;
    Py_ssize_t n = self.attr("numPorts").cast<Py_ssize_t>();
    for (Py_ssize_t i = 0; i < n; ++i) modes.append(py::int_(-1));
    core.attr("_iolMode") = modes;
    return py::none();
}

py::object reconnect(A& a) {
    py::handle self = a[0];
    check_master_lock_free(self);
    return with_lock(self, "_threadLock", [&]() -> py::object {
        if (truthy(self.attr("pluggedin")())) return py::none();
        py::object info = core_of(self).attr("getCachedMasterInfo")();
        fail("DriverException", cat({py::str("Master not found: "), self.attr("address"), py::str(" - "),
                                     info.attr("get")("Product Name"), py::str(" ("), info.attr("get")("Product Code"),
                                     py::str(")")}));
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
    Py_ssize_t len = py::len(list);
    for (; len < n; ++len) list.attr("append")(fresh());
    if (len > n) list.attr("__delitem__")(py::slice(n, len, 1));
}

// Drops the order entries of ports that no longer exist.
void filter_order(py::handle self, const char* name, Py_ssize_t n) {
    py::object order = self.attr(name);
    py::list keep;
    for (py::handle p : snapshot(order)) {
        if (PyLong_Check(p.ptr()) && p.cast<Py_ssize_t>() >= n) continue;
        keep.append(p);
    }
    order.attr("clear")();
    order.attr("extend")(keep);
}

py::object set_num_ports(A& a) {
    py::handle self = a[0];
    py::object core = core_of(self);
    long long n = to_int(a[1]).cast<long long>();
    if (n > kMaxPorts) fail("VarneloException", "Max. number of ports exceeded (max. 1024)");
    if (n < 0) n = 0;  // as a list repeated a negative number of times
    long long old = self.attr("numPorts").cast<long long>();
    if (n < old) {
        long long highest = -1;
        for (py::handle p : dict_keys(as_dict(core.attr("_simDeviceDrivers"), "_simDeviceDrivers")))
            highest = std::max(highest, p.cast<long long>());
        if (n <= highest) fail("VarneloException", "Cannot remove connected ports. Please disconnect them first.");
    }
    // Every per-port list changes together, under the lock the event readers hold.
    check_master_lock_free(self);
    with_lock(self, "_threadLock", [&] {
        for (const PortList& l : kLists) resize((l.onCore ? core : py::object(py::reinterpret_borrow<py::object>(self))).attr(l.name), n, l.fresh);
        for (const PortList& l : kEventLists) {
            py::object list = self.attr(l.name);
            if (PyList_Check(list.ptr()) && py::len(list) > 0) resize(list, n, l.fresh);
        }
        if (n < old) {
            filter_order(self, "eventOrder", n);
            filter_order(self, "eventCollectionOrder", n);
        }
        self.attr("numPorts") = n;
        core.attr("numPorts") = n;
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
    c.def("isValid", {}, [](A& a) -> py::object { return core_of(a[0]).attr("isValid")(); });
    c.def("checkValid", {}, [](A& a) -> py::object { return core_of(a[0]).attr("checkValid")(); });
    c.def("hasIolink", {"port"}, [](A& a) -> py::object { return core_of(a[0]).attr("hasIolink")(a[1]); });
    c.def("plugin", {}, [](A& a) -> py::object { return core_of(a[0]).attr("plugin")(); });
    c.def("pluggedin", {}, [](A& a) -> py::object { return core_of(a[0]).attr("pluggedin")(); });
    c.def("unplug", {arg("force") = false}, [](A& a) -> py::object { return core_of(a[0]).attr("unplug")(a[1]); });
    c.def("connected", {}, [](A& a) -> py::object { return a[0].attr("_connected"); });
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
    c.def("__repr__", {}, [](A& a) -> py::object { return core_of(a[0]).attr("_getInfo")("SimMasterDriver"); });
    c.finish();
}

}  // namespace tv::sim
