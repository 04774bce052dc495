// Sim: the simulated device plugged into a simulated master port, and the device driver of the
// simulation family. Its work is done by its core.
#include "common/class_builder.hpp"
#include "simulation/bind.hpp"
#include "simulation/device/sim_core.hpp"

namespace tv::sim {

namespace {

using namespace pybind11::literals;

constexpr long kNoDevice = 0x1800, kWrongVendor = 0x1802, kWrongDevice = 0x1803;
constexpr long kTmgNoDevice = 16, kTmgWrongVendor = 67, kTmgWrongDevice = 68;
constexpr long kPreoperate = 6;

py::object core_of(py::handle self) { return self.attr(nm("core")); }

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

py::object event_enum(const char* kind, const char* member) {
    return sim_attr("Kavrel").attr(kind).attr(member);
}

// The port's configured mode on a master core, as its integer value.
long long port_mode(py::handle master_core, py::handle port) {
    return to_ll(builtin("int")(master_core.attr(nm("_cfgPortMode"))[port]));
}

bool mode_activated(py::handle master_core, py::handle port) {
    py::object mode = sim_attr("IoddMasterDriver").attr(nm("Mode"))(master_core.attr(nm("_cfgPortMode"))[port]);
    return truthy(call(mode, "activated"));
}

long event_code(py::handle master_core, long standard, long tmg) {
    return truthy(call(master_core, "_useTmgEvents")) ? tmg : standard;
}

bool is_master_driver(py::handle obj) {
    py::object cls = getattr_or_null(sim_module(), "SimMasterDriver");
    if (!cls) return false;
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

void plugin(py::handle self, py::handle address, py::handle port_arg) {
    py::object core = core_of(self);
    check_valid(core);
    if (truthy(core.attr(nm("_pluggedin")))) {
        throw Error("VarneloException", "Simulation device already plugged in: " + text(self.attr(nm("master")).attr(nm("address"))) +
                                            " port " + text(self.attr(nm("port"))) + ". Unplug first.");
    }
    py::object base = self.attr(nm("baseDrv"));
    py::object previous = self.attr(nm("master"));
    if (previous.is_none()) {
        py::object bak = core.attr(nm("_masterBak"));
        if (!bak.is_none() && truthy(call(bak, "isValid"))) previous = bak;
    }
    py::object target;
    if (is_master_driver(address)) {
        target = py::reinterpret_borrow<py::object>(address);
    } else if (truthy(address)) {
        target = call(base, "getSimMasterDrivers", address);
    } else if (!previous.is_none()) {
        target = previous;
    } else {
        py::object all = call(base, "getSimMasterDrivers");
        if (py::len(all) != 1) throw Error("VarneloException", "Only one simulation master allowed without specifying address.");
        target = all[py::int_(0)];
    }
    py::object port;
    py::object own_port = self.attr(nm("port"));
    if (!port_arg.is_none()) {
        port = py::reinterpret_borrow<py::object>(port_arg);
    } else if (!own_port.is_none() &&
               (previous.is_none() || previous.attr(nm("address")).equal(target.attr(nm("address"))))) {
        port = own_port;
    } else {
        port = call(target, "getSimNewPort");
    }
    py::object iodd = core.attr(nm("iodd"));
    py::object opts = sim_attr("IoddBaseDriver").attr(nm("getDriverOptions"))(iodd.attr(nm("driverOptions")), "Sim");
    core.attr(nm("readDefaultIfEmpty")) = py::bool_(!truthy(opts.attr(nm("get"))("noDefaults", false)));
    core.attr(nm("readZeroIfEmpty")) = py::bool_(!truthy(opts.attr(nm("get"))("noZeroInit", false)));
    // Off the unplugged list first: a device that is on no list is refused before the master
    // records it, and a refused port puts it back.
    call(base, "_deleteUnpluggedSimDevice", self);
    try {
        call(target, "addSimDevice", self, port);
    } catch (...) {
        call(base, "addUnpluggedSimDevice", self);
        throw;
    }
    py::object master = self.attr(nm("master"));
    port = self.attr(nm("port"));
    py::object mcore = master.attr(nm("core"));
    if (mode_activated(mcore, port)) {
        mcore.attr(nm("_cfgPdInBytes"))[port] = core.attr(nm("pdInByteLength"));
        mcore.attr(nm("_cfgPdOutBytes"))[port] = core.attr(nm("pdOutByteLength"));
    }
    call(iodd.attr(nm("_logger")), "info", py::str("Attached simulation device to master \"%s\"."), master.attr(nm("address")));
    core.attr(nm("_pluggedin")) = true;
    core.attr(nm("_masterBak")) = py::none();
    py::object tcore = target.attr(nm("core"));
    long long out_len = to_ll(core.attr(nm("pdOutByteLength")));
    if (out_len != 0) tcore.attr(nm("pdOut"))[port] = steal_or_throw(PyByteArray_FromObject(py::int_(out_len).ptr()));
    if (port_mode(tcore, port) >= kPreoperate) {
        long code = 0;
        py::object mode;
        const bool checked = to_ll(builtin("int")(tcore.attr(nm("_cfgInspLevel"))[port])) != 0;
        if (checked && builtin("int")(tcore.attr(nm("_iolMode"))[port]) > py::int_(0)) {
            if (!py::object(tcore.attr(nm("_cfgVid"))[port]).equal(py::object(core.attr(nm("vendorId"))))) {
                code = event_code(tcore, kWrongVendor, kTmgWrongVendor);
            } else if (!py::object(tcore.attr(nm("_cfgDid"))[port]).equal(py::object(core.attr(nm("deviceId"))))) {
                code = event_code(tcore, kWrongDevice, kTmgWrongDevice);
            }
            if (code) mode = event_enum("EventMode", "APPEARED");
        }
        if (!code) {
            code = event_code(tcore, kNoDevice, kTmgNoDevice);
            mode = event_enum("EventMode", "DISAPPEARED");
        }
        call(target, "triggerEvent", port, py::int_(code), event_enum("EventType", "ERROR"), mode);
    }
}

void unplug(py::handle self, py::handle force) {
    py::object core = core_of(self);
    if (!truthy(core.attr(nm("_pluggedin")))) throw Error("VarneloException", "Simulation device already unplugged");
    check_active_connection(core, force);
    py::object port = self.attr(nm("port"));
    py::object master = self.attr(nm("master"));
    call(self.attr(nm("baseDrv")), "addUnpluggedSimDevice", self);
    py::object mcore = master.attr(nm("core"));
    call(mcore, "_unplugSimDevice", self);
    call(core.attr(nm("iodd")).attr(nm("_logger")), "info", py::str("Detached simulation device from master \"%s\"."),
         master.attr(nm("address")));
    core.attr(nm("_pluggedin")) = false;
    core.attr(nm("_masterBak")) = master;
    if (truthy(core.attr(nm("_connected"))) && port_mode(mcore, port) >= kPreoperate) {
        call(master, "triggerEvent", port, py::int_(event_code(mcore, kNoDevice, kTmgNoDevice)),
             event_enum("EventType", "ERROR"), event_enum("EventMode", "APPEARED"));
    }
}

// --- device driver ----------------------------------------------------------------------------

void check_master_comm(py::handle self, bool unplugged_ok) {
    if (!truthy(core_of(self).attr(nm("_connected")))) raise_halvix("NotConnectedException");
    py::object master = self.attr(nm("master"));
    if (!master.is_none()) {
        if (!truthy(call(master, "pluggedin"))) raise_halvix("CommunicationFailedError");
        return;
    }
    if (!unplugged_ok) raise_halvix("CommunicationFailedError");
}

py::object iol_mode(py::handle self) {
    return self.attr(nm("master")).attr(nm("core")).attr(nm("_iolMode"))[self.attr(nm("port"))];
}

py::object has_iolink(py::handle self) {
    check_master_comm(self, false);
    return iol_mode(self);
}

void check_comm(py::handle self, bool check_iol) {
    check_master_comm(self, false);
    if (!truthy(core_of(self).attr(nm("_pluggedin")))) raise_halvix("CommunicationFailedError");
    if (check_iol) {
        py::object mode = has_iolink(self);
        if (!(mode > py::int_(0))) raise_iol_code(self.attr(nm("iodd")), 1);
    }
}

py::object options_get(py::handle options, const char* key, const char* fallback) {
    if (options.is_none()) return py::str(fallback);
    return py::reinterpret_borrow<py::object>(options).attr(nm("get"))(key, fallback);
}

py::object disconnect(py::handle self, py::handle options, py::handle iodd) {
    py::object core = core_of(self);
    if (!truthy(core.attr(nm("_connected")))) return py::none();
    py::object master = self.attr(nm("master"));
    py::object port = self.attr(nm("port"));
    if (!master.is_none()) call(master, "_disconnectDefault", port, options, py::bool_(false), iodd);
    core.attr(nm("_connected")) = false;
    py::object address = py::none();
    if (!master.is_none()) {
        address = master.attr(nm("address"));
    } else if (!core.attr(nm("_masterBak")).is_none()) {
        address = core.attr(nm("_masterBak")).attr(nm("address"));
    }
    if (!address.is_none())
        call(sim_attr("IoddBaseDriver").attr(nm("commonDrivers")), "removePort", address, port, py::none());
    self.attr(nm("_connectediodd")) = py::none();
    return py::none();
}

py::object connect(py::handle self, py::handle options, py::handle iodd) {
    py::object core = core_of(self);
    check_valid(core);
    if (!truthy(core.attr(nm("_pluggedin")))) raise_halvix("SimNotPluggedinException");
    const double t0 = wall_time();
    py::object master = self.attr(nm("master"));
    py::object port = self.attr(nm("port"));
    call(sim_attr("IoddBaseDriver").attr(nm("commonDrivers")), "addPort", master.attr(nm("address")), port, self);
    core.attr(nm("_connected")) = true;
    self.attr(nm("_connectediodd")) = iodd;
    self.attr(nm("_devIdent")) = py::none();
    try {
        const bool activate = !options_get(options, "activatePorts", "on").equal(py::str("off"));
        py::object mode = sim_attr("IoddMasterDriver").attr(nm("Mode")).attr(nm("fromStr"))(options_get(options, "portMode", "operate"));
        // Only the mode and the lengths: the port's data storage, inspection level and expected IDs stay.
        if (activate)
            master.attr(nm("setPortConfig"))(port, mode, py::none(), self.attr(nm("pdInByteLength")),
                                         self.attr(nm("pdOutByteLength")), "dsCfg"_a = py::none(), "iolVer"_a = py::none(),
                                         "inspLevel"_a = py::none(), "vid"_a = py::none(), "did"_a = py::none());
    } catch (...) {
        disconnect(self, options, py::none());
        throw;
    }
    if (truthy(call(master, "pluggedin"))) call(self, "_connectReadPage1");
    add_duration(self, "drvConnectDuration", wall_time() - t0);
    return py::bool_(true);
}

// An operation of the core behind a check: 0 none, 1 the master check (unplugged devices
// answered by `fallback`), 2 the communication check, 3 with the IO-Link test.
Impl forward(const char* op, size_t nargs, int check, py::object (*fallback)() = nullptr, bool gives_none = false) {
    py::str name(op);
    PyObject* n = leak(name);
    return [n, nargs, check, fallback, gives_none](Args& a) -> py::object {
        py::handle self = a[0];
        if (check == 1) {
            check_master_comm(self, true);
            if (fallback && self.attr(nm("master")).is_none()) return fallback();
        } else if (check >= 2) {
            check_comm(self, check == 3);
        }
        // Plain references only: the core may run host callables that give up the GIL.
        PyObject* core = PyObject_GetAttrString(self.ptr(), "core");
        if (!core) throw py::error_already_set();
        PyObject* argv[6] = {core};
        for (size_t i = 1; i <= nargs; ++i) argv[i] = a[i].ptr();
        PyObject* r = PyObject_VectorcallMethod(n, argv, 1 + nargs, nullptr);
        Py_DECREF(core);
        py::object result = steal_or_throw(r);
        return gives_none ? py::object(py::none()) : result;
    };
}

py::object one_zero_byte() { return steal_or_throw(PyByteArray_FromObject(py::int_(1).ptr())); }
py::object zero() { return py::int_(0); }

void init_sim(Args& a) {
    py::handle self = a[0];
    py::object master = py::reinterpret_borrow<py::object>(a[1]);
    py::object port = py::reinterpret_borrow<py::object>(a[2]);
    self.attr(nm("core")) = sim_attr("SimCore")(a[1], a[2], a[3], a[4], a[5]);
    sim_attr("Kavrel").attr(nm("__init__"))(self, a[1], a[2], a[3], a[4]);
    if (truthy(a[5])) return;
    call(self.attr(nm("baseDrv")), "addUnpluggedSimDevice", self);
    if (!port.is_none()) plugin(self, py::none(), py::none());
}

}  // namespace

void bind_sim(py::module_& m) {
    ClassBuilder c(m, "Sim", {m.attr(nm("SimCommon"))}, "IODD Read / write simulation class");
    py::object ident = py::module_::import("builtins").attr(nm("range"))(16, 25);
    c.def("__init__", {"master", "port", "iodd", arg("baseDrv") = py::none(), arg("content") = false},
          [](Args& a) -> py::object {
              init_sim(a);
              return py::none();
          });
    c.def("plugin", {arg("address") = py::none(), arg("port") = py::none()},
          [](Args& a) -> py::object {
              plugin(a[0], a[1], a[2]);
              return py::none();
          },
          "Plug in simulation device into master.");
    c.def("unplug", {arg("force") = false}, [](Args& a) -> py::object {
        unplug(a[0], a[1]);
        return py::none();
    });
    c.def("isValid", {}, [](Args& a) -> py::object { return py::bool_(is_valid(core_of(a[0]))); });
    c.def("pluggedin", {}, [](Args& a) -> py::object { return core_of(a[0]).attr(nm("_pluggedin")); });
    c.def("connected", {}, [](Args& a) -> py::object { return core_of(a[0]).attr(nm("_connected")); });
    c.def("checkValid", {}, [](Args& a) -> py::object {
        check_valid(core_of(a[0]));
        return py::none();
    });
    c.def("isSimDevice", {}, forward("isSimDevice", 0, 0));
    c.def("connect", {arg("options") = py::none(), arg("iodd") = py::none()},
          [](Args& a) { return connect(a[0], a[1], a[2]); }, "Connect to master.");
    c.def("disconnect", {arg("options") = py::none(), arg("iodd") = py::none()},
          [](Args& a) { return disconnect(a[0], a[1], a[2]); }, "Disconnect from master.");
    c.def("_checkMasterComm", {arg("unpluggedDevOk") = false}, [](Args& a) -> py::object {
        check_master_comm(a[0], truthy(a[1]));
        return py::none();
    });
    c.def("_checkComm", {arg("checkIol") = false}, [](Args& a) -> py::object {
        check_comm(a[0], truthy(a[1]));
        return py::none();
    });
    c.def("hasIolink", {arg("diag") = false}, [](Args& a) { return has_iolink(a[0]); });
    c.def("_hasIolink", {arg("diag") = false}, [](Args& a) { return iol_mode(a[0]); });
    c.def("_updateTimeout", {"minTimeout"}, [](Args&) -> py::object { return py::none(); });
    c.def("__repr__", {}, [](Args& a) { return info_text(core_of(a[0]), py::str("SimDriver")); },
          "Returns the object data in JSON format");

    c.def("read", {"index", arg("subIdx") = 0, arg("simAccessRightsCheck") = true, arg("data") = py::none()},
          [](Args& a) {
              check_comm(a[0], true);
              return core_read(core_of(a[0]), a[1], a[2], a[3], a[4]);
          });
    c.def("write",
          {"index", "subIdx", "data", arg("simAccessRightsCheck") = true, arg("simWriteValueCheck") = true},
          [](Args& a) {
              check_comm(a[0], true);
              return core_write(core_of(a[0]), a[1], a[2], a[3], a[4], a[5]);
          });
    c.def("setBlockParamWriteCheckDataCallback", {"callback"}, forward("setBlockParamWriteCheckDataCallback", 1, 0));
    c.def("setWriteCallback", {"index", "subIdx", "callback"}, forward("setWriteCallback", 3, 0));
    c.def("readProcessData", {}, forward("readProcessData", 0, 1, one_zero_byte));
    c.def("writeProcessData", {"pdOut"}, forward("writeProcessData", 1, 1, zero));
    c.def("transferProcessData", {"pdOut"}, forward("transferProcessData", 1, 2));
    c.def("setWriteProcessDataValid", {"pdValid"}, forward("setWriteProcessDataValid", 1, 2, nullptr, true));
    c.def("setReadProcessData", {"pdIn", arg("invalid") = false}, forward("setReadProcessData", 2, 0));
    c.def("setReadDigitalInput", {"value"}, forward("setReadDigitalInput", 1, 0));
    c.def("setReadSioInput", {"value"}, forward("setReadSioInput", 1, 0));
    c.def("setBlobRead", {"bid", "data"}, forward("setBlobRead", 2, 0));
    c.def("getBlobWritten", {"bid"}, forward("getBlobWritten", 1, 0));
    c.def("setChunkDuration", {"duration"}, forward("setChunkDuration", 1, 0, nullptr, true));
    c.def("getWriteProcessData", {}, forward("getWriteProcessData", 0, 1, one_zero_byte));
    c.def("getStatusEventAvailable", {}, forward("getStatusEventAvailable", 0, 2));
    c.def("getStatusPdInvalid", {}, forward("getStatusPdInvalid", 0, 2));
    c.def("getDeviceInfo", {arg("identIndexes") = ident, arg("data") = py::none()}, [](Args& a) -> py::object {
        py::object core = core_of(a[0]);
        if (!truthy(core.attr(nm("_connected"))) || !truthy(core.attr(nm("_pluggedin")))) return py::none();
        py::object master = a[0].attr(nm("master"));
        if (master.is_none()) return py::none();
        if (!truthy(call(master, "pluggedin"))) raise_halvix("CommunicationFailedError");
        return device_info(core, a[1], a[2]);
    });
    c.def("getMasterInfo", {}, [](Args& a) -> py::object {
        py::object core = core_of(a[0]);
        if (!truthy(core.attr(nm("_connected")))) return py::none();
        py::object master = a[0].attr(nm("master"));
        if (master.is_none()) return py::none();
        if (!truthy(call(master, "pluggedin"))) raise_halvix("CommunicationFailedError");
        return call(core, "getMasterInfo");
    });
    c.def("triggerEvent", {"event", "evtype", "mode", "source", arg("delay") = 0}, forward("triggerEvent", 5, 0));
    c.def("matchIdentifier", {"text", arg("identIndexes") = ident}, forward("matchIdentifier", 2, 0));
    c.finish();
}

}  // namespace tv::sim
