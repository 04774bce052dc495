#include "framework/transport/comm_drivers.hpp"

#include "common/pyutil.hpp"

namespace tv::framework {

namespace {

PyObject* const key_usb_tmg_state = interned("_processUsbMasterTmgEventsState");
PyObject* const key_num_ports = interned("numPorts");

}  // namespace

Impl usb_init() {
    Impl base = comm_driver_init();
    return [base](Args& a) -> py::object {
        base(a);
        setattr(a[0], key_stream, py::none());
        return py::none();
    };
}

Impl usb_clear_stream_buffer() {
    return [](Args& a) -> py::object {
        // A plain reference: the wait for the queue's mutex may end this thread at interpreter exit.
        PyObject* queue = PyObject_GetAttr(a[0].ptr(), key_stream);
        if (!queue) throw py::error_already_set();
        if (queue == Py_None) {
            Py_DECREF(queue);
            setattr(a[0], key_stream, new_stream_queue());
            return py::none();
        }
        try {
            clear_stream_queue(queue);
        } TV_PASS_THREAD_EXIT catch (...) {
            Py_DECREF(queue);
            throw;
        }
        Py_DECREF(queue);
        return py::none();
    };
}

Impl usb_get_stream_buffer() {
    return [](Args& a) -> py::object { return getattr(a[0], key_stream); };
}

Impl usb_process_event() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], store = a[6];
        bool storing = is_true(store);
        if (storing && getattr(self, key_event_order).is_none()) setattr(self, key_event_order, new_order_queue());
        // Held as Refs across the parser and the hook, which are Python code.
        Ref hook = Ref::from(or_none(a[5]));
        if (hook.is_none() || !is_true(hook)) hook = Ref::from(getattr(self, key_usb_tmg_state));
        Ref events = Ref::from(getattr(self, key_events)), order = Ref::from(getattr(self, key_event_order));
        Ref counters = Ref::from(getattr(self, key_event_counters));
        Ref bufsize = Ref::from(getattr(self, key_buffer_size));
        return process_event_ex(a[1], a[2], a[3], events, order, counters, bufsize, a[4], hook, store);
    };
}

Impl usb_events_state(const char* updater) {
    std::string name = updater;
    return [name](Args& a) -> py::object {
        Ref update = Ref::from(fw_class("IoddMasterDriver").attr(name.c_str()));
        Ref wrong = Ref::from(getattr(a[0], key_wrong_device)), lost = Ref::from(getattr(a[0], key_lost_device));
        call(update, {a[1], a[2], a[3], a[4], a[5], wrong, lost});
        return py::none();
    };
}

Impl usb_status_event_available() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], port = a[1];
        call_method(self, key_check_update, {});
        return with_lock(self, key_thread_lock, [&] {
            py::object num_ports = port.is_none() ? getattr(self, key_num_ports) : py::object(py::int_(0));
            return events_available(getattr(self, key_events), port, num_ports);
        });
    };
}

}  // namespace tv::framework
