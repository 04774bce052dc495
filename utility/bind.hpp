// The areas of the utility module, bound in load order by module.cpp.
#pragma once

#include <pybind11/pybind11.h>

namespace tv::utility {

namespace py = pybind11;

void bind_globals(py::module_& m);
void bind_value_helpers(py::module_& m);
void bind_device_records(py::module_& m);
void bind_repeat_timer(py::module_& m);
void bind_stream_table(py::module_& m);
void bind_stat(py::module_& m);
void bind_statistics(py::module_& m);
void bind_driver_options(py::module_& m);
void bind_driver_manager(py::module_& m);
void bind_logger(py::module_& m);
void bind_error_handler(py::module_& m);
void bind_exceptions(py::module_& m);

}  // namespace tv::utility
