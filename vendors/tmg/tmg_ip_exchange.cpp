#include "vendors/tmg/tmg_ip_exchange.hpp"

#include <chrono>
#include <limits>

namespace tv::tmg::ip_exchange {

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const uint8_t SETTLE[] = {0x05, 0x00, FRAME_MARK, code::MASTER_INFO, 0x00};

// Settles sent after the last request that may be owed at once.

// A wait without a bound is the transport's own.
std::optional<double> bounded(double seconds) {
    if (seconds > 1e6) return std::nullopt;
    return seconds;
}

// `sent`: the request of this exchange went to the awaited master, which is then a known sender.
Route route_of(Transport& t, const Datagram& d, bool awaiting, bool read_stream, bool sent) {
    RouteContext ctx;
    ctx.awaiting = awaiting;
    ctx.fromAwaited = awaiting && d.awaited;
    ctx.knownSender = (sent && ctx.fromAwaited) || t.known(d);
    ctx.readStream = read_stream;
    return route_datagram(d.data, ctx);
}

// Files a datagram that does not end the wait; false for one the caller takes.
bool file(Sink& s, Datagram& d, Route route) {
    switch (route) {
        case Route::Event:
            s.event(d);
            return true;
        case Route::StreamFile:
            s.sample(d);
            return true;
        case Route::Hold:
            s.hold(d);
            return true;
        default:
            return false;
    }
}

// A confirmation of a stream start or stop: a stop's may come while another caller's exchange waits.
bool stream_confirmation(const Datagram& d, Route rt) {
    return rt == Route::Reply && d.data.size() >= 4 && d.data[2] == FRAME_MARK && d.data[3] == code::STREAM_START;
}

[[noreturn]] void too_short(const Datagram& d) { throw DriverError("Invalid data received: " + printed(d.data)); }

// The TMG side of the exchange contract.
struct Link {
    Transport& t;
    Sink& s;
    const Request& r;
    double slice;
    bool unsettled;
    SettleLog& log;
    Clock::time_point start = Clock::now();
    unsigned long long first_send = 0;  // the order of this request's first sending
    std::optional<Clock::time_point> replied;
    bool held_back = false;  // the link is not in step: the request is not sent in this attempt

    Route route(const Datagram& d, bool sent) { return route_of(t, d, r.awaiting, false, sent); }

    // A reply of the awaited master that a settling request would take.
    static bool settling(const Datagram& d, Route rt) {
        return rt == Route::Reply && answers(settle_request(), d.data);
    }

    void send_settle() {
        t.send(settle_request(), true);
        log.settle_sent();
    }

    void cover() {
        while (log.wants_cover()) send_settle();
    }

    // Input found waiting before a request: events and samples are filed, replies are stale.
    void drain_waiting() {
        while (auto got = t.waiting()) {
            const Route rt = route(*got, false);
            if (rt == Route::Foreign) {
                s.line(Line::UnknownSender, *got);
            } else if (stream_confirmation(*got, rt) && s.stream_end(*got)) {
                continue;
            } else if (rt == Route::TooShort || rt == Route::Reply || rt == Route::StreamReturn) {
                if (settling(*got, rt)) log.settled_by_reply();
                s.line(Line::Stale, *got);
            } else {
                file(s, *got, rt);
            }
        }
    }

    void drain(const family::Deadline& overall) {
        if (!unsettled) return;
        drain_waiting();
        held_back = !settle(overall);
    }

    // False when the settling reply did not come in time: the request then waits for another attempt, since
    // an earlier reply may still come and answer it.
    bool settle(const family::Deadline& overall) {
        log.make_room();
        // One more each time: those still owed may have been lost.
        send_settle();
        cover();
        s.drop_held();
        const family::Deadline until = overall.within(slice);
        while (auto got = receive(until.left())) {
            const Route rt = route(*got, false);
            if (rt == Route::Event || rt == Route::StreamFile || rt == Route::Hold) {
                file(s, *got, rt);
            } else if (settling(*got, rt)) {
                if (log.settled_by_reply()) {
                    unsettled = false;
                    s.settled();
                    return true;
                }
                s.line(Line::Stale, *got);
                cover();
            } else if (stream_confirmation(*got, rt) && s.stream_end(*got)) {
                // filed for the stop that awaits it
            } else if (rt != Route::Foreign) {
                s.line(Line::Stale, *got);
            }
            if (until.passed()) return false;
        }
        return false;
    }

    // Drain, send and the first receive: the transport pauses and waits in one step.
    template <class ReplyLeft>
    std::optional<Datagram> send_receive(long long attempt, ReplyLeft&& reply_left) {
        if (held_back) return std::nullopt;
        drain_waiting();
        t.send(r.bytes, false);
        const unsigned long long order = log.request_sent();
        if (attempt == 0) first_send = order;
        s.drop_held();
        return t.pause_receive(r.pause, [&]() -> std::optional<double> { return bounded(reply_left()); });
    }

    std::optional<Datagram> receive(double within) { return t.receive(bounded(within)); }

    family::Verdict judge(Datagram& d) {
        const Route rt = route(d, true);
        if (rt == Route::Foreign) {
            s.line(Line::UnknownSender, d);
            return family::Verdict::Dropped;
        }
        s.line(Line::Recv, d);
        if (rt == Route::TooShort) too_short(d);
        if (rt == Route::Reply && !answers(r.bytes, d.data, r.extra)) {
            if (settling(d, rt)) log.settled_by_reply();
            if (stream_confirmation(d, rt) && s.stream_end(d)) return family::Verdict::Routed;
            s.line(Line::NoRequest, d);
            return family::Verdict::Dropped;
        }
        if (file(s, d, rt)) return family::Verdict::Routed;
        s.answered();
        replied = Clock::now();
        s.received(std::chrono::duration<double>(*replied - start).count(), 0);
        return family::Verdict::Reply;
    }

    Datagram reply(Datagram& d) {
        // Replies come in order: every settle sent before this request has had its reply, or lost it. A
        // settling reply may be an older settle's, so it clears nothing.
        if (!answers(settle_request(), d.data)) log.answered_from(first_send);
        return std::move(d);
    }
};

}  // namespace

ByteSpan settle_request() { return SETTLE; }

ExchangeEnd exchange(Transport& t, Sink& s, const Request& request, long long attempts, long long retries,
                     bool unsettled, SettleLog& log) {
    const auto start = Clock::now();
    family::ExchangePlan plan;
    plan.attempts = attempts < 1 ? 1 : attempts;
    const std::optional<double> secs = t.timeout();
    plan.attempt_seconds = secs ? *secs * static_cast<double>(retries < 1 ? 1 : retries)
                                : std::numeric_limits<double>::infinity();
    Link link{t, s, request, plan.attempt_seconds, unsettled, log, start, 0, std::nullopt};
    auto end = family::run_exchange(link, plan);
    ExchangeEnd out;
    out.attempt = end.attempt;
    // A reply to another sending of this request, or to the one that failed, may still come.
    out.unsettled = !end.reply || end.attempt > 0;
    if (end.reply) {
        out.seconds = std::chrono::duration<double>(*link.replied - start).count();
        out.reply = std::move(*end.reply);
    }
    return out;
}

std::optional<Datagram> receive(Transport& t, Sink& s, const std::function<long long()>& tries_of, bool awaiting,
                                bool read_stream) {
    if (awaiting) {
        if (auto held = s.take_held()) return held;
    }
    const long long asked = tries_of();
    const long long retries = asked < 1 ? 1 : asked;
    // The whole receive waits at most the tries of one pass, however many datagrams are routed meanwhile. The
    // time-out is asked for when the first receive has ended: that one waits the whole time-out in any case.
    bool known = false, bounded_ = false;
    std::optional<double> secs;
    double budget = 0.0;
    auto know_timeout = [&]() {
        if (known) return;
        known = true;
        secs = t.timeout();
        bounded_ = secs && *secs > 0;
        budget = bounded_ ? *secs * static_cast<double>(retries) : 0.0;
    };
    const auto start = Clock::now();
    for (bool first = true;; first = false) {
        if (!first) know_timeout();
        long long tries = 0;
        std::optional<Datagram> got;
        for (;;) {
            std::optional<double> within;
            if (known && bounded_) {
                const double left = budget - since(start);
                if (left <= 0) return std::nullopt;
                if (left < *secs) within = left;
            }
            got = t.receive(within);
            if (got) break;
            know_timeout();
            ++tries;
            if (tries < retries && !(bounded_ && since(start) >= budget)) continue;
            return std::nullopt;
        }
        const Route rt = route_of(t, *got, awaiting, read_stream, false);
        if (rt == Route::Foreign) {
            s.line(Line::UnknownSender, *got);
            continue;
        }
        s.received(since(start), tries);
        if (awaiting) s.answered();
        s.line(Line::Recv, *got);
        if (rt == Route::TooShort) too_short(*got);
        if (file(s, *got, rt)) continue;
        return got;
    }
}

}  // namespace tv::tmg::ip_exchange
