// The statistics record of one port of a master, as the master's `_getStat(port)` gives it.
#pragma once

#include "common/export.hpp"
#include "common/gil.hpp"

namespace tv TV_API {
namespace family {

// `self._getStat(port)`. When `_getStat` is the framework's own, its work is done here: the record of
// `getDevStatistics` of the global statistics, kept from the last call for the same master and port
// while nothing it was derived from changed.
Ref port_stat(py::handle self, py::handle port);

}  // namespace family
}  // namespace tv
