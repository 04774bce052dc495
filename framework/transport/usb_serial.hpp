// Operations of the USB serial transport classes, grouped by concern; the class statements put them in order.
#pragma once

#include "framework/transport/transport.hpp"

#include "common/family/clock.hpp"
#include "common/family/names.hpp"

#include <initializer_list>

namespace tv::framework {

// SerialBaseDriver: construction, opening masters and their information.
Impl serial_base_init();
Impl serial_get_master();
Impl serial_get_master_info();
Impl serial_get_master_info_pair();
Impl serial_exist();
Impl serial_usb_to_name_code();
// SerialBaseDriver: the enumeration of USB serial masters.
Impl serial_get_serial_masters();

// UsbSerialMasterDriver: construction, options and the serial link.
Impl usb_master_init();
Impl usb_master_refresh_options();
Impl usb_master_connected();
Impl usb_master_connect();
Impl usb_master_disconnect();
Impl usb_master_reconnect();
// UsbSerialMasterDriver: status, event checking, port restore and the event buffer.
Impl usb_master_get_usb_master_info();
Impl usb_master_clear_status();
Impl usb_master_disable_event_checking();
Impl usb_master_enable_event_checking();
Impl usb_master_has_connection_error();
Impl usb_master_reconfigure_ports();
Impl usb_master_get_wrong_device_info();
Impl usb_master_read_event_buffer();

// UsbSerial: the per-port device driver.
Impl usb_device_init();
Impl usb_device_connected();
Impl usb_device_connect();
Impl usb_device_disconnect();
Impl usb_device_read();
Impl usb_device_write();
Impl usb_device_update_timeout();
Impl usb_device_repr();

// Helpers shared by these operations.
namespace usb_util {

// The serial-port package as the framework module imported it.
py::object serial_module();
// The port listing of the serial-port package, looked up at each call so that it can be replaced.
py::object list_ports();
// The driver registry.
py::object registry();
// Whether a pending Python error is one of the named classes of the serial-port package.
bool is_serial_error(py::error_already_set& e, const char* cls);
// Python's `a == b`.
bool equal(py::handle a, py::handle b);
// `obj.name(args..., **{kwnames[i]: kwvalues[i]})` through vectorcall; `kwnames` is a kept tuple.
py::object call_kw(py::handle obj, PyObject* name, std::initializer_list<py::handle> args, PyObject* kwnames,
                   std::initializer_list<py::handle> kwvalues);
// `mapping.get(key, dflt)`.
py::object get(py::handle mapping, const char* key, py::handle dflt);
// Closes a serial port object; a failure is swallowed (the caller is already failing or replacing it).
void close_quietly(py::handle port);
// Writes a line through the host API's logger at `level` when the registry has a host object.
void log(const char* level, const char* fmt, std::initializer_list<py::handle> args);

}  // namespace usb_util

}  // namespace tv::framework
