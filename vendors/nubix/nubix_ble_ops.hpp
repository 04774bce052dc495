// Bodies of the Nubix Bluetooth LE classes.
#pragma once

#include "vendors/nubix/nubix_ops.hpp"

namespace tv::nubix {

void add_ble_base_ops(family::Bodies& bodies);
void add_ble_master_ops(family::Bodies& bodies);
// NubixBle's own connect, read, write and process-data and event calls: each returns the master's coroutine.
void add_ble_device_ops(family::Bodies& bodies);

}  // namespace tv::nubix
