// The TMG raw event record: the payload of a TMG event telegram after its port byte.
#pragma once

#include "common/export.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace tv TV_API {

// An IO-Link event qualifier byte: the mode in bits 7-6 (0 none, 1 single shot, 2 disappeared,
// 3 appeared) and the type in bits 5-4 (0 none, 1 notification, 2 warning, 3 error), as the values
// of the event enumerations.
inline uint8_t qualifier_mode(long qualifier) { return static_cast<uint8_t>((qualifier >> 6) & 0x3); }
inline uint8_t qualifier_type(long qualifier) { return static_cast<uint8_t>((qualifier >> 4) & 0x3); }

struct TmgRawEvent {
    uint8_t instance = 0;
    uint8_t mode = 0;  // qualifier bits 7-6 as 0..3: none, single shot, disappeared, appeared
    uint8_t type = 0;  // qualifier bits 5-4 as 0..3: none, notification, warning, error
    bool master = false;
    uint16_t code = 0;
};

// Offset of the first byte a record needs but lacks, or -1 when the record is long enough.
// Bytes 0, 1, 2 and 4 are required; the code takes what there is of bytes 5 and 6.
inline std::ptrdiff_t tmg_raw_event_missing(std::span<const uint8_t> rec) {
    for (std::ptrdiff_t i : {0, 1, 2, 4})
        if (static_cast<size_t>(i) >= rec.size()) return i;
    return -1;
}

// Decodes a record that is long enough (see tmg_raw_event_missing).
inline TmgRawEvent parse_tmg_raw_event(std::span<const uint8_t> rec) {
    TmgRawEvent ev;
    ev.instance = rec[0];
    ev.mode = qualifier_mode(rec[1]);
    ev.type = qualifier_type(rec[2]);
    ev.master = rec[4] > 0;
    if (rec.size() > 5) ev.code = rec[5];
    if (rec.size() > 6) ev.code = static_cast<uint16_t>(ev.code | (rec[6] << 8));
    return ev;
}

}  // namespace tv
