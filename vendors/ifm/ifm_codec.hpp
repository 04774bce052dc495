// The ifm USB serial frame and the JSON text pieces of an IoT-Core request, in plain C++.
//
// Frame: 0x01 0x01, ten ASCII characters of the payload length N XOR 0x1000000000 in upper-case hex,
// then the N payload bytes.
#pragma once

#include "common/family/bytes.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tv::ifm {

using family::ByteSpan;
using family::Bytes;

constexpr std::size_t header_size = 12;
constexpr uint64_t length_mark = 0x1000000000ULL;
// The longest body the link reads; a longer announced length is a framing error.
constexpr uint64_t max_body = 16ULL * 1024 * 1024;

// `text` as a JSON string literal, quotes included: `"` `\` and control characters escaped, every
// character outside ASCII as \u escapes (a pair for those beyond the BMP). `text` is UTF-8; a byte that
// starts no valid sequence comes out as \ufffd.
std::string json_quote(std::string_view text);

// The frame of `payload`.
Bytes frame(ByteSpan payload);
Bytes frame(std::string_view payload);

struct Header {
    enum Status {
        Ok,
        Short,     // fewer than 12 bytes
        BadStart,  // not 0x01 0x01
        NotHex,    // a length character that is no hex digit
        TooLong,   // a body longer than max_body
    };
    Status status = Short;
    uint64_t length = 0;  // the body length (Ok only)
};

// Checks a header read, in the order Short, BadStart, NotHex, TooLong.
Header parse_header(ByteSpan header);

using family::hex_dotted;

// Cuts whole frames off the front of a byte stream.
struct Cut {
    enum Kind {
        Frame,     // a whole frame: body at [body, body + length), `used` bytes consumed
        NeedMore,  // a frame begun but not whole; nothing consumed
        Junk,      // `used` bytes (at least one) that begin no frame
    };
    Kind kind = NeedMore;
    std::size_t used = 0;
    std::size_t body = 0;
    std::size_t length = 0;
};
Cut cut(ByteSpan stream);

}  // namespace tv::ifm
