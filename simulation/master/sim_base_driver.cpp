#include "simulation/bind.hpp"
#include "simulation/master/sim_util.hpp"
#include "common/family/clock.hpp"
#include "common/family/option_keys.hpp"

#include <chrono>

namespace tv::sim {

namespace {

using A = Args;

const char* const kInvalid = "Simulation base and its components are invalid. Please create new simulation components!";

OwnOps g_baseops;  // checkValid

py::object construct(A& a) {
    py::handle self = a[0];
    family::put_attr(self, "_active", Py_False);
    Ref drivers = drivers_ref();
    {
        Ref cls = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
        if (is_true(invoke(drivers, "checkBaseDriverActive", cls))) {
            Ref name = invoke(self, "driverName");
            fail("DriverException", cat({name, nm(" already active.")}));
        }
    }
    family::put_attr(self, "_simMasterDrivers", new_dict());
    family::put_attr(self, "_simUnassignedDeviceDrivers", new_list());
    family::put_attr(self, "_simUnassignedDevices", new_list());
    Ref options = a[2].is_none() ? new_dict() : Ref::borrow(a[2]);
    Ref init, mode;
    {
        Ref k1 = new_str("initMaster"), d1 = new_str("sim"), k2 = new_str("masterEventMode"), d2 = new_str("TMG");
        init = invoke(options, "get", k1, d1);
        mode = invoke(options, "get", k2, d2);
    }
    {
        Ref core_cls = sim_ref("SimMasterCore");
        invoke(core_cls, "checkMasterEventMode", mode);
        Ref base_cls = fw_ref("IoddBaseDriver");
        invoke(base_cls, "__init__", self, a[1], options, a[3]);
    }
    family::put_attr(self, "_version", new_str("1.8.0"));
    family::put_attr(self, "_build", new_str("0010"));
    family::put_attr(self, "_datum", new_str("2025/09/05"));
    family::put_attr(self, "_active", Py_True);
    invoke(drivers, "addBaseDriver", self);
    if (is_true(init)) {
        bool failed = false;
        try {
            Ref sixteen = new_int(16);
            invoke(self, "createSimMasterDriver", init, sixteen, mode, options);
        } TV_PASS_THREAD_EXIT catch (...) {
            failed = true;
            try {
                invoke(self, "close");
            } TV_PASS_THREAD_EXIT catch (...) {
            }
            throw;
        }
        (void)failed;
    }
    return py::none();
}

py::object close(A& a) {
    py::handle self = a[0];
    {
        Ref list = at(self, "_simUnassignedDeviceDrivers");
        Ref sims = Ref::steal(PySequence_List(list.get()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sims.get()); ++i)
            invoke(self, "removeUnpluggedSimDevice", PyList_GET_ITEM(sims.get(), i), Py_True);
        invoke(at(self, "_simUnassignedDeviceDrivers"), "clear");
        invoke(at(self, "_simUnassignedDevices"), "clear");
    }
    // Streams stop while the masters are still valid: once the base is inactive their stop commands refuse.
    {
        Ref masters = at(self, "_simMasterDrivers");
        if (!PyDict_Check(masters.get())) wrong_type("_simMasterDrivers", "dict", masters);
        Ref values = Ref::steal(PyDict_Values(masters.get()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
            py::handle m = PyList_GET_ITEM(values.get(), i);
            if (is_true(invoke(m, "isStreamingActive"))) invoke(m, "streamProcessDataStop");
        }
    }
    Ref base_cls = fw_ref("IoddBaseDriver");
    invoke(base_cls, "close", self);
    return py::none();
}

py::object get_master(A& a) {
    py::handle self = a[0];
    // The master is made already: its connect reads these options flat.
    family::warn_unknown_options(self, family::OptionPlace::Master, a[2]);
    Ref address = invoke(self, "_targetToAddress", a[1]);
    // A target that names no address would otherwise select every master.
    if (address.is_none())
        fail("CouldNotOpenMasterException", cat({nm("Simulation master \""), a[1], nm("\" not found.")}));
    Ref master;
    Ref failure;
    {
        Ref varnelo = own(halvix_attr("VarneloException"));
        try {
            master = invoke(self, "getSimMasterDrivers", address);
        } catch (py::error_already_set& e) {
            if (!e.matches(varnelo)) throw;
            failure = Ref::borrow(e.value());
        }
    }
    if (failure) {
        Ref text = Ref::steal(PyObject_Str(failure.get()));
        fail("CouldNotOpenMasterException", text);
    }
    if (is_true(a[3])) invoke(master, "connect", a[2]);
    return std::move(master).object();
}

py::object discover(A& a) {
    py::handle self = a[0], address = a[1];
    double start = family::wall_seconds();
    const bool named = is_true(address);
    Ref masters = at(self, "_simMasterDrivers");
    if (!PyDict_Check(masters.get())) wrong_type("_simMasterDrivers", "dict", masters);
    Ref chosen;
    if (!named) {
        chosen = Ref::steal(PyDict_Values(masters.get()));
    } else {
        chosen = new_list();
        if (is_true(invoke(self, "isSimMasterDriver", address))) append(chosen, item(masters, address));
    }
    Ref bridges = new_list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(chosen.get()); ++i) {
        Ref bridge = invoke(PyList_GET_ITEM(chosen.get(), i), "getIoddMasterBridge");
        append(bridges, bridge);
    }
    Ref elapsed = new_float(family::wall_seconds() - start);
    with_lock(self, "_threadLock", [&] {
        Ref name = invoke(self, "driverName");
        Ref stat = invoke(self, "_getStat", name);
        Ref member = at(stat, named ? "discoveryAddrDuration" : "discoveryAllDuration");
        invoke(member, "add", elapsed);
    });
    if (named && PyList_GET_SIZE(bridges.get()) == 1) return get_index(bridges, 0).object();
    return std::move(bridges).object();
}

// Registry of simulated masters.

void check_address(py::handle self, py::handle address) {
    if (contains(at(self, "_simMasterDrivers"), address))
        fail("VarneloException", cat({nm("Simulation master is already existing: "), address}));
}

py::object get_sim_master_drivers(py::handle self, py::handle address) {
    Ref masters = at(self, "_simMasterDrivers");
    if (!PyDict_Check(masters.get())) wrong_type("_simMasterDrivers", "dict", masters);
    if (address.is_none()) return Ref::steal(PyDict_Values(masters.get())).object();
    Ref addrs;
    if (PyUnicode_Check(address.ptr())) {
        addrs = new_list();
        append(addrs, address);
    } else {
        addrs = Ref::steal(PySequence_List(address.ptr()));
    }
    Ref found = new_list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(addrs.get()); ++i) {
        Ref addr = Ref::borrow(PyList_GET_ITEM(addrs.get(), i));
        PyObject* m = PyDict_GetItemWithError(masters.get(), addr.get());
        if (!m) {
            if (PyErr_Occurred()) throw py::error_already_set();
            fail("VarneloException", cat({nm("Simulation master \""), addr, nm("\" not found.")}));
        }
        append(found, m);
    }
    if (PyList_GET_SIZE(found.get()) == 1) return get_index(found, 0).object();
    return std::move(found).object();
}

py::object remove_sim_master(A& a) {
    py::handle self = a[0], address = a[1], force = a[2];
    Ref masters = at(self, "_simMasterDrivers");
    if (!contains(masters, address)) fail("VarneloException", cat({nm("Simulation master not found: "), address}));
    Ref master = item(masters, address);
    Ref devices = Ref::steal(PySequence_List(invoke(master, "getSimDevices").get()));
    if (PyList_GET_SIZE(devices.get()) > 0) {
        if (!is_true(force))
            fail("VarneloException", cat({nm("Simulation master has attached devices: "), address,
                                          nm(". Use force to remove also the devices.")}));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(devices.get()); ++i) {
            Ref drv = at(PyList_GET_ITEM(devices.get(), i), "_simdrv");
            invoke(master, "removeSimDevice", drv, force);
        }
    }
    Ref core = at(master, "core");
    if (is_true(invoke(master, "connected"))) {
        invoke(master, "disconnect", Py_None, force);
        family::put_attr(core, "_connected", Py_False);
    }
    if (is_true(invoke(master, "pluggedin"))) invoke(master, "unplug");
    Ref maddress = at(master, "address");
    invoke(masters, "pop", maddress);
    Ref registry = drivers_ref();
    Ref cls = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    Ref host = invoke(registry, "getIoddMaster", cls, maddress);
    if (is_true(host)) invoke(registry, "removeIoddMaster", host);
    family::put_attr(core, "_valid", Py_False);
    invoke(registry, "removeMasterDriver", address, force);
    log_info("Removed simulation master \"%s\".", {maddress});
    return py::none();
}

// Store of unplugged devices.

py::object add_unplugged(A& a) {
    py::handle self = a[0], simdrv = a[1];
    Ref drivers = at(self, "_simUnassignedDeviceDrivers");
    if (contains(drivers, simdrv)) fail("DriverException", "Simulation device already registered");
    invoke(drivers, "append", simdrv);
    Ref iodd = at(simdrv, "iodd");
    invoke(at(self, "_simUnassignedDevices"), "append", iodd);
    return py::none();
}

py::object delete_unplugged(py::handle self, py::handle sim) {
    Ref drivers = at(self, "_simUnassignedDeviceDrivers");
    if (!contains(drivers, sim)) fail("DriverException", "Simulation device not found");
    Ref iodd = at(sim, "iodd");
    invoke(at(self, "_simUnassignedDevices"), "remove", iodd);
    invoke(drivers, "remove", sim);
    return py::none();
}

}  // namespace

AttrSet& base_attrs() {
    static AttrSet attrs{"_active", "_threadLock"};
    return attrs;
}

Ref base_lock(py::handle base) {
    if (PyObject* v = slot_of(base.ptr(), kBaseLockSlot)) return Ref::borrow(v);
    return base_attrs().at(base, 1);
}

bool base_active(py::handle base) {
    const int v = slot_bool(base.ptr(), kBaseActiveSlot);
    return v >= 0 ? v != 0 : base_attrs().flag(base, 0);
}

void check_base_valid(py::handle base) {
    if (g_baseops.own(base, 1u) & 1u) {
        if (!base_active(base)) fail("DriverException", kInvalid);
        return;
    }
    invoke(base, "checkValid");
}

bool base_hot(py::handle base) { return (g_baseops.own(base, 1u) & 1u) && slot_bool(base.ptr(), kBaseActiveSlot) == 1; }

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
        if (!flag(a[0], "_active")) fail("DriverException", kInvalid);
        return py::none();
    });
    c.def("createSimMasterDriver", {"address", "numPorts", arg("masterEventMode") = none, arg("options") = none},
          [](A& a) -> py::object {
              py::handle self = a[0];
              check_address(self, a[1]);
              Ref cls = sim_ref("SimMasterDriver");
              Ref master = tv::call(cls, self, a[1], a[4], Py_False, a[2], a[3]);
              invoke(self, "addSimMasterDriver", master);
              return std::move(master).object();
          });
    c.def("addSimMasterDriver", {"master"}, [](A& a) -> py::object {
        Ref address = at(a[1], "address");
        check_address(a[0], address);
        set_item(at(a[0], "_simMasterDrivers"), address, a[1]);
        return py::none();
    });
    c.def("_checkAddress", {"address"}, [](A& a) -> py::object {
        check_address(a[0], a[1]);
        return py::none();
    });
    c.def("isSimMasterDriver", {"address"},
          [](A& a) -> py::object { return py::bool_(contains(at(a[0], "_simMasterDrivers"), a[1])); });
    c.def("getSimMasterAddresses", {}, [](A& a) -> py::object {
        Ref masters = at(a[0], "_simMasterDrivers");
        if (!PyDict_Check(masters.get())) wrong_type("_simMasterDrivers", "dict", masters);
        return Ref::steal(PyDict_Keys(masters.get())).object();
    });
    c.def("getSimMasterDrivers", {arg("address") = none},
          [](A& a) -> py::object { return get_sim_master_drivers(a[0], a[1]); });
    c.def("removeSimMasterDriver", {"address", arg("force") = false}, remove_sim_master);
    c.def("addUnpluggedSimDevice", {"simdrv"}, add_unplugged);
    c.def("getUnpluggedSimDevices", {arg("onlyConnected") = none}, [](A& a) -> py::object {
        Ref out = new_list();
        Ref all = Ref::steal(PySequence_List(at(a[0], "_simUnassignedDevices").get()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.get()); ++i) {
            py::handle iodd = PyList_GET_ITEM(all.get(), i);
            if (!a[1].is_none()) {
                Ref drv = at(iodd, "_simdrv");
                if (is_true(invoke(drv, "connected")) != is_true(a[1])) continue;
            }
            append(out, iodd);
        }
        return std::move(out).object();
    });
    c.def("removeUnpluggedSimDevice", {"simdrv", arg("force") = false}, [](A& a) -> py::object {
        py::handle simdrv = a[1];
        Ref dcore = at(simdrv, "core");
        invoke(dcore, "_checkActiveConnection", a[2]);
        if (is_true(invoke(simdrv, "connected"))) invoke(simdrv, "disconnect");
        delete_unplugged(a[0], simdrv);
        family::put_attr(dcore, "_valid", Py_False);
        return py::none();
    });
    c.def("_deleteUnpluggedSimDevice", {"sim"}, [](A& a) -> py::object { return delete_unplugged(a[0], a[1]); });
    slot_properties(c, kBaseKind, {"_active", "_threadLock"});
    py::object cls = c.finish();
    register_holder_class(cls, kBaseKind);
    g_baseops.init(cls, {"checkValid"});
}

}  // namespace tv::sim
