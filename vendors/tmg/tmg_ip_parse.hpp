// Replies of TMG masters read by the IP base driver: master information, discovery replies and the
// telegrams built for discovery, blink, factory reset and the clock. No Python object is touched here.
#pragma once

#include "vendors/tmg/tmg_codec.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace tv::tmg {

// Bytes that are not valid UTF-8; `bytes` is the whole field, so the caller can report the
// interpreter's own decoding error for it.
struct TextError : std::invalid_argument {
    Bytes bytes;
    explicit TextError(ByteSpan field) : std::invalid_argument("invalid UTF-8"), bytes(field.begin(), field.end()) {}
};

// The characters of UTF-8 `field`, joined by `sep` ("211" -> "2.1.1"); TextError when not UTF-8.
std::string utf8_chars_joined(ByteSpan field, const std::string& sep);
// Whether `field` is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(ByteSpan field);

// Big-endian unsigned value of up to 4 bytes.
uint32_t be_value(ByteSpan b);

struct MasterInfoFields {
    std::string firmware;  // "2.1.1"
    uint32_t vid = 0;
    uint32_t did = 0;
    std::string stack;  // "1.0.5"
};
inline constexpr std::size_t MASTER_INFO_MIN = 15;
// Master-information reply data (from telegram offset 5). Nothing for fewer than 15 bytes;
// TextError for a version that is not UTF-8.
std::optional<MasterInfoFields> parse_master_info(ByteSpan data);

struct DiscoveryFields {
    std::string mac;       // "00:1A:2B:3C:4D:5E"
    std::string firmware;  // "1.2.3"
    uint32_t vid = 0;
    uint32_t did = 0;
    std::string name;  // UTF-8
};
// Why a datagram is not a discovery reply that can be read, or nothing when it is one: a whole telegram
// (byte 2 = 0x02, at least as long as its length field), room for the fields, a name ended by 0x00 before
// the fields counted from the end, and UTF-8 name and firmware version.
std::optional<std::string> discovery_reply_fault(ByteSpan datagram);
// The fields of a discovery reply; DriverError with the fault for a datagram that has one.
DiscoveryFields parse_discovery_reply(ByteSpan datagram);

// ---- telegrams ----

inline constexpr uint8_t DISCOVERY = 0x96;
inline constexpr uint8_t BLINK = 0x98;
inline constexpr uint8_t MASTER_INFO = 0x67;
inline constexpr uint8_t FACTORY_RESET = 0x9D;
inline constexpr uint8_t SET_CLOCK = 0xB5;

// 2B 00 02 96 + the discovery block.
Bytes discovery_request(ByteSpan block);
// 05 00 02 1E port; FieldError for a port outside 0..255.
Bytes stream_stop(long long port);
// 32 00 02 9D + the discovery block + the six MAC bytes + 00. `mac`: hexadecimal text, ":" ignored;
// DriverError "Invalid MAC address: <text>" when it does not give six bytes.
Bytes factory_reset(ByteSpan block, const std::string& mac);
// 09 00 02 B5 00 + `seconds` in the fewest whole bytes, little-endian when `littleEndian`.
Bytes set_clock(uint64_t seconds, bool littleEndian);

}  // namespace tv::tmg
