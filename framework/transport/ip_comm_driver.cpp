#include "framework/transport/comm_drivers.hpp"

#include "common/pyutil.hpp"

#include <utility>

namespace tv::framework {

namespace {

PyObject* const key_unknown_streams = interned("_pdUnknownStreams");
PyObject* const key_tmg_state = interned("_processIpMasterTmgEventsState");
PyObject* const key_message = interned("message");

void set_item(py::handle map, py::handle key, py::handle value) {
    if (PyObject_SetItem(map.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object get_item(py::handle map, py::handle key) { return steal_or_throw(PyObject_GetItem(map.ptr(), key.ptr())); }

// The one place where an address gets its per-master state. Gives the address's event map and order
// queue when the event is stored, else two nones.
std::pair<py::object, py::object> admit_address(py::handle self, py::handle address, bool store) {
    py::object events_map = py::none(), order = py::none();
    if (store) {
        py::object events = getattr(self, key_events), orders = getattr(self, key_event_order);
        if (!contains(events, address)) {
            set_item(events, address, py::dict());
            set_item(orders, address, new_order_queue());
        }
        events_map = get_item(events, address);
        order = get_item(orders, address);
    }
    py::object counters = getattr(self, key_event_counters);
    if (!contains(counters, address)) set_item(counters, address, py::dict());
    py::object wrong = getattr(self, key_wrong_device);
    if (!contains(wrong, address)) {
        set_item(wrong, address, py::dict());
        set_item(getattr(self, key_lost_device), address, py::dict());
    }
    return {events_map, order};
}

// The per-port map that `member` holds for `address`, an empty one when there is none.
py::object address_map(py::handle self, PyObject* member, py::handle address) {
    return map_get(getattr(self, member), address, py::dict());
}

py::object pair(py::handle a, py::handle b) { return py::make_tuple(a, b); }

py::object read_event(py::handle self, py::handle address, py::object port) {
    py::object order = map_get(getattr(self, key_event_order), address, py::none());
    if (!order.is_none() && is_true(order)) {
        if (port.is_none())
            port = call_method(order, key_popleft, {});
        else if (contains(order, port))
            call_method(order, key_remove, {port});
        else
            return pair(py::none(), py::none());
    }
    if (port.is_none()) return pair(py::none(), py::none());
    py::object queue = map_get(address_map(self, key_events, address), port, py::none());
    if (queue.is_none() || !is_true(queue)) return pair(py::none(), py::none());
    return pair(port, call_method(queue, key_popleft, {}));
}

}  // namespace

Impl ip_init() {
    Impl base = comm_driver_init();
    return [base](Args& a) -> py::object {
        base(a);
        setattr(a[0], key_event_order, py::dict());
        setattr(a[0], key_stream, py::dict());
        setattr(a[0], key_unknown_streams, py::dict());
        return py::none();
    };
}

Impl ip_has_connection_error() {
    return [](Args& a) -> py::object {
        py::object errors = getattr(a[0], key_has_conn_err);
        if (!is_none(a[1]) && is_true(a[1])) return map_get(errors, a[1], py::bool_(false));
        return errors;
    };
}

Impl ip_get_lost_device_info() {
    return [](Args& a) -> py::object {
        return map_get(address_map(a[0], key_lost_device, a[1]), a[2], py::bool_(false));
    };
}

Impl ip_get_wrong_device_info() {
    return [](Args& a) -> py::object { return map_get(address_map(a[0], key_wrong_device, a[1]), a[2], py::none()); };
}

Impl ip_clear_status() {
    return [](Args& a) -> py::object {
        for (PyObject* member : {key_lost_device, key_wrong_device}) {
            py::object ports = map_get(getattr(a[0], member), a[1], py::none());
            if (ports.is_none() || !is_true(ports) || !contains(ports, a[2])) continue;
            if (is_true(get_item(ports, a[2]))) set_item(ports, a[2], py::bool_(false));
        }
        return py::none();
    };
}

Impl ip_read_event_buffer() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], address = a[1], port = a[2];
        call_method(self, key_check_update, {address});
        return with_lock(self, key_thread_lock,
                         [&] { return read_event(self, address, py::reinterpret_borrow<py::object>(port)); });
    };
}

Impl ip_process_event() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], address = a[3], store = a[6];
        // Held as Refs across the parser and the hook, which are Python code.
        auto admitted = admit_address(self, address, is_true(store));
        Ref events_map = Ref::from(std::move(admitted.first)), order = Ref::from(std::move(admitted.second));
        Ref counters = Ref::from(get_item(getattr(self, key_event_counters), address));
        Ref hook = Ref::from(or_none(a[5]));
        if (hook.is_none() || !is_true(hook)) hook = Ref::from(getattr(self, key_tmg_state));
        Ref bufsize = Ref::from(getattr(self, key_buffer_size));
        return process_event_ex(a[1], a[2], address, events_map, order, counters, bufsize, a[4], hook, store);
    };
}

Impl ip_events_state(const char* updater) {
    std::string name = updater;
    return [name](Args& a) -> py::object {
        py::handle self = a[0], address = a[4];
        Ref update = Ref::from(fw_class("IoddMasterDriver").attr(name.c_str()));
        Ref wrong = Ref::from(get_item(getattr(self, key_wrong_device), address));
        Ref lost = Ref::from(get_item(getattr(self, key_lost_device), address));
        call(update, {a[1], a[2], a[3], address, a[5], wrong, lost});
        return py::none();
    };
}

Impl ip_status_event_available() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], address = a[1];
        call_method(self, key_check_update, {address});
        return with_lock(self, key_thread_lock,
                         [&] { return events_available(address_map(self, key_events, address), a[2], a[3]); });
    };
}

Impl ip_try_get_master_info() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], addr = a[1];
        try {
            py::object registry = base_driver_class().attr("commonDrivers");
            py::object master = is_true(registry.attr("checkMasterDriver")(addr))
                                    ? registry.attr("getMasterDriver")(addr)
                                    : call_method(self, key_get_master, {addr});
            return pair(master.attr("getCachedMasterInfo")(), py::none());
        } catch (py::error_already_set& e) {
            if (!e.matches(halvix_attr("DriverException"))) throw;
            py::object exc = e.value();
            py::object message = getattr_or_null(exc, key_message);
            if (!message) message = py::str(exc);
            py::object text = is_true(message)
                                  ? steal_or_throw(PyUnicode_FromFormat("failed to read master (%S)", message.ptr()))
                                  : py::object(py::str("failed to read master"));
            py::object iodd = halvix_attr("CommonDriverManager").attr("iodd");
            if (!iodd.is_none()) iodd.attr("_logger").attr("warning")("%s: %s", addr, text);
            return pair(py::none(), steal_or_throw(PyUnicode_FromFormat("Error: %U", text.ptr())));
        }
    };
}

}  // namespace tv::framework
