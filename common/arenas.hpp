// Where the interpreter's small-object arenas live once the package has loaded.
#pragma once

#include "common/export.hpp"

namespace tv TV_API {

// Puts the arenas the interpreter asks for from now on in memory advised for transparent huge pages, where
// the kernel offers them (Linux). The masters, devices and their states of a large setup are then read
// through a few address translations instead of one per page. Idempotent; a failure leaves the
// interpreter's own allocator in place.
void place_arenas();

}  // namespace tv
