// Operations of the comm-driver mixins, grouped by concern; the class statements put them in order.
#pragma once

#include "framework/transport/transport.hpp"

#include "common/pyutil.hpp"


namespace tv::framework {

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

// Takes the Python lock `self.<lock_name>` and gives a plain reference to it: a thread ended at
// interpreter exit while it waits has nothing to drop.
PyObject* acquire_lock(py::handle self, PyObject* lock_name);
// Releases the lock and drops the reference; `failing` keeps the error in flight the one reported.
void release_lock(PyObject* lock, bool failing);

// Runs `body` holding the Python lock `self.<lock_name>`; the lock is released on every exit.
template <class Body>
py::object with_lock(py::handle self, PyObject* lock_name, Body&& body) {
    PyObject* lock = acquire_lock(self, lock_name);
    py::object result;
    try {
        result = body();
    } TV_PASS_THREAD_EXIT catch (...) {
        release_lock(lock, true);
        throw;
    }
    release_lock(lock, false);
    return result;
}

}  // namespace tv::framework
