#include "framework/device/page1.hpp"

#include <cstdio>

namespace tv::framework::page1 {

PdLength decode_pd_length(uint8_t octet) {
    PdLength r;
    const int length = octet & 0x1F;
    if (octet & 0x80) {
        r.byte_length = length + 1;
        r.bit_length = r.byte_length * 8;
        r.type = std::to_string(r.byte_length) + " octets";
    } else if (length > 0) {
        r.byte_length = (length + 7) / 8;
        r.bit_length = length;
        r.type = std::to_string(length) + " bits";
    } else {
        r.type = "none";
    }
    r.sio = (octet & 0x40) != 0;
    return r;
}

uint8_t encode_pd_length(unsigned bits, bool sio) {
    if (bits == 0) return 0;
    unsigned octet = bits <= 16 ? bits : 128 + (bits + 7) / 8 - 1;
    if (sio) octet += 64;
    return static_cast<uint8_t>(octet);
}

namespace {
// Kept apart so that no compiler fuses the sum with the product: the values must be those of
// `base + step * m` rounded twice.
double plus_product(double base, double step, int m) {
    volatile double product = step * m;
    return base + product;
}
}  // namespace

CycleTime decode_cycle_time(uint8_t low_bits, bool zero) {
    CycleTime r;
    if (zero) return r;
    const int m = low_bits & 0x3F;
    switch ((low_bits >> 6) & 3) {
        case 0: r.ms = 0.1 * m; break;
        case 1: r.ms = plus_product(6.4, 0.4, m); break;
        case 2: r.ms = plus_product(32, 1.6, m); break;
        default: r.kind = CycleTime::Invalid; return r;
    }
    r.kind = CycleTime::Valid;
    return r;
}

std::string format_ms(double ms) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1fms", ms);
    return text;
}

std::string revision_text(long long value) {
    return std::to_string(value >> 4) + "." + std::to_string(value & 0x0F);
}

std::optional<Page> decode_page(std::span<const uint8_t> page) {
    if (page.size() < 7) return std::nullopt;
    Page p;
    for (size_t i = 7; i < 9 && i < page.size(); ++i) p.vendor_id = p.vendor_id << 8 | page[i];
    for (size_t i = 9; i < 12 && i < page.size(); ++i) p.device_id = p.device_id << 8 | page[i];
    p.revision = revision_text(page[4]);
    p.master_cycle = decode_cycle_time(page[1], page[1] == 0);
    p.min_cycle = decode_cycle_time(page[2], page[2] == 0);
    p.pd_in = decode_pd_length(page[5]);
    p.pd_out = decode_pd_length(page[6]);
    p.mseq_capability = page[3];
    return p;
}

}  // namespace tv::framework::page1
