// Operations of the simulated master core and driver, grouped by concern.
#pragma once

#include "simulation/master/sim_util.hpp"

namespace tv::sim {

// Master core: ISDU, data storage, process data, pins and the stream.
void add_core_data_ops(ClassBuilder& c);

// Master driver: data storage, ports, events, multi-data, devices and forwarding.
void add_driver_event_ops(ClassBuilder& c);
void add_driver_io_ops(ClassBuilder& c);

// The core of a master driver.
inline Ref core_of(py::handle drv) { return master_core_of(drv); }

// The driver's communication check (`_checkComm`).
void check_comm(py::handle self);
// The core's validity check (`checkValid`), plug-in state (`pluggedin`) and IO-Link state of a port
// (`hasIolink`), in C++ unless replaced.
void check_core_valid(py::handle core);
bool core_plugged_in(py::handle core);
Ref core_has_iolink(py::handle core, py::handle port);

// DriverException "Port out of range: ..." in the numbering of the base driver of `holder` (a master driver or
// its core), for `count` ports.
[[noreturn]] void port_out_of_range(py::handle holder, py::handle port, py::handle count);
// The same for a port number outside the ports of the core; any other value passes.
void check_port_in_range(py::handle core, py::handle port);

// The core's `read` of a port, in C++; `core_read_own` tells whether the core's class replaced it.
Ref core_read_port(py::handle core, py::handle port, py::handle index, py::handle sub_idx, py::handle iodd);
bool core_read_own(py::handle core);

// A body that checks the communication state (or not) and hands all arguments to the core's operation.
inline Impl forward(const char* name, bool check) {
    PyObject* n = nm(name).ptr();
    return [n, check](Args& a) -> py::object {
        py::handle self = a[0];
        if (check) check_comm(self);
        Ref core = core_of(self);
        std::vector<PyObject*> argv(a.size());
        argv[0] = core.get();
        for (size_t i = 1; i < a.size(); ++i) argv[i] = a[i].ptr();
        return Ref::steal(PyObject_VectorcallMethod(n, argv.data(), argv.size(), nullptr)).object();
    };
}

// The simulated device (`Sim`) on a port of a core, or None.
Ref sim_on_port(py::handle core, py::handle port);
// The device facade (`_dev` of the description) on a port of a core, fetched once; None without one.
Ref device_on_port(py::handle core, py::handle port);

}  // namespace tv::sim
