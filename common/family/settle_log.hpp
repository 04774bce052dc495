// What a link keeps of one master from one exchange to the next about its settling requests: requests that every
// master answers after all earlier replies. Their replies are all alike but come in order, so one is taken as the
// reply of the oldest settle still owed; only a reply to a settle sent after the last request shows that no reply
// of a request is under way. Sendings are known by their order: 1 for the first, then on. Plain C++.
#pragma once

#include <cstddef>
#include <vector>

namespace tv::family {

struct SettleLog {
    // Fresh settles owed at most: a master that answers none is not sent more.
    static constexpr std::size_t kMaxFresh = 32;

    unsigned long long writes = 0;         // requests and settles sent so far
    unsigned long long last_request = 0;   // the order of the last request sent
    std::vector<unsigned long long> owed;  // the orders of the settles whose replies have not come

    // Owed settles sent before the last request: they come first in the log.
    std::size_t old_settles() const {
        std::size_t n = 0;
        while (n < owed.size() && owed[n] < last_request) ++n;
        return n;
    }
    std::size_t fresh_settles() const { return owed.size() - old_settles(); }

    void settle_sent() { owed.push_back(++writes); }
    // The order of the request just sent.
    unsigned long long request_sent() { return last_request = ++writes; }

    // A settling reply came: the oldest owed settle's. True when that one was sent after the last request.
    bool settled_by_reply() {
        if (owed.empty()) return false;  // one more than were sent: it shows nothing
        const bool fresh = owed.front() > last_request;
        owed.erase(owed.begin());
        return fresh;
    }

    // Old settles whose replies were lost make a fresh settle's reply count as theirs: while this holds, one more
    // fresh settle is wanted, so that with more fresh settles owed than old ones a fresh reply comes all the same.
    bool wants_cover() const { return fresh_settles() <= old_settles() && fresh_settles() < kMaxFresh; }

    // Before a settling round: with the most fresh settles owed, the oldest of them is given up.
    void make_room() {
        if (fresh_settles() >= kMaxFresh) owed.erase(owed.begin() + static_cast<std::ptrdiff_t>(old_settles()));
    }

    // The reply of a request first sent as `first` came: replies come in order, so every settle sent before it has
    // had its reply, or lost it.
    void answered_from(unsigned long long first) {
        while (!owed.empty() && owed.front() < first) owed.erase(owed.begin());
    }
};

}  // namespace tv::family
