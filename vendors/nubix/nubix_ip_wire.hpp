// The datagrams of Nubix masters over UDP: what the receive dispatcher does with each one it reads, and
// the thinning of a process-data stream. Plain C++ over byte spans, no Python.
#pragma once

#include "common/family/bytes.hpp"
#include "common/family/exchange.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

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
    DropCut,        // a reply that carries data, shorter than its length field says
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
constexpr std::size_t MIN_EVENT = 5;  // kind, 3 bytes, data length
constexpr std::size_t MIN_REPLY = 8;  // echo .. payload length

Action classify(ByteSpan datagram, Sender sender, const Expect& expect);

// One exchange of a master over the shared datagram socket, on the family's exchange contract. `Io` gives
//   std::optional<Got> waiting()         a datagram already waiting, without waiting;
//   void send(long long attempt)         the request;
//   std::optional<Got> receive(double)   the next datagram within that many seconds, nothing when none came;
//   ByteSpan bytes(const Got&), Sender sender(const Got&);
//   void file(Got&, Action)              an event or process data filed, any other datagram dropped.
// Only a datagram of the awaited master whose echo (and ISDU index and subindex) match and that holds its
// whole value answers. A repeated reply to the same command (or ISDU index) cannot be told from the answer:
// nothing in a reply names its request.
template <class Io>
struct DatagramLink {
    using Got = typename decltype(std::declval<Io&>().receive(0.0))::value_type;

    Io& io;
    Expect expect;
    Action taken = Action::Reply;  // how the answer was taken: Reply, or Taken after a stream request

    // Input already waiting: events and samples are filed, replies are stale.
    void drain(const family::Deadline&) {
        while (auto got = io.waiting()) io.file(*got, classify(io.bytes(*got), io.sender(*got), Expect{}));
    }
    void send(long long attempt) { io.send(attempt); }
    std::optional<Got> receive(double seconds) { return io.receive(seconds); }
    family::Verdict judge(Got& got) {
        const Action a = classify(io.bytes(got), io.sender(got), expect);
        if (a == Action::Reply || a == Action::Taken) {
            taken = a;
            return family::Verdict::Reply;
        }
        io.file(got, a);
        return a == Action::Event || a == Action::ProcessData ? family::Verdict::Routed : family::Verdict::Dropped;
    }
    Got reply(Got& got) { return std::move(got); }
};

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

// The 20-byte discovery request: 0xFF - i at offset i.
Bytes discovery_request();
bool is_discovery_answer(ByteSpan datagram);

}  // namespace tv::nubix::ip_wire
