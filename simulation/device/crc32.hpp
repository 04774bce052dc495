// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, start value 0, final complement).
#pragma once

#include <cstdint>
#include <span>

namespace tv::sim {

uint32_t crc32(std::span<const uint8_t> data, uint32_t crc = 0);

}  // namespace tv::sim
