// The IQI exchange over a byte stream against a simulated master that answers in order but drops, spoils
// or holds back replies (a held-back one is let out only after more writes, and holds back those behind
// it). Seeded: no exchange may take the reply of another request, and once the faults stop the link is in
// step again.
#include "tests/cpp/check.hpp"
#include "vendors/iq2/iq2_link.hpp"

#include <chrono>
#include <cstdio>
#include <deque>
#include <random>
#include <thread>

using namespace tv::iq2;

namespace {

struct Master {
    std::mt19937& rng;
    double drop = 0, late = 0, spoil = 0;
    unsigned long long writes = 0;
    unsigned long long last_due = 0;  // replies leave in order: none before the one ahead of it
    std::deque<std::pair<Bytes, unsigned long long>> queued{};  // reply, due at this many writes
    Bytes ready{};  // what the link can read

    double chance() { return std::uniform_real_distribution<double>(0, 1)(rng); }

    // A parameter read gives the parameter number back as its data; anything else is an unknown command.
    Bytes answer(const Bytes& t) {
        if (t.size() == 4 && t[2] == 0x12) return build_request(CHANNEL_IOL, 0x92, Bytes{t[3]});
        return build_request(0x00, 0x12, Bytes{0x04});
    }

    void write(const Bytes& t) {
        ++writes;
        Bytes r = answer(t);
        const double c = chance();
        if (c < drop) {
            r.clear();
        } else if (c < drop + spoil) {
            r[1] ^= 0x01;
        }
        if (!r.empty()) {
            unsigned long long due = writes;
            if (chance() < late) due += 1 + rng() % 3;
            last_due = std::max(last_due, due);
            queued.emplace_back(std::move(r), last_due);
        }
        while (!queued.empty() && queued.front().second <= writes) {
            ready.insert(ready.end(), queued.front().first.begin(), queued.front().first.end());
            queued.pop_front();
        }
    }

    Bytes read(std::size_t max, double seconds) {
        if (ready.empty()) {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 0.0002)));
            return {};
        }
        // In pieces of random size, as a stream delivers them.
        const std::size_t n = std::min<std::size_t>(max, 1 + rng() % ready.size());
        Bytes got(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(n));
        ready.erase(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(n));
        return got;
    }
};

struct Run {
    int answered = 0, wrong = 0;
};

Run exchanges(Master& m, StreamIo& io, SettleLog& log, bool& unsettled, int count, int& next) {
    Run run;
    for (int i = 0; i < count; ++i) {
        const uint8_t par = static_cast<uint8_t>(next++ % 251);
        const Bytes request = build_request(CHANNEL_IOL, 0x12, Bytes{par});
        const long long attempts = 1 + static_cast<long long>(m.rng() % 2);
        StreamEnd end = stream_exchange(io, request, attempts, 0.002, unsettled, log);
        unsettled = end.unsettled;
        if (!end.reply) continue;
        ++run.answered;
        if (end.reply->size() != 4 || (*end.reply)[3] != par) ++run.wrong;
    }
    return run;
}

void faults(unsigned seed) {
    std::mt19937 rng(seed);
    Master m{rng};
    StreamIo io;
    io.drain = [&] { m.ready.clear(); };
    io.write = [&](const Bytes& b) { m.write(b); };
    io.read = [&](std::size_t max, double seconds) { return m.read(max, seconds); };
    io.debug = [](const std::string&) {};
    SettleLog log;
    bool unsettled = false;
    int next = 0;
    m.drop = 0.05;
    m.late = 0.15;
    m.spoil = 0.03;
    const Run spoiled = exchanges(m, io, log, unsettled, 1500, next);
    CHECK(spoiled.wrong == 0);
    CHECK(spoiled.answered > 750 && spoiled.answered < 1500);
    m.drop = m.late = m.spoil = 0;
    exchanges(m, io, log, unsettled, 20, next);
    const Run clean = exchanges(m, io, log, unsettled, 200, next);
    CHECK(clean.answered == 200 && clean.wrong == 0);
    CHECK(log.owed.size() <= 64);
    if (spoiled.wrong) std::fprintf(stderr, "seed %u: %d of %d answers were another request's\n", seed, spoiled.wrong,
                                    spoiled.answered);
}

}  // namespace

int main() {
    for (unsigned seed = 1; seed <= 3; ++seed) faults(seed);
    return tv::test::failures ? 1 : 0;
}
