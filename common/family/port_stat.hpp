// The statistics record of one port of a master, as the master's `_getStat(port)` gives it.
#pragma once

#include "common/export.hpp"
#include "common/gil.hpp"

namespace tv TV_API {
namespace family {

// `self._getStat(port)`. When `_getStat` is the framework's own, its work is done here, and when the global
// statistics' `getDevStatistics` is the utility module's own, the record is found as it finds it, with no
// call through Python.
Ref port_stat(py::handle self, py::handle port);

}  // namespace family
}  // namespace tv
