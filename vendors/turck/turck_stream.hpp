// One object exchange of the Turck TCP protocol over a byte stream, on the family's exchange contract:
// input waiting before a request is taken off; frames are cut by their length field, a frame whose CRC
// fails gives up only its start byte; a reply is taken only when its code, kind, length and CRC fit; after
// an exchange that failed the link first settles with index requests, whose replies come after every
// earlier reply. Object replies do not name their object: a late copy of an earlier reply with the same
// code that arrives while a request waits is taken as its reply. Plain C++: no Python.
#pragma once

#include "vendors/turck/turck_codec.hpp"

#include <cstddef>

namespace tv::turck {

// The peer closed the stream.
struct PeerClosed {};

// The byte stream of one master.
class Stream {
public:
    virtual ~Stream() = default;
    virtual void write(ByteSpan frame) = 0;
    // At most `max` bytes into `into` within `seconds` (without waiting when not positive); 0 when the time
    // ran out. PeerClosed when closed.
    virtual std::size_t read(uint8_t* into, std::size_t max, double seconds) = 0;
};

// Cuts frames off a byte stream. Bytes that start no frame are skipped to the next start byte in one pass,
// and the bytes left are not moved for each frame cut. A frame whose CRC fails is given back marked, and
// only its start byte is dropped, so that a frame that began inside it is still found (each start byte
// inside a damaged frame costs one CRC of at most MAX_PAYLOAD + 7 bytes).
class FrameCutter {
public:
    struct Frame {
        Bytes bytes;
        bool intact = true;  // its CRC fits
    };
    void add(const uint8_t* data, std::size_t n);
    // The next whole frame, or nothing while none is whole.
    std::optional<Frame> next();
    // The bytes not yet cut into a frame.
    ByteSpan rest() const { return ByteSpan(buf_).subspan(head_); }
    void clear();
    std::size_t dropped = 0;  // bytes that started no frame

private:
    Bytes buf_;
    std::size_t head_ = 0;  // bytes before it are cut already
};

// What a link keeps from one exchange to the next about its settling requests. Their replies are all
// alike but come in order: one is counted as the reply of the oldest settle still owed, so only one that
// comes when no settle written before the last request is owed shows that nothing asked before is under
// way. A settle whose reply was lost stays owed until the reply of a later request comes: each settling
// round writes more settles than are owed from before, so that a reply of its own comes all the same. A
// repeated settle reply counts as one more reply: a master that repeats them can make a reply of a
// request come after the stream was taken as settled.
struct SettleLog {
    bool unsettled = false;  // a reply may still be under way: the next exchange settles first
    unsigned old = 0;        // settles owed that were written before the last request
    unsigned fresh = 0;      // settles owed that were written after it
};

enum class StreamEndKind { Reply, Timeout, Closed };

struct StreamEnd {
    StreamEndKind end = StreamEndKind::Timeout;
    // The reply; at a time-out the input that came closest to one (a frame that did not fit, or what
    // was left of a frame cut short), for the reply checks to judge.
    Bytes reply;
    std::size_t dropped = 0;  // bytes taken off before the request or dropped while waiting
};

// The request that settles the stream: an index request, answered after every earlier reply.
const Bytes& settle_request();

// One exchange of `frame`, a request of `code` answered by a reply of `kind`, within `seconds`. With
// `log.unsettled` the stream is settled first; settling failing ends the exchange as a time-out without a
// reply. `log` is the stream's, kept by the caller also when this throws: failures of the stream other
// than PeerClosed pass through.
StreamEnd stream_exchange(Stream& io, ByteSpan frame, uint8_t code, uint8_t kind, SettleLog& log, double seconds);

}  // namespace tv::turck
