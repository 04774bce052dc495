// The exchanges of the TMG IP datagram link as plain C++, on the family's exchange contract: the drain of
// waiting input before a request, the settle step after an exchange that may have left a reply under way,
// the receive loop with its retries and one deadline, the reply check, and the routing of what is not the
// reply (events, stream samples, datagrams of another master of the base driver, datagrams of unknown
// senders). It talks to the socket through `Transport` and files what it routes through `Sink`.
//
// A TMG reply names its code, port and length only, and the reply of an ISDU read carries no index: a copy
// of an earlier reply that comes while a later request of the same code and port waits answers it. After an
// exchange that failed or took more than one sending, the master is unsettled, and the next exchange first
// sends a master-information request: its reply, which the master sends after every earlier one, marks the
// link as in step again; until it has come, the request is not sent. Settling replies are all alike but come
// in order: one is taken as the reply of the oldest settle still owed (`SettleLog`), and only the reply of a
// settle sent after the last request shows that no reply of a request is under way.
#pragma once

#include "common/family/settle_log.hpp"

#include "common/family/exchange.hpp"
#include "vendors/tmg/tmg_link_wire.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tv::tmg::ip_exchange {

// What a transport keeps of a datagram in its own form; the exchange only carries it to the sink.
struct Carried {
    virtual ~Carried() = default;
};

struct Datagram {
    Bytes data;
    std::string sender;       // the sender's address (empty when the transport gives it in its own form only)
    bool awaited = false;     // from the master the exchange or receive is for
    std::unique_ptr<Carried> carried;
};

// The datagram socket, as one master's exchange sees it.
class Transport {
public:
    virtual ~Transport() = default;
    // Sends `datagram` to the master: the settling request when `settle`, else the caller's request.
    virtual void send(ByteSpan datagram, bool settle) = 0;
    // A datagram already waiting, taken without waiting; nothing when none waits or the transport cannot
    // take one without waiting.
    virtual std::optional<Datagram> waiting() = 0;
    // The next datagram within `seconds` (none: within the transport's own time-out, which may be for
    // ever); nothing when the time ran out.
    virtual std::optional<Datagram> receive(std::optional<double> seconds) = 0;
    // The pause after a request, then the next datagram within the seconds that `left`, called after the
    // pause, gives (none: the transport's own time-out).
    virtual std::optional<Datagram> pause_receive(double pause, const std::function<std::optional<double>()>& left) = 0;
    // The time-out of one receive; none: a receive waits for ever.
    virtual std::optional<double> timeout() = 0;
    // Whether the link has sent to the sender of `d`: datagrams of other senders are dropped.
    virtual bool known(const Datagram& d) = 0;
};

// The log lines of the exchange.
enum class Line {
    Recv,           // a datagram a receive takes or files
    UnknownSender,  // dropped: from an address the link never sent to
    NoRequest,      // dropped: it answers no request of this exchange
    Stale,          // dropped: found before a request, or while the link settles
};

// Where the exchange files what is not its reply, and what it tells of the master.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void event(Datagram& d) = 0;   // an event telegram
    virtual void sample(Datagram& d) = 0;  // a stream sample for the queue of its sender
    virtual void hold(Datagram& d) = 0;    // a datagram of another master, held for that master
    // The datagram held for the awaited master, taken out; nothing when none is held.
    virtual std::optional<Datagram> take_held() = 0;
    // The datagram held for the awaited master dropped: it is older than the request just sent.
    virtual void drop_held() = 0;
    // A stream's end confirmation that answers no request of this exchange: filed for the stop that awaits it
    // (true), or dropped as before when no stop of its sender is under way (false).
    virtual bool stream_end(Datagram&) { return false; }
    virtual void line(Line line, const Datagram& d) = 0;
    // The awaited master's datagram came `seconds` after the start, after `repeats` empty receives.
    virtual void received(double seconds, long long repeats) = 0;
    virtual void answered() = 0;  // the awaited master answered: its connection error is cleared
    virtual void settled() = 0;   // the master is in step again
};

struct Request {
    ByteSpan bytes;                  // the telegram, 5 bytes or more
    std::span<const uint8_t> extra;  // codes the caller also takes as confirmation
    double pause = 0.0;              // after each sending
    bool awaiting = true;            // a master is awaited (the address is not empty)
};

// What the link keeps of one master from one exchange to the next about its settling requests.
using SettleLog = family::SettleLog;

struct ExchangeEnd {
    std::optional<Datagram> reply;  // nothing: the deadline passed
    long long attempt = 0;          // the sending that was answered (or the last one made)
    double seconds = 0.0;           // from the start to the reply
    bool unsettled = false;         // a reply of this exchange may still come: the master is unsettled
};

// The request that settles a master: a master-information request.
ByteSpan settle_request();

// One exchange of `request` in at most `attempts` sendings, each waiting the transport's time-out `retries`
// times (for ever when it has none). `unsettled`: the master's last exchange may have left a reply under way;
// `log` is the master's, kept by the caller also when this throws. A datagram of the awaited master too short
// to be routed fails with DriverError. Whatever the transport and the sink throw passes through.
ExchangeEnd exchange(Transport& t, Sink& s, const Request& request, long long attempts, long long retries,
                     bool unsettled, SettleLog& log);

// One datagram for the caller, within `retries()` (asked once no held datagram answers) times the
// transport's time-out in all, however much is routed meanwhile: events, samples (unless `read_stream`, when
// one of the awaited master is the caller's) and datagrams of other masters are filed, unknown senders
// dropped. `awaiting`: one master's datagram is awaited, and one held for it is taken first. Nothing when the
// time ran out. A datagram too short to be routed fails with DriverError.
std::optional<Datagram> receive(Transport& t, Sink& s, const std::function<long long()>& retries, bool awaiting,
                                bool read_stream);

}  // namespace tv::tmg::ip_exchange
