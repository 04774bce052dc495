#include "utility/bind.hpp"
#include "utility/records/helpers.hpp"

namespace tv::utility {

void bind_device_records(py::module_& m) {
    records::bind_device_status(m);
    records::bind_iodd_dev(m);
    records::bind_iodd_event(m);
    records::bind_iodd_accessors(m);
    records::bind_access_locks(m);
    records::bind_device_content(m);
    records::bind_master_commands(m);
}

}  // namespace tv::utility
