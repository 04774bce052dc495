// Event history, event reading from it, the availability check and the master-event rules.
#include "vendors/module/util.hpp"
#include "vendors/turck/turck_ops.hpp"

namespace tv::turck {

namespace event_ops {

Ref datetime_attr(const char* name) {
    Ref mod = Ref::steal(PyImport_ImportModule("datetime"));
    return attr(mod, name);
}

Ref nth(py::handle obj, Py_ssize_t i) { return Ref::steal(PySequence_GetItem(obj.ptr(), i)); }

py::object parse_hist(Args& a) {
    Ref ts = call(a[0], "timestamp");
    const double host_s = PyFloat_AsDouble(ts.get());
    if (host_s == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    Ref host = Ref::steal(PyLong_FromDouble(host_s * 1000.0));
    Ref clock = Ref::from(family::int_le(family::bytes_of(a[1], "t")));
    History h;
    try {
        h = parse_history(family::bytes_of(a[2], "r"));
    } catch (const OutOfRange&) {
        throw Error("IndexError", "index out of range");
    }
    Ref d = Ref::steal(PyDict_New());
    for (const HistoryEntry& e : h.entries) {
        Ref port = int_ref(e.port);
        PyObject* list = PyDict_GetItemWithError(d.get(), port.get());
        if (!list) {
            if (PyErr_Occurred()) throw py::error_already_set();
            Ref nl = Ref::steal(PyList_New(0));
            PyDict_SetItem(d.get(), port.get(), nl.get());
            list = nl.get();
        }
        Ref raw = family::bytes_ref(e.raw);
        Ref entry = Ref::steal(PyTuple_Pack(2, e.flagged ? Py_True : Py_False, raw.get()));
        PyList_Append(list, entry.get());
    }
    Ref offset = Ref::steal(PyNumber_Subtract(host.get(), clock.get()));
    return py::make_tuple(py::reinterpret_borrow<py::object>(offset.handle()), py::reinterpret_borrow<py::object>(d.handle()));
}

py::object parse_raw(Args& a) {
    py::handle data = a[0], port = a[1], counters = a[3];
    Ref seq = Ref::steal(PySequence_Tuple(data.ptr()));
    if (PyTuple_GET_SIZE(seq.get()) != 3)
        throw Error("ValueError", "expected 3 values to unpack, got " + std::to_string(PyTuple_GET_SIZE(seq.get())));
    py::handle offset = PyTuple_GET_ITEM(seq.get(), 0), flag = PyTuple_GET_ITEM(seq.get(), 1);
    const Bytes raw = family::bytes_of(PyTuple_GET_ITEM(seq.get(), 2), "raw event");
    if (raw.size() < 5) throw Error("IndexError", "index out of range");
    const ByteSpan rs(raw);
    Ref stamp = Ref::from(family::int_le(rs.first(4)));
    Ref time;
    if (is_true(flag)) {
        Ref sum = Ref::steal(PyNumber_Add(offset.ptr(), stamp.get()));
        Ref milli = family::float_ref(0.001);
        Ref secs = Ref::steal(PyNumber_Multiply(sum.get(), milli.get()));
        Ref dt = datetime_attr("datetime");
        time = call(dt, "fromtimestamp", {secs});
    } else {
        Ref td = datetime_attr("timedelta");
        time = family::call_fn(td, {}, {{"milliseconds", stamp}});
    }
    const int q = raw[4];
    Ref common = class_of("CommonMasterDriver");
    Ref qt = int_ref(q & 0x30), qm = int_ref(q & 0xC0);
    Ref type = call(common, "_evTypeFromRaw", {qt});
    Ref mode = call(common, "_evModeFromRaw", {qm});
    Ref code = Ref::from(family::int_be(rs.subspan(5, std::min<std::size_t>(2, raw.size() - 5))));
    const bool master = (q & 8) != 0;
    Ref source;
    {
        Ref kavrel = class_of("Kavrel");
        Ref es = attr(kavrel, "EventSource");
        source = call(es, "fromSimple", {family::flag(master)});
    }
    Ref count;
    {
        PyObject* c = PyObject_GetItem(counters.ptr(), port.ptr());
        if (!c) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
        }
        Ref old = c ? Ref::steal(c) : int_ref(0);
        Ref one = int_ref(1);
        count = Ref::steal(PyNumber_Add(old.get(), one.get()));
        if (PyObject_SetItem(counters.ptr(), port.ptr(), count.get()) < 0) throw py::error_already_set();
    }
    Ref ev = Ref::steal(PyTuple_Pack(7, code.get(), type.get(), mode.get(), source.get(), count.get(), time.get(), Py_None));
    Ref inst = int_ref(q & 7);
    Ref t = Ref::steal(PyTuple_Pack(4, ev.get(), inst.get(), master ? Py_True : Py_False, port.ptr()));
    return std::move(t).object();
}

py::object read_hist(Args& a) {
    py::handle self = a[0];
    Ref dt = datetime_attr("datetime");
    Ref now = call(dt, "now");
    Ref stat = stat_of(self, -1);
    Ref t = read_gom(self, "05 00 1C", stat);
    Ref r = read_gom(self, "18 00 3C", stat);
    Ref cls = class_of("TurckIpMasterDriver");
    return call(cls, "_parseEventHist", {now, t, r}).object();
}

py::object read_active(Args& a) {
    Ref stat = stat_of(a[0], -1);
    Ref r = read_gom(a[0], "1D 00 3C", stat);
    std::vector<ActiveEvent> act;
    try {
        act = parse_active(family::bytes_of(r, "active events"));
    } catch (const OutOfRange&) {
        throw Error("IndexError", "index out of range");
    }
    py::list out;
    for (const ActiveEvent& e : act) out.append(py::make_tuple(e.port, e.instance, e.source, e.type, e.mode, e.code));
    return out;
}

// Handing an event on to the base driver's event processing.
Ref hand_on(py::handle self, py::handle port, py::handle prefixed) {
    Ref base = held(self, kBaseDrv);
    Ref address = held(self, kAddress);
    Ref parser = attr(class_of("TurckIpMasterDriver"), "_parseRawEvent");
    return call(base, "_processEvent", {port, prefixed, address, parser}, {{"store", Py_False}});
}

Ref prefixed(py::handle offset, py::handle entry) {
    Ref head = Ref::steal(PyTuple_Pack(1, offset.ptr()));
    Ref tail = Ref::steal(PySequence_Tuple(entry.ptr()));
    return Ref::steal(PySequence_Concat(head.get(), tail.get()));
}

void queue_front(py::handle self, py::handle port, py::handle pe) {
    Ref queues = attr(self, "_statusEvents");
    PyObject* q = PyDict_GetItemWithError(queues.get(), port.ptr());
    if (!q) {
        if (PyErr_Occurred()) throw py::error_already_set();
        Ref nl = Ref::steal(PyList_New(0));
        if (PyDict_SetItem(queues.get(), port.ptr(), nl.get()) < 0) throw py::error_already_set();
        q = nl.get();
    }
    if (PyList_Insert(q, 0, pe.ptr()) < 0) throw py::error_already_set();
}

// The new entries of `port` in the history read: from after the remembered newest entry.
Ref new_entries(py::handle self, py::handle entries, py::handle port) {
    Ref list = Ref::steal(PySequence_List(entries.ptr()));
    Ref last_map = attr(self, "_lastEvent");
    PyObject* last = PyDict_GetItemWithError(last_map.get(), port.ptr());
    if (!last && PyErr_Occurred()) throw py::error_already_set();
    Py_ssize_t start = 0;
    Ref held = last ? Ref::borrow(last) : Ref();
    if (last && is_true(held)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
            const int eq = PyObject_RichCompareBool(PyList_GET_ITEM(list.get(), i), held.get(), Py_EQ);
            if (eq < 0) throw py::error_already_set();
            if (eq) {
                start = i + 1;
                break;
            }
        }
    }
    return Ref::steal(PyList_GetSlice(list.get(), start, PyList_GET_SIZE(list.get())));
}

Ref port_entries(py::handle hist_map, py::handle port) {
    PyObject* e = PyObject_GetItem(hist_map.ptr(), port.ptr());
    if (!e) {
        PyErr_Clear();
        return Ref();
    }
    return Ref::steal(e);
}

void remember_newest(py::handle self, py::handle port, py::handle entries) {
    Ref last_map = attr(self, "_lastEvent");
    Ref newest = Ref::steal(PySequence_GetItem(entries.ptr(), PySequence_Length(entries.ptr()) - 1));
    if (PyObject_SetItem(last_map.get(), port.ptr(), newest.get()) < 0) throw py::error_already_set();
}

py::object none3() { return py::make_tuple(py::none(), py::none(), false); }

py::object read_from_history(Args& a) {
    py::handle self = a[0], port = a[1];
    const bool store = truth(a[3]);
    {
        Ref timer = attr(self, "_eventTimer");
        if (truth(timer)) {
            Ref base = held(self, kBaseDrv);
            Ref address = held(self, kAddress);
            Ref r = call(base, "_readEventBuffer", {address, port});
            Ref p = nth(r, 0), ev = nth(r, 1);
            if (truth(ev)) return py::make_tuple(py::reinterpret_borrow<py::object>(p.handle()), py::reinterpret_borrow<py::object>(ev.handle()), false);
        }
    }
    Ref queues = attr(self, "_statusEvents");
    Ref ports;
    if (family::none(port) && PyDict_Size(queues.get()) > 0) {
        Ref keys = Ref::steal(PyDict_Keys(queues.get()));
        ports = Ref::steal(PyList_GetSlice(keys.get(), 0, 1));
    } else {
        Ref parsed = call(self, "_parsePorts", {port});
        ports = Ref::steal(PySequence_List(parsed.get()));
    }
    Ref hand_port, event;
    if (PyList_GET_SIZE(ports.get()) == 1 && PyDict_Contains(queues.get(), PyList_GET_ITEM(ports.get(), 0)) == 1) {
        hand_port = Ref::borrow(PyList_GET_ITEM(ports.get(), 0));
        Ref q = Ref::steal(PyObject_GetItem(queues.get(), hand_port.get()));
        Ref pe = call(q, "pop");
        if (PyObject_Length(q.get()) == 0) PyDict_DelItem(queues.get(), hand_port.get());
        event = hand_on(self, hand_port, pe);
    } else {
        Ref hist = call(self, "_readEventHist");
        Ref offset = nth(hist, 0), map = nth(hist, 1);
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(ports.get()) && !hand_port; ++k) {
            Ref p = Ref::borrow(PyList_GET_ITEM(ports.get(), k));
            Ref entries = port_entries(map, p);
            if (!entries || !is_true(entries)) continue;
            Ref fresh = new_entries(self, entries, p);
            if (PyList_GET_SIZE(fresh.get()) == 0) continue;
            Ref first;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fresh.get()); ++i) {
                Ref pe = prefixed(offset, PyList_GET_ITEM(fresh.get(), i));
                if (first || store) queue_front(self, p, pe);
                if (!first) first = std::move(pe);
            }
            remember_newest(self, p, entries);
            hand_port = std::move(p);
            event = hand_on(self, hand_port, first);
        }
        if (!hand_port) return none3();
    }
    if (!event || event.is_none()) return none3();
    return py::make_tuple(py::reinterpret_borrow<py::object>(hand_port.handle()), py::reinterpret_borrow<py::object>(event.handle()), false);
}

// Whether a port has an event waiting: its queue, or new history entries, which are queued unprocessed.
bool has_event(py::handle self, py::handle port) {
    Ref queues = attr(self, "_statusEvents");
    if (PyDict_Contains(queues.get(), port.ptr()) == 1) return true;
    Ref hist = call(self, "_readEventHist");
    Ref offset = nth(hist, 0), map = nth(hist, 1);
    Ref entries = port_entries(map, port);
    if (!entries || !is_true(entries)) return false;
    Ref fresh = new_entries(self, entries, port);
    if (PyList_GET_SIZE(fresh.get()) == 0) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fresh.get()); ++i) {
        Ref pe = prefixed(offset, PyList_GET_ITEM(fresh.get(), i));
        queue_front(self, port, pe);
    }
    remember_newest(self, port, entries);
    return true;
}

py::object status_direct(Args& a) {
    py::handle self = a[0], port = a[1];
    Ref ports;
    if (PyList_Check(port.ptr())) {
        ports = Ref::steal(PySequence_List(port.ptr()));
    } else if (family::none(port)) {
        ports = Ref::steal(PyList_New(0));
        for (long long p = 0; p < num_ports(self); ++p) {
            Ref r = int_ref(p);
            PyList_Append(ports.get(), r.get());
        }
    } else {
        ports = Ref::steal(PyList_New(0));
        PyList_Append(ports.get(), port.ptr());
    }
    Ref result = Ref::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ports.get()); ++i) {
        Ref p = Ref::borrow(PyList_GET_ITEM(ports.get(), i));
        Ref modes = held(self, kPortModes);
        Ref mode = Ref::steal(PyObject_GetItem(modes.get(), p.get()));
        Ref on = call(mode, "activated");
        const bool found = is_true(on) && has_event(self, p);
        PyList_Append(result.get(), found ? Py_True : Py_False);
    }
    if (family::none(port) || PyList_Check(port.ptr())) return std::move(result).object();
    return Ref::borrow(PyList_GET_ITEM(result.get(), 0)).object();
}

py::object events_state(Args& a) {
    const long long code = family::int_of(a[1], "code");
    if (code == 0xFF22 || code == 0xFF21) {
        if (PyObject_SetItem(a[6].ptr(), a[4].ptr(), code == 0xFF22 ? Py_True : Py_False) < 0) throw py::error_already_set();
    }
    return py::none();
}

}  // namespace event_ops

void add_event_ops(Bodies& b) {
    using namespace event_ops;
    b["_parseEventHist"] = parse_hist;
    b["_parseRawEvent"] = parse_raw;
    b["_readEventHist"] = read_hist;
    b["_readEventsActive"] = read_active;
    b["_readEventFromHistory"] = read_from_history;
    b["readEvent"] = [](Args& a) -> py::object { return call(a[0], "_readEventFromHistory", {a[1], a[2], a[4]}).object(); };
    b["_getStatusEventAvailableDirect"] = status_direct;
    b["getStatusEventAvailable"] = [](Args& a) -> py::object { return call(a[0], "_getStatusEventAvailableDirect", {a[1]}).object(); };
    b["_processMasterEventsState"] = events_state;
    b["disableEventChecking"] = [](Args&) -> py::object { return py::none(); };
    b["enableEventChecking"] = [](Args&) -> py::object { return py::none(); };
}

}  // namespace tv::turck
