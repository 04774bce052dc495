// The reply side of one exchange with a Nubix master over Bluetooth LE, on the family's exchange contract.
// Reply notifications wait in a queue of the master; the drain before the write drops those already there,
// so a late reply never answers a later request, and only a reply that `answers` the request is taken.
// `Io` gives
//   std::optional<Note> next()               the oldest reply waiting, without waiting;
//   ByteSpan bytes(const Note&);
//   void dropped(const Note&, bool stale)    a debug line: stale (found before the write) or answering nothing.
// The write and the wait are the caller's: it awaits them on the event loop, driving `family::ExchangeSteps`
// (or `family::run_exchange` where it can wait in a call).
// A repeated reply to the same command (or ISDU index) cannot be told from the answer: nothing in a reply
// names its request.
#pragma once

#include "common/family/exchange.hpp"
#include "vendors/nubix/nubix_codec.hpp"

#include <optional>
#include <utility>

namespace tv::nubix {

template <class Io>
struct NotifyLink {
    using Note = typename decltype(std::declval<Io&>().next())::value_type;

    Io& io;
    long long code;
    std::optional<IsduIds> isdu;

    void drain(const family::Deadline&) {
        while (auto n = io.next()) io.dropped(*n, true);
    }
    family::Verdict judge(Note& n) {
        if (answers(io.bytes(n), code, isdu ? &*isdu : nullptr)) return family::Verdict::Reply;
        io.dropped(n, false);
        return family::Verdict::Dropped;
    }
    Note reply(Note& n) { return std::move(n); }
};

}  // namespace tv::nubix
