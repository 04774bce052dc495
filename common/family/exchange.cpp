#include "common/family/exchange.hpp"

namespace tv::family {

Deadline::Deadline(double seconds) : Deadline(seconds, Clock::now()) {}

Deadline::Deadline(double seconds, Clock::time_point now)
    : end_(now + std::chrono::duration_cast<Clock::duration>(
                     std::chrono::duration<double>(seconds > 0.0 ? std::min(seconds, 1e9) : 0.0))) {}

double Deadline::left() const { return left(Clock::now()); }

double Deadline::left(Clock::time_point now) const {
    const double s = std::chrono::duration<double>(end_ - now).count();
    return s > 0.0 ? s : 0.0;
}

Deadline Deadline::within(double seconds) const { return within(seconds, Clock::now()); }

Deadline Deadline::within(double seconds, Clock::time_point now) const {
    const Deadline other(seconds, now);
    return Deadline(std::min(end_, other.end_));
}

namespace {
thread_local std::optional<Deadline> g_call_end;
}  // namespace

std::optional<Deadline> call_end() { return g_call_end; }

CallEnd::CallEnd(const std::optional<Deadline>& end) {
    if (!end) return;
    outer_ = g_call_end;
    set_ = true;
    g_call_end = outer_ ? outer_->earlier(*end) : *end;
}

CallEnd::~CallEnd() {
    if (set_) g_call_end = outer_;
}

Deadline within_call(double seconds) {
    const Deadline own(seconds);
    return g_call_end ? g_call_end->earlier(own) : own;
}

}  // namespace tv::family
