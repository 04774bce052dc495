// DeviceContent: a data-storage snapshot of a device with its master information.
#include "common/class_builder.hpp"
#include "utility/records/helpers.hpp"

namespace tv::utility::records {

void bind_device_content(py::module_& m) {
    ClassBuilder c(m, "DeviceContent", {},
                   "The content of a device (a data-storage snapshot), as the host API's data-storage reading of a "
                   "device, a master or a file gives it.");
    c.def("__init__",
          {arg("masterInfo") = py::none(), arg("port") = py::none(), arg("data") = py::none(),
           arg("ioc") = py::none(), arg("recordFieldNaming") = "original"},
          [](Args& a) {
              py::handle self = a[0];
              self.attr("_masterInfo") = a[1];
              self.attr("_port") = a[2];
              self.attr("_data") = a[3];
              self.attr("_ioc") = a[4];
              self.attr("_recordFieldNaming") = py::bool_(is_matlab_naming(a[5]));
              if (a[3].is_none()) {
                  self.attr("_date") = py::none();
                  self.attr("_time") = py::none();
              } else {
                  // One reading of the clock, so date and time belong to the same instant.
                  py::object now = global("datetime").attr("datetime").attr("now")();
                  self.attr("_date") = now.attr("strftime")("%Y-%m-%d");
                  self.attr("_time") = now.attr("strftime")("%H:%M:%S");
              }
              return py::none();
          });
    c.property("master", [](Args& a) {
        py::object info = a[0].attr("_masterInfo");
        if (info.is_none() || !is_true(a[0].attr("_recordFieldNaming"))) return info;
        return dict_matlab_replace(info, false, false);
    }, nullptr, "Master information.");
    c.property("port", attribute_getter("_port"), nullptr, "Port ID.");
    c.property("date", attribute_getter("_date"), nullptr, "Date of the snapshot.");
    c.property("time", attribute_getter("_time"), nullptr, "Time of the snapshot.");
    c.def("hasIodd", {}, [](Args& a) { return py::bool_(!a[0].attr("_ioc").is_none()); }, "IODD loaded?");
    c.finish();
}

}  // namespace tv::utility::records
