#include "framework/transport/comm_drivers.hpp"

#include "common/family/convert.hpp"
#include "common/pyutil.hpp"

#include <optional>
#include <vector>

namespace tv::framework {

namespace {

PyObject* const key_process_event = interned("_processEvent");
PyObject* const key_append = interned("append");
PyObject* const key_maxlen = interned("maxlen");
PyObject* const key_mutex = interned("mutex");
PyObject* const key_queue = interned("queue");
PyObject* const key_clear = interned("clear");

py::object item(py::handle obj, py::handle key) { return steal_or_throw(PyObject_GetItem(obj.ptr(), key.ptr())); }

// Appends the tuple to the port's bounded queue and the port to the arrival order. When the queue is
// full, its oldest tuple goes, and with it the oldest order entry of the port.
void store_event(py::handle port, py::handle drvev, py::handle events, py::handle order, py::handle bufsize) {
    getattr(order, key_append);  // an order that cannot take the entry fails before anything is stored
    if (!contains(events, port)) {
        Ref made = Ref::from(fw().attr("deque")(py::tuple(), bufsize));
        if (PyObject_SetItem(events.ptr(), port.ptr(), made.get()) < 0) throw py::error_already_set();
    }
    Ref queue = Ref::from(item(events, port));
    Ref maxlen = Ref::from(getattr(queue, key_maxlen));
    Py_ssize_t len = PyObject_Size(queue.get());
    if (len < 0) throw py::error_already_set();
    bool full = !maxlen.is_none() && len >= maxlen.handle().cast<Py_ssize_t>();
    call_method(queue, key_append, {drvev});
    if (full) {
        if (maxlen.handle().cast<Py_ssize_t>() == 0) return;  // the new tuple itself was dropped
        PyObject* r = PyObject_CallMethodOneArg(order.ptr(), key_remove, port.ptr());
        if (!r) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
            PyErr_Clear();
        }
        Py_XDECREF(r);
    }
    call_method(order, key_append, {port});
}

}  // namespace

py::object map_get(py::handle map, py::handle key, py::handle dflt) {
    if (PyDict_Check(map.ptr())) {
        PyObject* v = PyDict_GetItemWithError(map.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(dflt);
    }
    static PyObject* const key_get = interned("get");
    return call_method(map, key_get, {key, dflt});
}

py::object events_available(py::handle port_map, py::handle port, py::handle numPorts) {
    auto waiting = [&](py::handle p) {
        py::object queue = map_get(port_map, p, py::none());
        return !queue.is_none() && is_true(queue);
    };
    if (!port.is_none()) return py::bool_(waiting(port));
    const long long n = family::int_of(numPorts, "numPorts");
    py::list flags;
    for (long long i = 0; i < n; ++i) flags.append(py::bool_(waiting(py::int_(i))));
    return flags;
}

py::object new_order_queue() { return fw().attr("deque")(); }

py::object new_stream_queue() { return py::module_::import("queue").attr("Queue")(); }

void clear_stream_queue(py::handle queue) {
    with_lock(queue, key_mutex, [&] { return call_method(getattr(queue, key_queue), key_clear, {}); });
}

py::object process_event_ex(py::handle port, py::handle ret, py::handle address, py::handle events,
                            py::handle order, py::handle counters, py::handle bufsize, py::handle parser,
                            py::handle hook, py::handle store) {
    // The parser and the hook are Python code: what this frame holds across them is a Ref.
    std::vector<py::object> parsed = unpack(Ref::from(call(parser, {ret, port, address, counters})), 4);
    Ref drvev = Ref::from(std::move(parsed[0])), info = Ref::from(std::move(parsed[1]));
    Ref changed = Ref::from(std::move(parsed[2])), key = Ref::from(std::move(parsed[3]));
    if (is_true(changed)) {
        Ref mode = Ref::from(item(drvev, py::int_(2))), code = Ref::from(item(drvev, py::int_(0)));
        call(hook, {mode, code, info, address, key});
    }
    if (is_true(store)) store_event(key, drvev, events, order, bufsize);
    return std::move(drvev).object();
}

Impl comm_driver_init() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        setattr(self, key_events, py::dict());
        setattr(self, key_event_counters, py::dict());
        setattr(self, key_event_order, py::none());
        setattr(self, key_buffer_size, py::int_(10));
        setattr(self, key_wrong_device, py::dict());
        setattr(self, key_lost_device, py::dict());
        return py::none();
    };
}

Impl process_event_tmg() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], ret = a[1];
        Ref port = Ref::from(item(ret, py::int_(4)));
        Ref start = Ref::steal(PyLong_FromLong(5));
        Ref slice = Ref::steal(PySlice_New(start.get(), Py_None, Py_None));
        Ref payload = Ref::from(item(ret, slice));
        Ref parser = Ref::from(fw_class("CommDriver").attr("_parseTmgRawEvent"));
        call_method(self, key_process_event, {port, payload, a[2], parser});
        return py::none();
    };
}

Impl process_event_ex() {
    return [](Args& a) -> py::object {
        return process_event_ex(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
    };
}

}  // namespace tv::framework
