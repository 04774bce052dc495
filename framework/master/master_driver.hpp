// Operations of the generic master driver, grouped by concern; the class statement puts them in order.
#pragma once

#include "common/family/bodies.hpp"
#include "common/family/convert.hpp"
#include "framework/core/class_util.hpp"

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace tv::framework {

// Bodies (and doc texts) of the class statement's operations, by operation name.
using OpBodies = family::Bodies;

// The master object: construction, identity, state queries, statistics and thread stop.
void add_object_ops(OpBodies& bodies);
// The abstract interface that the master families implement.
void add_interface_ops(OpBodies& bodies);
// Port selection and per-port results.
void add_port_ops(OpBodies& bodies);
// Port-mode caches and device checks.
void add_port_cache_ops(OpBodies& bodies);
// Reconnect, connect statistics and the shared disconnect steps.
void add_connection_ops(OpBodies& bodies);
// The data-storage object codec.
void add_data_storage_ops(OpBodies& bodies);
// Process-data streaming and live plots.
void add_stream_ops(OpBodies& bodies);
// The IO-Link vendor-ID table.
void add_vendor_table_ops(OpBodies& bodies);

// The event and wait-event operations with their parameters and no bodies: the master driver and the
// placeholder master declare the same rows.
std::vector<Op> event_op_rows();

// The master driver class, looked up at call time.
inline py::object master_class() { return fw_class("IoddMasterDriver"); }

using family::is_list;

// The master's port selection as a list of indices (`_parsePorts` of the base class).
py::list parse_ports(py::handle self, py::handle ports, py::handle data);

// The logger of a host API object, or of the registry's one when `iodd` is absent, None or empty; None
// when there is none.
py::object host_logger(py::handle iodd = {});

// The texts of `parts` (`str` of each) joined; texts with lone surrogates pass unchanged.
py::str text_of(std::initializer_list<py::handle> parts);
// Python's `a == b` for an integer `b`.
inline bool equals(py::handle a, long b) { return a.equal(py::int_(b)); }
// Raises the exception class `cls` of the utility module with one message.
[[noreturn]] void fail(const char* cls, py::handle message);

// Whether a pending Python error, or a C++ failure, is an `Exception` (not a system exit or interrupt).
bool is_exception(py::error_already_set& e);
// The text of a failure as `str(error)` gives it.
py::str error_text(py::error_already_set& e);

// Sleeps the calling thread through the time module (the GIL is given up while it sleeps). Plain
// references only: a thread ended at interpreter exit may be unwound out of the sleep.
void sleep_seconds(double secs);

}  // namespace tv::framework
