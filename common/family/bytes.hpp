// Byte spans and buffers of the family codecs, their two error types, hex and base64 text. Plain C++: the
// codecs and their ctest use this without Python.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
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

// The bytes of `parts` one after another, in a buffer made at their joint size. g++ 12 takes the move of a
// short literal buffer that grows by insert for a write past its end (-Warray-bounds, -Wstringop-overflow).
inline Bytes concat(std::initializer_list<ByteSpan> parts) {
    std::size_t size = 0;
    for (ByteSpan part : parts) size += part.size();
    Bytes out(size);
    auto at = out.begin();
    for (ByteSpan part : parts) at = std::copy(part.begin(), part.end(), at);
    return out;
}

// Two hex digits per byte, upper-case unless `lower`, joined by `delim`.
inline std::string hex(ByteSpan data, const std::string& delim, bool lower = false) {
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string s;
    s.reserve(data.size() * (2 + delim.size()));
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i) s += delim;
        s += digits[data[i] >> 4];
        s += digits[data[i] & 0x0F];
    }
    return s;
}

// The standard base64 text of `data`, padded with "=".
inline std::string base64(ByteSpan data) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    s.reserve((data.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const std::size_t n = data.size() - i < 3 ? data.size() - i : 3;
        uint32_t v = uint32_t(data[i]) << 16;
        if (n > 1) v |= uint32_t(data[i + 1]) << 8;
        if (n > 2) v |= data[i + 2];
        s += table[v >> 18];
        s += table[(v >> 12) & 0x3F];
        s += n > 1 ? table[(v >> 6) & 0x3F] : '=';
        s += n > 2 ? table[v & 0x3F] : '=';
    }
    return s;
}

// Two lower-case hex digits per byte, joined by dots (the log form of a telegram).
inline std::string hex_dotted(ByteSpan data) { return hex(data, ".", true); }

}  // namespace tv::family
