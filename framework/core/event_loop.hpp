// The shared event loop on its own thread, used by the coroutine drivers.
#pragma once

#include "framework/core/class_util.hpp"

namespace tv::framework {

void register_loop();
void unregister_loop();
void run_event_loop();

}  // namespace tv::framework
