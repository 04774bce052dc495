// Operations of the comm-driver mixins, grouped by concern; the class statements put them in order.
#pragma once

#include "framework/core/member_lock.hpp"
#include "framework/transport/transport.hpp"

#include "common/pyutil.hpp"
#include "common/family/call.hpp"


namespace tv::framework {

// Kept visible next to the master's call_method(obj, const char*, ...) where both are in scope.
using tv::call_method;

// Attribute and method names shared by the comm-driver files.
inline PyObject* const key_events = interned("events");
inline PyObject* const key_event_order = interned("eventOrder");
inline PyObject* const key_event_counters = interned("eventCounters");
inline PyObject* const key_buffer_size = interned("_eventBufferSize");
inline PyObject* const key_wrong_device = interned("_wrongDevice");
inline PyObject* const key_lost_device = interned("_lostDevice");
inline PyObject* const key_has_conn_err = interned("_hasConnErr");
inline PyObject* const key_check_update = interned("_checkUpdateEvents");
inline PyObject* const key_stream = interned("_pdStreamBuffer");
inline PyObject* const key_thread_lock = interned("_threadLock");
inline PyObject* const key_handle = interned("handle");
inline PyObject* const key_discover = interned("discover");
inline PyObject* const key_popleft = interned("popleft");
inline PyObject* const key_remove = interned("remove");
inline PyObject* const key_get_master = interned("getMaster");
inline PyObject* const key_get_usb_master_info = interned("getUsbMasterInfo");

// The steps of a forced disconnect: each runs even when one before it failed, and the first failure is kept
// as the exception object in a `Ref` (nothing of pybind11's lives across the steps that follow) and raised by
// `finish`. Without force a failing step ends the disconnect at once.
class DisconnectSteps {
public:
    explicit DisconnectSteps(bool forced) : forced_(forced) {}
    template <typename F>
    void run(F&& step) {
        if (!forced_) return step();
        try {
            step();
        } TV_PASS_THREAD_EXIT catch (...) {
            Ref caught = family::caught_exception();
            if (!first_) first_ = std::move(caught);
        }
    }
    bool failed() const { return static_cast<bool>(first_); }
    void finish() {
        if (first_) family::raise_caught(std::move(first_));
    }

private:
    bool forced_;
    Ref first_;
};

// True for None and for an empty or false value.
inline bool none_or_empty(py::handle value) { return value.is_none() || !is_true(value); }

// A required key: the host's key-lookup error when absent.
inline py::object item(py::handle obj, const char* key) {
    return steal_or_throw(PyObject_GetItem(obj.ptr(), py::str(key).ptr()));
}

// Raw event parsers of CommDriver.
Impl parse_tmg_raw_event();
Impl parse_rest_event();

// The shared event store of CommDriver.
Impl comm_driver_init();
Impl process_event_tmg();
Impl process_event_ex();
// Parses one raw event and stores its driver event tuple: the body of `_processEventEx`.
py::object process_event_ex(py::handle port, py::handle ret, py::handle address, py::handle events,
                            py::handle eventOrder, py::handle eventCounters, py::handle eventBufferSize,
                            py::handle parseRawEvent, py::handle processMasterEventsState, py::handle store);

// UsbCommDriver.
Impl usb_init();
Impl usb_clear_stream_buffer();
Impl usb_get_stream_buffer();
Impl usb_process_event();
// A master-state hook that hands the object's state maps to the master driver's static `updater`.
Impl usb_events_state(const char* updater);
Impl usb_status_event_available();

// IpCommDriver.
Impl ip_init();
Impl ip_has_connection_error();
Impl ip_get_lost_device_info();
Impl ip_clear_status();
Impl ip_get_wrong_device_info();
Impl ip_read_event_buffer();
Impl ip_process_event();
Impl ip_events_state(const char* updater);
Impl ip_status_event_available();
Impl ip_try_get_master_info();

// `map.get(key, dflt)`.
py::object map_get(py::handle map, py::handle key, py::handle dflt);
// Whether a port map holds waiting events: one bool for `port`, or a list of `numPorts` bools when
// `port` is none.
py::object events_available(py::handle port_map, py::handle port, py::handle numPorts);
// The new arrival-order queue of stored events: unbounded.
py::object new_order_queue();

// Empties a process-data stream queue in place under its own mutex.
void clear_stream_queue(py::handle queue);
// A new process-data stream queue.
py::object new_stream_queue();

}  // namespace tv::framework
