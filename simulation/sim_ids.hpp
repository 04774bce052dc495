// Identity values shared by the simulated master and the simulated device.
#pragma once

namespace tv::sim {

// The IO-Link vendor ID of the simulator itself.
inline constexpr int kSimVendorId = 0x7FF0;

}  // namespace tv::sim
