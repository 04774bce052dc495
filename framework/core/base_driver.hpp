// Operations of the base driver class, grouped by concern; the class statement puts them in order.
#pragma once

#include "framework/core/class_util.hpp"

namespace tv::framework {

// Driver options access.
py::object driver_options(py::handle optionslist, py::handle drvs);
Impl get_options();
Impl get_driver_options();
Impl update_driver_options();
Impl options_copy();
Impl get_set_value();

// Master bridge records and the master address registry.
std::vector<Param> master_bridge_params();
Impl gen_master_bridge();
Impl register_master_ip();
Impl has_master_ip();
Impl clear_master_ips();
Impl target_to_address();

// Plot back end and GUI-aware sleep.
Impl plot_sleep();
// The GUI frames a plot can be put in, as flags.
enum Frame : unsigned { TkFrame = 1, PySide6Frame = 2, Qt6Frame = 4 };
// Whether a type's text names one of `frames`.
Impl is_type_text(unsigned frames);
Impl is_plot_frame();
Impl is_plot_canvas();
Impl set_plot_backend();
Impl get_plot_backend();

// A driver's name: the text itself, or what its `driverName` gives.
py::object name_of_driver(py::handle drv);

}  // namespace tv::framework
