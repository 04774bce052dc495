// Direct parameter page 1 of an IO-Link device: decoding of its octets, and the process-data
// length octet in both directions. Plain C++, no Python.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tv::framework::page1 {

// A process-data length octet: bit 7 counts octets, bit 6 is SIO support, bits 0-4 the length.
struct PdLength {
    std::string type;  // "X octets", "X bits" or "none"
    int byte_length = 0;
    int bit_length = 0;
    bool sio = false;
};
PdLength decode_pd_length(uint8_t octet);

// The length octet for `bits` bits of process data (0 to 256).
uint8_t encode_pd_length(unsigned bits, bool sio);

// A cycle-time octet: bits 6-7 the time base, bits 0-5 the multiplier.
struct CycleTime {
    enum Kind { None, Invalid, Valid } kind = None;
    double ms = 0;  // for Valid
};
// `zero` says whether the whole value is 0 (only its low eight bits are passed).
CycleTime decode_cycle_time(uint8_t low_bits, bool zero);
// "X.Yms", one digit after the point, rounded as printf rounds the binary value.
std::string format_ms(double ms);

// "major.minor" of a revision octet.
std::string revision_text(long long value);

// The decoded fields of a page of at least 7 octets; identifiers from the octets present.
struct Page {
    uint32_t device_id = 0;
    uint32_t vendor_id = 0;
    std::string revision;
    CycleTime master_cycle;
    CycleTime min_cycle;
    PdLength pd_in;
    PdLength pd_out;
    uint8_t mseq_capability = 0;
};
// nullopt when the page is shorter than 7 octets.
std::optional<Page> decode_page(std::span<const uint8_t> page);

}  // namespace tv::framework::page1
