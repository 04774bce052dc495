// Byte spans and buffers of the family codecs, their two error types and hex printing. Plain C++: the
// codecs and their ctest use this without Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tv::family {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

// A failure the driver reports as DriverException, with this message.
struct DriverError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A value that its telegram field cannot hold (negative or too wide); nothing is built.
struct FieldError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Two upper-case hex digits per byte, joined by `delim`.
inline std::string hex(ByteSpan data, const std::string& delim) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(data.size() * (2 + delim.size()));
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i) s += delim;
        s += digits[data[i] >> 4];
        s += digits[data[i] & 0x0F];
    }
    return s;
}

// Two lower-case hex digits per byte, joined by dots (the log form of a telegram).
inline std::string hex_dotted(ByteSpan data) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(data.size() * 3);
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i) s += '.';
        s += digits[data[i] >> 4];
        s += digits[data[i] & 0x0F];
    }
    return s;
}

}  // namespace tv::family
