#include "vendors/iq2/iq2_link.hpp"

#include <algorithm>

namespace tv::iq2 {

namespace stream_link {

using family::Deadline;
using family::Verdict;

struct Frame {
    Bytes telegram;
    bool damaged = false;
};

// The settles owed since the last request that a link keeps: beyond them the oldest is taken as lost.
// Its reply may come yet (from a master that fell far behind), so the bound is generous.

struct Exchange {
    StreamIo& io;
    const Bytes& request;
    double slice;
    StreamEnd& end;
    SettleLog& log;
    unsigned long long first_send = 0;  // the order of this request's first sending

    // Reads `need` bytes into `into` before `until`; false when the time ran out first.
    bool fill(Bytes& into, std::size_t need, const Deadline& until) {
        while (into.size() < need) {
            const double left = until.left();
            if (left <= 0) return false;
            const Bytes got = io.read(need - into.size(), left);
            if (got.empty()) {
                if (until.passed()) return false;
                continue;
            }
            into.insert(into.end(), got.begin(), got.end());
        }
        return true;
    }

    std::optional<Frame> read_frame(double within) {
        const Deadline until(within);
        Bytes t;
        t.reserve(256);  // the longest telegram
        if (!fill(t, 1, until)) return std::nullopt;
        end.length_seen = true;
        end.short_length = t[0] < 2;
        if (end.short_length) return Frame{std::move(t), true};
        const bool whole = fill(t, 1 + static_cast<std::size_t>(t[0]), until);
        return Frame{std::move(t), !whole};
    }

    void write_settle() {
        io.write(settle_request());
        log.settle_sent();
    }

    void cover() {
        while (log.wants_cover()) write_settle();
    }

    void settle(const Deadline& overall) {
        log.make_room();
        // One more each time: those still owed may have been lost.
        write_settle();
        cover();
        const Deadline until = overall.within(slice);
        while (auto f = read_frame(until.left())) {
            if (!f->damaged && settles(f->telegram)) {
                if (log.settled_by_reply()) {
                    end.unsettled = false;
                    return;
                }
                io.debug("dropped the settling reply of an earlier settle: " + family::hex(f->telegram, " "));
                cover();
            } else {
                io.debug("dropped stale telegram before a request: " + family::hex(f->telegram, " "));
            }
            if (until.passed()) return;
        }
    }

    void drain(const Deadline& overall) {
        io.drain();
        if (end.unsettled) settle(overall);
        if (end.unsettled) throw Unsettled{};
    }

    void send(long long attempt) {
        const unsigned long long order = log.request_sent();
        if (attempt == 0) first_send = order;
        io.write(request);
    }

    std::optional<Frame> receive(double within) { return read_frame(within); }

    // A settling reply answers no request of the operations: one left by an earlier settle is dropped.
    bool stale_settle(const Frame& f) const {
        static const uint8_t known[] = {0x11, 0x12, 0x13, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x7F};
        if (f.damaged || request.size() < 3 || !settles(f.telegram)) return false;
        return std::find(std::begin(known), std::end(known), request[2]) != std::end(known);
    }

    Verdict judge(Frame& f) {
        if (stale_settle(f)) {
            log.settled_by_reply();
            io.debug("dropped stale settling reply: " + family::hex(f.telegram, " "));
            return Verdict::Dropped;
        }
        if (f.damaged || !answers(request, f.telegram)) {
            io.debug(std::string(f.damaged ? "dropped damaged telegram: " : "dropped telegram that answers no request: ") +
                     family::hex(f.telegram, " "));
            if (f.damaged || (f.telegram.size() >= 2 && (f.telegram[1] & 0x3F) != checksum6(f.telegram))) {
                // Out of step: what waits is no telegram start we can trust.
                io.drain();
                end.unsettled = true;
            }
            return Verdict::Dropped;
        }
        return Verdict::Reply;
    }

    Bytes reply(Frame& f) {
        // Replies come in order: every settle written before this request has had its reply, or lost it.
        // A settling reply may be an older settle's, so it clears nothing.
        if (!settles(f.telegram)) log.answered_from(first_send);
        return std::move(f.telegram);
    }

    struct Unsettled {};
};

}  // namespace stream_link

void check_request(ByteSpan r) {
    if (r.size() < 3 || r[0] != r.size() - 1)
        throw family::FieldError("not an IQI request telegram: " + (r.empty() ? std::string("no bytes") : family::hex(r, " ")));
}

const Bytes& settle_request() {
    static const Bytes r = build_request(CHANNEL_IOL, 0x00, {});
    return r;
}

bool settles(ByteSpan reply) {
    const auto code = error_code(reply);
    if (code) return *code == 0x1204;
    return answers(settle_request(), reply);
}

StreamEnd stream_exchange(StreamIo& io, const Bytes& request, long long attempts, double attempt_seconds,
                          bool unsettled, SettleLog& log) {
    StreamEnd end;
    end.unsettled = unsettled;
    stream_link::Exchange link{io, request, std::max(0.0, attempt_seconds), end, log};
    family::ExchangePlan plan;
    plan.attempts = attempts;
    plan.attempt_seconds = attempt_seconds;
    try {
        auto done = family::run_exchange(link, plan);
        end.attempt = done.attempt;
        if (done.reply) end.reply = std::move(*done.reply);
    } catch (const stream_link::Exchange::Unsettled&) {
        end.reply.reset();
    }
    // A reply to the failed exchange, or to an earlier sending, may still come.
    if (!end.reply || end.attempt > 0) end.unsettled = true;
    return end;
}

}  // namespace tv::iq2
