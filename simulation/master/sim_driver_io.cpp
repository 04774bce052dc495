#include "simulation/master/sim_master.hpp"

namespace tv::sim {

namespace {

using A = Args;

// None while disconnected; refused while unplugged.
bool info_available(py::handle self) {
    if (!truthy(self.attr("connected")())) return false;
    if (!truthy(self.attr("pluggedin")())) fail_fixed("CommunicationFailedError");
    return true;
}

// Multi-data.

int func_code(py::handle f) { return to_int(f).cast<int>(); }

py::object mdf(const char* name) { return fw_class("MultiDataFunc").attr(name); }

py::object ident_of(py::handle index, py::handle sub) {
    if (eq(sub, py::int_(0))) return py::reinterpret_borrow<py::object>(index);
    return py::make_tuple(index, sub);
}

py::object text_key(py::handle ident) {
    if (PyTuple_Check(ident.ptr()))
        return cat({py::str("index_"), py::tuple(py::reinterpret_borrow<py::object>(ident))[0], py::str("_"),
                    py::tuple(py::reinterpret_borrow<py::object>(ident))[1]});
    return cat({py::str("index_"), ident});
}

void append_to(py::dict& result, const char* key, py::handle value) {
    if (!result.contains(key)) result[key] = py::list();
    result[key].attr("append")(value);
}

void unlist(py::dict& result) {
    for (auto kv : dict_items(result)) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        if (PyList_Check(t[1].ptr()) && py::len(t[1]) == 1) result[t[0]] = t[1][py::int_(0)];
    }
}

struct Entry {
    int func;
    bool device;
    bool raw;
    py::list args;
};

Entry entry_of(py::handle e) {
    py::list items = snapshot(e);
    if (items.size() < 2) throw Error("ValueError", "not enough values to unpack (expected at least 2)");
    Entry out;
    out.func = func_code(items[0]);
    out.device = out.func & func_code(mdf("DEVICE"));
    out.raw = out.func & func_code(mdf("RAW"));
    for (size_t i = 2; i < items.size(); ++i) out.args.append(items[i]);
    return out;
}

py::object arg_at(const Entry& e, size_t i) {
    if (i >= e.args.size()) throw Error("IndexError", "list index out of range");
    return e.args[i];
}

py::str port_key(const Entry& e) {
    if (e.device) return py::str("device");
    return cat({py::str("port "), arg_at(e, 0)});
}

py::object read_multi(A& a) {
    py::handle self = a[0];
    py::object stat = self.attr("_getStat")(-1);
    const bool multi = truthy(master_class().attr("_isMultiPortVar")(a[1]));
    const int rw = func_code(mdf("RW_MASK"));
    py::dict result;
    py::object iolink = halvix_attr("IOLinkException");
    for (py::handle raw : snapshot(a[1])) {
        Entry e = entry_of(raw);
        const int kind = e.func & rw;
        if (kind == func_code(mdf("READ_PROCESS_DATA"))) {
            py::object v = e.device ? arg_at(e, 0).attr(e.raw ? "readProcessDataRaw" : "readProcessData")()
                                    : self.attr("readProcessData")(arg_at(e, 0), stat);
            append_to(result, "processData", v);
        } else if (kind == func_code(mdf("READ_DIGITAL_INPUT"))) {
            py::object v = e.device ? arg_at(e, 0).attr("readDigitalInput")()
                                    : self.attr("readDigitalInput")(arg_at(e, 0), stat);
            append_to(result, "digitalInput", v);
        } else if (kind == func_code(mdf("READ"))) {
            py::object ident = ident_of(arg_at(e, 1), arg_at(e, 2));
            if (!result.contains("variable")) result["variable"] = py::dict();
            py::object value;
            try {
                value = e.device ? arg_at(e, 0).attr("read")(arg_at(e, 1), arg_at(e, 2))
                                 : self.attr("read")(arg_at(e, 0), arg_at(e, 1), arg_at(e, 2), py::arg("stat") = stat);
            } catch (py::error_already_set& err) {
                if (!err.matches(iolink)) throw;
                value = err.value();
            }
            py::object target = result["variable"];
            if (multi) {
                py::str key = port_key(e);
                if (!contains(target, key)) set_item(target, key, py::dict());
                target = item(target, key);
            }
            set_item(target, ident, value);
        } else {
            PyErr_SetNone(PyExc_NotImplementedError);
            throw py::error_already_set();
        }
    }
    unlist(result);
    return result;
}

py::object write_multi(A& a) {
    py::handle self = a[0], values = a[3], mode = a[4];
    py::object stat = self.attr("_getStat")(-1);
    const bool multi = truthy(master_class().attr("_isMultiPortVar")(a[1]));
    const bool failFast = eq(mode, master_class().attr("MultiDataWriteMode").attr("MDW_ERR_FAIL"));
    const int rw = func_code(mdf("RW_MASK"));
    Py_ssize_t idxPD = 0, idxDI = 0;
    py::dict result;
    py::object iolink = halvix_attr("IOLinkException");
    for (py::handle raw : snapshot(a[1])) {
        Entry e = entry_of(raw);
        const int kind = e.func & rw;
        py::str vport = port_key(e);
        py::object ident = py::str("");
        py::object data, res;
        const char* name;
        if (kind == func_code(mdf("WRITE_PROCESS_DATA")) || kind == func_code(mdf("WRITE_DIGITAL_OUTPUT"))) {
            const bool pd = kind == func_code(mdf("WRITE_PROCESS_DATA"));
            name = pd ? "processData" : "digitalOutput";
            py::object vals = values.attr("get")(name);
            Py_ssize_t& idx = pd ? idxPD : idxDI;
            if (is_list(vals))
                data = item(vals, py::int_(idx++));
            else
                data = vals;
            if (e.device)
                res = arg_at(e, 0).attr(pd ? (e.raw ? "writeProcessDataRaw" : "writeProcessData") : "writeDigitalOutput")(data);
            else
                res = self.attr(pd ? "writeProcessData" : "writeDigitalOutput")(arg_at(e, 0), data, stat);
            append_to(result, name, res);
        } else if (kind == func_code(mdf("WRITE"))) {
            name = "variable";
            ident = ident_of(arg_at(e, 1), arg_at(e, 2));
            py::object vars = item(values, py::str("variable"));
            if (multi) {
                if (!e.device && !contains(vars, vport))
                    vars = item(vars, cat({py::str("port_"), arg_at(e, 0)}));
                else
                    vars = item(vars, vport);
            }
            data = vars.attr("get")(ident);
            if (data.is_none()) {
                ident = text_key(ident);
                data = item(vars, ident);
            }
            if (!result.contains("variable")) result["variable"] = py::dict();
            try {
                res = e.device ? arg_at(e, 0).attr("write")(arg_at(e, 1), arg_at(e, 2), data)
                               : self.attr("write")(arg_at(e, 0), arg_at(e, 1), arg_at(e, 2), data,
                                                    py::arg("stat") = stat);
            } catch (py::error_already_set& err) {
                if (!err.matches(iolink)) throw;
                res = err.value();
            }
            py::object target = result["variable"];
            if (multi) {
                if (!contains(target, vport)) set_item(target, vport, py::dict());
                target = item(target, vport);
            }
            set_item(target, ident, res);
        } else {
            PyErr_SetNone(PyExc_NotImplementedError);
            throw py::error_already_set();
        }
        if (failFast && !eq(res, py::int_(0)))
            fail("DriverException", cat({py::str("Failed writing "), py::str(name), py::str(" at "), vport, py::str(" "),
                                         ident, py::str(": "), data}));
    }
    unlist(result);
    return result;
}

// Simulated devices.

py::object create_sim_device(A& a) {
    py::handle self = a[0], port = a[1];
    self.attr("checkValid")();
    py::object core = core_of(self);
    if (contains(core.attr("_simDeviceDrivers"), port))
        fail("DriverException", cat({py::str("Simulation master already connected: "), self.attr("address"),
                                     py::str(" port "), port}));
    if (compare(port, core.attr("numPorts"), Py_GE))
        fail("DriverException",
             cat({py::str("Simulation master has no port "), port, py::str(": "), self.attr("address")}));
    // Refused here: the device would otherwise stay in the unplugged store out of the caller's reach.
    if (compare(port, py::int_(0), Py_LT)) {
        py::object p = self.attr("baseDrv").attr("portNumbering");
        py::object n = core.attr("numPorts");
        fail("DriverException", cat({py::str("Port out of range: "), p + py::reinterpret_borrow<py::object>(port),
                                     py::str(" (valid: "), p, py::str(".."), p + n - py::int_(1), py::str(")")}));
    }
    return sim_class("Sim")(self, port, a[2]);
}

py::object add_sim_device(A& a) {
    py::handle self = a[0], simdrv = a[1];
    self.attr("checkValid")();
    py::object port = a[2].is_none() ? py::object(simdrv.attr("port")) : py::reinterpret_borrow<py::object>(a[2]);
    py::object core = core_of(self);
    if (contains(core.attr("_simDeviceDrivers"), port))
        fail("DriverException", cat({py::str("Simulation device at port "), port, py::str(" already connected")}));
    py::object n = self.attr("numPorts");
    if (compare(port, py::int_(0), Py_LT) ||
        compare(port, n, Py_GE)) {
        py::object p = self.attr("baseDrv").attr("portNumbering");
        fail("DriverException", cat({py::str("Port out of range: "), p + port, py::str(" (valid: "), p, py::str(".."),
                                     p + n - py::int_(1), py::str(")")}));
    }
    set_item(core.attr("_simDeviceDrivers"), port, simdrv);
    set_item(core.attr("_simDevices"), port, simdrv.attr("iodd"));
    simdrv.attr("master") = self;
    simdrv.attr("core").attr("master") = self;
    simdrv.attr("port") = port;
    simdrv.attr("core").attr("port") = port;
    return py::none();
}

py::object remove_sim_device(A& a) {
    py::handle self = a[0], simdrv = a[1], force = a[2];
    self.attr("checkValid")();
    if (!truthy(simdrv.attr("pluggedin")()) || py::object(simdrv.attr("master")).ptr() != self.ptr())
        fail("VarneloException", "Simulation device is not attached to this master");
    simdrv.attr("core").attr("_checkActiveConnection")(force);
    if (truthy(simdrv.attr("connected")())) {
        py::object entry = common_drivers().attr("getConnectedDev")(py::make_tuple(self.attr("address"), simdrv.attr("port")));
        if (!entry.is_none()) entry.attr("disconnect")();
        if (truthy(simdrv.attr("connected")())) simdrv.attr("disconnect")();
    }
    core_of(self).attr("_unplugSimDevice")(simdrv);
    simdrv.attr("core").attr("_valid") = false;
    if (!common_drivers().attr("iodd").is_none()) {
        py::object file = simdrv.attr("iodd").attr("ioddFile");
        py::object shown = truthy(file) ? py::module_::import("os").attr("path").attr("basename")(file)
                                        : py::object(py::str("<no IODD>"));
        log_info("Removed simulation device \"%s\" at master \"%s\".", {shown, self.attr("address")});
    }
    return py::none();
}

}  // namespace

void add_driver_io_ops(ClassBuilder& c) {
    const py::object none = py::none();
    c.def("hasConnectionError", {}, forward("hasConnectionError", false));
    c.def("readDigitalInput", {"ports", "stat"}, forward("readDigitalInput", true));
    c.def("writeDigitalOutput", {"ports", "value", "stat"}, forward("writeDigitalOutput", true));
    c.def("getWriteDigitalOutput", {"ports", "stat"}, forward("getWriteDigitalOutput", true));
    c.def("readSioInput", {"ports", "stat"}, forward("readSioInput", true));
    c.def("writeSioOutput", {"ports", "value", "stat"}, forward("writeSioOutput", true));
    c.def("getWriteSioOutput", {"ports", "stat"}, forward("getWriteSioOutput", true));
    c.def("prepareMultiData", {"func", "globalColl", varargs("args")},
          [](A& a) -> py::object { return py::make_tuple(py::list(), a[2]); });
    c.def("readMultiData", {"coll", "globalColl"}, read_multi);
    c.def("writeMultiData", {"coll", "globalColl", "values", "mode"}, write_multi);
    py::object identIndexes = py::module_::import("builtins").attr("range")(16, 25);
    c.def("getDeviceInfo", {arg("ports") = none, arg("identIndexes") = identIndexes, arg("logger") = none},
          [](A& a) -> py::object {
              if (!info_available(a[0])) return py::none();
              return core_of(a[0]).attr("getDeviceInfo")(a[1], a[2]);
          });
    c.def("getDevices", {arg("maxNum") = 0, arg("ports") = none, arg("options") = none}, forward("getDevices", true));
    c.def("getMasterInfo", {}, [](A& a) -> py::object {
        if (!info_available(a[0])) return py::none();
        return core_of(a[0]).attr("getMasterInfo")();
    });
    c.def("streamProcessDataStartCmd", {"port", arg("sampleTimeMs") = 100, arg("timedSampling") = none},
          forward("streamProcessDataStartCmd", true));
    c.def("parseStreamProcessDataCmd", {"data", "finish"}, forward("parseStreamProcessDataCmd", true));
    c.def("streamProcessDataStopCmd", {}, [](A& a) -> py::object {
        check_comm(a[0]);
        core_of(a[0]).attr("streamProcessDataStopCmd")();
        return py::none();
    });
    c.def("getIoddMasterBridge", {}, forward("getIoddMasterBridge", false));
    c.def("getSimDevicePorts", {arg("onlyConnected") = none}, forward("getSimDevicePorts", false));
    c.def("getSimDevices",
          {arg("ports") = none, arg("onlyConnected") = none, arg("onlyActive") = none, arg("unlist") = true,
           arg("raiseException") = true},
          forward("getSimDevices", false));
    c.def("createSimDevice", {"port", "iodd"}, create_sim_device);
    c.def("addSimDevice", {"simdrv", arg("port") = none}, add_sim_device);
    c.def("removeSimDevice", {"simdrv", arg("force") = false}, remove_sim_device);
    c.def("getSimNewPort", {}, forward("getSimNewPort", false));
    c.def("_hasData", {}, [](A& a) -> py::object {
        py::object q = core_of(a[0]).attr("_pdStreamData");
        const bool waiting = !q.is_none() && !truthy(q.attr("empty")());
        return py::make_tuple(waiting, py::none());
    });
    c.def("_getWrongDeviceInfo", {"port"},
          [](A& a) -> py::object { return a[0].attr("_wrongDevice").attr("get")(a[1]); });
    c.def("getLostDeviceInfo", {"port"},
          [](A& a) -> py::object { return a[0].attr("_lostDevice").attr("get")(a[1], false); });
}

}  // namespace tv::sim
