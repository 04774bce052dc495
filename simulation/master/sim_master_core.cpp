#include "simulation/bind.hpp"
#include "common/family/json.hpp"
#include "simulation/master/sim_master.hpp"
#include "simulation/sim_ids.hpp"

namespace tv::sim {

namespace {

using A = Args;

bool ge(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
bool gt(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

void check_event_mode(py::handle mode) {
    if (PyUnicode_Check(mode.ptr())) {
        py::object upper = mode.attr("upper")();
        for (const char* s : {"IFM", "TMG", "STD"})
            if (eq(upper, py::str(s))) return;
    }
    throw Error("ValueError", cat({py::str("Invalid simulation master event mode: "), mode}).cast<std::string>());
}

void check_master_valid(py::handle self) {
    if (!truthy(self.attr("_valid"))) fail("DriverException", "Simulation master instance is invalid");
    self.attr("baseDrv").attr("checkValid")();
}

const char* const kPortLists[] = {"_cfgPortMode", "_cfgDioMode", "_cfgDsMode", "_cfgIolRev", "_cfgInspLevel",
                                  "_cfgVid", "_cfgDid", "_cfgPdInBytes", "_cfgPdOutBytes", "_iolMode",
                                  "_dataStorage", "evPdOutStatus", "pdOut", "_digitalOutput"};

py::object construct(A& a) {
    py::handle self = a[0], address = a[2];
    check_event_mode(a[6]);
    master_class().attr("__init__")(self, a[1], address, a[3], a[4]);
    if (address.is_none()) return py::none();
    if (!truthy(address)) fail("VarneloException", "Missing simulation master address.");
    if (!PyUnicode_Check(address.ptr())) fail("VarneloException", "Simulation master address has to be a string.");
    self.attr("_commThreadLock") = py::module_::import("threading").attr("Lock")();
    self.attr("_valid") = true;
    self.attr("_simDeviceDrivers") = py::dict();
    self.attr("_simDevices") = py::dict();
    self.attr("_masterEventMode") = a[6].attr("upper")();
    self.attr("numPorts") = 0;
    for (const char* name : kPortLists) self.attr(name) = py::list();
    self.attr("_pdStreamTimer") = py::none();
    self.attr("_pdStreamData") = py::none();
    self.attr("_pluggedin") = false;
    self.attr("name") = "Simulation";
    self.attr("mac") = py::none();
    self.attr("vendorId") = kSimVendorId;
    self.attr("deviceId") = 1;
    self.attr("vendor") = "Tarnvik";
    self.attr("productName") = "Simulator";
    self.attr("productCode") = "Vedrisim";
    py::object base = sim_class("SimBaseDriver");
    py::object serial = base.attr("_masterSerial");
    base.attr("_masterSerial") = serial + py::int_(1);
    self.attr("serial") = py::str("%.8d").attr("__mod__")(base.attr("_masterSerial"));
    return py::none();
}

py::object master_info(A& a) {
    py::handle self = a[0];
    py::dict info;
    info["Address"] = self.attr("address");
    info["Name"] = self.attr("name");
    info["Vendor ID"] = self.attr("vendorId");
    info["Device ID"] = self.attr("deviceId");
    info["Vendor"] = self.attr("vendor");
    info["Product Name"] = self.attr("productName");
    info["Firmware Version"] = self.attr("baseDrv").attr("getDriverVersion")();
    info["Product Code"] = self.attr("productCode");
    info["Serial Number"] = self.attr("serial");
    info["Number Of Ports"] = self.attr("numPorts");
    info["Event Mode"] = self.attr("_masterEventMode");
    return info;
}

py::object get_info(py::handle self, py::handle name) {
    py::dict outer;
    if (!truthy(self.attr("_valid"))) {
        outer[name] = "invalid";
    } else {
        py::object info;
        try {
            info = self.attr("getMasterInfo")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            info = py::str(e.value());
        } catch (Error& e) {
            info = py::str(e.what());
        }
        py::object undef = halvix_attr("undefIfNone");
        py::dict inner;
        inner["address"] = self.attr("address");
        inner["driverInfo"] = undef(self.attr("getDriverInfo")());
        inner["masterInfo"] = undef(info);
        inner["mode"] = "Simulation";
        inner["connected"] = self.attr("_connected");
        inner["pluggedin"] = self.attr("_pluggedin");
        outer[name] = inner;
    }
    return family::json_text(outer).object();
}

py::object get_port_mode(A& a) {
    py::handle self = a[0];
    py::object port = to_int(a[1]);
    py::object mode = item(self.attr("_cfgPortMode"), port);
    set_item(self.attr("_portModes"), port, mode);
    return mode;
}

// Device slots.

py::list device_ports(py::handle self, py::handle onlyConnected) {
    py::dict devs = as_dict(self.attr("_simDevices"), "_simDevices");
    py::list out;
    for (auto kv : dict_items(devs)) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        if (!onlyConnected.is_none()) {
            bool c = truthy(t[1].attr("_dev").attr("connected")());
            if (c != truthy(onlyConnected)) continue;
        }
        out.append(t[0]);
    }
    return out;
}

bool accepts(py::handle iodd, py::handle onlyConnected, py::handle onlyActive) {
    if (!onlyConnected.is_none() && truthy(iodd.attr("_dev").attr("connected")()) != truthy(onlyConnected))
        return false;
    if (onlyActive.is_none()) return true;
    py::object mode = iodd.attr("_mastercore").attr("getPortMode")(iodd.attr("_simdrv").attr("port"));
    return truthy(mode.attr("activated")()) == truthy(onlyActive);
}

py::object get_sim_devices(py::handle self, py::handle ports, py::handle onlyConnected, py::handle onlyActive,
                           bool unlist, bool raiseException) {
    py::dict devs = as_dict(self.attr("_simDevices"), "_simDevices");
    py::list out;
    const bool filtered = !onlyConnected.is_none() || !onlyActive.is_none();
    if (ports.is_none()) {
        for (py::handle iodd : dict_values(devs))
            if (!filtered || accepts(iodd, onlyConnected, onlyActive)) out.append(iodd);
        return out;
    }
    const bool listed = is_list(ports);
    py::list sel;
    if (listed) {
        sel = snapshot(ports);
    } else {
        sel.append(ports);
    }
    for (py::handle p : sel) {
        py::object port = to_int(p);
        if (contains(devs, port)) {
            py::object iodd = item(devs, port);
            if (!filtered || accepts(iodd, onlyConnected, onlyActive)) out.append(iodd);
        } else if (raiseException) {
            fail("DriverException", cat({py::str("No simulation device available at port "), port}));
        }
    }
    if (py::len(out) > 0 && unlist && !listed && !filtered) return out[0];
    return out;
}

py::object get_sim_new_port(py::handle self) {
    py::set used;
    for (py::handle p : device_ports(self, py::none())) used.add(p);
    py::object reg = common_drivers().attr("getPorts")(self.attr("address"));
    if (!reg.is_none())
        for (py::handle p : snapshot(reg)) used.add(p);
    Py_ssize_t n = self.attr("numPorts").cast<Py_ssize_t>();
    for (Py_ssize_t p = 0; p < n; ++p)
        if (!contains(used, py::int_(p))) return py::int_(p);
    fail("DriverException", cat({py::str("Maximum number of ports exceeded: "), self.attr("numPorts")}));
}

py::object has_iolink(py::handle self, py::handle port) {
    if (!contains(device_ports(self, py::none()), port)) return py::int_(-1);
    return master_class().attr("_hasIolink")(self.attr("getPortMode")(port));
}

void check_active_connection(py::handle self, py::handle force) {
    if (!truthy(force) && truthy(self.attr("_connected")))
        fail("DriverException", cat({py::str("Simulation master has active connection: "), self.attr("address"),
                                     py::str(". Use force to unplug anyway.")}));
}

py::object unplug_sim_device(py::handle self, py::handle simdrv) {
    py::object p = simdrv.attr("port");
    py::object drivers = self.attr("_simDeviceDrivers");
    if (!contains(drivers, p))
        fail("DriverException", cat({py::str("No simulation device available at port "), p}));
    drivers.attr("pop")(p);
    self.attr("_simDevices").attr("pop")(p, py::none());
    set_item(self.attr("pdOut"), p, py::bytes("\0", 1));
    set_item(self.attr("_digitalOutput"), p, py::int_(0));
    simdrv.attr("master") = py::none();
    simdrv.attr("core").attr("master") = py::none();
    simdrv.attr("core").attr("_pluggedin") = false;
    return py::none();
}

// Port configuration.

py::object core_get_port_config(A& a) {
    py::handle self = a[0];
    py::object port = to_int(a[1]);
    if (ge(port, self.attr("numPorts"))) return py::dict();
    set_item(self.attr("_dioModes"), port, item(self.attr("_cfgDioMode"), port));
    set_item(self.attr("_inspLevels"), port, item(self.attr("_cfgInspLevel"), port));
    py::dict cfg;
    cfg["modeCQ"] = self.attr("getPortMode")(port);
    cfg["modeDIO"] = item(self.attr("_cfgDioMode"), port);
    py::object hex = py::str("%.2X").attr("__mod__")(to_int(item(self.attr("_cfgIolRev"), port)));
    cfg["iolRev"] = py::str(".").attr("join")(hex);
    cfg["DS"] = item(self.attr("_cfgDsMode"), port);
    cfg["inspLevel"] = item(self.attr("_cfgInspLevel"), port);
    cfg["vid"] = item(self.attr("_cfgVid"), port);
    cfg["did"] = item(self.attr("_cfgDid"), port);
    cfg["inBytes"] = item(self.attr("_cfgPdInBytes"), port);
    cfg["outBytes"] = item(self.attr("_cfgPdOutBytes"), port);
    cfg["status"] = "ok";
    return cfg;
}

bool communicates(py::handle self, py::handle port) { return gt(has_iolink(self, port), py::int_(0)); }

}  // namespace

namespace {

py::object core_set_port_config(A& a) {
    py::handle self = a[0];
    py::object pinCQ = or_none(a[2]), pinDIO = or_none(a[3]), inBytes = or_none(a[4]), outBytes = or_none(a[5]);
    py::object dsCfg = or_none(a[6]), iolVer = or_none(a[7]), inspLevel = or_none(a[8]);
    py::object vid = or_none(a[9]), did = or_none(a[10]);
    check_master_valid(self);
    py::object port = to_int(a[1]);
    if (inspLevel.is_none()) inspLevel = item(self.attr("_cfgInspLevel"), port);
    if (vid.is_none()) vid = item(self.attr("_cfgVid"), port);
    if (did.is_none()) did = item(self.attr("_cfgDid"), port);
    master_class().attr("checkValidationCfg")(inspLevel, vid, did);
    const bool before = communicates(self, port);
    auto store = [&](const char* list, py::handle v) {
        if (!v.is_none()) set_item(self.attr(list), port, v);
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
        store("_iolMode", master_class().attr("_hasIolink")(pinCQ));
    }
    store("_cfgPdInBytes", inBytes);
    store("_cfgPdOutBytes", outBytes);
    py::object code = py::none();
    py::object dev = py::none();
    bool taken = false;
    if (truthy(inspLevel)) {
        if (!before && communicates(self, port)) {
            dev = sim_on_port(self, port);
            taken = true;
            if (!dev.is_none()) {
                py::object dcore = dev.attr("core");
                const bool tmg = truthy(self.attr("_useTmgEvents")());
                if (!eq(vid, dcore.attr("vendorId")))
                    code = py::int_(tmg ? 67 : 0x1802);
                else if (!eq(did, dcore.attr("deviceId")))
                    code = py::int_(tmg ? 68 : 0x1803);
            }
        }
    }
    if (!pinCQ.is_none() && truthy(pinCQ) && truthy(pinCQ.attr("activated")())) {
        if (!taken) dev = sim_on_port(self, port);
        if (!dev.is_none()) {
            py::object dcore = dev.attr("core");
            set_item(self.attr("_cfgPdInBytes"), port, dcore.attr("pdInByteLength"));
            set_item(self.attr("_cfgPdOutBytes"), port, dcore.attr("pdOutByteLength"));
        }
    }
    return py::make_tuple(code, port, inspLevel, vid, did);
}

py::object get_devices(A& a) {
    py::handle self = a[0], ports = a[2];
    if (!truthy(self.attr("_pluggedin"))) return py::list();
    py::object options = a[3].is_none() ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(a[3]);
    py::object onlyConnected = options.attr("get")("onlyConnected", py::none());
    py::object onlyActive = options.attr("get")("onlyActive", true);
    py::object identIndexes = options.attr("get")("identIndexes", py::none());
    py::object newPort = options.attr("get")("newPort", false);
    py::object activate = options.attr("get")("activatePorts", "on");
    py::object mode = master_class().attr("Mode").attr("fromStr")(options.attr("get")("portMode", "operate"));
    if (truthy(newPort) && (ports.is_none() || !contains(self.attr("getSimDevicePorts")(), ports))) {
        py::object port = ports.is_none() ? self.attr("getSimNewPort")() : py::reinterpret_borrow<py::object>(ports);
        py::list out;
        out.append(py::make_tuple(self, self.attr("address"), port, self.attr("productName"),
                                  self.attr("productCode")));
        return out;
    }
    if (!eq(activate, py::str("off"))) {
        for (py::handle p : parse_ports(self, ports)) {
            if (!truthy(self.attr("getPortMode")(p).attr("activated")())) self.attr("setPortConfig")(p, mode);
        }
    }
    py::object devs = get_sim_devices(self, ports, onlyConnected, onlyActive, false, false);
    py::list out;
    for (py::handle iodd : snapshot(devs)) {
        py::object port = iodd.attr("_simdrv").attr("port");
        py::object ident = iodd.attr("_readDeviceIdentification")(identIndexes);
        py::object page1 = iodd.attr("_readPage1")();
        out.append(py::make_tuple(self, self.attr("address"), port, self.attr("productName"),
                                  self.attr("productCode"), ident, page1));
    }
    return out;
}

py::object get_device_info(A& a) {
    py::handle self = a[0], ports = a[1];
    py::object devs = self.attr("_simDevices");
    py::list out;
    for (py::handle p : parse_ports(self, ports)) {
        if (contains(devs, p))
            out.append(item(devs, p).attr("_dev").attr("getDeviceInfo")(a[2]));
        else
            out.append(py::dict());
    }
    if (py::len(out) == 1 && !PyList_Check(ports.ptr())) return out[0];
    return out;
}

}  // namespace

py::object sim_on_port(py::handle core, py::handle port) {
    py::object devs = get_sim_devices(core, port, py::none(), py::none(), true, false);
    if (PyList_Check(devs.ptr())) {
        if (py::len(devs) == 0) return py::none();
        devs = devs[py::int_(0)];
    }
    return devs.attr("_simdrv");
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
              py::object valid = a[0].attr("_valid");
              if (!truthy(valid)) return valid;
              return a[0].attr("baseDrv").attr("isValid")();
          },
          "Return True, iff sim master and its base driver is valid.");
    c.def("checkValid", {}, [](A& a) -> py::object {
        check_master_valid(a[0]);
        return py::none();
    });
    c.def("pluggedin", {}, [](A& a) -> py::object { return a[0].attr("_pluggedin"); });
    c.def("getPortMode", {"port", arg("noLock") = false}, get_port_mode);
    c.def("hasConnectionError", {},
          [](A& a) -> py::object { return py::bool_(!truthy(a[0].attr("_pluggedin"))); });
    c.def("getMasterInfo", {}, master_info, "Retrieve sim master firmware information.");
    c.def("getIoddMasterBridge", {}, [](A& a) -> py::object {
        py::handle s = a[0];
        py::object base = s.attr("baseDrv");
        return base.attr("_genMasterBridge")(s.attr("address"), s.attr("mac"), s.attr("vendorId"),
                                             s.attr("deviceId"), s.attr("name"), s.attr("vendor"),
                                             s.attr("productName"), s.attr("productCode"),
                                             base.attr("getDriverVersion")(), s.attr("serial"));
    });
    c.def("_getInfo", {"name"}, [](A& a) -> py::object { return get_info(a[0], a[1]); });
    c.def("__repr__", {}, [](A& a) -> py::object { return get_info(a[0], py::str("SimMasterCore")); },
          "Returns the object data in JSON format");
    // Event mode and status.
    c.def_static("checkMasterEventMode", {"mode"}, [](A& a) -> py::object {
        check_event_mode(a[0]);
        return py::none();
    });
    c.def("_useTmgEvents", {}, [](A& a) -> py::object {
        return py::bool_(eq(a[0].attr("_masterEventMode"), py::str("TMG")));
    });
    c.def("readEvent", {arg("port") = none, arg("timeout") = 0},
          [](A&) -> py::object { fail_fixed("NotSupportedBySimDeviceException"); });
    c.def("getStatusEventAvailable", {arg("port") = none}, [](A& a) -> py::object {
        py::handle self = a[0];
        py::object status = self.attr("evPdOutStatus");
        if (a[1].is_none()) {
            py::list out;
            Py_ssize_t n = self.attr("numPorts").cast<Py_ssize_t>();
            for (Py_ssize_t p = 0; p < n; ++p) out.append(item(item(status, py::int_(p)), py::int_(0)));
            return out;
        }
        return item(item(status, a[1]), py::int_(0));
    });
    // Plug-in state and device slots.
    c.def("plugin", {}, [](A& a) -> py::object {
        py::handle self = a[0];
        check_master_valid(self);
        if (truthy(self.attr("_pluggedin")))
            fail("VarneloException", cat({py::str("Simulation master already plugged in: "), self.attr("address")}));
        log_info("Attached simulation master \"%s\".", {self.attr("address")});
        self.attr("_pluggedin") = true;
        return py::none();
    }, "Plug in simulation master into world.");
    c.def("unplug", {arg("force") = false}, [](A& a) -> py::object {
        py::handle self = a[0];
        if (!truthy(self.attr("_pluggedin")))
            fail("VarneloException", cat({py::str("Simulation master already unplugged: "), self.attr("address")}));
        self.attr("_checkActiveConnection")(a[1]);
        log_info("Detached simulation master \"%s\".", {self.attr("address")});
        self.attr("_pluggedin") = false;
        return py::none();
    }, "Unplug simulation master from world.");
    c.def("hasIolink", {"port"}, [](A& a) -> py::object { return has_iolink(a[0], a[1]); });
    c.def("getSimDevicePorts", {arg("onlyConnected") = none},
          [](A& a) -> py::object { return device_ports(a[0], a[1]); });
    c.def("getSimDevices",
          {arg("ports") = none, arg("onlyConnected") = none, arg("onlyActive") = none, arg("unlist") = true,
           arg("raiseException") = true},
          [](A& a) -> py::object { return get_sim_devices(a[0], a[1], a[2], a[3], truthy(a[4]), truthy(a[5])); });
    c.def("getSimNewPort", {}, [](A& a) -> py::object { return get_sim_new_port(a[0]); });
    c.def("_getSimDev", {"port"},
          [](A& a) -> py::object { return get_sim_devices(a[0], a[1], py::none(), py::none(), true, true).attr("_dev"); });
    c.def("_getSimDrv", {"port"}, [](A& a) -> py::object { return sim_on_port(a[0], a[1]); });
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
    c.finish();
}

}  // namespace tv::sim
