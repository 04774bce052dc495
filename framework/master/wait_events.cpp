#include "framework/master/master_events.hpp"

#include "common/pyutil.hpp"

namespace tv::framework {

namespace {

// The entry of a map, or a null object when the key is absent.
py::object lookup(py::handle map, py::handle key) {
    PyObject* v = PyObject_GetItem(map.ptr(), key.ptr());
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return {};
}

// Removes the entry of a map; the removed value, or a null object when there was none.
py::object take(py::handle map, py::handle key) {
    py::object v = lookup(map, key);
    if (v && PyObject_DelItem(map.ptr(), key.ptr()) < 0) throw py::error_already_set();
    return v;
}

py::object criteria(py::handle record) {
    if (!record) return py::none();
    return steal_or_throw(PySequence_GetItem(record.ptr(), 0));
}

// A list of ports gives a list of results, any other value one result. The look-ups run the ports'
// own code, so the list walked is a copy.
template <typename Fn>
py::object per_port(py::handle ports, Fn fn) {
    if (!PyList_Check(ports.ptr())) return fn(ports);
    py::list out;
    for (py::handle p : snapshot(ports)) out.append(fn(p));
    return out;
}

py::object process(py::handle self, py::handle port, py::handle drvev, py::handle dioEvent) {
    check_lock(self);
    py::object drivers = base_driver_class().attr("commonDrivers");
    py::object iodd = call_method(drivers, "getConnectedDev", {py::make_tuple(self.attr("address"), port)});
    py::object waits = self.attr("_waitEvents");
    py::object record = lookup(waits, port);
    bool match = false;
    if (record) {
        std::vector<py::object> crit = unpack(criteria(record), 3);
        // Code, mode and source: fields 0, 2 and 3 of the driver event.
        const Py_ssize_t fields[3] = {0, 2, 3};
        match = true;
        for (int i = 0; i < 3 && match; ++i)
            match = crit[i].is_none() || crit[i].equal(steal_or_throw(PySequence_GetItem(drvev.ptr(), fields[i])));
    }
    if (!match) return call_method(self, "_parseEvent", {drvev, dioEvent, iodd});
    py::object own = steal_or_throw(PySequence_GetItem(record.ptr(), 2));
    if (is_true(own)) iodd = own;
    py::object result = call_method(self, "_parseEvent", {drvev, dioEvent, iodd});
    take(waits, port);
    if (PyObject_SetItem(self.attr("_waitEventRets").ptr(), port.ptr(), result.ptr()) < 0)
        throw py::error_already_set();
    return result;
}

// Reads at most one event for each polled port that has a wait-event, and feeds it to the wait-events.
void poll(py::handle self, py::handle ports) {
    py::list polled;
    if (PyList_Check(ports.ptr()))
        polled = py::reinterpret_borrow<py::list>(steal_or_throw(PySequence_List(ports.ptr())));
    else
        polled.append(ports);
    for (py::handle p : polled) {
        bool pending = false;
        with_master_lock(self, [&] { pending = static_cast<bool>(lookup(self.attr("_waitEvents"), p)); });
        if (!pending) continue;
        std::vector<py::object> ev = unpack(call_method(self, "readEvent", {p}), 3);
        if (!is_true(ev[1])) continue;
        py::object result;
        with_master_lock(self, [&] { result = call_method(self, "_processWaitEvent", {ev[0], ev[1], ev[2]}); });
        std::vector<py::object> rd = unpack(result, 2);
        call_method(self, "logEvent", {ev[0], rd[0], rd[1]});
    }
}

py::object run_command(py::handle entry) {
    std::vector<py::object> c = unpack(entry, 3);
    const bool has_args = is_true(c[1]), has_kwargs = is_true(c[2]);
    py::object args = has_args ? steal_or_throw(PySequence_Tuple(c[1].ptr())) : py::object(py::tuple());
    py::object kwargs;
    if (has_kwargs) kwargs = PyDict_Check(c[2].ptr()) ? c[2] : py::object(py::dict(c[2]));
    return steal_or_throw(PyObject_Call(c[0].ptr(), args.ptr(), kwargs ? kwargs.ptr() : nullptr));
}

}  // namespace

Impl register_wait_event() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], port = a[1];
        py::object command = is_true(a[6]) ? py::object(py::make_tuple(a[6], a[7], a[8])) : py::object(py::none());
        py::tuple record = py::make_tuple(py::make_tuple(a[2], a[3], a[4]), command, a[5]);
        with_master_lock(self, [&] {
            take(self.attr("_waitEventRets"), port);
            if (PyObject_SetItem(self.attr("_waitEvents").ptr(), port.ptr(), record.ptr()) < 0)
                throw py::error_already_set();
        });
        return py::none();
    };
}

Impl get_wait_event() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], ports = a[1];
        if (!is_true(self.attr("_eventTimer"))) poll(self, ports);
        py::object result;
        with_master_lock(self, [&] {
            py::object waits = self.attr("_waitEvents");
            result = per_port(ports, [&](py::handle p) { return criteria(lookup(waits, p)); });
        });
        return result;
    };
}

Impl pop_wait_event() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        py::object result;
        with_master_lock(self, [&] {
            py::object waits = self.attr("_waitEvents");
            result = per_port(a[1], [&](py::handle p) { return criteria(take(waits, p)); });
        });
        return result;
    };
}

Impl get_wait_event_ret() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        py::object result;
        with_master_lock(self, [&] {
            py::object rets = self.attr("_waitEventRets");
            result = per_port(a[1], [&](py::handle p) {
                py::object r = lookup(rets, p);
                return r ? r : py::object(py::none());
            });
        });
        return result;
    };
}

Impl exec_wait_event_command() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        bool executed = false;
        py::list results;
        for (py::handle p : a[1]) {
            py::object record;
            with_master_lock(self, [&] { record = lookup(self.attr("_waitEvents"), p); });
            py::object entry = record ? steal_or_throw(PySequence_GetItem(record.ptr(), 1)) : py::object(py::none());
            if (entry.is_none()) {
                results.append(py::none());
                continue;
            }
            results.append(run_command(entry));
            executed = true;
        }
        return py::make_tuple(py::bool_(executed), results);
    };
}

Impl get_wait_event_internal() {
    return [](Args& a) -> py::object { return criteria(lookup(a[0].attr("_waitEvents"), a[1])); };
}

Impl pop_wait_event_internal() {
    return [](Args& a) -> py::object { return criteria(take(a[0].attr("_waitEvents"), a[1])); };
}

Impl process_wait_event() {
    return [](Args& a) -> py::object { return process(a[0], a[1], a[2], a[3]); };
}

Impl check_lock_op() {
    return [](Args& a) -> py::object {
        check_lock(a[0]);
        return py::none();
    };
}

}  // namespace tv::framework
