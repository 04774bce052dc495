// The statistics record of one port of a master, as the master's `_getStat(port)` gives it.
#pragma once

#include "common/export.hpp"
#include "common/gil.hpp"
#include "common/family/state.hpp"

namespace tv TV_API {
namespace family {

// `self._getStat(port)`. When `_getStat` is the framework's own, its work is done here, and when the global
// statistics' `getDevStatistics` is the utility module's own, the record is found as it finds it, with no
// call through Python.
Ref port_stat(py::handle self, py::handle port);
// The same for a master whose members `baseDrv` and `address` are held in `held`: the port's record is held by the
// master's holder (`PortRecord`), found once and found again only when something that decided it changed: the
// versions of the classes of the master, its base driver, the statistics, the framework's base class (whose
// `globalStat` it was) and a module class a delegated driver name asks; the master's held base driver and
// address; an entry `_getStat` or `driverName` of the master's or base driver's own; the change counts of the
// statistics and of their `_cache` (`common/stat_change.hpp`).
Ref port_stat(py::handle self, py::handle port, const HeldState& held);

}  // namespace family
}  // namespace tv
