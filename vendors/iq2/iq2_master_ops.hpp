// What the operation files of Iq2MasterDriver share: argument helpers (iq2_support.cpp), the IQI telegram layer
// and status byte (iq2_master_ops.cpp) and the port modes (iq2_port_modes.cpp).
#pragma once

#include "vendors/iq2/iq2_ops.hpp"

#include <string>

namespace tv::iq2::master_ops {

using namespace family;

PyObject* N(const char* s);
Ref call0(py::handle self, PyObject* name);
[[noreturn]] void not_supported();
uint8_t byte_arg(py::handle v, const char* what);
Ref stat_of(py::handle self, py::handle port);
Ref stat_of(py::handle self, long port);
// One exchange of a complete request through the transport hook, under the master lock unless `no_lock`.
Ref send_rcv(py::handle self, py::handle data, py::handle stat, bool no_lock);
family::Bytes iq2comm(py::handle self, uint8_t ch, uint8_t cmd, family::ByteSpan val, py::handle stat, bool no_lock);
family::Bytes iol_cmd(py::handle self, uint8_t cmd, family::ByteSpan data, py::handle stat, bool no_lock);
family::Bytes read_param(py::handle self, uint8_t par, py::handle stat, bool no_lock = false);
family::Bytes write_param(py::handle self, uint8_t par, family::ByteSpan val, py::handle stat);
family::Bytes status_pd_in(py::handle self, py::handle stat, bool no_lock);
uint8_t status_byte(py::handle self, py::handle stat, bool no_lock);
py::object result(family::Bytes b);
bool single(py::handle port);
py::object one_or_list(py::handle port, bool v);
Ref master_class(const char* name);
Ref mode_enum();
// The Mode member of a port-state code; the code itself for 6 and 7.
Ref mode_of_state(unsigned state);
// The code written for a Mode member; -1 when it has none.
int state_of_mode(py::handle mode);
std::string name_of(py::handle v);
Ref port_mode(py::handle self, py::handle port, bool no_lock);
bool activated(py::handle mode);

}  // namespace tv::iq2::master_ops
