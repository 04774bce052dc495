#include "framework/master/master_events.hpp"

#include "common/pyutil.hpp"

namespace tv::framework {

namespace {

py::object checked_period(py::handle self, py::handle value) {
    py::object minimum = call_method(self, "getMinEventCheckPeriod");
    py::int_ zero(0);
    const bool positive = compare(value, zero, Py_GT);
    if (positive && minimum.equal(zero)) throw Error("NotSupportedError", "Events not supported by this master");
    if (positive && compare(value, minimum, Py_LT)) {
        host_logger().attr("warning")("Increasing event check period %s to %ss.", value, minimum);
        return minimum;
    }
    return py::reinterpret_borrow<py::object>(value);
}

void store_callback(py::handle self, py::handle port, py::handle callback, py::handle iodd) {
    const bool set = is_true(callback);
    if (set && !PyCallable_Check(callback.ptr())) throw Error("TypeError", "Not a callable");
    // The event timer asks the iodd whether it is connected and has it decode each event: without both, the
    // callback could never be called.
    if (set && (!py::hasattr(iodd, "connected") || !py::hasattr(iodd, "_parseEvent"))) {
        PyErr_Format(PyExc_TypeError,
                     "iodd must be the object that decodes the events for the callback, with 'connected' and "
                     "'_parseEvent(drvev, port, dioEvent, narg)', not %.200s", Py_TYPE(iodd.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object entry = set ? py::object(py::make_tuple(callback, iodd)) : py::object(py::none());
    if (port.is_none()) {
        self.attr("_eventCallback") = entry;
        return;
    }
    py::object callbacks = self.attr("_eventCallbacks");
    if (callbacks.is_none()) {
        callbacks = py::list();
        self.attr("_eventCallbacks") = callbacks;
    }
    // A list made before the port count was known grows to one slot per port.
    py::object nports = self.attr("numPorts");
    while (compare(py::int_(py::len(callbacks)), nports, Py_LT)) call_method(callbacks, "append", {py::none()});
    if (PyObject_SetItem(callbacks.ptr(), port.ptr(), entry.ptr()) < 0) throw py::error_already_set();
}

bool collection_enabled(py::handle self) {
    py::object sizes = self.attr("_eventCollectionSizes");
    if (!is_true(call_method(self, "connected"))) return false;
    if (!compare(self.attr("_eventCheckPeriod"), py::int_(0), Py_GT)) return false;
    py::int_ zero(0);
    if (PyList_Check(sizes.ptr())) {
        for (py::handle s : sizes)
            if (!s.equal(zero)) return true;
    } else if (!sizes.equal(zero)) {
        return true;
    }
    // A registered callback must be served, the all-ports one included.
    if (!self.attr("_eventCallback").is_none()) return true;
    py::object callbacks = self.attr("_eventCallbacks");
    if (PyList_Check(callbacks.ptr()))
        for (py::handle entry : callbacks)
            if (!entry.is_none()) return true;
    return false;
}

}  // namespace

Impl event_check_period_get() {
    return [](Args& a) -> py::object { return a[0].attr("_eventCheckPeriod"); };
}

Impl event_check_period_set() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        with_master_lock(self, [&] {
            Ref period = Ref::from(call_method(self, "_setEventCheckPeriod", {a[1]}));
            call_method(self, "_stopEventTimer");
            set_attr(self, interned("_eventCheckPeriod"), period);
            call_method(self, "_setupEventTimer");
        });
        return py::none();
    };
}

Impl set_event_check_period_checked() {
    return [](Args& a) -> py::object { return checked_period(a[0], a[1]); };
}

Impl set_event_callback_entry() {
    return [](Args& a) -> py::object {
        store_callback(a[0], a[1], a[2], a[3]);
        return py::none();
    };
}

Impl get_event_callback() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], port = a[1];
        py::object entry = py::none();
        with_master_lock(self, [&] {
            if (port.is_none()) {
                entry = self.attr("_eventCallback");
                return;
            }
            py::object callbacks = self.attr("_eventCallbacks");
            if (callbacks.is_none() || !is_true(callbacks)) return;
            entry = steal_or_throw(PyObject_GetItem(callbacks.ptr(), port.ptr()));
        });
        if (entry.is_none()) return entry;
        return steal_or_throw(PySequence_GetItem(entry.ptr(), 0));
    };
}

Impl set_event_callback() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        with_master_lock(self, [&] {
            call_method(self, "_setEventCallback", {a[1], a[2], a[3]});
            call_method(self, "_setupEventTimer");
        });
        return py::none();
    };
}

Impl set_event_collection_size_public() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        with_master_lock(self, [&] {
            call_method(self, "_setEventCollectionSize", {a[1], a[2]});
            call_method(self, "_setupEventTimer");
        });
        return py::none();
    };
}

Impl is_event_collection_enabled() {
    return [](Args& a) -> py::object { return py::bool_(collection_enabled(a[0])); };
}

Impl update_event_settings() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], port = a[1], period = a[2], size = a[3], callback = a[4], iodd = a[5];
        if (period.is_none() && size.is_none() && callback.is_none()) return py::none();
        with_master_lock(self, [&] {
            if (!period.is_none()) {
                // A `Ref` across the stop, which waits for the timer without the GIL.
                Ref checked = Ref::from(call_method(self, "_setEventCheckPeriod", {period}));
                call_method(self, "_stopEventTimer");
                set_attr(self, interned("_eventCheckPeriod"), checked);
            }
            if (!size.is_none()) call_method(self, "_setEventCollectionSize", {port, size});
            if (!callback.is_none()) call_method(self, "_setEventCallback", {port, callback, iodd});
            call_method(self, "_setupEventTimer");
        });
        return py::none();
    };
}

Impl no_op() {
    return [](Args&) -> py::object { return py::none(); };
}

Impl returns_false() {
    return [](Args&) -> py::object { return py::bool_(false); };
}

}  // namespace tv::framework
