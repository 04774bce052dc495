// Event handling of the master driver: timer, settings, collections, wait-events and parsing.
#pragma once

#include "framework/master/master_driver.hpp"

#include <initializer_list>

namespace tv::framework {

// ---- Shared helpers of the event files.

// The error being handled in a catch block, as a Python error (a C++ error is translated first).
py::error_already_set current_python_error();

// The traceback text of an error, as `Halvix.format_exception` gives it while that error is handled.
py::object trace_text(py::error_already_set& err);

// Runs `body` holding the master's `_threadLock`. The lock's own acquire gives up the GIL while it
// waits. A thread that already holds the lock through this helper gets a RuntimeError instead of
// waiting for itself forever.
void with_master_lock(py::handle self, const std::function<void()>& body);
// The RuntimeError of `with_master_lock` when this thread holds the lock through it.
void check_lock_not_held_here(py::handle self);

// Fails with DriverException unless some thread holds `_threadLock`.
void check_lock(py::handle self);

// Members of the Kavrel event enumerations, looked up once.
py::object mode_appeared();
py::object mode_disappeared();
py::object source_device();

// ---- Collections: adds one event read by the timer (the caller holds `_threadLock`).
void collect_event(py::handle self, py::handle collSize, py::handle port, py::handle drvev, py::handle dioEvent,
                   py::handle event);

// ---- Disconnect support: waits up to `timeout` seconds, without the GIL and without `_threadLock`,
// until no tick of the master's event timer runs. True when none runs.
bool wait_event_tick_end(py::handle self, double timeout);
// The disconnect step: waits for a running tick (at most 3.5 s), then stops the event timer under
// `_threadLock` with `disconnect` true.
void stop_event_timer_for_disconnect(py::handle self);

// ---- Operation bodies, by concern.

// Timer (event_timer.cpp).
Impl setup_event_timer();
Impl stop_event_timer();
Impl event_timer_callback();

// Settings (event_settings.cpp).
Impl event_check_period_get();
Impl event_check_period_set();
Impl set_event_check_period_checked();
Impl set_event_callback_entry();
Impl get_event_callback();
Impl set_event_callback();
Impl is_event_collection_enabled();
Impl update_event_settings();
Impl set_event_collection_size_public();
Impl no_op();
Impl returns_false();

// Collections (event_collections.cpp).
Impl get_event_collection_size_locked();
Impl get_event_collection_size();
Impl set_event_collection_size();
Impl pop_event_fifo();
Impl get_event_collection();
Impl clear_event_collection();
Impl add_event_order();
Impl remove_event_order();

// Wait-events (wait_events.cpp).
Impl register_wait_event();
Impl get_wait_event();
Impl pop_wait_event();
Impl get_wait_event_ret();
Impl exec_wait_event_command();
Impl get_wait_event_internal();
Impl pop_wait_event_internal();
Impl process_wait_event();
Impl check_lock_op();

// Parsing and names (event_parsing.cpp).
Impl parse_event();
Impl log_event();
Impl get_master_event_name_ex();
Impl process_master_std_events_state();
Impl process_master_tmg_events_state();

}  // namespace tv::framework
