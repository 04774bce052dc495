/*
 * Reads master information and discovery replies into plain field structs, and builds the
 * telegrams that go the other way. The parsers take fields at fixed offsets; in a discovery reply
 * the name has variable length, so what follows it is located from the end of the datagram.
 * Version texts go through one UTF-8 walker that either joins characters or throws. Three of the
 * builders start with two zero bytes and fill them with the total length once the telegram is
 * assembled. Nothing is kept between calls.
 */
#include "vendors/tmg/tmg_ip_parse.hpp"

#include <cctype>

namespace tv::tmg {

namespace {

// Length of the UTF-8 sequence at `p` (1 to 4), or 0 when it is not a valid one.
std::size_t ip_parse_utf8_seq(ByteSpan s, std::size_t p) {
    const uint8_t c = s[p];
    const std::size_t left = s.size() - p;
    // The bound is tested before the byte is read, so a sequence cut off at the end of the field
    // yields 0 instead of reading past it.
    auto cont = [&](std::size_t i) { return i < left && (s[p + i] & 0xC0) == 0x80; };
    if (c < 0x80) return 1;
    // Lead bytes C0 and C1 fall through to 0, as they could only encode values below 0x80 in
    // overlong form.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        const uint8_t c1 = s[p + 1];
        if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
        if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        const uint8_t c1 = s[p + 1];
        if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
        if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// Needs at least two bytes; the caller checks the size first. 2B 00 gives 43.
std::size_t ip_parse_le16(ByteSpan b) { return static_cast<std::size_t>(b[0]) | (static_cast<std::size_t>(b[1]) << 8); }

// Offsets of the discovery reply.
constexpr std::size_t IP_DISC_MAC = 6;
constexpr std::size_t IP_DISC_NAME = 21;
constexpr std::size_t IP_DISC_TAIL = 15;  // firmware .. end, counted from the end

}  // namespace

bool valid_utf8(ByteSpan field) {
    for (std::size_t p = 0; p < field.size();) {
        const std::size_t n = ip_parse_utf8_seq(field, p);
        if (!n) return false;
        p += n;
    }
    return true;
}

std::string utf8_chars_joined(ByteSpan field, const std::string& sep) {
    std::string out;
    for (std::size_t p = 0; p < field.size();) {
        const std::size_t n = ip_parse_utf8_seq(field, p);
        if (!n) throw TextError(field);
        // No separator goes before the first character, so "211" with "." becomes "2.1.1" and an
        // empty field stays empty.
        if (p) out += sep;
        out.append(reinterpret_cast<const char*>(field.data() + p), n);
        p += n;
    }
    return out;
}

uint32_t be_value(ByteSpan b) {
    uint32_t v = 0;
    // Bytes after the fourth are ignored and an empty span gives 0. 01 02 gives 258.
    for (uint8_t x : b.first(std::min<std::size_t>(b.size(), 4))) v = (v << 8) | x;
    return v;
}

std::optional<MasterInfoFields> parse_master_info(ByteSpan data) {
    if (data.size() < MASTER_INFO_MIN) return std::nullopt;
    MasterInfoFields f;
    // The highest byte read below is 13, so the size check above covers each subspan.
    f.firmware = utf8_chars_joined(data.subspan(0, 3), ".");
    f.vid = be_value(data.subspan(6, 2));
    f.did = be_value(data.subspan(8, 3));
    f.stack = utf8_chars_joined(data.subspan(11, 3), ".");
    return f;
}

std::optional<std::string> discovery_reply_fault(ByteSpan d) {
    if (d.size() < 4 || d[2] != FRAME_MARK) return "not a telegram";
    // A datagram longer than its length field passes; only a shorter one is refused.
    if (d.size() < ip_parse_le16(d)) return "shorter than its length field";
    // The minimum is 21 + 1 + 15 = 37 bytes, which leaves room for an empty name and its 0x00.
    if (d.size() < IP_DISC_NAME + 1 + IP_DISC_TAIL) return "too short";
    const std::size_t tail = d.size() - IP_DISC_TAIL;
    std::size_t end = IP_DISC_NAME;
    while (end < tail && d[end] != 0) ++end;
    // The search stops at `tail`, so a zero inside the trailing fields is never taken for the end
    // of the name.
    if (end >= tail) return "name not ended by 0x00";
    if (!valid_utf8(d.subspan(IP_DISC_NAME, end - IP_DISC_NAME))) return "name not UTF-8";
    if (!valid_utf8(d.subspan(tail, 3))) return "firmware version not UTF-8";
    return std::nullopt;
}

DiscoveryFields parse_discovery_reply(ByteSpan d) {
    // This must come first: the offsets and the unbounded search for the name's end rely on it.
    if (auto fault = discovery_reply_fault(d)) throw DriverError("Invalid discovery reply: " + *fault);
    DiscoveryFields f;
    f.mac = hex(d.subspan(IP_DISC_MAC, 6), ":");
    const std::size_t len = d.size();
    // In a 40-byte reply the firmware is at 25 to 27, the vid at 31 and 32, and the did at 33 to
    // 35.
    f.firmware = utf8_chars_joined(d.subspan(len - 15, 3), ".");
    f.vid = be_value(d.subspan(len - 9, 2));
    f.did = be_value(d.subspan(len - 7, 3));
    std::size_t end = IP_DISC_NAME;
    while (d[end] != 0) ++end;
    f.name.assign(reinterpret_cast<const char*>(d.data() + IP_DISC_NAME), end - IP_DISC_NAME);
    return f;
}

Bytes discovery_request(ByteSpan block) {
    Bytes t = family::concat({Bytes{0, 0, FRAME_MARK, DISCOVERY}, block});
    // The length counts the whole telegram, these two bytes included, low byte first.
    t[0] = static_cast<uint8_t>(t.size() & 0xFF);
    t[1] = static_cast<uint8_t>(t.size() >> 8);
    return t;
}

Bytes stream_stop(long long port) {
    return {0x05, 0x00, FRAME_MARK, code::STREAM_START, static_cast<uint8_t>(field(port, 8, "port"))};
}

Bytes factory_reset(ByteSpan block, const std::string& mac) {
    Bytes macBytes;
    std::string digits;
    for (char c : mac)
        if (c != ':') digits += c;
    // Twelve digits are required before pairs are read, which keeps `i + 1` inside the text.
    bool ok = digits.size() == 12;
    for (std::size_t i = 0; ok && i < digits.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(digits[i])) ||
            !std::isxdigit(static_cast<unsigned char>(digits[i + 1])))
            ok = false;
        else
            macBytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    if (!ok) throw DriverError("Invalid MAC address: " + mac);
    Bytes t = family::concat({Bytes{0, 0, FRAME_MARK, FACTORY_RESET}, block, macBytes, Bytes{0}});
    t[0] = static_cast<uint8_t>(t.size() & 0xFF);
    t[1] = static_cast<uint8_t>(t.size() >> 8);
    return t;
}

Bytes set_clock(uint64_t seconds, bool littleEndian) {
    Bytes value;
    // Collects the low byte first and stops at the highest non-zero one: 0x0102 gives 02 01,
    // reversed below for big-endian.
    for (uint64_t v = seconds; v; v >>= 8) value.push_back(static_cast<uint8_t>(v & 0xFF));
    if (!littleEndian) value = Bytes(value.rbegin(), value.rend());
    Bytes t = family::concat({Bytes{0, 0, FRAME_MARK, SET_CLOCK, 0}, value});
    // At most 5 + 8 = 13 bytes, so the high length byte stays 0.
    t[0] = static_cast<uint8_t>(t.size());
    return t;
}

}  // namespace tv::tmg
