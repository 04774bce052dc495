// IQI telegrams: building, the 6-bit checksum, the reply check and the decoders of the status byte, the raw
// event record and the discovery reply. Plain C++ over byte spans.
#pragma once

#include "common/family/bytes.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace tv::iq2 {

using family::Bytes;
using family::ByteSpan;

constexpr uint8_t CHANNEL_IOL = 0x40;
constexpr uint8_t CHANNEL_SERVICE = 0xC0;
constexpr uint8_t CHANNEL_MASK = 0xC0;
// The most data bytes a telegram can frame: the length byte counts them plus channel and command.
constexpr std::size_t MAX_DATA = 253;
// The most data bytes a request may carry at all; one more than can be framed.
constexpr std::size_t MAX_SEND = 254;

// The checksum of a whole telegram (length byte first): the seed, the channel bits, every byte from
// offset 2 on, compressed to six bits. Needs at least two bytes.
uint8_t checksum6(ByteSpan telegram);

// The refusal of request data of `size` bytes, more than MAX_SEND.
std::string send_too_big(std::size_t size);

// length, channel | checksum, command, data. DriverError when `data` is longer than MAX_SEND, or than
// MAX_DATA, which is all its length byte can count.
Bytes build_request(uint8_t channel, uint8_t command, ByteSpan data);

// The reply data of `reply` (length byte first) to a request on `channel` with `command`: the bytes after
// the confirmation. DriverError with the layer's message for every refusal.
Bytes check_reply(ByteSpan reply, uint8_t channel, uint8_t command);

// Whether `reply` is an intact telegram that can answer `request`: checksum right, and either an error
// reply or the request's channel with its confirmation.
bool answers(ByteSpan request, ByteSpan reply);

// The 16-bit code of an intact error reply (channel bits 0), if `reply` is one.
std::optional<unsigned> error_code(ByteSpan reply);

struct Status {
    unsigned state;
    bool pdOutInvalid, pdInInvalid, event, od, pdOutSet;
};
Status decode_status(uint8_t byte);

// Port-state code of a mode's written form; none for a mode that cannot be written.
struct RawEvent {
    unsigned code;
    uint8_t qualifier;
    unsigned instance() const { return qualifier & 0x07u; }
    bool master() const { return (qualifier & 0x08u) != 0; }
};
// A raw event record too short for the byte a field is read from.
struct ShortRecord : std::out_of_range {
    using std::out_of_range::out_of_range;
};
// ShortRecord when the record is shorter than four bytes.
RawEvent decode_event(ByteSpan record);

// The MAC address text of a discovery reply of at least 30 bytes, else none.
std::optional<std::string> discovery_mac(ByteSpan reply);

// The discovery request.
Bytes discovery_request();

}  // namespace tv::iq2
