/*
 * Defines five bind functions with empty bodies: calling one leaves the module unchanged.
 */
#include "utility/bind.hpp"

namespace tv::utility {
void bind_driver_options(py::module_&) {}
void bind_driver_manager(py::module_&) {}
void bind_logger(py::module_&) {}
void bind_error_handler(py::module_&) {}
void bind_exceptions(py::module_&) {}
}  // namespace tv::utility
