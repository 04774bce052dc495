// The last step of an IP master driver's constructor, alike in the families.
#pragma once

#include "common/export.hpp"
#include "common/gil.hpp"

namespace tv TV_API {
namespace family {

namespace py = pybind11;

// Calls `self.connect(options, not connect)`. A master only verified (`connect` false) is disconnected again
// with `disconnect(options, check=True)`, also after a failed connect, whose failure stays the one reported
// (a failure of the disconnect then is dropped). Last, the master is registered under `address` in the
// common driver registry.
void finish_master_init(py::handle self, py::handle options, bool connect, py::handle address);

}  // namespace family
}  // namespace tv
