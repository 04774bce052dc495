// The TMG datagram link as plain C++: the reply check of both transports, the routing decision for one
// received datagram, and the printed form of a byte string. No Python object is touched here.
#pragma once

#include "vendors/tmg/tmg_codec.hpp"

#include <span>
#include <string>

namespace tv::tmg {

// The reply check: the frame check ("Invalid data format: ...", "Wrong data length: n/L Bytes"), then
// the split by the codes `accepts` takes. A reply accepted with its port split off must hold the port
// byte; a four-byte one fails with "Wrong data length: 4/5 Bytes".
template <class Accepts>
SplitView check_reply(ByteSpan t, Accepts&& accepts, bool retPort) {
    check_frame(t);
    const bool ok = accepts(t[3]);
    if (ok && retPort && t.size() < 5) throw DriverError("Wrong data length: " + std::to_string(t.size()) + "/5 Bytes");
    return split_view(t, ok, retPort);
}

// What the receive loop does with one datagram.
enum class Route {
    Foreign,       // from an address the link never sent to: dropped
    TooShort,      // "Invalid data received: ..." (under 4 bytes; an event or stream sample without port)
    Event,         // filed in the event buffer of its sender
    StreamReturn,  // a stream sample the caller reads
    StreamFile,    // a stream sample queued for its sender (or noted as a stream without consumer)
    Hold,          // a datagram of another master, held for that master
    Reply,         // the datagram awaited
};
struct RouteContext {
    bool knownSender = false;  // the link has sent to the sender
    bool awaiting = false;     // an address is awaited
    bool fromAwaited = false;  // the sender is the awaited address
    bool readStream = false;   // the caller reads stream samples
};
Route route_datagram(ByteSpan datagram, const RouteContext& ctx);

// Whether `reply` answers `request` (a framed telegram of 5 or more bytes): it is framed, exactly as long
// as its length field says, carries the request's port (requests below the master-level codes), and
// its code confirms the request: the request's own code, the error code 0x02, the confirmation of an
// ISDU read or write, or one of `extra`. ISDU replies must also have the length their code implies.
// The reply of an ISDU read carries no index, so two reads of one port differ only by their order.
bool answers(ByteSpan request, ByteSpan reply, std::span<const uint8_t> extra = {});

// b'...' as the interpreter prints a byte string.
std::string printed(ByteSpan data);

}  // namespace tv::tmg
