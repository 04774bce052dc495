// The per-port device driver of the IP and Bluetooth LE families: connect, disconnect, read, write and the
// text form, forwarded to the port's master. A family adds only what its transport does differently.
#pragma once

#include "common/export.hpp"
#include "common/family/bodies.hpp"
#include "common/gil.hpp"

namespace tv TV_API {
namespace family {

namespace py = pybind11;

// A family's step around the common connect or disconnect, given the driver, its master and port.
using DeviceStep = void (*)(py::handle self, py::handle master, py::handle port);

struct IpDevice {
    const char* base = "Kavrel";            // framework class whose constructor the driver runs
    DeviceStep on_connect = nullptr;        // after the port is registered, before the connect is timed
    DeviceStep on_disconnect = nullptr;     // after the driver is marked disconnected
    bool pd_valid_needs_connection = false;  // setWriteProcessDataValid checks the connection first
    Impl pd_valid;                           // the family's own setWriteProcessDataValid, not forwarded
};

// Raises TypeError when `master` is of another family than the device driver `self` (their `driverName`s).
void require_family_master(py::handle self, py::handle master);

// Raises MasterNotConnectedException unless `master.connected()`.
void require_master_connected(py::handle master);

// Raises NotConnectedException unless the driver's `_connected` is true.
void require_device_connected(py::handle self);

// The end of a device connect once page 1 is read: the port is registered as active with the driver, `iodd`
// kept, `step` run, the time since `t0` (wall seconds) added to `stat.drvConnectDuration` holding the
// master's `_threadLock`, and the driver marked connected.
void finish_device_connect(py::handle self, py::handle iodd, double t0, DeviceStep step = nullptr);

// Fills what every such driver shares: `__init__` (master connected first), `connected`, `disconnect` and
// `__repr__`.
void add_device_core_ops(Bodies& b, const IpDevice& how = {});

// Fills the calls a driver forwards to its master and returns from: `connect`, `read`, `write` and
// `setWriteProcessDataValid` (or `how.pd_valid`). A transport whose master answers with coroutines brings
// its own instead.
void add_device_forward_ops(Bodies& b, const IpDevice& how = {});

// Both of the above.
void add_ip_device_ops(Bodies& b, const IpDevice& how = {});

// `_updateTimeout` raising the base driver's time-out `member` through `refreshOptions({"timeout": t})`
// when `t` is greater.
Impl base_timeout_grows(const char* member);

}  // namespace family
}  // namespace tv
