#include "simulation/device/bit_field.hpp"

namespace tv::sim {

namespace {

bool bit_at(std::span<const uint8_t> v, long pos) {
    if (pos < 0 || pos >= static_cast<long>(v.size()) * 8) return false;
    return (v[static_cast<size_t>(pos / 8)] >> (7 - pos % 8)) & 1;
}

void set_bit(Bytes& v, long pos, bool on) {
    uint8_t mask = static_cast<uint8_t>(0x80u >> (pos % 8));
    uint8_t& b = v[static_cast<size_t>(pos / 8)];
    b = on ? static_cast<uint8_t>(b | mask) : static_cast<uint8_t>(b & ~mask);
}

}  // namespace

Bytes cut_field(std::span<const uint8_t> value, long total_bits, long offset, long length) {
    const long nbytes = byte_len(length);
    Bytes out(static_cast<size_t>(nbytes), 0);
    const long end = total_bits - offset;
    const long pad = nbytes * 8 - length;
    for (long k = pad; k < nbytes * 8; ++k) {
        if (bit_at(value, end - nbytes * 8 + k)) set_bit(out, k, true);
    }
    return out;
}

void merge_field(Bytes& base, long total_bits, long offset, long length, std::span<const uint8_t> src, bool aligned) {
    const long start = total_bits - offset - length;
    const long end = total_bits - offset;
    if (length <= 0 || end <= 0) return;
    if (static_cast<long>(base.size()) * 8 < end) base.resize(static_cast<size_t>(byte_len(end)), 0);
    const long src_bits = static_cast<long>(src.size()) * 8;
    for (long p = start < 0 ? 0 : start; p < end; ++p) {
        long from = aligned ? p : src_bits - length + (p - start);
        set_bit(base, p, bit_at(src, from));
    }
}

}  // namespace tv::sim
