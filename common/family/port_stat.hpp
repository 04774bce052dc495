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
// The same for a master whose members `baseDrv` and `address` are held in `held`: the view of a port is kept in
// the master's holder (a master asks for its views once and keeps them) as long as everything its selector and its
// look-up rest on stays as it was: the classes of the master, its base driver, the statistics and the module class
// a delegated driver name asks, at their versions; the master's held base driver and address; no entry of
// `_getStat`, `driverName` or `getDevStatistics` in the instances' dictionaries; the statistics' `_cache` still
// holding the view under its selector. Anything else is found the full way, and kept anew.
Ref port_stat(py::handle self, py::handle port, const HeldState& held);

}  // namespace family
}  // namespace tv
