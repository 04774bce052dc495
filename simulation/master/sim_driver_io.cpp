#include "simulation/master/sim_master.hpp"

namespace tv::sim {

namespace {

using A = Args;

// None while disconnected; refused while unplugged.
bool info_available(py::handle self) {
    if (!is_true(invoke(self, "connected"))) return false;
    if (!master_plugged_in(self)) raise_named("CommunicationFailedError");
    return true;
}

// Multi-data.

long long func_code(py::handle f) { return index_ll(to_int(f)); }

long long mdf(const char* name) {
    Ref cls = fw_ref("MultiDataFunc");
    return func_code(at(cls, name));
}

Ref ident_of(py::handle index, py::handle sub) {
    Ref zero = new_int(0);
    if (eq(sub, zero)) return Ref::borrow(index);
    return tuple_of({index, sub});
}

Ref text_key(py::handle ident) {
    if (PyTuple_Check(ident.ptr())) {
        Ref i = get_index(ident, 0), s = get_index(ident, 1);
        return own(cat({nm("index_"), i, nm("_"), s}));
    }
    return own(cat({nm("index_"), ident}));
}

// result[key] as a list, made on first use.
void append_to(py::handle result, const char* key, py::handle value) {
    Ref k = new_str(key);
    PyObject* l = PyDict_GetItemWithError(result.ptr(), k.get());
    if (!l && PyErr_Occurred()) throw py::error_already_set();
    Ref list = l ? Ref::borrow(l) : new_list();
    if (!l) put_item(result, k, list);
    invoke(list, "append", value);
}

// result[key] as a dict, made on first use.
Ref dict_member(py::handle result, const char* key) {
    Ref k = new_str(key);
    PyObject* d = PyDict_GetItemWithError(result.ptr(), k.get());
    if (!d && PyErr_Occurred()) throw py::error_already_set();
    if (d) return Ref::borrow(d);
    Ref fresh = new_dict();
    put_item(result, k, fresh);
    return fresh;
}

void unlist(py::handle result) {
    Ref items = Ref::steal(PyDict_Items(result.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        Ref pair = Ref::borrow(PyList_GET_ITEM(items.get(), i));
        py::handle k = PyTuple_GET_ITEM(pair.get(), 0), v = PyTuple_GET_ITEM(pair.get(), 1);
        if (PyList_Check(v.ptr()) && PyList_GET_SIZE(v.ptr()) == 1) {
            Ref only = get_index(v, 0);
            put_item(result, k, only);
        }
    }
}

struct Entry {
    long long func;
    bool device;
    bool raw;
    Ref args;  // a list
};

Entry entry_of(py::handle e) {
    Ref items = Ref::steal(PySequence_List(e.ptr()));
    Py_ssize_t n = PyList_GET_SIZE(items.get());
    if (n < 2) throw Error("ValueError", "not enough values to unpack (expected at least 2)");
    Entry out;
    out.func = func_code(PyList_GET_ITEM(items.get(), 0));
    out.device = out.func & mdf("DEVICE");
    out.raw = out.func & mdf("RAW");
    out.args = Ref::steal(PyList_GetSlice(items.get(), 2, n));
    return out;
}

Ref arg_at(const Entry& e, Py_ssize_t i) {
    if (i >= PyList_GET_SIZE(e.args.get())) throw Error("IndexError", "list index out of range");
    return get_index(e.args, i);
}

Ref port_key(const Entry& e) {
    if (e.device) return new_str("device");
    return own(cat({nm("port "), arg_at(e, 0)}));
}

py::object read_multi(A& a) {
    py::handle self = a[0];
    Ref minus = new_int(-1);
    Ref stat = invoke(self, "_getStat", minus);
    const bool multi = is_true(invoke(master_ref(), "_isMultiPortVar", a[1]));
    const long long rw = mdf("RW_MASK");
    Ref result = new_dict();
    Ref iolink = own(halvix_attr("IOLinkException"));
    Ref coll = Ref::steal(PySequence_List(a[1].ptr()));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(coll.get()); ++k) {
        Entry e = entry_of(PyList_GET_ITEM(coll.get(), k));
        const long long kind = e.func & rw;
        if (kind == mdf("READ_PROCESS_DATA")) {
            Ref target = arg_at(e, 0);
            Ref v = e.device ? invoke(target, e.raw ? "readProcessDataRaw" : "readProcessData")
                             : invoke(self, "readProcessData", target, stat);
            append_to(result, "processData", v);
        } else if (kind == mdf("READ_DIGITAL_INPUT")) {
            Ref target = arg_at(e, 0);
            Ref v = e.device ? invoke(target, "readDigitalInput") : invoke(self, "readDigitalInput", target, stat);
            append_to(result, "digitalInput", v);
        } else if (kind == mdf("READ")) {
            Ref target = arg_at(e, 0), index = arg_at(e, 1), sub = arg_at(e, 2);
            Ref ident = ident_of(index, sub);
            Ref vars = dict_member(result, "variable");
            Ref value;
            try {
                value = e.device ? invoke(target, "read", index, sub)
                                 : invoke_kw(self, "read", {target, index, sub, stat}, kw_names({"stat"}));
            } catch (py::error_already_set& err) {
                if (!err.matches(iolink)) throw;
                value = Ref::borrow(err.value());
            }
            Ref dest = std::move(vars);
            if (multi) {
                Ref key = port_key(e);
                if (!contains(dest, key)) set_item(dest, key, new_dict());
                dest = item(dest, key);
            }
            set_item(dest, ident, value);
        } else {
            PyErr_SetNone(PyExc_NotImplementedError);
            throw py::error_already_set();
        }
    }
    unlist(result);
    return std::move(result).object();
}

py::object write_multi(A& a) {
    py::handle self = a[0], values = a[3], mode = a[4];
    Ref minus = new_int(-1);
    Ref stat = invoke(self, "_getStat", minus);
    Ref master = master_ref();
    const bool multi = is_true(invoke(master, "_isMultiPortVar", a[1]));
    bool failFast;
    {
        Ref modes = at(master, "MultiDataWriteMode");
        failFast = eq(mode, at(modes, "MDW_ERR_FAIL"));
    }
    const long long rw = mdf("RW_MASK");
    Py_ssize_t idxPD = 0, idxDI = 0;
    Ref result = new_dict();
    Ref iolink = own(halvix_attr("IOLinkException"));
    Ref coll = Ref::steal(PySequence_List(a[1].ptr()));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(coll.get()); ++k) {
        Entry e = entry_of(PyList_GET_ITEM(coll.get(), k));
        const long long kind = e.func & rw;
        Ref vport = port_key(e);
        Ref ident = new_str("");
        Ref data, res;
        const char* name;
        if (kind == mdf("WRITE_PROCESS_DATA") || kind == mdf("WRITE_DIGITAL_OUTPUT")) {
            const bool pd = kind == mdf("WRITE_PROCESS_DATA");
            name = pd ? "processData" : "digitalOutput";
            Ref key = new_str(name);
            Ref vals = invoke(values, "get", key);
            Py_ssize_t& idx = pd ? idxPD : idxDI;
            if (is_list(vals))
                data = get_index(vals, idx++);
            else
                data = std::move(vals);
            Ref target = arg_at(e, 0);
            if (e.device)
                res = invoke(target, pd ? (e.raw ? "writeProcessDataRaw" : "writeProcessData") : "writeDigitalOutput", data);
            else
                res = invoke(self, pd ? "writeProcessData" : "writeDigitalOutput", target, data, stat);
            append_to(result, name, res);
        } else if (kind == mdf("WRITE")) {
            name = "variable";
            Ref target = arg_at(e, 0), index = arg_at(e, 1), sub = arg_at(e, 2);
            ident = ident_of(index, sub);
            Ref vars = item(values, nm("variable"));
            if (multi) {
                if (!e.device && !contains(vars, vport))
                    vars = item(vars, own(cat({nm("port_"), target})));
                else
                    vars = item(vars, vport);
            }
            data = invoke(vars, "get", ident);
            if (data.is_none()) {
                ident = text_key(ident);
                data = item(vars, ident);
            }
            Ref dest = dict_member(result, "variable");
            try {
                res = e.device ? invoke(target, "write", index, sub, data)
                               : invoke_kw(self, "write", {target, index, sub, data, stat}, kw_names({"stat"}));
            } catch (py::error_already_set& err) {
                if (!err.matches(iolink)) throw;
                res = Ref::borrow(err.value());
            }
            if (multi) {
                if (!contains(dest, vport)) set_item(dest, vport, new_dict());
                dest = item(dest, vport);
            }
            set_item(dest, ident, res);
        } else {
            PyErr_SetNone(PyExc_NotImplementedError);
            throw py::error_already_set();
        }
        Ref zero = new_int(0);
        if (failFast && !eq(res, zero))
            fail("DriverException", cat({nm("Failed writing "), nm(name), nm(" at "), vport, nm(" "), ident, nm(": "), data}));
    }
    unlist(result);
    return std::move(result).object();
}

// Simulated devices.

py::object create_sim_device(A& a) {
    py::handle self = a[0], port = a[1];
    family::int_of(port, "port");
    invoke(self, "checkValid");
    Ref core = core_of(self);
    Ref address = at(self, "address");
    if (contains(at(core, "_simDeviceDrivers"), port))
        fail("DriverException", cat({nm("Simulation master already connected: "), address, nm(" port "), port}));
    Ref n = at(core, "numPorts");
    if (compare(port, n, Py_GE)) fail("DriverException", cat({nm("Simulation master has no port "), port, nm(": "), address}));
    // Refused here: the device would otherwise stay in the unplugged store out of the caller's reach.
    Ref zero = new_int(0);
    if (compare(port, zero, Py_LT)) port_out_of_range(self, port, n);
    Ref cls = sim_ref("Sim");
    return tv::call(cls, self, port, a[2]).object();
}

py::object add_sim_device(A& a) {
    py::handle self = a[0], simdrv = a[1];
    invoke(self, "checkValid");
    Ref port = a[2].is_none() ? at(simdrv, "port") : Ref::borrow(a[2]);
    family::int_of(port, "port");
    Ref core = core_of(self);
    if (contains(at(core, "_simDeviceDrivers"), port))
        fail("DriverException", cat({nm("Simulation device at port "), port, nm(" already connected")}));
    Ref n = at(self, "numPorts");
    Ref zero = new_int(0);
    if (compare(port, zero, Py_LT) || compare(port, n, Py_GE)) port_out_of_range(self, port, n);
    set_item(at(core, "_simDeviceDrivers"), port, simdrv);
    set_item(at(core, "_simDevices"), port, at(simdrv, "iodd"));
    Ref dcore = at(simdrv, "core");
    family::put_attr(simdrv, "master", self);
    family::put_attr(dcore, "master", self);
    family::put_attr(simdrv, "port", port);
    family::put_attr(dcore, "port", port);
    return py::none();
}

py::object remove_sim_device(A& a) {
    py::handle self = a[0], simdrv = a[1], force = a[2];
    invoke(self, "checkValid");
    if (!is_true(invoke(simdrv, "pluggedin")) || at(simdrv, "master").get() != self.ptr())
        fail("VarneloException", "Simulation device is not attached to this master");
    Ref dcore = at(simdrv, "core");
    invoke(dcore, "_checkActiveConnection", force);
    if (is_true(invoke(simdrv, "connected"))) {
        Ref drivers = drivers_ref();
        Ref address = at(self, "address"), port = at(simdrv, "port");
        Ref key = tuple_of({address, port});
        Ref entry = invoke(drivers, "getConnectedDev", key);
        if (!entry.is_none()) invoke(entry, "disconnect");
        if (is_true(invoke(simdrv, "connected"))) invoke(simdrv, "disconnect");
    }
    invoke(core_of(self), "_unplugSimDevice", simdrv);
    family::put_attr(dcore, "_valid", Py_False);
    Ref drivers = drivers_ref();
    if (!at(drivers, "iodd").is_none()) {
        Ref iodd = at(simdrv, "iodd");
        Ref file = at(iodd, "ioddFile");
        Ref shown;
        if (is_true(file)) {
            Ref os = at(sim_module(), "os");
            Ref path = at(os, "path");
            shown = invoke(path, "basename", file);
        } else {
            shown = new_str("<no IODD>");
        }
        Ref address = at(self, "address");
        log_info("Removed simulation device \"%s\" at master \"%s\".", {shown, address});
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
              return invoke(core_of(a[0]), "getDeviceInfo", a[1], a[2]).object();
          });
    c.def("getDevices", {arg("maxNum") = 0, arg("ports") = none, arg("options") = none}, forward("getDevices", true));
    c.def("getMasterInfo", {}, [](A& a) -> py::object {
        if (!info_available(a[0])) return py::none();
        return invoke(core_of(a[0]), "getMasterInfo").object();
    });
    c.def("streamProcessDataStartCmd", {"port", arg("sampleTimeMs") = 100, arg("timedSampling") = none},
          forward("streamProcessDataStartCmd", true));
    c.def("parseStreamProcessDataCmd", {"data", "finish"}, forward("parseStreamProcessDataCmd", true));
    c.def("streamProcessDataStopCmd", {}, [](A& a) -> py::object {
        check_comm(a[0]);
        invoke(core_of(a[0]), "streamProcessDataStopCmd");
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
        Ref q = at(core_of(a[0]), "_pdStreamData");
        const bool waiting = !q.is_none() && !is_true(invoke(q, "empty"));
        return py::make_tuple(waiting, py::none());
    });
    c.def("_getWrongDeviceInfo", {"port"},
          [](A& a) -> py::object { return invoke(at(a[0], "_wrongDevice"), "get", a[1]).object(); });
    c.def("getLostDeviceInfo", {"port"},
          [](A& a) -> py::object { return invoke(at(a[0], "_lostDevice"), "get", a[1], Py_False).object(); });
}

}  // namespace tv::sim
