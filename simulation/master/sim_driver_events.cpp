#include "simulation/master/sim_master.hpp"

#include <chrono>
#include <thread>

namespace tv::sim {

namespace {

using A = Args;

// Sleeps without the GIL; the GIL is taken back in a plain statement, never in a destructor.
void sleep_no_gil(double secs) {
    PyThreadState* state = PyEval_SaveThread();
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    PyEval_RestoreThread(state);
}

py::object trigger_event_worker(A& a) {
    double delay = PyFloat_AsDouble(a[6].ptr());
    if (delay == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (delay > 0) sleep_no_gil(delay);
    py::handle self = a[0], port = a[1];
    self.attr("checkValid")();
    Py_ssize_t n = py::len(self.attr("eventCounters"));
    if (!PyLong_Check(port.ptr()) || port.cast<long long>() < 0 || port.cast<long long>() >= n)
        throw Error("IndexError", cat({py::str("Event port out of range: "), port}).cast<std::string>());
    check_master_lock_free(self);
    with_lock(self, "_threadLock", [&] {
        py::object core = core_of(self);
        py::object counters = self.attr("eventCounters");
        py::object count = item(counters, port) + py::int_(1);
        set_item(counters, port, count);
        py::object now = py::module_::import("time").attr("time")();
        py::tuple record = py::make_tuple(a[2], a[3], a[4], a[5], count, now, py::none());
        py::object events = self.attr("events");
        py::object queue = item(events, port);
        if (queue.is_none() || !truthy(queue)) {
            queue = fw_class("deque")(py::arg("maxlen") = 10);
            set_item(events, port, queue);
        } else if (py::len(queue) >= 10) {
            // The record that drops out takes its order entry along.
            try {
                self.attr("eventOrder").attr("remove")(port);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError)) throw;
            }
        }
        queue.attr("append")(record);
        self.attr("_addEventOrder")(port);
        set_item(item(core.attr("evPdOutStatus"), port), py::int_(0), py::bool_(true));
        if (eq(a[5], fw_class("Kavrel").attr("EventSource").attr("MASTER"))) {
            const bool tmg = eq(core.attr("_masterEventMode"), py::str("TMG"));
            master_class()
                .attr(tmg ? "_processMasterTmgEventsState" : "_processMasterStdEventsState")(
                    a[4], a[2], py::none(), self.attr("address"), port, self.attr("_wrongDevice"),
                    self.attr("_lostDevice"));
        }
    });
    return py::none();
}

py::object trigger_event(A& a) {
    py::handle self = a[0];
    py::object worker = self.attr("_triggerEvent");
    py::tuple args = py::make_tuple(a[1], a[2], a[3], a[4], a[5], a[6]);
    if (compare(a[6], py::int_(0), Py_LE)) {
        worker(*args);
        return py::none();
    }
    py::object thread = py::module_::import("threading").attr("Thread")(
        py::arg("target") = worker, py::arg("args") = args, py::arg("daemon") = true);
    thread.attr("start")();
    return py::none();
}

py::object read_event(A& a) {
    py::handle self = a[0];
    check_comm(self);
    py::tuple none3 = py::make_tuple(py::none(), py::none(), false);
    check_master_lock_free(self);
    return with_lock(self, "_threadLock", [&]() -> py::object {
        py::object port;
        try {
            port = self.attr("_removeEventOrder")(a[1]);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_IndexError) || e.matches(PyExc_ValueError)) return none3;
            throw;
        }
        py::object events = self.attr("events");
        if (!PyLong_Check(port.ptr()) || port.cast<Py_ssize_t>() < 0 || port.cast<Py_ssize_t>() >= static_cast<Py_ssize_t>(py::len(events)))
            return none3;
        py::object queue = item(events, port);
        if (queue.is_none() || !truthy(queue)) return none3;
        py::object record = queue.attr("popleft")();
        set_item(item(core_of(self).attr("evPdOutStatus"), port), py::int_(0), py::bool_(truthy(queue)));
        return py::make_tuple(port, record, false);
    });
}

py::object master_event_def(py::handle self) {
    return item(fw_class("CommonMasterDriver").attr("_masterEvents"), core_of(self).attr("_masterEventMode"));
}

// Data storage.

py::object ds_command(A& a) {
    py::handle self = a[0], port = a[1], iodd = a[3];
    py::object cmd = py::reinterpret_borrow<py::object>(a[2]);
    // A removed master changes neither image nor device.
    self.attr("checkValid")();
    py::object core = core_of(self);
    py::object device = core.attr("_simDevices").attr("get")(port);
    py::object cfg = core.attr("_getDsConfig")(port);
    py::object cmds = master_class().attr("DataStorageCmd");
    if (truthy(core.attr("_isDsInvalid")(cfg, port))) cmd = cmds.attr("UPLOAD");
    const bool tmg = truthy(core.attr("_useTmgEvents")());
    py::object code = py::none();
    if (eq(cmd, cmds.attr("CLEAR"))) {
        set_item(core.attr("_dataStorage"), port, py::none());
        if (tmg) code = py::int_(40);
    } else if (!device.is_none() && eq(cmd, cmds.attr("UPLOAD")) && truthy(core.attr("_isDsEnabled")(port))) {
        py::object snap = device.attr("dataStorage").attr("readDevice")();
        set_item(core.attr("_dataStorage"), port,
                 py::make_tuple(snap.attr("vendorId"), snap.attr("deviceId"), snap.attr("checksum"),
                                snap.attr("indexList"), snap.attr("_data"), snap.attr("_ds0")));
        py::object mode = core.attr("_masterEventMode");
        if (eq(mode, py::str("TMG")))
            code = py::int_(51);
        else if (eq(mode, py::str("STD")))
            code = py::int_(65319);
    } else if (!device.is_none() && eq(cmd, cmds.attr("DOWNLOAD")) && truthy(core.attr("_isDsEnabled")(port))) {
        py::object ds = device.attr("dataStorage");
        py::object checksum = ds.attr("checksum");
        py::object image = item(core.attr("_dataStorage"), port);
        if (truthy(image)) {
            py::tuple t = as_tuple(image, "data-storage image");
            if (t.size() != 6) throw Error("ValueError", "Invalid data-storage image");
            if (eq(t[2], checksum)) {
                if (tmg) code = py::int_(40);
            } else {
                py::object snap = device.attr("master").attr("dataStorage").attr("_genDs")(
                    t[4], iodd, t[3], t[2], t[0], t[1], port, py::none(), t[5]);
                ds.attr("writeDevice")(snap);
                if (tmg) code = py::int_(50);
            }
        }
    }
    if (!device.is_none() && !code.is_none()) {
        py::object kavrel = fw_class("Kavrel");
        self.attr("triggerEvent")(port, code, kavrel.attr("EventType").attr("NOTIFICATION"),
                                  kavrel.attr("EventMode").attr("SINGLE_SHOT"));
    }
    return py::none();
}

// Port configuration.

py::object get_port_config(A& a) {
    py::handle self = a[0];
    check_comm(self);
    py::object core = core_of(self);
    py::object cfg = core.attr("getPortConfig")(a[1]);
    py::object port = to_int(a[1]);
    self.attr("_setCachedInspLevel")(port, item(core.attr("_cfgInspLevel"), port), item(core.attr("_cfgVid"), port),
                                     item(core.attr("_cfgDid"), port));
    return cfg;
}

py::object set_port_config(A& a) {
    py::handle self = a[0];
    check_comm(self);
    py::tuple args(a.size() - 1);
    for (size_t i = 1; i < a.size(); ++i) args[i - 1] = py::reinterpret_borrow<py::object>(a[i]);
    py::tuple r = as_tuple(core_of(self).attr("setPortConfig")(*args), "port configuration result");
    if (!r[0].is_none()) {
        py::object kavrel = fw_class("Kavrel");
        self.attr("triggerEvent")(r[1], r[0], kavrel.attr("EventType").attr("ERROR"),
                                  kavrel.attr("EventMode").attr("APPEARED"));
    }
    self.attr("_setCachedInspLevel")(r[1], r[2], r[3], r[4]);
    return py::none();
}

py::object set_port_modes(A& a) {
    py::handle self = a[0];
    check_comm(self);
    py::list ports = parse_ports(self, a[1]);
    const size_t n = ports.size();
    for (size_t i = 0; i < n; ++i) {
        // pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did
        self.attr("setPortConfig")(ports[i], a[2], a[3], a[9], a[10], a[4], a[5], a[6], a[7], a[8],
                                   py::arg("lastPort") = (i + 1 == n));
    }
    return py::none();
}

}  // namespace

void add_driver_event_ops(ClassBuilder& c) {
    const py::object none = py::none();
    c.def("isWrongDevice", {"iodd"}, [](A& a) -> py::object {
        py::object wrong = a[1].attr("_checkInspectionLevelWrongDev")();
        if (!truthy(wrong)) return wrong;
        return py::bool_(!truthy(a[1].attr("_checkLostDev")()));
    });
    c.def("read", {"port", "index", arg("subIdx") = 0, arg("stat") = none, arg("iodd") = none, arg("noLock") = false},
          forward("read", true));
    c.def("write", {"port", "index", "subIdx", "data", "stat", arg("iodd") = none}, forward("write", true));
    c.def("readProcessData", {"ports", "stat", arg("noLock") = false}, forward("readProcessData", true));
    c.def("writeProcessData", {"ports", "pdOut", "stat"}, forward("writeProcessData", true));
    c.def("transferProcessData", {"ports", "pdOut", "stat"}, forward("transferProcessData", true));
    c.def("getWriteProcessData", {"ports", "stat"}, forward("getWriteProcessData", true));
    c.def("setReadProcessData", {"ports", "pdIn", arg("invalid") = false}, forward("setReadProcessData", false));
    c.def("setReadDigitalInput", {"ports", "value"}, forward("setReadDigitalInput", false));
    c.def("setReadSioInput", {"ports", "value"}, forward("setReadSioInput", false));
    c.def("setBlobRead", {"port", "bid", "data"}, forward("setBlobRead", false));
    c.def("getBlobWritten", {"port", "bid"}, forward("getBlobWritten", false));
    c.def("getStreamingSpec", {}, forward("getStreamingSpec", false));
    c.def("getStatusEventAvailable", {arg("port") = none}, forward("getStatusEventAvailable", true));
    c.def("getStatusPdInvalid", {"port"}, forward("getStatusPdInvalid", true));
    py::object source = fw_class("Kavrel").attr("EventSource").attr("MASTER");
    c.def("triggerEvent", {"port", "code", "evtype", "mode", arg("source") = source, arg("delay") = 0},
          trigger_event);
    c.def("_triggerEvent", {"port", "code", "evtype", "mode", "source", "delay"}, trigger_event_worker);
    c.def("disableEventChecking", {}, [](A&) -> py::object { return py::none(); });
    c.def("enableEventChecking", {}, [](A&) -> py::object { return py::none(); });
    c.def("getMasterEventDef", {}, [](A& a) -> py::object { return master_event_def(a[0]); });
    c.def("isMasterEventCode", {"code"},
          [](A& a) -> py::object { return py::bool_(contains(master_event_def(a[0]), a[1])); });
    c.def("getMasterEventName", {"code", arg("mode") = none}, [](A& a) -> py::object {
        return master_class().attr("getMasterEventNameEx")(master_event_def(a[0]), a[1], a[2]);
    });
    c.def("dataStorageCommand", {"port", "cmd", arg("iodd") = none}, ds_command);
    c.def("getDataStorage", {"port", arg("iodd") = none}, forward("getDataStorage", true));
    c.def("setDataStorage", {"port", "vid", "did", "chksum", "indexList", "dsdata", "ds0", arg("iodd") = none},
          forward("setDataStorage", true));
    c.def("getPortMode", {"port", arg("noLock") = false}, forward("getPortMode", true));
    c.def("getPortConfig", {"port"}, get_port_config);
    py::object master = master_class();
    py::object dsDisabled = master.attr("DataStorageCfg").attr("DISABLED");
    py::object iol11 = master.attr("IolVersion").attr("IOL_11");
    py::object noCheck = master.attr("InspectionLevel").attr("NO_CHECK");
    c.def("setPortConfig",
          {"port", arg("pinCQ") = none, arg("pinDIO") = none, arg("inBytes") = 32, arg("outBytes") = 32,
           arg("dsCfg") = dsDisabled, arg("iolVer") = iol11, arg("inspLevel") = noCheck, arg("vid") = 0,
           arg("did") = 0, arg("lastPort") = true, arg("noLock") = false},
          set_port_config);
    c.def("getPortModes", {arg("ports") = none}, [](A& a) -> py::object {
        check_comm(a[0]);
        return master_class().attr("getPortModes")(core_of(a[0]), a[1]);
    });
    c.def("setPortModes",
          {"ports", arg("pinCQ") = none, arg("pinDIO") = none, arg("dsCfg") = dsDisabled, arg("iolVer") = iol11,
           arg("inspLevel") = noCheck, arg("vid") = 0, arg("did") = 0, arg("inBytes") = 32, arg("outBytes") = 32},
          set_port_modes);
    c.def("readEvent", {arg("port") = none, arg("timeout") = 0}, read_event);
}

}  // namespace tv::sim
