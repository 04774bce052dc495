// Bit fields of record and array values. Bits are numbered from the most significant bit of the
// first byte; in a value of L bits a field of offset o and length l holds the positions
// [L - o - l, L - o). Positions outside the given bytes read as zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tv::sim {

using Bytes = std::vector<uint8_t>;

inline long byte_len(long bits) { return bits <= 0 ? 0 : (bits + 7) / 8; }

// The field right-aligned in byte_len(length) bytes, its leading pad bits zero.
Bytes cut_field(std::span<const uint8_t> value, long total_bits, long offset, long length);

// Replaces the field of `base` by bits of `src`: with `aligned` the same positions of `src` (a whole
// value of the same layout), otherwise the last `length` bits of `src`. `base` grows with zero
// bytes when it is too short to hold the field.
void merge_field(Bytes& base, long total_bits, long offset, long length, std::span<const uint8_t> src, bool aligned);

}  // namespace tv::sim
