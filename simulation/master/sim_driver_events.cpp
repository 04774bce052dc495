/*
 * Implements the driver side of the simulated master: events, data-storage commands and port
 * configuration, with simpler calls forwarded to the core. An event goes from `triggerEvent` to
 * `_triggerEvent`, on a thread of its own if it is delayed, and ends as a record in the port's
 * queue plus an entry in the common event order. `readEvent` takes the port from that order first
 * and then the oldest record of its queue. Both sides hold `_threadLock`, which keeps counters,
 * queues, order and the core's `evPdOutStatus` in step. Data-storage commands and port
 * configuration report their results as events on the same path.
 */
#include "simulation/master/sim_master.hpp"

#include <chrono>
#include <cmath>
#include <thread>

namespace tv::sim {

namespace {

using A = Args;

// Sleeps without the GIL; the GIL is taken back in a plain statement, never in a destructor.
void sleep_no_gil(double secs) {
    // The lambda carries a plain double and touches no Python object, as is required while the GIL
    // is released.
    without_gil([secs] { signal_sleep(secs); });
}

// The longest delay a sleep can hold (the interpreter's own limit for `time.sleep`).
constexpr double kMaxDelay = 9.2e9;

// The event code and delay of an event, refused before anything is queued: an integer code of
// 0..0xFFFF, a finite delay in seconds (0 or less: at once). Gives the delay.
double check_event(py::handle code, py::handle delay) {
    if (!PyLong_Check(code.ptr())) {
        PyErr_Format(PyExc_TypeError, "event code must be an integer, not '%.200s'", Py_TYPE(code.ptr())->tp_name);
        throw py::error_already_set();
    }
    int overflow = 0;
    long long c = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
    // -1 is both a possible value and the error mark, so the pending exception decides. A number
    // too large for `long long` sets only the overflow flag, which the range test below picks up.
    if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
    // 65535 passes; 65536 and -1 are refused with ValueError.
    if (overflow || c < 0 || c > 0xFFFF) {
        Ref text = own(cat({nm("event code must be in 0..0xFFFF, not "), code}));
        PyErr_SetObject(PyExc_ValueError, text.get());
        throw py::error_already_set();
    }
    double secs = PyFloat_AsDouble(delay.ptr());
    // A delay of -1 is legal and means at once, so -1.0 is an error only when an exception is
    // pending. Integers are accepted as well as floats.
    if (secs == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isnan(secs) || std::isinf(secs)) {
        Ref text = own(cat({nm("event delay must be a finite number of seconds, not "), delay}));
        PyErr_SetObject(PyExc_ValueError, text.get());
        throw py::error_already_set();
    }
    // Only the upper end needs a limit, since a negative delay does not sleep at all.
    if (secs > kMaxDelay) {
        PyErr_SetString(PyExc_OverflowError, "event delay too large");
        throw py::error_already_set();
    }
    return secs;
}

py::object trigger_event_worker(A& a) {
    // Checks again what trigger_event has checked, because `_triggerEvent` can also be called
    // directly.
    const double delay = check_event(a[2], a[6]);
    // The wait comes before the lock is taken, so a delayed event does not block others, and
    // before `checkValid`, so a master removed in the meantime is noticed.
    if (delay > 0) sleep_no_gil(delay);
    py::handle self = a[0], port = a[1];
    invoke(self, "checkValid");
    Py_ssize_t n = length(at(self, "eventCounters"));
    int overflow = 0;
    // The number of event counters sets the valid ports, counted from 0. Something other than an
    // integer becomes -1 here and ends in the same IndexError as a port out of range.
    long long p = PyLong_Check(port.ptr()) ? PyLong_AsLongLongAndOverflow(port.ptr(), &overflow) : -1;
    if (!PyLong_Check(port.ptr()) || overflow || p < 0 || p >= n) {
        Ref text = own(cat({nm("Event port out of range: "), port}));
        PyErr_SetObject(PyExc_IndexError, text.get());
        throw py::error_already_set();
    }
    check_master_lock_free(self);
    with_lock(self, "_threadLock", [&] {
        Ref core = core_of(self);
        Ref counters = at(self, "eventCounters");
        Ref one = new_int(1);
        // The counter runs per port and its new value goes into the record, so the first event
        // after a count of 0 carries 1.
        Ref count = Ref::steal(PyNumber_Add(item(counters, port).get(), one.get()));
        set_item(counters, port, count);
        Ref time_mod = at(sim_module(), "time");
        Ref now = invoke(time_mod, "time");
        // Layout of a record: code, type, mode, source, count, time stamp, None. `readEvent` hands
        // it out unchanged.
        Ref record = tuple_of({a[2], a[3], a[4], a[5], count, now, Py_None});
        Ref events = at(self, "events");
        Ref queue = item(events, port);
        // A port gets its queue with its first event, and an empty queue is replaced by a new one.
        // The limit of 10 makes `append` drop the oldest record by itself.
        if (queue.is_none() || !is_true(queue)) {
            Ref deque = fw_ref("deque");
            Ref ten = new_int(10);
            queue = call_kw(deque, {ten}, kw_names({"maxlen"}));
            set_item(events, port, queue);
        } else if (length(queue) >= 10) {
            // The record that drops out takes its order entry along.
            Ref order = at(self, "eventOrder");
            // Appending to a full queue silently drops its oldest record. Removing one entry of
            // this port first keeps both sides equal: 10 entries become 9, and 10 again after
            // `_addEventOrder`. ValueError means the order held no entry for the port, which is
            // accepted.
            try {
                invoke(order, "remove", port);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError)) throw;
            }
        }
        invoke(queue, "append", record);
        invoke(self, "_addEventOrder", port);
        {
            Ref status = at(core, "evPdOutStatus");
            Ref pair = item(status, port);
            Ref zero = new_int(0);
            // Slot 0 of the pair says whether events wait on the port. read_event sets it again
            // after each record it takes.
            set_item(pair, zero, Py_True);
        }
        Ref kavrel = fw_ref("Kavrel");
        Ref sources = at(kavrel, "EventSource");
        Ref master_src = at(sources, "MASTER");
        // Events from the master itself also update the generic master's event state, along with
        // the wrong-device and lost-device stores. The event mode picks the handler, and this
        // still happens under the lock.
        if (eq(a[5], master_src)) {
            const bool tmg = eq(at(core, "_masterEventMode"), nm("TMG"));
            Ref master = master_ref();
            Ref address = at(self, "address"), wrong = at(self, "_wrongDevice"), lost = at(self, "_lostDevice");
            invoke(master, tmg ? "_processMasterTmgEventsState" : "_processMasterStdEventsState", a[4], a[2], Py_None,
                   address, port, wrong, lost);
        }
    });
    return py::none();
}

py::object trigger_event(A& a) {
    py::handle self = a[0];
    // Checked in the caller's thread, so a bad code or delay raises here; on the worker thread the
    // caller would not see the exception.
    const double delay = check_event(a[2], a[6]);
    if (delay <= 0) {
        invoke(self, "_triggerEvent", a[1], a[2], a[3], a[4], a[5], a[6]);
        return py::none();
    }
    Ref worker = at(self, "_triggerEvent");
    Ref args = tuple_of({a[1], a[2], a[3], a[4], a[5], a[6]});
    Ref threading = at(sim_module(), "threading");
    Ref thread_cls = at(threading, "Thread");
    // A daemon thread does not keep the interpreter alive, so an event still waiting at exit is
    // dropped. The worker does the waiting itself, from the delay in its last argument.
    Ref thread = call_kw(thread_cls, {worker, args, Py_True}, kw_names({"target", "args", "daemon"}));
    invoke(thread, "start");
    return py::none();
}

py::object read_event(A& a) {
    py::handle self = a[0];
    check_comm(self);
    check_master_lock_free(self);
    return with_lock(self, "_threadLock", [&]() -> py::object {
        Ref port;
        try {
            port = invoke(self, "_removeEventOrder", a[1]);
        } catch (py::error_already_set& e) {
            // Having no entry in the order is the normal case of no event, so these two errors
            // become the empty answer (None, None, False). Others go on to the caller.
            if (e.matches(PyExc_IndexError) || e.matches(PyExc_ValueError)) return py::make_tuple(py::none(), py::none(), false);
            throw;
        }
        auto none3 = [] { return py::make_tuple(py::none(), py::none(), false); };
        Ref events = at(self, "events");
        if (!PyLong_Check(port.get())) return none3();
        int overflow = 0;
        long long p = PyLong_AsLongLongAndOverflow(port.get(), &overflow);
        // The order entry has been taken out by now. One with a port out of range, or whose queue
        // has no record, is therefore used up and reported as no event.
        if (overflow || p < 0 || p >= length(events)) return none3();
        Ref queue = item(events, port);
        if (queue.is_none() || !is_true(queue)) return none3();
        Ref record = invoke(queue, "popleft");
        {
            Ref core = core_of(self);
            Ref status = at(core, "evPdOutStatus");
            Ref pair = item(status, port);
            Ref zero = new_int(0);
            // Stays true while records are left: with two waiting, the first read leaves it true
            // and the second clears it.
            set_item(pair, zero, bool_ref(is_true(queue)));
        }
        return tuple_of({port, record, Py_False}).object();
    });
}

py::object master_event_def(py::handle self) {
    Ref common = fw_ref("CommonMasterDriver");
    Ref defs = at(common, "_masterEvents");
    Ref core = core_of(self);
    Ref mode = at(core, "_masterEventMode");
    // The table depends on the core's event mode, so whether a code counts as a master event can
    // change when the mode changes.
    return item(defs, mode).object();
}

// Data storage.

// The member `name` of the enumeration `cls` of the generic master.
Ref master_member(const char* cls, const char* name) { return own(master_enum(cls, name)); }

py::object ds_command(A& a) {
    // Settles the command first, then acts on the stored image or the device, and sends at most
    // one event at the end. `code` stays None when there is nothing to report.
    py::handle self = a[0], port = a[1], iodd = a[3];
    Ref cmd = Ref::borrow(a[2]);
    {
        // A command is a DataStorageCmd or a plain integer; a member of another enumeration (an event type, a
        // port mode) would act as the command its value happens to equal.
        Ref commands = own(master_enum("DataStorageCmd", "UPLOAD"));
        // The enumeration's type is taken from one of its members. The exact test for int then
        // refuses bool and the members of other enumerations, which are int subclasses. A result
        // below 0 means that the test itself raised.
        const int is_cmd = PyObject_IsInstance(cmd.get(), reinterpret_cast<PyObject*>(Py_TYPE(commands.get())));
        if (is_cmd < 0) throw py::error_already_set();
        if (!is_cmd && !PyLong_CheckExact(cmd.get())) {
            PyErr_Format(PyExc_TypeError, "cmd must be an IoddMasterDriver.DataStorageCmd or its integer value, not %.200s",
                         Py_TYPE(cmd.get())->tp_name);
            throw py::error_already_set();
        }
    }
    // A removed master changes neither image nor device.
    invoke(self, "checkValid");
    Ref core = core_of(self);
    Ref device;
    {
        Ref devs = at(core, "_simDevices");
        device = invoke(devs, "get", port);
    }
    Ref cfg = invoke(core, "_getDsConfig", port);
    // If data storage is set up but the port has no image, the command becomes UPLOAD, whatever
    // was asked. With setting 3 and None stored, a DOWNLOAD reads the device first, since there is
    // nothing to write.
    if (is_true(invoke(core, "_isDsInvalid", cfg, port))) cmd = master_member("DataStorageCmd", "UPLOAD");
    const bool tmg = is_true(invoke(core, "_useTmgEvents"));
    Ref code = none_ref();
    if (eq(cmd, master_member("DataStorageCmd", "CLEAR"))) {
        // Clearing works without a device on the port; in that case no event follows, as the test
        // at the end shows.
        set_item(at(core, "_dataStorage"), port, Py_None);
        if (tmg) code = new_int(40);
    } else if (!device.is_none() && eq(cmd, master_member("DataStorageCmd", "UPLOAD")) &&
               is_true(invoke(core, "_isDsEnabled", port))) {
        Ref ds = at(device, "dataStorage");
        // Upload means from the device into the master: the snapshot is stored as the six-part
        // image that `setDataStorage` also writes. The device is not changed.
        Ref snap = invoke(ds, "readDevice");
        Ref vid = at(snap, "vendorId"), did = at(snap, "deviceId"), sum = at(snap, "checksum");
        Ref list = at(snap, "indexList"), data = at(snap, "_data"), ds0 = at(snap, "_ds0");
        Ref image = tuple_of({vid, did, sum, list, data, ds0});
        set_item(at(core, "_dataStorage"), port, image);
        Ref mode = at(core, "_masterEventMode");
        if (eq(mode, nm("TMG")))
            code = new_int(51);
        else if (eq(mode, nm("STD")))
            code = new_int(65319);
    } else if (!device.is_none() && eq(cmd, master_member("DataStorageCmd", "DOWNLOAD")) &&
               is_true(invoke(core, "_isDsEnabled", port))) {
        Ref ds = at(device, "dataStorage");
        Ref checksum = at(ds, "checksum");
        Ref image = item(at(core, "_dataStorage"), port);
        if (is_true(image)) {
            if (!PyTuple_Check(image.get())) wrong_type("data-storage image", "tuple", image);
            // Exactly six parts must be there, because `t` reads the tuple without a bounds check.
            // Its handles are borrowed and stay valid while `image` holds the tuple.
            if (PyTuple_GET_SIZE(image.get()) != 6) throw Error("ValueError", "Invalid data-storage image");
            auto t = [&](Py_ssize_t i) { return py::handle(PyTuple_GET_ITEM(image.get(), i)); };
            // Equal checksums mean that the device already holds this data, so nothing is written
            // and TMG mode only gets code 40. After a real write it gets code 50.
            if (eq(t(2), checksum)) {
                if (tmg) code = new_int(40);
            } else {
                Ref dmaster = at(device, "master");
                Ref dstore = at(dmaster, "dataStorage");
                // The arguments do not follow the image order: data, description, index list,
                // checksum, vendor id, device id, port, None, `ds0`.
                Ref snap = invoke(dstore, "_genDs", t(4), iodd, t(3), t(2), t(0), t(1), port, Py_None, t(5));
                invoke(ds, "writeDevice", snap);
                if (tmg) code = new_int(50);
            }
        }
    }
    if (!device.is_none() && !code.is_none()) {
        Ref kavrel = fw_ref("Kavrel");
        Ref types = at(kavrel, "EventType"), modes = at(kavrel, "EventMode");
        Ref note = at(types, "NOTIFICATION"), single = at(modes, "SINGLE_SHOT");
        // No source and delay are given, so with the defaults registered below the event comes
        // from MASTER and is queued before this call returns.
        invoke(self, "triggerEvent", port, code, note, single);
    }
    return py::none();
}

// Port configuration.

py::object get_port_config(A& a) {
    py::handle self = a[0];
    check_comm(self);
    Ref core = core_of(self);
    Ref cfg = invoke(core, "getPortConfig", a[1]);
    Ref port = to_int(a[1]);
    Ref insp = item(at(core, "_cfgInspLevel"), port), vid = item(at(core, "_cfgVid"), port);
    Ref did = item(at(core, "_cfgDid"), port);
    // The inspection level and ids are copied from the core into the driver's cache after the
    // configuration was read, so a failing read leaves the cache as it was.
    invoke(self, "_setCachedInspLevel", port, insp, vid, did);
    return std::move(cfg).object();
}

py::object set_port_config(A& a) {
    py::handle self = a[0];
    check_comm(self);
    Ref core = core_of(self);
    // Passes the arguments on by position, with the core in place of the driver at slot 0. The
    // pointers are borrowed; `a` and `core` keep the objects alive during the call.
    std::vector<PyObject*> argv(a.size());
    argv[0] = core.get();
    for (size_t i = 1; i < a.size(); ++i) argv[i] = a[i].ptr();
    Ref r = Ref::steal(PyObject_VectorcallMethod(nm("setPortConfig").ptr(), argv.data(), argv.size(), nullptr));
    if (!PyTuple_Check(r.get())) wrong_type("port configuration result", "tuple", r);
    if (PyTuple_GET_SIZE(r.get()) < 5) throw Error("ValueError", "port configuration result has fewer than 5 values");
    // The result holds an event code or None, the port, and then inspection level, vendor id and
    // device id. Its length is checked above because this access has no bounds check.
    auto t = [&](Py_ssize_t i) { return py::handle(PyTuple_GET_ITEM(r.get(), i)); };
    // A code in slot 0 means the configuration led to an error event. The cache is updated in both
    // cases, after the event.
    if (!t(0).is_none()) {
        Ref kavrel = fw_ref("Kavrel");
        Ref types = at(kavrel, "EventType"), modes = at(kavrel, "EventMode");
        Ref error = at(types, "ERROR"), appeared = at(modes, "APPEARED");
        invoke(self, "triggerEvent", t(1), t(0), error, appeared);
    }
    invoke(self, "_setCachedInspLevel", t(1), t(2), t(3), t(4));
    return py::none();
}

py::object set_port_modes(A& a) {
    py::handle self = a[0];
    check_comm(self);
    Ref ports = family::master_parse_ports(self, a[1]);
    const Py_ssize_t n = PyList_GET_SIZE(ports.get());
    // Configures the ports one by one through the public method, so an error leaves the earlier
    // ports configured. The byte sizes are a[9] and a[10] because they come last in this
    // signature. For three ports `lastPort` is False, False, True.
    for (Py_ssize_t i = 0; i < n; ++i) {
        // pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did
        invoke_kw(self, "setPortConfig",
                  {PyList_GET_ITEM(ports.get(), i), a[2], a[3], a[9], a[10], a[4], a[5], a[6], a[7], a[8],
                   bool_ref(i + 1 == n)},
                  kw_names({"lastPort"}));
    }
    return py::none();
}

}  // namespace

void add_driver_event_ops(ClassBuilder& c) {
    const py::object none = py::none();
    c.def("isWrongDevice", {"iodd"}, [](A& a) -> py::object {
        // A lost device is not reported as a wrong one: the answer is true only if the first check
        // holds and `_checkLostDev` does not.
        Ref wrong = invoke(a[1], "_checkInspectionLevelWrongDev");
        if (!is_true(wrong)) return std::move(wrong).object();
        return py::bool_(!is_true(invoke(a[1], "_checkLostDev")));
    });
    c.def("read", {"port", "index", arg("subIdx") = 0, arg("stat") = none, arg("iodd") = none, arg("noLock") = false},
          [](A& a) -> py::object {
              check_comm(a[0]);
              Ref core = core_of(a[0]);
              // When core_read_own agrees, the C++ read is called directly and the method lookup
              // is saved. Otherwise `read` is called by name with the same arguments, so a
              // replaced method is honoured.
              if (core_read_own(core)) return core_read_port(core, a[1], a[2], a[3], a[5]).object();
              PyObject* argv[] = {core.get(), a[1].ptr(), a[2].ptr(), a[3].ptr(), a[4].ptr(), a[5].ptr(), a[6].ptr()};
              return Ref::steal(PyObject_VectorcallMethod(nm("read").ptr(), argv, 7, nullptr)).object();
          });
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
    // The default values are fetched once, while the class is being built, so the framework
    // classes must be available before this function runs.
    py::object source = fw_class("Kavrel").attr("EventSource").attr("MASTER");
    c.def("triggerEvent", {"port", "code", "evtype", "mode", arg("source") = source, arg("delay") = 0},
          trigger_event);
    c.def("_triggerEvent", {"port", "code", "evtype", "mode", "source", "delay"}, trigger_event_worker);
    c.def("disableEventChecking", {}, [](A&) -> py::object { return py::none(); });
    c.def("enableEventChecking", {}, [](A&) -> py::object { return py::none(); });
    c.def("getMasterEventDef", {}, [](A& a) -> py::object { return master_event_def(a[0]); });
    c.def("isMasterEventCode", {"code"},
          [](A& a) -> py::object { return py::bool_(contains(own(master_event_def(a[0])), a[1])); });
    c.def("getMasterEventName", {"code", arg("mode") = none}, [](A& a) -> py::object {
        Ref defs = own(master_event_def(a[0]));
        Ref master = master_ref();
        // The table follows the core's current mode; the `mode` argument does not select it and is
        // just handed on to the master.
        return invoke(master, "getMasterEventNameEx", defs, a[1], a[2]).object();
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
        Ref master = master_ref();
        Ref core = core_of(a[0]);
        return invoke(master, "getPortModes", core, a[1]).object();
    });
    c.def("setPortModes",
          {"ports", arg("pinCQ") = none, arg("pinDIO") = none, arg("dsCfg") = dsDisabled, arg("iolVer") = iol11,
           arg("inspLevel") = noCheck, arg("vid") = 0, arg("did") = 0, arg("inBytes") = 32, arg("outBytes") = 32},
          set_port_modes);
    c.def("readEvent", {arg("port") = none, arg("timeout") = 0}, read_event);
}

}  // namespace tv::sim
