// The last step of an IP master driver's constructor, alike in the families.
#pragma once

#include "common/export.hpp"
#include "common/gil.hpp"

#include <functional>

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

// The last steps of an IP master's `connect`, alike in the families: the master is registered as active
// under `address`; unless `check`, the time since `t0` (wall seconds) goes to `_connectStat`; the master
// is marked connected; `step` runs when given; unless `check` or for a master without `event_timer`, its
// event timer is set up holding `_threadLock`. A failure after the registration takes the registration and
// the connected mark back, and stays the one reported.
void finish_master_connect(py::handle self, py::handle address, bool check, double t0,
                           const std::function<void()>& step = {}, bool event_timer = true);

}  // namespace family
}  // namespace tv
