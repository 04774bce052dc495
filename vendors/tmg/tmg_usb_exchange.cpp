#include "vendors/tmg/tmg_usb_exchange.hpp"

#include "common/family/exchange.hpp"
#include "vendors/tmg/tmg_link_wire.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace tv::tmg::usb {

namespace usb_exchange_parts {

using family::Deadline;
using family::Verdict;

constexpr uint8_t settle_bytes[] = {0x05, 0x00, 0x02, code::MASTER_INFO, 0x00};

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Files an event or a stream sample; false for a telegram the caller takes.
bool file(Sink& sink, ByteSpan telegram, bool read_stream) {
    switch (route_of(telegram)) {
        case Route::Event:
            sink.event(telegram);
            return true;
        case Route::Stream:
            if (read_stream) return false;
            sink.stream(telegram);
            return true;
        case Route::Reply:
            break;
    }
    return false;
}

// One receive pass: cuts one telegram off the bytes kept and the line. It ends when the telegram is whole,
// after `retries` empty reads of at most one time-out each, or at `until`. A telegram is sent in one piece:
// once one has begun, an empty read is a gap on the line and the telegram is broken (bytes that come after
// it are another telegram's, not its missing ones).
CutResult pass(Line& line, Sink& sink, LinkState& state, const Deadline& until, double timeout, long long retries) {
    Assembler frame(std::move(state.rest));
    state.rest.clear();
    if (frame.wanted() != 0) {
        const double t0 = now_seconds();
        long long retry = 0;
        for (;;) {
            const double left = until.left();
            if (left <= 0) break;
            Bytes bytes = line.read(std::min(timeout, left), frame.wanted());
            if (bytes.empty()) {
                if (++retry >= retries || !frame.empty()) break;
                continue;
            }
            frame.append(bytes);
            if (frame.wanted() == 0) break;
        }
        sink.measured(now_seconds() - t0, retry);
    }
    const std::size_t dropped = frame.dropped();
    CutResult cut = std::move(frame).finish();
    state.rest = std::move(cut.rest);
    if (dropped) sink.dropped_bytes(dropped);
    return cut;
}

// The next telegram that is not filed away, within `overall` when it is given; each pass within
// `pass_seconds` and `retries` empty reads otherwise.
std::optional<Bytes> next(Line& line, Sink& sink, LinkState& state, const Timing& timing, const Deadline* overall,
                          double pass_seconds, long long retries, bool read_stream) {
    sink.receiving();
    for (;;) {
        const Deadline until = overall ? *overall : Deadline(pass_seconds);
        CutResult cut = pass(line, sink, state, until, timing.timeout, retries);
        if (cut.kind == CutResult::TimedOut) return std::nullopt;
        if (cut.kind == CutResult::NotEnough) {
            // A telegram cut short, or a length field that lies: its bytes are dropped.
            state.rest.clear();
            throw NotEnough{cut.received, cut.length};
        }
        sink.received(cut.telegram);
        if (cut.kind == CutResult::TooShort) throw family::DriverError(too_short_text(cut.telegram));
        if (!file(sink, cut.telegram, read_stream)) {
            if (route_of(cut.telegram) == Route::Reply && starts_with_master_info(state.rest))
                throw family::DriverError("Receive failed: next = " + printed(state.rest));
            return std::move(cut.telegram);
        }
        if (overall && overall->passed()) return std::nullopt;
    }
}

// A receive of the exchange: one deadline, however many empty reads.
std::optional<Bytes> next_within(Line& line, Sink& sink, LinkState& state, const Timing& timing, double within) {
    const Deadline until(within);
    return next(line, sink, state, timing, &until, within, std::numeric_limits<long long>::max(), false);
}

// The TMG side of the exchange contract over the serial line.
struct Link {
    Line& line;
    Sink& sink;
    LinkState& state;
    ByteSpan request;
    const Timing& timing;
    double slice;
    bool held = false;  // the settling request is unanswered: the request does not go out

    std::optional<Bytes> receive(double within) {
        if (held) return std::nullopt;
        return next_within(line, sink, state, timing, within);
    }

    // Whole telegrams already waiting: events and samples are filed, replies are stale. A telegram not yet
    // whole gets one read time-out for its rest; after that gap it is broken and dropped, so that the next
    // telegram cannot complete it.
    void drain(const Deadline& overall) {
        Bytes more = line.waiting();
        Bytes buffer = std::move(state.rest);
        state.rest.clear();
        buffer.insert(buffer.end(), more.begin(), more.end());
        for (;;) {
            Assembler frame(std::move(buffer));
            buffer.clear();
            while (frame.wanted() != 0 && !frame.empty()) {
                Bytes got = line.read(std::min(timing.timeout, overall.left()), frame.wanted());
                if (got.empty()) break;
                frame.append(got);
            }
            if (frame.dropped()) sink.dropped_bytes(frame.dropped());
            if (frame.empty()) break;
            if (frame.wanted() != 0) {
                const Bytes broken = std::move(frame).bytes();
                sink.dropped("TMG-USB %s: dropped a broken telegram before a request: %s", broken);
                break;
            }
            CutResult cut = std::move(frame).finish();
            buffer = std::move(cut.rest);
            if (cut.kind == CutResult::Telegram && file(sink, cut.telegram, false)) continue;
            sink.dropped("TMG-USB %s: dropped stale telegram before a request: %s", cut.telegram);
        }
        if (state.unsettled) settle(overall);
    }

    // A reply of an earlier exchange may still be under way, and the reply of an ISDU read carries no
    // index: a master-information request goes first, and its reply, which the master sends after all
    // earlier ones, marks the line as in step again. Until it has come the request is not sent: a reply
    // that comes before it may be any earlier request's.
    void settle(const Deadline& overall) {
        const ByteSpan poll = settle_request();
        line.send(poll, true);
        ++state.owed.fresh;
        held = true;
        const Deadline until = overall.within(slice);
        for (;;) {
            std::optional<Bytes> got;
            try {
                got = next_within(line, sink, state, timing, until.left());
            } catch (const NotEnough&) {
                // A broken telegram of the earlier exchange: its bytes are gone, the settling goes on.
                if (until.passed()) return;
                continue;
            } catch (const family::DriverError&) {
                if (until.passed()) return;
                continue;
            }
            if (!got) return;
            if (answers(poll, *got)) {
                if (state.owed.old == 0) {
                    if (state.owed.fresh) --state.owed.fresh;
                    state.unsettled = false;
                    held = false;
                    return;
                }
                // The reply of a settling request written before the last request, which came after it.
                --state.owed.old;
            }
            sink.dropped("TMG-USB %s: dropped stale telegram before a request: %s", *got);
            if (until.passed()) return;
        }
    }

    void send(long long) {
        if (held) return;
        state.owed.old += state.owed.fresh;
        state.owed.fresh = 0;
        line.send(request, false);
    }

    Verdict judge(Bytes& telegram) {
        if (answers(request, telegram)) return Verdict::Reply;
        sink.dropped("TMG-USB %s: dropped telegram that answers no request: %s", telegram);
        return Verdict::Dropped;
    }

    Bytes reply(Bytes& telegram) { return std::move(telegram); }
};

// Marks the link unsettled unless the exchange ended in step.
struct Unsettles {
    LinkState& state;
    bool done = false;
    ~Unsettles() {
        if (!done) state.unsettled = true;
    }
};

}  // namespace usb_exchange_parts

ByteSpan settle_request() { return usb_exchange_parts::settle_bytes; }

std::optional<Bytes> exchange(Line& line, Sink& sink, LinkState& state, ByteSpan request, const Timing& timing) {
    using namespace usb_exchange_parts;
    family::ExchangePlan plan;
    plan.attempts = 1;
    plan.attempt_seconds = timing.timeout * static_cast<double>(std::max(1LL, timing.retries));
    Link link{line, sink, state, request, timing, plan.attempt_seconds};
    Unsettles guard{state};
    family::ExchangeEnd<Bytes> end = family::run_exchange(link, plan);
    if (!end.reply) return std::nullopt;
    // Every settling request went out before the request, whose reply comes after theirs.
    state.owed = {};
    guard.done = true;
    return std::move(end.reply);
}

std::optional<Bytes> receive(Line& line, Sink& sink, LinkState& state, const Timing& timing, bool read_stream) {
    using namespace usb_exchange_parts;
    const long long retries = std::max(1LL, timing.retries);
    // However many bytes keep coming, a pass lasts no longer than its empty reads would.
    const double pass_seconds = timing.timeout * static_cast<double>(retries);
    return next(line, sink, state, timing, nullptr, pass_seconds, retries, read_stream);
}

}  // namespace tv::tmg::usb
