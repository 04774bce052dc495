// Forwarding header for the link files: the general helpers live in the family toolkit, the TMG calls in
// tmg_calls.hpp. The two adapters keep the object results these files expect.
#pragma once

#include "common/errors.hpp"
#include "common/family/family.hpp"
#include "common/function.hpp"
#include "common/gil.hpp"
#include "common/pyutil.hpp"
#include "vendors/tmg/tmg_calls.hpp"
#include "vendors/tmg/tmg_codec.hpp"

namespace tv::tmg::bind {

namespace py = pybind11;

using family::address_of;
using family::bytes_of;
using family::codec;
using family::int_of;
using family::loose_text;
using family::none;
using family::pause_seconds;
using family::steady_seconds;
using family::to_bytes;
using family::wall_seconds;

inline py::object get_stat(py::handle self, long long port) { return stat_of(self, port).object(); }
inline py::object registry_logger() { return family::registry_logger().object(); }

}  // namespace tv::tmg::bind
