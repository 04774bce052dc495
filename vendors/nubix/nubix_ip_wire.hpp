// The datagrams of Nubix masters over UDP: what the receive dispatcher does with each one it reads, and
// the thinning of a process-data stream. Plain C++ over byte spans, no Python.
#pragma once

#include "common/family/bytes.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tv::nubix::ip_wire {

using family::Bytes;
using family::ByteSpan;

// Who sent a datagram, as seen from one reception.
enum class Sender {
    Awaited,  // the master the reception waits for
    Opened,   // another master of this base driver
    Foreign,  // any other host
};

// What the dispatcher does with one datagram.
enum class Action {
    Event,          // kind 5 or 7: to the event processing, read on
    ProcessData,    // kind 3: input cache and stream
    Taken,          // the next datagram of the awaited master after a stream request, unchecked
    Reply,          // the awaited reply: echo (and ISDU fields) match
    DropForeign,    // a host that is neither awaited nor opened
    DropShort,      // too short for the fields of its kind
    DropOther,      // reply kind from another master: late or unasked
    DropDiscovery,  // a late discovery answer "0"
    DropEcho,       // reply of the awaited master to another command
    DropIsdu,       // ISDU reply for another index or subindex
    DropUnasked,    // reply kind while nothing is asked (stream poll, drain)
};

// What one reception waits for.
struct Expect {
    std::optional<int> command;  // echo of the reply; none: no reply is asked (stream poll, drain)
    bool isdu = false;           // the reply is an ISDU reply for `index` and `subindex`
    int index = 0;
    int subindex = 0;
};

constexpr int STREAM_REQUEST = 48;
constexpr std::size_t MIN_EVENT = 5;       // kind, 3 bytes, data length
constexpr std::size_t MIN_PORT_EVENT = 6;  // instance, type, mode, code (2), source
constexpr std::size_t MIN_REPLY = 8;       // echo .. payload length

Action classify(ByteSpan datagram, Sender sender, const Expect& expect);

// The data field of an event or process-data datagram: length at offset 4, data from offset 5, cut to
// what the datagram holds. Empty for a datagram shorter than 5 bytes.
ByteSpan data_field(ByteSpan datagram);

// The stream thinning of one process-data datagram.
struct Thinning {
    bool take = false;      // the datagram is a stream sample
    long long discard = 0;  // the count of datagrams to drop next
};
// `discard` datagrams are still to drop; `sample_ms` is the stream's sample time.
Thinning thin(long long discard, long long sample_ms);

// "0x" and lower-case hex digits without leading zeros.
std::string hex_number(long long v);
// Two lower-case digits a byte, no separator.
std::string hex_plain(ByteSpan data);

// The 20-byte discovery request: 0xFF - i at offset i.
Bytes discovery_request();
bool is_discovery_answer(ByteSpan datagram);

}  // namespace tv::nubix::ip_wire
