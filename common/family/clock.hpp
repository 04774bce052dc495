// Clocks and the GIL-free pause of the family links.
#pragma once

#include "common/gil.hpp"

#include <chrono>
#include <thread>

namespace tv::family {

// Seconds on the steady clock, for time-outs and durations.
inline double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds since the epoch, as time.time() gives them.
inline double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Sleeps `secs` seconds without the GIL; nothing for 0 or less, or NaN.
inline void pause_seconds(double secs) {
    if (!(secs > 0)) return;
    without_gil([secs] { signal_sleep(secs); });
}

}  // namespace tv::family
