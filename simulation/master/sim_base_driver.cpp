#include "simulation/bind.hpp"
#include "simulation/master/sim_util.hpp"

#include <chrono>

namespace tv::sim {

namespace {

using A = Args;

const char* const kInvalid = "Simulation base and its components are invalid. Please create new simulation components!";

double wall_clock() { return py::module_::import("time").attr("time")().cast<double>(); }

py::object construct(A& a) {
    py::handle self = a[0];
    self.attr("_active") = false;
    if (truthy(common_drivers().attr("checkBaseDriverActive")(py::type::of(self))))
        fail("DriverException", cat({self.attr("driverName")(), py::str(" already active.")}));
    self.attr("_simMasterDrivers") = py::dict();
    self.attr("_simUnassignedDeviceDrivers") = py::list();
    self.attr("_simUnassignedDevices") = py::list();
    py::object options = a[2].is_none() ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(a[2]);
    py::object init = options.attr("get")("initMaster", "sim");
    py::object mode = options.attr("get")("masterEventMode", "TMG");
    sim_class("SimMasterCore").attr("checkMasterEventMode")(mode);
    fw_class("IoddBaseDriver").attr("__init__")(self, a[1], options, a[3]);
    self.attr("_version") = "1.8.0";
    self.attr("_build") = "0010";
    self.attr("_datum") = "2025/09/05";
    self.attr("_active") = true;
    common_drivers().attr("addBaseDriver")(self);
    if (truthy(init)) {
        try {
            self.attr("createSimMasterDriver")(init, 16, mode, options);
        } catch (...) {
            try {
                self.attr("close")();
            } catch (...) {
            }
            throw;
        }
    }
    return py::none();
}

py::object close(A& a) {
    py::handle self = a[0];
    for (py::handle sim : snapshot(self.attr("_simUnassignedDeviceDrivers")))
        self.attr("removeUnpluggedSimDevice")(sim, true);
    self.attr("_simUnassignedDeviceDrivers").attr("clear")();
    self.attr("_simUnassignedDevices").attr("clear")();
    // Streams stop while the masters are still valid: once the base is inactive their stop commands refuse.
    for (py::handle m : dict_values(as_dict(self.attr("_simMasterDrivers"), "_simMasterDrivers")))
        if (truthy(m.attr("isStreamingActive")())) m.attr("streamProcessDataStop")();
    fw_class("IoddBaseDriver").attr("close")(self);
    return py::none();
}

py::object get_master(A& a) {
    py::handle self = a[0];
    py::object address = self.attr("_targetToAddress")(a[1]);
    // A target that names no address would otherwise select every master.
    if (address.is_none())
        fail("CouldNotOpenMasterException",
             py::str("Simulation master \"%s\" not found.").attr("__mod__")(py::make_tuple(py::str(a[1]))));
    py::object master;
    try {
        master = self.attr("getSimMasterDrivers")(address);
    } catch (py::error_already_set& e) {
        if (!e.matches(halvix_attr("VarneloException"))) throw;
        fail("CouldNotOpenMasterException", py::str(e.value()));
    }
    if (truthy(a[3])) master.attr("connect")(a[2]);
    return master;
}

py::object discover(A& a) {
    py::handle self = a[0], address = a[1];
    double start = wall_clock();
    const bool named = truthy(address);
    py::list chosen;
    py::dict masters = as_dict(self.attr("_simMasterDrivers"), "_simMasterDrivers");
    if (!named) {
        chosen = dict_values(masters);
    } else if (truthy(self.attr("isSimMasterDriver")(address))) {
        chosen.append(item(masters, address));
    }
    py::list bridges;
    for (py::handle m : chosen) bridges.append(m.attr("getIoddMasterBridge")());
    py::float_ elapsed(wall_clock() - start);
    with_lock(self, "_threadLock", [&] {
        py::object stat = self.attr("_getStat")(self.attr("driverName")());
        stat.attr(named ? "discoveryAddrDuration" : "discoveryAllDuration").attr("add")(elapsed);
    });
    if (named && py::len(bridges) == 1) return bridges[0];
    return bridges;
}

// Registry of simulated masters.

void check_address(py::handle self, py::handle address) {
    if (contains(self.attr("_simMasterDrivers"), address))
        fail("VarneloException", cat({py::str("Simulation master is already existing: "), address}));
}

py::object get_sim_master_drivers(py::handle self, py::handle address) {
    py::dict masters = as_dict(self.attr("_simMasterDrivers"), "_simMasterDrivers");
    if (address.is_none()) return dict_values(masters);
    py::list addrs;
    if (PyUnicode_Check(address.ptr()))
        addrs.append(address);
    else
        addrs = snapshot(address);
    py::list found;
    for (py::handle addr : addrs) {
        if (!contains(masters, addr))
            fail("VarneloException", py::str("Simulation master \"%s\" not found.").attr("__mod__")(py::make_tuple(addr)));
        found.append(item(masters, addr));
    }
    if (py::len(found) == 1) return found[0];
    return found;
}

py::object remove_sim_master(A& a) {
    py::handle self = a[0], address = a[1], force = a[2];
    py::object masters = self.attr("_simMasterDrivers");
    if (!contains(masters, address))
        fail("VarneloException", cat({py::str("Simulation master not found: "), address}));
    py::object master = item(masters, address);
    py::list devices = snapshot(master.attr("getSimDevices")());
    if (py::len(devices) > 0) {
        if (!truthy(force))
            fail("VarneloException", cat({py::str("Simulation master has attached devices: "), address,
                                          py::str(". Use force to remove also the devices.")}));
        for (py::handle iodd : devices) master.attr("removeSimDevice")(iodd.attr("_simdrv"), force);
    }
    py::object core = master.attr("core");
    if (truthy(master.attr("connected")())) {
        master.attr("disconnect")(py::none(), force);
        core.attr("_connected") = false;
    }
    if (truthy(master.attr("pluggedin")())) master.attr("unplug")();
    masters.attr("pop")(master.attr("address"));
    py::object registry = common_drivers();
    py::object cls = py::type::of(self);
    py::object host = registry.attr("getIoddMaster")(cls, master.attr("address"));
    if (truthy(host)) registry.attr("removeIoddMaster")(host);
    core.attr("_valid") = false;
    registry.attr("removeMasterDriver")(address, force);
    log_info("Removed simulation master \"%s\".", {master.attr("address")});
    return py::none();
}

// Store of unplugged devices.

py::object add_unplugged(A& a) {
    py::handle self = a[0], simdrv = a[1];
    py::object drivers = self.attr("_simUnassignedDeviceDrivers");
    if (contains(drivers, simdrv)) fail("DriverException", "Simulation device already registered");
    drivers.attr("append")(simdrv);
    self.attr("_simUnassignedDevices").attr("append")(simdrv.attr("iodd"));
    return py::none();
}

py::object delete_unplugged(py::handle self, py::handle sim) {
    py::object drivers = self.attr("_simUnassignedDeviceDrivers");
    if (!contains(drivers, sim)) fail("DriverException", "Simulation device not found");
    self.attr("_simUnassignedDevices").attr("remove")(sim.attr("iodd"));
    drivers.attr("remove")(sim);
    return py::none();
}

}  // namespace

void bind_sim_base_driver(py::module_& m) {
    const py::object none = py::none();
    py::object base = py::module_::import("tarnvik.base._KavrelBase").attr("IoddBaseDriver");
    ClassBuilder c(m, "SimBaseDriver", {base}, "IODD simulation base driver.");
    c.attr("_masterSerial", py::int_(0));
    c.def("__init__", {arg("driverPaths") = none, arg("options") = none, arg("portNumbering") = 0}, construct);
    c.def("getMaster", {"target", arg("options") = none, arg("connect") = false}, get_master);
    c.def("discover", {arg("address") = none, arg("options") = none, arg("match") = none}, discover);
    c.def("discoveryBlink", {"target"},
          [](A&) -> py::object { fail("DriverException", "Simulator does not support discovery blinking"); });
    c.def("close", {}, close);
    c.def_static("driverName", {}, [](A&) -> py::object { return py::str("Sim"); });
    c.def_static("getMasterDriverType", {}, [](A&) -> py::object { return sim_class("SimMasterDriver"); });
    c.def_static("exist", {arg("searchPaths") = none},
                 [](A&) -> py::object { return py::make_tuple("sim", py::none(), py::none()); });
    c.def("checkValid", {}, [](A& a) -> py::object {
        if (!truthy(a[0].attr("_active"))) fail("DriverException", kInvalid);
        return py::none();
    });
    c.def("createSimMasterDriver", {"address", "numPorts", arg("masterEventMode") = none, arg("options") = none},
          [](A& a) -> py::object {
              py::handle self = a[0];
              check_address(self, a[1]);
              py::object master = sim_class("SimMasterDriver")(self, a[1], a[4], false, a[2], a[3]);
              self.attr("addSimMasterDriver")(master);
              return master;
          });
    c.def("addSimMasterDriver", {"master"}, [](A& a) -> py::object {
        py::object address = a[1].attr("address");
        check_address(a[0], address);
        set_item(a[0].attr("_simMasterDrivers"), address, a[1]);
        return py::none();
    });
    c.def("_checkAddress", {"address"}, [](A& a) -> py::object {
        check_address(a[0], a[1]);
        return py::none();
    });
    c.def("isSimMasterDriver", {"address"},
          [](A& a) -> py::object { return py::bool_(contains(a[0].attr("_simMasterDrivers"), a[1])); });
    c.def("getSimMasterAddresses", {},
          [](A& a) -> py::object { return dict_keys(as_dict(a[0].attr("_simMasterDrivers"), "_simMasterDrivers")); });
    c.def("getSimMasterDrivers", {arg("address") = none},
          [](A& a) -> py::object { return get_sim_master_drivers(a[0], a[1]); });
    c.def("removeSimMasterDriver", {"address", arg("force") = false}, remove_sim_master);
    c.def("addUnpluggedSimDevice", {"simdrv"}, add_unplugged);
    c.def("getUnpluggedSimDevices", {arg("onlyConnected") = none}, [](A& a) -> py::object {
        py::list out;
        for (py::handle iodd : snapshot(a[0].attr("_simUnassignedDevices")))
            if (a[1].is_none() || truthy(iodd.attr("_simdrv").attr("connected")()) == truthy(a[1]))
                out.append(iodd);
        return out;
    });
    c.def("removeUnpluggedSimDevice", {"simdrv", arg("force") = false}, [](A& a) -> py::object {
        py::handle simdrv = a[1];
        simdrv.attr("core").attr("_checkActiveConnection")(a[2]);
        if (truthy(simdrv.attr("connected")())) simdrv.attr("disconnect")();
        delete_unplugged(a[0], simdrv);
        simdrv.attr("core").attr("_valid") = false;
        return py::none();
    });
    c.def("_deleteUnpluggedSimDevice", {"sim"}, [](A& a) -> py::object { return delete_unplugged(a[0], a[1]); });
    c.finish();
}

}  // namespace tv::sim
