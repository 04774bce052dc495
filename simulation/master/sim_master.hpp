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

// The simulated device (`Sim`) on a port of a core, or None.
py::object sim_on_port(py::handle core, py::handle port);

}  // namespace tv::sim
