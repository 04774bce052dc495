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
inline py::object core_of(py::handle drv) { return drv.attr("core"); }

// The driver's communication check (`_checkComm`).
inline void check_comm(py::handle self) { self.attr("_checkComm")(); }

// A body that checks the communication state (or not) and hands all arguments to the core's operation.
inline Impl forward(const char* name, bool check) {
    return [name, check](Args& a) -> py::object {
        py::handle self = a[0];
        if (check) check_comm(self);
        py::tuple args(a.size() - 1);
        for (size_t i = 1; i < a.size(); ++i) args[i - 1] = py::reinterpret_borrow<py::object>(a[i]);
        return core_of(self).attr(name)(*args);
    };
}

// The simulated device (`Sim`) on a port of a core, or None.
py::object sim_on_port(py::handle core, py::handle port);

}  // namespace tv::sim
