// The base-driver class of a driver family, under which the registry keeps the family's entries.
#pragma once

#include <pybind11/pybind11.h>

#include "common/export.hpp"

namespace tv TV_API {

namespace py = pybind11;

// Notes `cls` as the base-driver class of a family. A module does so for each family it defines.
void mark_family_class(py::handle cls);

// The family class that `cls` is or derives from (the first one in its method resolution order), so
// that a base driver of a caller's subclass is kept under its family's class, where the family's master
// drivers look for it; `cls` itself when it derives from none (a family that a caller defines).
py::object family_class_of(py::handle cls);

}  // namespace tv
