#include "vendors/iq2/iq2_codec.hpp"

#include <array>
#include <cstdio>

namespace tv::iq2 {

namespace codec_detail {

std::string hex4(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", v & 0xFFFFu);
    return text;
}

constexpr unsigned bit(unsigned c, int n) { return (c >> n) & 1u; }

// The 6-bit check value of each folded byte, worked out once instead of bit by bit per telegram.
constexpr std::array<uint8_t, 256> fold_table() {
    std::array<uint8_t, 256> t{};
    for (unsigned c = 0; c < 256; ++c) {
        const unsigned k5 = bit(c, 7) ^ bit(c, 5) ^ bit(c, 3) ^ bit(c, 1);
        const unsigned k4 = bit(c, 6) ^ bit(c, 4) ^ bit(c, 2) ^ bit(c, 0);
        const unsigned k3 = bit(c, 7) ^ bit(c, 6);
        const unsigned k2 = bit(c, 5) ^ bit(c, 4);
        const unsigned k1 = bit(c, 3) ^ bit(c, 2);
        const unsigned k0 = bit(c, 1) ^ bit(c, 0);
        t[c] = static_cast<uint8_t>(k5 << 5 | k4 << 4 | k3 << 3 | k2 << 2 | k1 << 1 | k0);
    }
    return t;
}

constexpr std::array<uint8_t, 256> FOLD = fold_table();

}  // namespace codec_detail

uint8_t checksum6(ByteSpan t) {
    uint8_t c = 0x52;
    if (t.size() > 1) c ^= static_cast<uint8_t>(t[1] & CHANNEL_MASK);
    for (std::size_t i = 2; i < t.size(); ++i) c ^= t[i];
    return codec_detail::FOLD[c];
}

std::string send_too_big(std::size_t size) {
    return "IQI communication send data size is too big, more than " + std::to_string(MAX_SEND) + " Bytes: " +
           std::to_string(size) + " Bytes";
}

Bytes build_request(uint8_t channel, uint8_t command, ByteSpan data) {
    if (data.size() > MAX_SEND) throw family::DriverError(send_too_big(data.size()));
    if (data.size() > MAX_DATA)
        throw family::DriverError("IQI communication send data size does not fit the length byte, more than " +
                                  std::to_string(MAX_DATA) + " Bytes: " + std::to_string(data.size()) + " Bytes");
    Bytes t;
    t.reserve(data.size() + 3);
    t.push_back(static_cast<uint8_t>(data.size() + 2));
    t.push_back(channel & CHANNEL_MASK);
    t.push_back(command);
    if (!data.empty()) t.insert(t.end(), data.begin(), data.end());
    t[1] = static_cast<uint8_t>((channel & CHANNEL_MASK) | checksum6(t));
    return t;
}

Bytes check_reply(ByteSpan r, uint8_t channel, uint8_t command) {
    using codec_detail::hex4;
    const char* too_short = "IQI telegram response too short";
    if (r.size() < 3) throw family::DriverError(too_short);
    if ((r[1] & 0x3F) != checksum6(r)) throw family::DriverError("IQI telegram response checksum error");
    const uint8_t ch = r[1] & CHANNEL_MASK;
    if (ch == 0) {
        if (r.size() < 4) throw family::DriverError(too_short);
        if (r[3] == 0x56) {
            if (r.size() < 10) throw family::DriverError(too_short);
            throw family::DriverError(std::string("ISDU ") + (r[4] == 1 ? "read" : "write") +
                                      " index: " + std::to_string(r[5] << 8 | r[6]) +
                                      ", subindex: " + std::to_string(r[7]) +
                                      " cached operation failed. Error code: 0x" + hex4(r[8] << 8 | r[9]));
        }
        throw family::DriverError("IQI communication error code 0x" + hex4(r[2] << 8 | r[3]));
    }
    if (ch != (channel & CHANNEL_MASK)) throw family::DriverError("Wrong IQI response communication channel");
    if (r[2] != (command | 0x80)) throw family::DriverError("IQI command confirmation is absent");
    return Bytes(r.begin() + 3, r.end());
}

bool answers(ByteSpan request, ByteSpan reply) {
    if (request.size() < 3 || reply.size() < 3) return false;
    if ((reply[1] & 0x3F) != checksum6(reply)) return false;
    const uint8_t ch = reply[1] & CHANNEL_MASK;
    if (ch == 0) return reply.size() >= 4;
    return ch == (request[1] & CHANNEL_MASK) && reply[2] == (request[2] | 0x80);
}

std::optional<unsigned> error_code(ByteSpan reply) {
    if (reply.size() < 4 || (reply[1] & CHANNEL_MASK) != 0 || (reply[1] & 0x3F) != checksum6(reply))
        return std::nullopt;
    return static_cast<unsigned>(reply[2] << 8 | reply[3]);
}

Status decode_status(uint8_t b) {
    return Status{static_cast<unsigned>(b & 0x07), (b & 0x08) != 0, (b & 0x10) != 0,
                  (b & 0x20) != 0, (b & 0x40) != 0, (b & 0x80) != 0};
}

RawEvent decode_event(ByteSpan rec) {
    if (rec.size() < 4) throw ShortRecord("IQ2 event record too short: " + std::to_string(rec.size()) + " bytes");
    return RawEvent{static_cast<unsigned>(rec[1] << 8 | rec[2]), rec[3]};
}

std::optional<std::string> discovery_mac(ByteSpan reply) {
    if (reply.size() < 30) return std::nullopt;
    return family::hex(reply.subspan(24, 6), ":", true);
}

Bytes discovery_request() { return Bytes{0x00, 0x01, 0x00, 0xF6}; }

}  // namespace tv::iq2
