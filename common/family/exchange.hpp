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
//   send_receive(attempt, reply_left)  send, then the first unit of input or nothing within the seconds
//                           that `reply_left()` gives when called after the sending (and any pause after it);
//                           for a link that takes off waiting input, sends and waits in one step, such
//                           as one that gives up the interpreter once for all three.
// A link on an event loop drives `ExchangeSteps` (below) with the same parts, awaiting its sends and waits.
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
    // Seconds left, never below 0; `now`: a reading of the clock just taken.
    double left() const;
    double left(Clock::time_point now) const;
    bool passed() const { return left() <= 0.0; }
    // The earlier of this deadline and `seconds` from now.
    Deadline within(double seconds) const;
    Deadline within(double seconds, Clock::time_point now) const;
    Deadline earlier(const Deadline& other) const { return Deadline(std::min(end_, other.end_)); }
    Clock::time_point end() const { return end_; }
    static Deadline at(Clock::time_point end) { return Deadline(end); }

private:
    Deadline(double seconds, Clock::time_point now);
    explicit Deadline(Clock::time_point end) : end_(end) {}
    Clock::time_point end_;
};

// The end of the call under way on this thread, set once the call has waited for its turn, a lock or a
// connection: that wait counts against the call's own time, so the exchanges and waits under it end by then.
std::optional<Deadline> call_end();
// While it lives, the call's end is the earlier of `end` (none: no change) and the one in force.
class CallEnd {
public:
    explicit CallEnd(const std::optional<Deadline>& end);
    ~CallEnd();
    CallEnd(const CallEnd&) = delete;
    CallEnd& operator=(const CallEnd&) = delete;

private:
    std::optional<Deadline> outer_;
    bool set_ = false;
};
// `seconds` from now, or the call's end when that comes first.
Deadline within_call(double seconds);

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

// The order and the time of one exchange as steps. `run_exchange` drives them for a link that waits
// inside its calls; a link whose writes and waits are awaited on an event loop drives them itself: it
// does what `step()` says and reports it, so both keep one order and one deadline.
class ExchangeSteps {
public:
    enum class Step { Drain, Send, Receive, Done };

    explicit ExchangeSteps(const ExchangePlan& plan)
        : attempts_(std::max(1LL, plan.attempts)),
          slice_(std::max(0.0, plan.attempt_seconds)),
          overall_(within_call(slice_ * static_cast<double>(attempts_))) {}

    Step step() const { return step_; }
    // The sending under way (or the last one made).
    long long attempt() const { return attempt_; }
    const Deadline& overall() const { return overall_; }
    // Seconds left for the reply to the current sending, never below 0; the wait starts when this is first
    // asked after it. One reading of the clock serves both.
    double reply_left() {
        const Deadline::Clock::time_point now = Deadline::Clock::now();
        if (!wait_) wait_.emplace(overall_.within(slice_, now));
        return wait_->left(now);
    }
    void drained() { step_ = Step::Send; }
    void sent() { step_ = Step::Receive; }
    // What the last receive gave: nothing when its time ran out, else the link's verdict on the input.
    void received(std::optional<Verdict> verdict) {
        if (verdict == Verdict::Reply) {
            step_ = Step::Done;
            return;
        }
        if (verdict && reply_left() > 0.0) return;
        if (overall_.passed() || attempt_ + 1 >= attempts_) {
            step_ = Step::Done;
            return;
        }
        ++attempt_;
        wait_.reset();
        step_ = Step::Drain;
    }

private:
    long long attempts_;
    double slice_;
    Deadline overall_;
    long long attempt_ = 0;
    std::optional<Deadline> wait_;
    Step step_ = Step::Drain;
};

// Runs one exchange; see the top of this file for what `link` supplies.
template <class Link>
ExchangeEnd<ReplyOf<Link>> run_exchange(Link& link, const ExchangePlan& plan) {
    using Step = ExchangeSteps::Step;
    ExchangeSteps steps(plan);
    ExchangeEnd<ReplyOf<Link>> end;
    auto reply_left = [&]() -> double { return steps.reply_left(); };
    while (steps.step() != Step::Done) {
        std::optional<InputOf<Link>> input;
        switch (steps.step()) {
            case Step::Drain:
                link.drain(steps.overall());
                steps.drained();
                continue;
            case Step::Send:
                if constexpr (requires { link.send_receive(steps.attempt(), reply_left); }) {
                    input = link.send_receive(steps.attempt(), reply_left);
                    steps.sent();
                    break;
                } else {
                    link.send(steps.attempt());
                    steps.sent();
                    continue;
                }
            case Step::Receive:
                input = link.receive(steps.reply_left());
                break;
            case Step::Done:
                continue;
        }
        if (!input) {
            steps.received(std::nullopt);
            continue;
        }
        const Verdict verdict = link.judge(*input);
        if (verdict == Verdict::Reply) end.reply.emplace(link.reply(*input));
        steps.received(verdict);
    }
    end.attempt = steps.attempt();
    return end;
}

}  // namespace family
}  // namespace tv
