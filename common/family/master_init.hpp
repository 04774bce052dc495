// The constructor's last step, `connect` and `disconnect` of an IP master driver, alike in the families.
#pragma once

#include "common/export.hpp"
#include "common/gil.hpp"

#include <functional>
#include <string>

namespace tv TV_API {
namespace family {

namespace py = pybind11;

// Calls `self.connect(options, not connect)`. A master only verified (`connect` false) is disconnected again
// with `disconnect(options, check=True)`, also after a failed connect, whose failure stays the one reported
// (a failure of the disconnect then is dropped). Last, the master is registered under `address` in the
// common driver registry.
void finish_master_init(py::handle self, py::handle options, bool connect, py::handle address);

// The common driver registry (`IoddBaseDriver.commonDrivers`).
Ref driver_registry();

// Refuses to connect a master whose base driver has been closed (`close` marks it), before anything is
// opened: the family's entries of the registry are gone with it.
void refuse_closed_base(py::handle self);

// The last steps of an IP master's `connect`, alike in the families: the master is registered as active
// under `address`; unless `check`, the time since `t0` (wall seconds) goes to `_connectStat`; the master
// is marked connected; `step` runs when given; unless `check` or for a master without `event_timer`, its
// event timer is set up holding `_threadLock`. A failure after the registration takes the registration and
// the connected mark back, and stays the one reported.
void finish_master_connect(py::handle self, py::handle address, bool check, double t0,
                           const std::function<void()>& step = {}, bool event_timer = true);

// What sets one family's IP master `connect` apart; every hook is optional and gets the master's address.
struct IpConnect {
    // Names the master in "<kind> master not found at <address>"; empty: the master's `driverName()`.
    std::string kind;
    // `_sendConnectCmd()` before the master information, "Failed to connect" when it gives a false value.
    bool connect_cmd = false;
    // `_readPortModes()` after `_getNumPorts(options)`.
    bool port_modes = false;
    bool event_timer = true;
    std::function<void(py::handle)> prepare;     // before the connect command
    std::function<void(py::handle)> identified;  // after the master information
    std::function<void(py::handle)> unchecked;   // unless `check`, in place of the port steps
    std::function<void(py::handle)> listed;      // the step of `finish_master_connect`
    std::function<void(py::handle)> done;        // after the master counts as connected
    // After a failure of the last steps (those of `finish_master_connect` or `done`); `finished` tells
    // whether `finish_master_connect` had ended (else it took back its own registration). The failure
    // stays the one reported.
    std::function<void(py::handle, bool finished)> undo;
};

// `connect(self, options, check, activatePorts)`: refuses a connected master, identifies it, unless `check`
// reads its ports (`_getNumPorts` while `numPorts` is 0) and activates them, then `finish_master_connect`.
void ip_master_connect(py::handle self, py::handle options, bool check, bool activate, const IpConnect& how);

// What sets one family's IP master `disconnect` apart; every hook is optional and gets the master's address.
struct IpDisconnect {
    std::function<void(py::handle)> cleared;   // after `_disconnectDefault`, before the master is marked
    std::function<void(py::handle)> released;  // after the master is marked disconnected
    // Only for a master that was connected: after the last generic step, also when that failed (its failure
    // is reported after).
    std::function<void(py::handle)> farewell;
};

// `disconnect(self, options, force, removeDriverOrigin, check)`: refuses a disconnected master (unless
// `removeDriverOrigin`), the generic check-only step, `_disconnectDefault`, the connected mark cleared,
// then the generic step.
void ip_master_disconnect(py::handle self, py::handle options, py::handle force, py::handle origin, py::handle check,
                          const IpDisconnect& how = {});

}  // namespace family
}  // namespace tv
