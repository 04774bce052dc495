// Operations of the vendor device-driver base, grouped by concern; the class statement puts them in order.
#pragma once

#include "framework/core/class_util.hpp"

namespace tv::framework {

// IO-Link state of the device's port: -1 not connected, 0 no IO-Link, 1 preoperate, 2 operate.
Impl has_iolink();

// Process-data access, checked before it is forwarded to the master.
Impl read_process_data();
Impl write_process_data();
Impl transfer_process_data();
Impl get_write_process_data();


}  // namespace tv::framework
