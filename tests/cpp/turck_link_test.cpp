// The Turck object exchange over a byte stream against a simulated master that answers in order but drops,
// repeats, damages or holds back replies (a held-back one is let out only after more writes, and holds back
// those behind it), splits some in two (the second part held back) and puts garbage before some. A repeat comes right behind its original: one that came
// later, while another request of the same code waits, could not be told from that request's reply.
// Seeded: no exchange may take the reply of another request, and once the faults stop the link is in step.
#include "tests/cpp/check.hpp"
#include "vendors/turck/turck_stream.hpp"

#include <chrono>
#include <cstdio>
#include <deque>
#include <random>
#include <thread>

using namespace tv::turck;

namespace {

Bytes reply_frame(uint8_t code, uint8_t kind, const Bytes& payload) {
    Bytes f;
    f.reserve(payload.size() + 7);
    for (uint8_t b : {START, code, kind, static_cast<uint8_t>(payload.size() & 0xFF), static_cast<uint8_t>(payload.size() >> 8)})
        f.push_back(b);
    f.insert(f.end(), payload.begin(), payload.end());
    const uint16_t c = crc(f);
    f.push_back(static_cast<uint8_t>(c & 0xFF));
    f.push_back(static_cast<uint8_t>(c >> 8));
    return f;
}

struct Master final : Stream {
    std::mt19937& rng;
    double drop = 0, repeat = 0, late = 0, damage = 0, garbage = 0, split = 0;
    unsigned long long writes = 0;
    unsigned long long last_due = 0;  // replies leave in order: none before the one ahead of it
    std::deque<std::pair<Bytes, unsigned long long>> queued{};  // reply, due at this many writes
    Bytes ready{};  // what the link can read

    explicit Master(std::mt19937& r) : rng(r) {}

    double chance() { return std::uniform_real_distribution<double>(0, 1)(rng); }

    // An object read gives its object address and port back as its data; an index request the MAC address.
    static Bytes answer(ByteSpan t) {
        if (t[2] == 0x01) return reply_frame(t[1], INDEX_REPLY, Bytes{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F});
        return reply_frame(t[1], OBJECT_REPLY, Bytes{t[5], t[6], t[7], t[9]});
    }

    void write(ByteSpan t) override {
        ++writes;
        Bytes r = answer(t);
        if (chance() < garbage) {
            Bytes g(1 + rng() % 24);
            for (auto& b : g) b = static_cast<uint8_t>(rng());
            r.insert(r.begin(), g.begin(), g.end());
        }
        const double c = chance();
        if (c < drop) {
            r.clear();
        } else if (c < drop + damage) {
            r[r.size() - 1 - rng() % (r.size() - 1)] ^= static_cast<uint8_t>(1 + rng() % 255);
        } else if (c < drop + damage + repeat) {
            const Bytes copy = r;
            r.insert(r.end(), copy.begin(), copy.end());
        }
        if (!r.empty()) {
            unsigned long long due = writes;
            if (chance() < late) due += 1 + rng() % 3;
            last_due = std::max(last_due, due);
            if (r.size() > 1 && chance() < split) {
                // The rest some writes later, after the link gave up on it.
                const auto at = r.begin() + static_cast<std::ptrdiff_t>(1 + rng() % (r.size() - 1));
                queued.emplace_back(Bytes(r.begin(), at), last_due);
                last_due += 1 + rng() % 4;
                r.erase(r.begin(), at);
            }
            queued.emplace_back(std::move(r), last_due);
        }
        while (!queued.empty() && queued.front().second <= writes) {
            ready.insert(ready.end(), queued.front().first.begin(), queued.front().first.end());
            queued.pop_front();
        }
    }

    // What is held back comes now.
    void flush() {
        for (auto& [r, due] : queued) ready.insert(ready.end(), r.begin(), r.end());
        queued.clear();
        last_due = writes;
    }

    std::size_t read(uint8_t* into, std::size_t max, double seconds) override {
        if (ready.empty()) {
            if (seconds <= 0) return 0;
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 0.0002)));
            return 0;
        }
        // In pieces of random size, as a stream delivers them.
        const std::size_t n = std::min<std::size_t>(max, 1 + rng() % ready.size());
        std::copy(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(n), into);
        ready.erase(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
};

struct Run {
    int answered = 0, wrong = 0;
};

Run exchanges(Master& m, SettleLog& log, int count, int& next) {
    Run run;
    for (int i = 0; i < count; ++i, ++next) {
        const Bytes gom{static_cast<uint8_t>(next % 251), static_cast<uint8_t>(next / 251 % 251), 0x3C};
        const uint8_t port = static_cast<uint8_t>(next % 4);
        const Bytes request_frame = request(READ, gom, port, {});
        StreamEnd end = stream_exchange(m, request_frame, READ, OBJECT_REPLY, log, 0.01);
        if (end.end != StreamEndKind::Reply) continue;
        ++run.answered;
        const Bytes want{gom[0], gom[1], gom[2], port};
        if (end.reply.size() != 11 || !std::equal(want.begin(), want.end(), end.reply.begin() + 5)) ++run.wrong;
    }
    return run;
}

// Once the faults stop and what the master held back has come, every exchange is answered: the first too.
void recovers(unsigned seed, Master& m, SettleLog& log, int& next, const Run& spoiled, const char* what) {
    m.flush();
    const Run clean = exchanges(m, log, 200, next);
    CHECK(clean.answered == 200 && clean.wrong == 0);
    CHECK(!log.unsettled && log.old + log.fresh <= 64);
    if (spoiled.wrong || clean.answered != 200)
        std::fprintf(stderr, "%s, seed %u: %d of %d answers were another request's; %d of 200 answered after\n", what,
                     seed, spoiled.wrong, spoiled.answered, clean.answered);
}

void faults(unsigned seed) {
    std::mt19937 rng(seed);
    Master m(rng);
    SettleLog log;
    int next = 0;
    m.drop = 0.05;
    m.repeat = 0.05;
    m.late = 0.1;
    m.damage = 0.05;
    m.garbage = 0.05;
    m.split = 0.05;
    const Run spoiled = exchanges(m, log, 1500, next);
    CHECK(spoiled.wrong == 0);
    CHECK(spoiled.answered > 750 && spoiled.answered < 1500);
    m.drop = m.repeat = m.late = m.damage = m.garbage = m.split = 0;
    recovers(seed, m, log, next, spoiled, "mixed faults");
}

// Replies split in two, the second part late, settles' replies among them: the settles whose replies came
// broken are never answered, and the link must not wait for them.
void splits(unsigned seed, double rate) {
    std::mt19937 rng(seed);
    Master m(rng);
    SettleLog log;
    int next = 0;
    m.split = rate;
    const Run spoiled = exchanges(m, log, 600, next);
    CHECK(spoiled.wrong == 0 && spoiled.answered < 600);
    // The last one split too, so the link starts unsettled.
    m.split = 1;
    exchanges(m, log, 1, next);
    m.split = 0;
    CHECK(log.unsettled);
    recovers(seed, m, log, next, spoiled, rate < 0.2 ? "splits at 10 %" : "splits at 30 %");
}

// Settles owed from before the last request and from failed settling rounds whose replies came broken and
// never will: a prompt master answers the next exchange all the same.
void owed_settles_that_never_come() {
    std::mt19937 rng(7);
    Master m(rng);
    int next = 0;
    for (unsigned old : {1u, 5u, 31u, 40u})
        for (unsigned fresh : {0u, old - 1, old, old + 3, 32u}) {
            SettleLog log;
            log.unsettled = true;
            log.old = old;
            log.fresh = fresh;
            const Run run = exchanges(m, log, 1, next);
            CHECK(run.answered == 1 && run.wrong == 0 && !log.unsettled);
            if (run.answered != 1) std::fprintf(stderr, "owed %u from before, %u after: not answered\n", old, fresh);
        }
}

// A frame is found behind garbage and across pieces; a frame whose CRC fails gives up only its start byte,
// so a frame that begins inside it is still found.
void cutter() {
    const Bytes a = reply_frame(READ, OBJECT_REPLY, Bytes{1, 2, 3});
    const Bytes b = reply_frame(MAC_INDEX, INDEX_REPLY, Bytes{});
    FrameCutter cut;
    const Bytes junk{0x00, 0x55, START, 0x13, START};
    cut.add(junk.data(), junk.size());
    CHECK(!cut.next());
    for (uint8_t x : a) {
        CHECK(!cut.next());
        cut.add(&x, 1);
    }
    auto f = cut.next();
    CHECK(f && f->intact && f->bytes == a);
    CHECK(cut.dropped == junk.size());
    // A head that claims more bytes than come, with a whole frame inside its span.
    Bytes damaged{START, READ, OBJECT_REPLY, static_cast<uint8_t>(b.size() + 2), 0x00};
    damaged.insert(damaged.end(), b.begin(), b.end());
    damaged.insert(damaged.end(), {0x00, 0x00, 0x00, 0x00});
    cut.add(damaged.data(), damaged.size());
    f = cut.next();
    CHECK(f && !f->intact && f->bytes == damaged);
    f = cut.next();
    CHECK(f && f->intact && f->bytes == b);
    CHECK(!cut.next() && cut.rest().empty());
    // Much garbage with no start byte costs one pass.
    Bytes lots(1 << 20, 0x00);
    cut.add(lots.data(), lots.size());
    cut.add(a.data(), a.size());
    f = cut.next();
    CHECK(f && f->bytes == a);
}

}  // namespace

int main() {
    cutter();
    owed_settles_that_never_come();
    for (unsigned seed = 1; seed <= 3; ++seed) {
        faults(seed);
        splits(seed, 0.1);
        splits(seed, 0.3);
    }
    return tv::test::failures ? 1 : 0;
}
