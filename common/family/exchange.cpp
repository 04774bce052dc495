#include "common/family/exchange.hpp"

namespace tv::family {

Deadline::Deadline(double seconds)
    : end_(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(seconds > 0.0 ? std::min(seconds, 1e9) : 0.0))) {}

double Deadline::left() const {
    const double s = std::chrono::duration<double>(end_ - Clock::now()).count();
    return s > 0.0 ? s : 0.0;
}

Deadline Deadline::within(double seconds) const {
    const Deadline other(seconds);
    return Deadline(std::min(end_, other.end_));
}

}  // namespace tv::family
