#include "simulation/master/sim_master.hpp"

namespace tv::sim {

namespace {

using A = Args;

void check_valid(py::handle self) { self.attr("checkValid")(); }

bool has_device(py::handle self, py::handle port) { return contains(self.attr("_simDevices"), port); }

py::object sim_dev(py::handle self, py::handle port) { return self.attr("_getSimDev")(port); }

// ISDU access and data storage.

void check_iolink(py::handle self, py::handle port, py::handle iodd) {
    py::object state = self.attr("hasIolink")(port);
    if (compare(state, py::int_(0), Py_LE))
        tv::raise(halvix_attr("IOLinkException")(py::int_(1), iodd));
}

py::object read(A& a) {
    py::handle self = a[0];
    check_valid(self);
    check_iolink(self, a[1], a[5]);
    return sim_dev(self, a[1]).attr("read")(a[2], a[3]);
}

py::object write(A& a) {
    py::handle self = a[0];
    check_valid(self);
    check_iolink(self, a[1], a[6]);
    return sim_dev(self, a[1]).attr("write")(a[2], a[3], a[4]);
}

py::object get_data_storage(A& a) {
    py::handle self = a[0];
    check_valid(self);
    py::object image = item(self.attr("_dataStorage"), a[1]);
    if (truthy(image)) return image;
    return py::make_tuple(0, 0, 0, py::list(), py::dict(), 0);
}

py::object set_data_storage(A& a) {
    py::handle self = a[0];
    check_valid(self);
    set_item(self.attr("_dataStorage"), a[1], py::make_tuple(a[2], a[3], a[4], a[5], a[6], a[7]));
    return py::none();
}

py::object ds_config(py::handle self, py::handle port) { return item(self.attr("_cfgDsMode"), to_int(port)); }

// Process data.

py::object read_process_data(A& a) {
    py::handle self = a[0], ports = a[1];
    check_valid(self);
    py::list values;
    for (py::handle p : parse_ports(self, ports)) {
        if (has_device(self, p))
            values.append(sim_dev(self, p).attr("readProcessData")());
        else
            values.append(zero_byte());
    }
    return port_result(self, values, ports);
}

py::object write_process_data(A& a) {
    py::handle self = a[0], ports = a[1], data = a[2];
    check_valid(self);
    const bool islist = PyList_Check(data.ptr()) || PyTuple_Check(data.ptr());
    Py_ssize_t len = islist ? py::len(data) : 0;
    py::object pdOut = self.attr("pdOut");
    py::list values;
    Py_ssize_t i = 0;
    for (py::handle p : parse_ports(self, ports, data)) {
        set_item(pdOut, p, extract(data, i++, islist, len));
        values.append(py::int_(0));
    }
    return port_result(self, values, ports);
}

py::object transfer_process_data(A& a) {
    py::handle self = a[0], ports = a[1], data = a[2];
    check_valid(self);
    const bool islist = PyList_Check(data.ptr()) || PyTuple_Check(data.ptr());
    py::list values;
    Py_ssize_t i = 0;
    for (py::handle p : parse_ports(self, ports, data)) {
        if (has_device(self, p)) {
            py::object value = islist ? item(data, py::int_(i)) : py::reinterpret_borrow<py::object>(data);
            values.append(sim_dev(self, p).attr("transferProcessData")(value));
        } else {
            values.append(zero_byte());
        }
        ++i;
    }
    return port_result(self, values, ports);
}

py::object get_write_process_data(A& a) {
    py::handle self = a[0], ports = a[1];
    check_valid(self);
    py::object mode_cls = master_class().attr("Mode");
    py::list values;
    for (py::handle p : parse_ports(self, ports)) {
        py::object entry = item(self.attr("pdOut"), p);
        py::object mode = item(self.attr("_cfgPortMode"), p);
        py::object n;
        if (eq(mode, mode_cls.attr("SIO_INPUT")))
            n = py::int_(0);
        else if (eq(mode, mode_cls.attr("SIO_OUTPUT")))
            n = py::int_(1);
        else
            n = item(self.attr("_cfgPdOutBytes"), p);
        if (truthy(n))
            values.append(item(entry, py::slice(py::none(), n, py::none())));
        else
            values.append(py::bytes("\0", 1));
    }
    return port_result(self, values, ports);
}

py::object set_read_process_data(A& a) {
    py::handle self = a[0], ports = a[1], pdIn = a[2], invalid = a[3];
    check_valid(self);
    const bool several = is_list_none(ports);
    const bool pdList = several && is_list(pdIn) && !truthy(halvix_attr("is_int_list")(pdIn));
    const bool invList = several && is_list(invalid);
    Py_ssize_t pdLen = pdList ? py::len(pdIn) : 0, invLen = invList ? py::len(invalid) : 0;
    Py_ssize_t i = 0;
    for (py::handle p : parse_ports(self, ports)) {
        py::object devs = self.attr("getSimDevices")(p, py::arg("raiseException") = false);
        if (PyList_Check(devs.ptr()) && py::len(devs) == 0) {
            ++i;
            continue;
        }
        if (PyList_Check(devs.ptr())) devs = devs[py::int_(0)];
        devs.attr("_dev").attr("setReadProcessData")(extract(pdIn, i, pdList, pdLen),
                                                      extract(invalid, i, invList, invLen));
        ++i;
    }
    return py::none();
}

py::object iodd_on_port(py::handle self, py::handle port) {
    py::object devs = self.attr("getSimDevices")(port);
    if (PyList_Check(devs.ptr())) devs = devs[py::int_(0)];
    return devs;
}

py::object get_status_pd_invalid(A& a) {
    py::handle self = a[0], port = a[1];
    if (contains(self.attr("getSimDevicePorts")(), port)) return sim_dev(self, port).attr("getStatusPdInvalid")();
    return py::bool_(true);
}

py::object int_val(py::handle v) {
    if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    return to_int(v);
}

py::object int_bytes_val(py::handle v) {
    return int_val(v).attr("to_bytes")(1, "big");
}

// Pins.

py::object read_input(py::handle self, py::handle ports, const char* op) {
    check_valid(self);
    py::list values;
    py::object drivers = self.attr("_simDeviceDrivers");
    for (py::handle p : parse_ports(self, ports)) {
        // The device core answers: the device driver would ask this master again.
        if (contains(self.attr("getSimDevicePorts")(), p) && contains(drivers, p))
            values.append(item(drivers, p).attr("core").attr(op)());
        else
            values.append(py::int_(0));
    }
    return port_result(self, values, ports);
}

py::object write_output(py::handle self, py::handle ports, py::handle value, bool sio) {
    check_valid(self);
    const bool islist = is_list(value);
    Py_ssize_t len = islist ? py::len(value) : 0;
    py::object target = self.attr(sio ? "pdOut" : "_digitalOutput");
    Py_ssize_t i = 0;
    for (py::handle p : parse_ports(self, ports)) {
        py::object v = to_int(extract(value, i++, islist, len));
        if (sio) v = v.attr("to_bytes")(2, "big");
        set_item(target, p, v);
    }
    return py::int_(0);
}

py::object get_output(py::handle self, py::handle ports, bool sio) {
    check_valid(self);
    py::object source = self.attr(sio ? "pdOut" : "_digitalOutput");
    py::list values;
    for (py::handle p : parse_ports(self, ports)) {
        py::object entry = item(source, p);
        if (sio) entry = py::type::of(py::int_(0)).attr("from_bytes")(py::bytes(entry), "big");
        values.append(entry);
    }
    return port_result(self, values, ports);
}

py::object set_input(py::handle self, py::handle ports, py::handle value, bool sio) {
    check_valid(self);
    const bool islist = is_list_none(ports) && is_list(value);
    Py_ssize_t len = islist ? py::len(value) : 0;
    Py_ssize_t i = 0;
    for (py::handle p : parse_ports(self, ports)) {
        py::object devs = self.attr("getSimDevices")(p, py::arg("raiseException") = false);
        if (PyList_Check(devs.ptr()) && py::len(devs) == 0) {
            ++i;
            continue;
        }
        if (PyList_Check(devs.ptr())) devs = devs[py::int_(0)];
        devs.attr("_dev").attr(sio ? "setReadSioInput" : "setReadDigitalInput")(extract(value, i++, islist, len));
    }
    return py::none();
}

// The simulated stream.


py::object stream_start(A& a) {
    py::handle self = a[0], port = a[1], sampleTimeMs = a[2];
    check_valid(self);
    if (compare(sampleTimeMs, py::int_(0), Py_LE)) return py::make_tuple(1, 0);
    if (!self.attr("_pdStreamTimer").is_none()) return py::make_tuple(2, 0);
    py::tuple spec = as_tuple(self.attr("getStreamingSpec")(), "getStreamingSpec()");
    // getStreamingSpec gives (minDt, scale, maxDt, minDtTimedMs).
    py::tuple setup = as_tuple(self.attr("_checkStreamSetup")(sampleTimeMs, spec[1], spec[0], spec[2], spec[3], a[3]),
                               "stream setup");
    py::object dt = setup[0], scale = setup[1];
    py::object ms = dt * scale;
    if (truthy(setup[2])) return py::make_tuple(-1, ms);
    self.attr("_pdPort") = port;
    self.attr("_pdStreamData") = py::module_::import("queue").attr("Queue")();
    py::object api = common_drivers().attr("iodd");
    py::object logger = api.is_none() ? py::object(py::none()) : py::object(api.attr("_logger"));
    py::str name = cat({py::str("SimPdStream ('"), self.attr("address"), py::str("', "), port, py::str(")")});
    py::object period = ms / py::float_(1000.0);
    py::object timer = halvix_attr("RepeatTimer")(name, period, self.attr("_pdGenStreamTimerCallback"), logger);
    self.attr("_pdStreamTimer") = timer;
    cancel_before_exit(timer);
    timer.attr("start")();
    return py::make_tuple(0, ms);
}

py::object stream_stop(A& a) {
    py::handle self = a[0];
    check_valid(self);
    py::object timer = self.attr("_pdStreamTimer");
    if (timer.is_none()) return py::none();
    // No sample may land behind the end marker.
    forget_before_exit(timer);
    timer.attr("cancel")();
    if (!eq(py::module_::import("threading").attr("current_thread")(), timer)) timer.attr("join")();
    self.attr("_pdStreamData").attr("put")(py::none());
    self.attr("_pdStreamTimer") = py::none();
    self.attr("_pdPort") = py::none();
    return py::none();
}

}  // namespace

void add_core_data_ops(ClassBuilder& c) {
    const py::object none = py::none();
    c.def("read", {"port", "index", arg("subIdx") = 0, arg("stat") = none, arg("iodd") = none,
                   arg("noLock") = false},
          read);
    c.def("write", {"port", "index", "subIdx", "data", "stat", arg("iodd") = none}, write);
    c.def("getDataStorage", {"port", arg("iodd") = none}, get_data_storage);
    c.def("setDataStorage", {"port", "vid", "did", "chksum", "indexList", "dsdata", "ds0", arg("iodd") = none},
          set_data_storage);
    c.def("_getDsConfig", {"port"}, [](A& a) -> py::object { return ds_config(a[0], a[1]); });
    c.def("_isDsEnabled", {"port"}, [](A& a) -> py::object {
        return py::bool_(compare(to_int(ds_config(a[0], a[1])), py::int_(0), Py_GT));
    });
    c.def("_isDsInvalid", {"dsCfg", "port"}, [](A& a) -> py::object {
        // Bit 0 or 1 of the setting: upload, download or both.
        if ((to_int(a[1]).cast<long long>() & 3) == 0) return py::bool_(false);
        return py::bool_(item(a[0].attr("_dataStorage"), a[2]).is_none());
    });
    c.def("readProcessData", {"ports", "stat", arg("noLock") = false}, read_process_data);
    c.def("writeProcessData", {"ports", "pdOut", "stat"}, write_process_data);
    c.def("transferProcessData", {"ports", "pdOut", "stat"}, transfer_process_data);
    c.def("getWriteProcessData", {"ports", "stat"}, get_write_process_data);
    c.def("setReadProcessData", {"ports", "pdIn", arg("invalid") = false}, set_read_process_data);
    c.def("setBlobRead", {"port", "bid", "data"}, [](A& a) -> py::object {
        check_valid(a[0]);
        iodd_on_port(a[0], a[1]).attr("setBlobRead")(a[2], a[3]);
        return py::none();
    });
    c.def("getBlobWritten", {"port", "bid"}, [](A& a) -> py::object {
        check_valid(a[0]);
        return iodd_on_port(a[0], a[1]).attr("getBlobWritten")(a[2]);
    });
    c.def("getStatusPdInvalid", {"port"}, get_status_pd_invalid);
    c.def_static("_intVal", {"val"}, [](A& a) -> py::object { return int_val(a[0]); });
    c.def_static("_intBytesVal", {"val"}, [](A& a) -> py::object { return int_bytes_val(a[0]); });
    c.def("readDigitalInput", {"ports", "stat"},
          [](A& a) -> py::object { return read_input(a[0], a[1], "readDigitalInput"); });
    c.def("readSioInput", {"ports", "stat"}, [](A& a) -> py::object { return read_input(a[0], a[1], "readSioInput"); });
    c.def("writeDigitalOutput", {"ports", "value", "stat"},
          [](A& a) -> py::object { return a[0].attr("_writeDigitalOutput")(a[1], a[2], a[3], false); });
    c.def("writeSioOutput", {"ports", "value", "stat"},
          [](A& a) -> py::object { return a[0].attr("_writeDigitalOutput")(a[1], a[2], a[3], true); });
    c.def("getWriteDigitalOutput", {"ports", "stat"},
          [](A& a) -> py::object { return a[0].attr("_getWriteDigitalOutput")(a[1], a[2], false); });
    c.def("getWriteSioOutput", {"ports", "stat"},
          [](A& a) -> py::object { return a[0].attr("_getWriteDigitalOutput")(a[1], a[2], true); });
    c.def("setReadDigitalInput", {"ports", "value"}, [](A& a) -> py::object {
        a[0].attr("_setReadDigitalInput")(a[1], a[2], false);
        return py::none();
    });
    c.def("setReadSioInput", {"ports", "value"}, [](A& a) -> py::object {
        a[0].attr("_setReadDigitalInput")(a[1], a[2], true);
        return py::none();
    });
    c.def("_writeDigitalOutput", {"ports", "value", "stat", arg("sio") = false},
          [](A& a) -> py::object { return write_output(a[0], a[1], a[2], truthy(a[4])); });
    c.def("_getWriteDigitalOutput", {"ports", "stat", arg("sio") = false},
          [](A& a) -> py::object { return get_output(a[0], a[1], truthy(a[3])); });
    c.def("_setReadDigitalInput", {"ports", "value", "sio"},
          [](A& a) -> py::object { return set_input(a[0], a[1], a[2], truthy(a[3])); });
    c.def("getStreamingSpec", {}, [](A&) -> py::object { return py::make_tuple(1, 10, 2550, 0.5); });
    c.def("streamProcessDataStartCmd", {"port", arg("sampleTimeMs") = 100, arg("timedSampling") = none},
          stream_start);
    c.def("parseStreamProcessDataCmd", {"data", "finish"}, [](A& a) -> py::object {
        py::object q = a[0].attr("_pdStreamData");
        if (q.is_none()) {
            // No stream was ever started: nothing to drain, and nothing to take.
            if (truthy(a[2])) return py::none();
            tv::raise(py::module_::import("queue").attr("Empty")());
        }
        if (truthy(a[2]) && truthy(q.attr("empty")())) return py::none();
        return q.attr("get_nowait")();
    });
    c.def("streamProcessDataStopCmd", {}, stream_stop);
    c.def("_pdGenStreamTimerCallback", {}, [](A& a) -> py::object {
        // Runs on the stream timer's thread: plain references only, so an unwinding at exit destroys nothing.
        PyObject* self = a[0].ptr();
        PyObject* q = PyObject_GetAttrString(self, "_pdStreamData");
        if (!q) throw py::error_already_set();
        PyObject* port = PyObject_GetAttrString(self, "_pdPort");
        if (!port) {
            Py_DECREF(q);
            throw py::error_already_set();
        }
        PyObject* name = PyUnicode_InternFromString("readProcessData");
        PyObject* args[] = {self, port, Py_None};
        PyObject* sample = name ? PyObject_VectorcallMethod(name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)
                                : nullptr;
        Py_XDECREF(name);
        Py_DECREF(port);
        PyObject* r = nullptr;
        if (sample) {
            PyObject* put = PyUnicode_InternFromString("put");
            PyObject* pargs[] = {q, sample};
            r = put ? PyObject_VectorcallMethod(put, pargs, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr) : nullptr;
            Py_XDECREF(put);
            Py_DECREF(sample);
        }
        Py_DECREF(q);
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
        return py::none();
    });
}

}  // namespace tv::sim
