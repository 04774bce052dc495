// The exchange contract of the master families, written once: a request is answered only by a reply
// that the family recognises as its own, within one overall deadline.
//
// The family supplies the framing and the matching through a link object; this loop supplies the
// order and the time:
//   drain(deadline)         takes off input already waiting from the master before a request: events
//                           and stream samples are routed as usual, stale replies dropped (with a
//                           debug line), so a late reply never answers a later request. After an
//                           exchange that may have left a reply under way (it failed, or took more
//                           than one sending), the family settles the link within `deadline`: for a
//                           protocol without sequence numbers, a request whose reply is recognisable
//                           and comes after every earlier reply;
//   send(attempt)           writes the request (again, for attempt > 0);
//   receive(seconds)        one unit of input within that time, or nothing when it ran out;
//   judge(input)            Verdict::Reply takes it; Routed (an event or sample, filed) and Dropped
//                           (a reply that does not match code, port and length, logged) wait on;
//   reply(input)            the result made of the matching input.
// One overall deadline, attempts x time-out, holds however much unrelated input keeps arriving.
// A link may instead supply
//   send_receive(attempt, reply_by)  send, then the first unit of input or nothing by the deadline that
//                           `reply_by()` gives when called after the sending (and any pause after it);
//                           for a link that takes off waiting input, sends and waits in one step, such
//                           as one that gives up the interpreter once for all three.
#pragma once

#include "common/export.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace tv {
namespace family TV_API {

// A point in steady time that an exchange must end by.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;
    // `seconds` from now; a value that is not positive has passed already.
    explicit Deadline(double seconds);
    // Seconds left, never below 0.
    double left() const;
    bool passed() const { return left() <= 0.0; }
    // The earlier of this deadline and `seconds` from now.
    Deadline within(double seconds) const;

private:
    explicit Deadline(Clock::time_point end) : end_(end) {}
    Clock::time_point end_;
};

enum class Verdict {
    Reply,    // the awaited reply
    Routed,   // unasked input, filed where it belongs; the wait goes on
    Dropped,  // input that answers no request of ours; the wait goes on
};

struct ExchangePlan {
    long long attempts = 1;        // the request is sent this many times at most
    double attempt_seconds = 1.0;  // the wait for a reply to one sending
};

// What an exchange ended with: the reply, or nothing when the deadline passed.
template <class Reply>
struct ExchangeEnd {
    std::optional<Reply> reply;
    long long attempt = 0;  // the sending that was answered (or the last one made)
};

// The input and reply types of a link.
template <class Link>
using InputOf = typename decltype(std::declval<Link&>().receive(0.0))::value_type;
template <class Link>
using ReplyOf = decltype(std::declval<Link&>().reply(std::declval<InputOf<Link>&>()));

// Runs one exchange; see the top of this file for what `link` supplies.
template <class Link>
ExchangeEnd<ReplyOf<Link>> run_exchange(Link& link, const ExchangePlan& plan) {
    using Reply = ReplyOf<Link>;
    const long long attempts = std::max(1LL, plan.attempts);
    const double slice = std::max(0.0, plan.attempt_seconds);
    const Deadline overall(slice * static_cast<double>(attempts));
    ExchangeEnd<Reply> end;
    for (long long attempt = 0; attempt < attempts; ++attempt) {
        end.attempt = attempt;
        link.drain(overall);
        // The wait for the reply starts when the request is out.
        std::optional<Deadline> wait;
        auto reply_by = [&]() -> const Deadline& {
            if (!wait) wait.emplace(overall.within(slice));
            return *wait;
        };
        auto input = [&] {
            if constexpr (requires { link.send_receive(attempt, reply_by); }) {
                return link.send_receive(attempt, reply_by);
            } else {
                link.send(attempt);
                return link.receive(reply_by().left());
            }
        }();
        while (input) {
            switch (link.judge(*input)) {
                case Verdict::Reply:
                    end.reply.emplace(link.reply(*input));
                    return end;
                case Verdict::Routed:
                case Verdict::Dropped:
                    break;
            }
            if (reply_by().passed()) break;
            input = link.receive(reply_by().left());
        }
        if (overall.passed()) break;
    }
    return end;
}

}  // namespace family
}  // namespace tv
