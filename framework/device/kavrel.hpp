// The device facade's static decoders, for the classes that call them from C++.
#pragma once

#include "framework/core/class_util.hpp"

namespace tv::framework {

// Kavrel.encodePdLength
py::object encode_pd_length(py::handle pd_len, py::handle sio);
// Kavrel.parsePdLength: (record, bit length)
py::object parse_pd_length(py::handle pd_len, bool is_pd_in);
// Kavrel.parseCycleTimeMs: (milliseconds or None or -1, text)
py::object parse_cycle_time_ms(py::handle cycle_time);
// Kavrel.parseCycleTime
py::object parse_cycle_time(py::handle cycle_time);
// Kavrel.parseIolRev
py::object parse_iol_rev(py::handle val);
// Kavrel.toStr
py::object to_str(py::handle obj);
// Kavrel.parseDirectParameterPage
py::object parse_direct_parameter_page(py::handle page, py::handle sub_idx);

// A facade's connection check: NotConnectedException unless its `connected()` is true.
void check_facade_connected(py::handle self);
// master.<op>(port, [value,] stat) of a facade; without `value` when it is null.
py::object call_master_with_stat(py::handle self, PyObject* op, py::handle value = {});

}  // namespace tv::framework
