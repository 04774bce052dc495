#include "common/module.hpp"
#include "utility/bind.hpp"

TV_MODULE(Halvix, m) {
    using namespace tv::utility;
    m.doc() = "Shared services, device records, value helpers and statistics of the IO-Link driver system.";
    bind_globals(m);
    bind_value_helpers(m);
    bind_device_records(m);
    bind_repeat_timer(m);
    bind_stream_table(m);
    bind_stat(m);
    bind_statistics(m);
    bind_driver_options(m);
    bind_driver_manager(m);
    bind_logger(m);
    bind_error_handler(m);
    bind_exceptions(m);
    m.attr("__test__") = py::dict();
}
