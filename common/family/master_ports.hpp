// The port selection of a master and the small tests the process-data operations make on every call, as the
// framework's master defines them. The `master_*` forms do the framework's work in place while the operation
// is still its own, and call the replacement of a subclass or an instance otherwise.
#pragma once

#include "common/export.hpp"
#include "common/gil.hpp"

namespace tv TV_API {
namespace family {

// `_parsePorts(ports, data)` of the framework's master: a new list of port indices; None gives every port
// (as many as `data` has entries when it is a list), a negative index counts from the last port.
Ref parse_ports(py::handle self, py::handle ports, py::handle data);
// `isSinglePortRet(ret, ports)`: one entry answered for a port given as a number.
bool single_port_ret(py::handle ret, py::handle ports);

// `self._parsePorts(ports[, data])`; a list the caller may change either way.
Ref master_parse_ports(py::handle self, py::handle ports, py::handle data = py::handle());
// `self.isSinglePortRet(ret, ports)`.
bool master_single_port_ret(py::handle self, py::handle ret, py::handle ports);
// Whether `isSinglePortRet` is the framework's own for `self`, which counts one value for an int port as single.
bool single_port_ret_own(py::handle self);
// `port` as an index of the master's ports: TypeError naming it for another type, DriverException "Port out of
// range: <port> (valid: 0..<numPorts - 1>)" outside them.
long long checked_port(py::handle self, py::handle port);
// `mode.inactive()` of a port mode.
bool mode_inactive(py::handle mode);

}  // namespace family
}  // namespace tv
