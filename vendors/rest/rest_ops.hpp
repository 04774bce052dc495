// Operation bodies of the REST transport classes, and the request core that they share.
#pragma once

#include "common/family/family.hpp"

namespace tv::rest {

namespace py = pybind11;

// One request through `send` as `RestCommDriver._getTlg` makes it: the decoded reply, error replies raised.
Ref get_tlg(py::handle address, py::handle send, py::handle adr, py::handle stat, py::handle data = Py_None,
            py::handle auth = Py_None, py::handle iodd = Py_None, py::handle no_lock = Py_False,
            py::handle timeout = nullptr, py::handle req = Py_None);

// The class `name` of the vendor module.
Ref vendor_class(const char* name);

void add_rest_comm_ops(family::Bodies& b);          // RestCommDriver
void add_rest_ip_base_ops(family::Bodies& b);       // RestIpBaseDriver
void add_rest_ip_master_ops(family::Bodies& b);     // RestIpMasterDriver
void add_rest_ip_device_ops(family::Bodies& b);     // RestIp
void add_rest_commands_ops(family::Bodies& b);      // RestMasterDriver.RestMasterCommands

}  // namespace tv::rest
