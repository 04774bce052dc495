// Operations of the IP and Bluetooth LE transport classes, grouped by concern; the class statements
// put them in order.
#pragma once

#include "framework/transport/transport.hpp"

#include "common/pyutil.hpp"
#include "common/family/clock.hpp"
#include "common/family/link_lock.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace tv::framework {

// ---- Shared helpers.

// The host API's logger, or None while the registry has no host object.
py::object ip_logger();
// `logger.<level>(fmt, args...)` when `logger` is not None.
void log_at(py::handle logger, const char* level, const char* fmt, std::initializer_list<py::handle> args);
// The same on the host API's logger. The logger is the host's code, which may give the GIL up: the caller
// holds the arguments in `Ref`s, never in pybind11 temporaries of the call's own expression.
void log_ip(const char* level, const char* fmt, std::initializer_list<py::handle> args);
// `super(cls, self).<name>(args...)`.
py::object super_call(const char* cls, py::handle self, const char* name, std::initializer_list<py::handle> args);
// The family's driver name: `self.driverName()`.
py::object driver_name(py::handle self);
// The exception class `name` of urllib3.
py::object urllib3_error(const char* name);
// Runs `body` holding the Python lock `lock` (released on every way out). A thread that calls back into
// an operation holding the same lock through this helper gets a RuntimeError instead of waiting for
// itself forever.
py::object with_held_lock(py::handle lock, const char* what, const std::function<py::object()>& body);
// The same for a call that may take `within` seconds alone: the wait for the lock counts against them, and a call
// whose time runs out while it waits fails with `expired`.
py::object with_held_lock(py::handle lock, const char* what, const family::WaitBound& within,
                          const family::WaitExpired& expired, const std::function<py::object()>& body);
py::object with_member_lock(py::handle self, const char* member, const std::function<py::object()>& body);

// An IPv4 network read as `ipaddress.IPv4Network(addr + "/" + netmask, strict=False)` reads it.
struct Ipv4Net {
    uint32_t addr = 0;  // the address as given (host bits may be set)
    int prefix = 32;
    uint32_t mask() const { return prefix == 0 ? 0u : ~uint32_t(0) << (32 - prefix); }
    uint32_t network() const { return addr & mask(); }
    uint32_t broadcast() const { return network() | ~mask(); }
    uint64_t size() const { return uint64_t(1) << (32 - prefix); }
};
// `netmask` as given: "", "24", "/24" or a dotted netmask, with or without "/". Raises the errors of
// the ipaddress module.
Ipv4Net parse_network(const std::string& addr, const std::string& netmask);
std::string dotted(uint32_t addr);

// ---- EthBaseDriver and HttpBaseDriver._getBroadcastIP.
Impl eth_init();
Impl eth_exist();
Impl eth_refresh_options();
Impl http_broadcast_ip();

// ---- HttpBaseDriver: pool, requests, connected list.
Impl http_init();
Impl http_close();
Impl http_is_connected();
Impl http_add_connected();
Impl http_remove_connected();
Impl http_init_http();
Impl http_request(const char* method, bool with_body);
Impl http_req_http();
Impl http_send_rcv();
// The text with the values of secret JSON keys masked, for log lines.
std::string mask_secrets(const std::string& text);

// ---- HttpBaseDriver: subnet discovery.
Impl http_discover();
Impl http_check_ping();
Impl http_ping_thread();
Impl http_check_macs();
Impl http_mac_thread();
Impl http_get_mac();

// ---- UdpBaseDriver.
Impl udp_init();
Impl udp_close();
Impl udp_init_udp();
Impl udp_set_timeout();
Impl udp_clear_buffer();
Impl udp_discover();

// ---- TcpListenerBaseDriver.
Impl tcp_start_listener();
Impl tcp_stop_listener();
Impl tcp_init_callback_ip();

// ---- IpMasterDriver.
Impl ipm_init();
Impl ipm_clear_stream_buffer();
Impl ipm_get_stream_buffer();
Impl ipm_forward(const char* op, bool with_port);

// ---- TcpMasterDriver.
Impl tcpm_init();
Impl tcpm_connect();
Impl tcpm_connected();
Impl tcpm_reconnect();
Impl tcpm_disconnect();
Impl tcpm_refresh_options();
Impl tcpm_write_read();
Impl tcpm_write_read_lock();
Impl tcpm_write_read_no_lock();
Impl tcpm_write_no_lock();
Impl tcpm_read_no_lock();
Impl tcpm_open();

// ---- BleBaseDriver and BleMasterDriver.
Impl ble_init();
Impl ble_close();
Impl ble_refresh_options();
Impl ble_discover();
Impl ble_exist();
Impl ble_check_bluetooth();
Impl blem_init();
Impl blem_has_connection_error();
Impl blem_reconnect();

}  // namespace tv::framework
