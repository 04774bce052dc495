// Operations of CommonMasterDriver, grouped by concern; the class statement puts them in order.
#pragma once

#include "framework/master/master_driver.hpp"

namespace tv::framework {

// Port activation and the port caches after a configuration.
Impl activate_ports_ex();
Impl activate_read_port_modes();
Impl activate_set_port_configs();
Impl activate_deactivate_ports();
Impl update_port_cfg();

// Data-storage and inspection mapping.
Impl cfg_to_backup_mode();
Impl parse_ds_mode();

// Device listing.
Impl get_devices();

// Helpers shared by these operations.
namespace master_util {

// logger.<level>(fmt, args...); nothing without a logger.
void log(py::handle logger, const char* level, const char* fmt, std::initializer_list<py::handle> args);
// The monotonic clock of the time module, in seconds.
double now_secs();
// The index of `port` in a per-port list of `size` entries: TypeError for a non-integer,
// IndexError outside 0 to size - 1.
Py_ssize_t port_index(py::handle port, Py_ssize_t size);
// The entry for `port` of a per-port list (bounds-checked).
py::object get_entry(py::handle list, py::handle port);
void set_entry(py::handle list, py::handle port, py::handle value);
// Mode.activated of a cached mode; an entry never read (None) counts as not activated.
bool mode_activated(py::handle mode);
// A master enumeration member: IoddMasterDriver.<cls>.<member>.
py::object member(const char* cls, const char* name);

}  // namespace master_util

}  // namespace tv::framework
