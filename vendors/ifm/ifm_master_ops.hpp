// Bodies of the IfmMasterDriver operations, by name, for the class statement to attach, and the calls
// they share. Each body gets its arguments in the order of its row (self first for instance operations).
#pragma once

#include "common/family/family.hpp"
#include "vendors/ifm/ifm_values.hpp"

#include <mutex>
#include <string>

namespace tv::ifm {

namespace py = pybind11;

// Port mode, configuration and the port count.
void add_ifm_port_ops(family::Bodies& bodies);
// ISDU read and write, device information, data storage.
void add_ifm_isdu_ops(family::Bodies& bodies);
// Process data, pins and SIO values, multi-data.
void add_ifm_pd_ops(family::Bodies& bodies);
// Events, master events, the description, streaming, subscriptions and push set-up.
void add_ifm_event_ops(family::Bodies& bodies);
// getStatusEventAvailable of the USB master.
void add_ifm_usb_event_ops(family::Bodies& bodies);

// `self._getStat(port)`.
Ref ifm_stat(py::handle self, py::handle port);
// One port number: an int, or a float truncated; TypeError otherwise.
long long ifm_port(py::handle port);
// `IoddMasterDriver.<name>` and `IoddMasterDriver.<enumName>(value)`.
Ref ifm_master_attr(const char* name);
// `<name>` of the vendor module, and `IfmCommDriver.PortStatus`.
Ref ifm_vendor_attr(const char* name);
Ref ifm_port_status_class();
// `<name>` of the utility module.
Ref ifm_halvix_attr(const char* name);
// Raises `exc` (an exception instance).
[[noreturn]] void ifm_raise(const Ref& exc);
bool ifm_isinstance(py::handle obj, py::handle cls);
bool ifm_equals(py::handle a, py::handle b);
Ref ifm_enum(const char* enum_name, long long value);
// `int(value)`.
Ref ifm_int(py::handle value);
// The registry's logger `level(fmt, args...)`, when there is a logger.
void ifm_log(const char* level, const char* fmt, std::initializer_list<py::handle> args);
// Guards `_lastEvent`, `_statusEvents` and the port caches; never held across an exchange.
std::recursive_mutex& ifm_state_mutex();
// A list of this code's own.
void ifm_list_add(const Ref& list, py::handle value);
// `d[key] = value`.
void ifm_set_item(py::handle d, py::handle key, py::handle value);
// `self._getTlgValue(adr, stat, data, iodd=iodd, noLock=noLock)`. With `plain`, the class's own operation
// leaves the text of a plain answer's value there and gives an empty reference.
Ref ifm_tlg_value(py::handle self, py::handle adr, py::handle stat, py::handle data, py::handle iodd,
                  py::handle no_lock, std::string* plain = nullptr);

}  // namespace tv::ifm
