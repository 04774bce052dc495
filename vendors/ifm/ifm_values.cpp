#include "vendors/ifm/ifm_values.hpp"

#include <charconv>
#include <climits>
#include <cstring>
#include <string_view>

namespace tv::ifm {

namespace values {


int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The decimal text of port + 1 without overflow.
std::string tree_port(long long port) {
    if (port == LLONG_MAX) return "9223372036854775808";
    return std::to_string(port + 1);
}

}  // namespace values

Bytes hex_decode(std::string_view text) {
    Bytes out;
    out.reserve(text.size() / 2);
    std::size_t i = 0;
    const auto bad = [](std::size_t at) {
        return FieldError("non-hexadecimal number found in fromhex() arg at position " + std::to_string(at));
    };
    while (i < text.size()) {
        if (values::blank(text[i])) {
            ++i;
            continue;
        }
        const int hi = values::hex_digit(text[i]);
        if (hi < 0) throw bad(i);
        if (i + 1 >= text.size()) throw bad(i + 1);
        const int lo = values::hex_digit(text[i + 1]);
        if (lo < 0) throw bad(i + 1);
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
        i += 2;
    }
    return out;
}

Bytes base64_decode(std::string_view text) {
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    uint32_t acc = 0;
    std::size_t group = 0, data_chars = 0, pads = 0;
    for (char c : text) {
        if (c == '=') {
            // Padding only completes a group of two or three characters.
            if (group >= 2) ++pads;
            if (group >= 2 && group + pads == 4) break;
            continue;
        }
        const int v = values::b64_value(c);
        if (v < 0) continue;
        if (pads) break;
        acc = acc << 6 | static_cast<uint32_t>(v);
        ++data_chars;
        if (++group == 4) {
            out.push_back(static_cast<uint8_t>(acc >> 16));
            out.push_back(static_cast<uint8_t>(acc >> 8));
            out.push_back(static_cast<uint8_t>(acc));
            acc = 0;
            group = 0;
        }
    }
    if (group == 1)
        throw FieldError("Invalid base64-encoded string: number of data characters (" + std::to_string(data_chars) +
                         ") cannot be 1 more than a multiple of 4");
    if (group && group + pads < 4) throw FieldError("Incorrect padding");
    if (group == 2) out.push_back(static_cast<uint8_t>(acc >> 4));
    if (group == 3) {
        out.push_back(static_cast<uint8_t>(acc >> 10));
        out.push_back(static_cast<uint8_t>(acc >> 2));
    }
    return out;
}

std::string isdu_read_data(long long index, long long subindex) {
    // The longest text is 60 characters.
    char buf[64];
    char* p = buf;
    auto put = [&](std::string_view s) {
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    };
    auto number = [&](long long v) {
        const auto r = std::to_chars(p, buf + sizeof buf, v);
        if (r.ec != std::errc()) throw DriverError("ISDU index out of range");
        p = r.ptr;
    };
    put("\"index\":");
    number(index);
    put(",\"subindex\":");
    number(subindex);
    return std::string(buf, p);
}

std::string isdu_write_data(long long index, long long subindex, ByteSpan value) {
    return isdu_read_data(index, subindex) + ",\"value\":\"" + family::hex(value, "", true) + "\"";
}

std::string stream_start_data(std::uint64_t size) { return "\"size\":" + std::to_string(size); }

std::string stream_chunk_data(ByteSpan chunk) { return "\"value\":\"" + family::base64(chunk) + "\""; }

ChunkPlan::ChunkPlan(std::uint64_t s, long long c) : size(s) {
    if (c <= 0) throw DriverError("Invalid data storage chunk size: " + std::to_string(c));
    chunk = static_cast<std::uint64_t>(c);
}

std::uint64_t ChunkPlan::length(std::uint64_t i) const {
    const std::uint64_t start = pos(i);
    return chunk >= size - start ? size - start : chunk;
}

std::string port_address(long long port) {
    std::string out;
    // Room for what the callers append: the device's part and an operation.
    out.reserve(64);
    out += "/iolinkmaster/port[";
    out += values::tree_port(port);
    out += "]/";
    return out;
}
std::string device_address(long long port) {
    std::string out = port_address(port);
    out += "iolinkdevice/";
    return out;
}
std::string pdin_address(long long port) { return device_address(port) + "pdin"; }
std::string pin2in_address(long long port) { return port_address(port) + "pin2in"; }

int cq_mode_of_raw(long long raw) {
    switch (raw) {
        case 0: return 0;
        case 1: return 1;
        case 2: return 4;
        case 3: return 8;
        default: return -1;
    }
}

int cq_raw_of_mode(long long mode) {
    switch (mode) {
        case 0: return 0;
        case 1: return 1;
        case 4: return 2;
        case 8: return 3;
        default: return -1;
    }
}

int dio_mode_of_raw(long long raw) { return raw == 1 || raw == 2 ? static_cast<int>(raw) : -1; }
int dio_raw_of_mode(long long mode) { return mode == 1 || mode == 2 ? static_cast<int>(mode) : -1; }

}  // namespace tv::ifm
