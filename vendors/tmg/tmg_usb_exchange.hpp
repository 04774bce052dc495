// One exchange of a TMG USB master over its serial line, on the family's exchange contract, and the plain
// receive of one telegram. Input waiting before a request is taken off; after an exchange that may have left
// a reply under way the link is settled first; telegrams are cut off the byte stream and routed: events
// and stream samples to the sink, bytes that start no telegram dropped and counted, replies matched by
// code, port and length (`answers`), all within one deadline. No Python object is touched here.
//
// A reply names only its code, port and length: a late copy of an earlier reply of the same kind (an ISDU
// read of the same port) that arrives while a request waits is taken as its answer, and so is a telegram
// cut short whose missing bytes the next telegram makes up within one read time-out.
#pragma once

#include "vendors/tmg/tmg_usb_cutter.hpp"

#include <cstddef>
#include <optional>

namespace tv::tmg::usb {

// The serial line of one master.
class Line {
public:
    virtual ~Line() = default;
    // Writes `telegram` and makes the caller's pause after it: the settling request (`probe`), or the
    // exchange's own request, which the caller may write from its own copy.
    virtual void send(ByteSpan telegram, bool probe) = 0;
    // Bytes within `seconds`: at most `want`, or whatever is waiting (at least one byte) while it is
    // `Assembler::unknown`; none when the time ran out.
    virtual Bytes read(double seconds, std::size_t want) = 0;
    // What waits on the line now, without waiting.
    virtual Bytes waiting() = 0;
};

// Where the link puts what is not the reply.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void event(ByteSpan telegram) = 0;
    // A stream sample that came while another telegram was awaited.
    virtual void stream(ByteSpan telegram) = 0;
    // `count` bytes that started no telegram, dropped.
    virtual void dropped_bytes(std::size_t count) = 0;
    // A telegram dropped; `what`, the debug line, has one %s for the address and one for the bytes.
    virtual void dropped(const char* what, ByteSpan telegram) = 0;
    // Every telegram cut off the line, for the send/receive log.
    virtual void received(ByteSpan telegram) = 0;
    // A receive begins: the line is looked at now.
    virtual void receiving() = 0;
    // One receive pass that read the line: how long it took and its empty reads.
    virtual void measured(double seconds, long long repeats) = 0;
};

// The settling requests whose replies have not come. Their replies are all alike but come in order: one is
// counted as the reply of the oldest still owed, so only one that comes when none written before the last
// request is owed shows that no reply of a request is under way. A reply that was lost stays owed until the
// reply of a later request comes.
struct Settles {
    unsigned long long old = 0;    // written before the last request
    unsigned long long fresh = 0;  // written after it
};

// What the link keeps between exchanges.
struct LinkState {
    Bytes rest;              // bytes read behind the last telegram: the next receive begins with them
    bool unsettled = false;  // an earlier exchange may have left a reply under way
    Settles owed{};
};

struct Timing {
    double timeout = 1.0;    // one read
    long long retries = 1;   // empty reads of a receive; an exchange waits timeout x retries in all
};

// The line fell silent before a telegram was whole: `received` of `length` bytes. Its bytes are dropped.
struct NotEnough {
    std::size_t received = 0, length = 0;
};

// The settling request: master information, whose reply the master sends after every earlier one.
ByteSpan settle_request();

// One exchange of `request` (a framed telegram of 5 or more bytes). Nothing when the deadline passed; then,
// and when this throws, `state.unsettled` is set. While the link is unsettled a settling request goes out
// first, and the request only once a reply of a settling request written after the last request has come. Throws NotEnough and DriverError (a telegram too
// short, or a reply followed by the head of a master-information reply); whatever `line` and `sink` throw
// passes through, `state` left as far as the exchange had come.
std::optional<Bytes> exchange(Line& line, Sink& sink, LinkState& state, ByteSpan request, const Timing& timing);

// One telegram that is not an event or (unless `read_stream`) a stream sample, as a plain receive gives it.
// Each pass cutting one telegram lasts timeout x retries at most; nothing when a pass found none. Throws as
// `exchange` does.
std::optional<Bytes> receive(Line& line, Sink& sink, LinkState& state, const Timing& timing, bool read_stream);

}  // namespace tv::tmg::usb
