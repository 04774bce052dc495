// The TMG USB exchange against a simulated master on a serial line that answers in order but drops,
// repeats, holds back, damages and cuts telegrams, splits them across reads, and puts events, stream samples
// and bytes that start no telegram between them. Seeded. The simulated line knows which telegram every byte
// it gave belongs to: no exchange may take a reply of another request, except a copy of a reply of the same
// kind that arrived after the request was sent (a reply names only its code, port and length); every event
// and sample that arrives intact reaches the sink once and in order; once the faults stop, the link is in
// step again within a few exchanges; a time-out ends as one.
#include "tests/cpp/check.hpp"
#include "vendors/tmg/tmg_link_wire.hpp"
#include "vendors/tmg/tmg_usb_exchange.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

using namespace tv::tmg;
using namespace tv::tmg::usb;
using tv::family::concat;

namespace {

enum class Kind { Reply, Probe, Event, Sample, Garbage };

struct Segment {
    Kind kind = Kind::Garbage;
    long long origin = -1;  // the request a reply answers
    Bytes bytes{};
    bool damaged = false;
    std::size_t claimed = 0;  // a damaged telegram: the bytes its length field takes in, its own and what follows
    std::size_t offset = 0;   // where it begins in all the bytes the line gave
    unsigned long long ready = 0;  // the writes made when it came
    bool intact = true;       // whole, and no damaged telegram before it takes bytes of it
};

// Digits: no byte of them is the frame mark, so that only a telegram's head can start one.
Bytes digits(long long n, std::size_t width) {
    Bytes d(width, '0');
    for (std::size_t i = width; i-- > 0 && n > 0; n /= 10) d[i] = static_cast<uint8_t>('0' + n % 10);
    return d;
}

constexpr uint8_t PORTS[] = {1, 3, 4};

// Request `k` of one of three kinds: ISDU read, ISDU write, process-data read.
Bytes request_of(int kind, uint8_t port, long long k) {
    const uint8_t index[] = {static_cast<uint8_t>(k & 0xFF), static_cast<uint8_t>(k >> 8 & 0xFF), 0};
    switch (kind) {
        case 0:
            return frame(code::ISDU_READ, port, index);
        case 1: {
            const Bytes value = digits(k, 4);
            return frame(code::ISDU_WRITE, port, concat({ByteSpan(index), ByteSpan(value)}));
        }
        default:
            return frame(code::PD_IN, port);
    }
}

Bytes reply_of(ByteSpan request, long long k) {
    const uint8_t port = request[4];
    switch (request[3]) {
        case code::ISDU_READ: {
            const Bytes value = digits(k, 6);
            const uint8_t count[] = {static_cast<uint8_t>(value.size())};
            return frame(code::ISDU_READ_CONF, port, concat({ByteSpan(count), ByteSpan(value)}));
        }
        case code::ISDU_WRITE:
            return frame(code::ISDU_WRITE_CONF, port);
        case code::MASTER_INFO:
            return frame(code::MASTER_INFO, 0, digits(k, 15));
        default:
            return frame(code::PD_IN, port, digits(k, 6));
    }
}

struct Master final : Line {
    std::mt19937& rng;
    double drop = 0, repeat = 0, late = 0, damage = 0, noise = 0, garbage = 0;
    bool hold = false;       // replies wait until it is lifted
    long long number = -1;   // the request the link writes next
    unsigned long long writes = 0, last_due = 0;
    std::deque<std::pair<std::vector<Segment>, unsigned long long>> queued{};  // due at this many writes
    std::vector<Segment> stream{};  // all that came, in order
    Bytes ready{};
    std::size_t head = 0, released = 0, given = 0, spoil_until = 0;
    long long unasked = 0;
    std::vector<Bytes> written{};
    std::map<long long, unsigned long long> sent_at{};  // request -> writes made once it was written

    explicit Master(std::mt19937& r) : rng(r) {}

    double chance() { return std::uniform_real_distribution<double>(0, 1)(rng); }

    Segment unasked_one() {
        Segment s;
        const double c = chance();
        if (c < garbage) {
            s.bytes.resize(1 + rng() % 8);
            for (auto& b : s.bytes) {
                do b = static_cast<uint8_t>(rng());
                while (b == FRAME_MARK);
            }
            return s;
        }
        s.kind = chance() < 0.5 ? Kind::Event : Kind::Sample;
        s.bytes = frame(s.kind == Kind::Event ? code::EVENT : code::STREAM_SAMPLE, PORTS[rng() % 3], digits(++unasked, 7));
        return s;
    }

    void spoil(Segment& s) {
        s.damaged = true;
        Bytes& b = s.bytes;
        const std::size_t n = b.size();
        switch (rng() % 4) {
            case 0:  // the frame mark
                b[2] ^= 0x40;
                s.claimed = n;
                break;
            case 1:  // cut short: the next telegram makes up its rest
                b.resize(1 + rng() % (n - 1));
                s.claimed = n;
                break;
            case 2: {  // a length field that says less, down to one byte
                const std::size_t lie = 1 + rng() % (n - 1);
                b[0] = static_cast<uint8_t>(lie);
                s.claimed = n;
                break;
            }
            default: {  // a length field that says more
                const std::size_t lie = n + 1 + rng() % 40;
                b[0] = static_cast<uint8_t>(lie);
                s.claimed = lie;
                break;
            }
        }
    }

    void queue(std::vector<Segment> group, unsigned long long due) {
        last_due = std::max(last_due, due);
        queued.emplace_back(std::move(group), last_due);
    }

    void release() {
        while (!queued.empty() && queued.front().second <= writes) {
            for (Segment& s : queued.front().first) {
                s.offset = released;
                s.ready = writes;
                s.intact = !s.damaged && s.offset >= spoil_until;
                if (s.damaged) spoil_until = std::max(spoil_until, s.offset + s.claimed);
                released += s.bytes.size();
                ready.insert(ready.end(), s.bytes.begin(), s.bytes.end());
                stream.push_back(std::move(s));
            }
            queued.pop_front();
        }
    }

    // Replies held while `hold` was set come with the next write.
    void lift() {
        hold = false;
        last_due = writes + 1;
        for (auto& q : queued) q.second = std::min(q.second, last_due);
    }

    void send(ByteSpan t, bool probe) override {
        CHECK(probe == (t[3] == code::MASTER_INFO));
        ++writes;
        written.emplace_back(t.begin(), t.end());
        if (!probe) sent_at[number] = writes;
        std::vector<Segment> group;
        if (chance() < noise) group.push_back(unasked_one());
        Segment r;
        r.kind = probe ? Kind::Probe : Kind::Reply;
        r.origin = probe ? -1 : number;
        r.bytes = reply_of(t, probe ? static_cast<long long>(writes) : number);
        const double c = chance();
        bool copy = false;
        if (c < drop) {
            r.bytes.clear();
        } else if (c < drop + damage) {
            spoil(r);
        } else if (c < drop + damage + repeat) {
            copy = true;
        }
        if (!r.bytes.empty()) group.push_back(r);
        if (chance() < noise) group.push_back(unasked_one());
        unsigned long long due = writes;
        if (hold) due = ULLONG_MAX;
        else if (chance() < late) due += 1 + rng() % 3;
        queue(std::move(group), due);
        // The copy comes after the next write.
        if (copy) queue({r}, due == ULLONG_MAX ? due : due + 1);
        release();
    }

    Bytes give(std::size_t n) {
        Bytes got(ready.begin() + static_cast<std::ptrdiff_t>(head), ready.begin() + static_cast<std::ptrdiff_t>(head + n));
        head += n;
        given += n;
        if (head == ready.size()) {
            ready.clear();
            head = 0;
        }
        return got;
    }

    // What is there, at most `want`, often in a smaller piece; nothing at all is a line that stays silent.
    Bytes read(double seconds, std::size_t want) override {
        const std::size_t there = ready.size() - head;
        if (there == 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 0.0002)));
            return {};
        }
        std::size_t n = want == Assembler::unknown ? there : std::min(want, there);
        if (rng() % 2) n = 1 + rng() % n;
        return give(n);
    }

    Bytes waiting() override { return give(ready.size() - head); }

    const Segment* at(std::size_t offset) const {
        auto it = std::lower_bound(stream.begin(), stream.end(), offset,
                                   [](const Segment& s, std::size_t o) { return s.offset < o; });
        return it != stream.end() && it->offset == offset ? &*it : nullptr;
    }
};

struct Filed final : Sink {
    std::vector<Bytes> events{}, samples{};
    std::size_t dropped_count = 0;
    void event(ByteSpan t) override { events.emplace_back(t.begin(), t.end()); }
    void stream(ByteSpan t) override { samples.emplace_back(t.begin(), t.end()); }
    void dropped_bytes(std::size_t n) override { dropped_count += n; }
    void dropped(const char*, ByteSpan) override {}
    void received(ByteSpan) override {}
    void receiving() override {}
    void measured(double, long long) override {}
};

struct Run {
    int exact = 0, own_spoiled = 0, late_copies = 0, timeouts = 0, failures = 0, wrong = 0;
    int last_not_exact = -1;
};

Run exchanges(Master& m, Filed& sink, LinkState& state, int count, long long& next, double timeout) {
    Run run;
    for (int i = 0; i < count; ++i) {
        const long long k = next++;
        const Bytes request = request_of(static_cast<int>(m.rng() % 3), PORTS[m.rng() % 3], k);
        m.number = k;
        const Timing timing{timeout, 1 + static_cast<long long>(m.rng() % 2)};
        std::optional<Bytes> got;
        bool failed = false;
        try {
            got = exchange(m, sink, state, request, timing);
        } catch (const NotEnough&) {
            failed = true;
        } catch (const tv::family::DriverError&) {
            failed = true;
        }
        if (!got) {
            // A time-out or a failure leaves the link to be settled.
            CHECK(state.unsettled);
            ++(failed ? run.failures : run.timeouts);
            run.last_not_exact = i;
            continue;
        }
        CHECK(!state.unsettled);
        const std::size_t end = m.given - state.rest.size();
        const Segment* s = got->size() <= end ? m.at(end - got->size()) : nullptr;
        const bool sent = m.sent_at.count(k) != 0;
        if (s && sent && s->kind == Kind::Reply && s->origin == k) {
            if (s->intact && *got != s->bytes) {
                ++run.wrong;
            } else if (s->intact) {
                ++run.exact;
                continue;
            } else {
                ++run.own_spoiled;
            }
        } else if (s && sent && s->kind == Kind::Reply && s->origin < k && s->ready >= m.sent_at[k] &&
                   answers(request, *got)) {
            // What the protocol cannot tell from the answer: a reply of the same kind that came after the request.
            ++run.late_copies;
        } else {
            ++run.wrong;
            std::fprintf(stderr, "request %lld (%s) took %s\n", k, printed(request).c_str(), printed(*got).c_str());
        }
        run.last_not_exact = i;
    }
    return run;
}

// The intact telegrams of `kind` that the link has read past, in order.
std::vector<Bytes> intact(const Master& m, Kind kind, std::size_t read_to) {
    std::vector<Bytes> out;
    for (const Segment& s : m.stream)
        if (s.kind == kind && s.intact && s.offset + s.bytes.size() <= read_to) out.push_back(s.bytes);
    return out;
}

// What the sink got of those, in its order.
std::vector<Bytes> of_these(const std::vector<Bytes>& got, const std::vector<Bytes>& these) {
    std::set<std::string> known;
    for (const Bytes& b : these) known.emplace(b.begin(), b.end());
    std::vector<Bytes> out;
    for (const Bytes& b : got)
        if (known.count(std::string(b.begin(), b.end()))) out.push_back(b);
    return out;
}

// Gives the run of the faults.
Run faults(unsigned seed) {
    std::mt19937 rng(seed);
    Master m(rng);
    Filed sink;
    LinkState state;
    long long next = 0;
    m.drop = 0.05;
    m.repeat = 0.08;
    m.late = 0.08;
    m.damage = 0.06;
    m.noise = 0.3;
    m.garbage = 0.3;
    const Run spoiled = exchanges(m, sink, state, 1500, next, 0.002);
    CHECK(spoiled.wrong == 0);
    CHECK(spoiled.exact > 700);
    CHECK(spoiled.timeouts > 0 && spoiled.failures > 0 && sink.dropped_count > 0);
    if (tv::test::failures)
        std::fprintf(stderr, "seed %u: of 1500, %d exact, %d own damaged, %d copies, %d timed out, %d failed\n", seed,
                     spoiled.exact, spoiled.own_spoiled, spoiled.late_copies, spoiled.timeouts, spoiled.failures);
    m.drop = m.repeat = m.late = m.damage = m.garbage = 0;
    const Run clean = exchanges(m, sink, state, 200, next, 0.05);
    CHECK(clean.wrong == 0);
    CHECK(clean.last_not_exact < 6);
    if (clean.last_not_exact >= 6) std::fprintf(stderr, "seed %u: in step only after %d exchanges\n", seed, clean.last_not_exact + 1);
    const std::size_t read_to = m.given - state.rest.size();
    for (Kind kind : {Kind::Event, Kind::Sample}) {
        const std::vector<Bytes> want = intact(m, kind, read_to);
        const std::vector<Bytes> got = of_these(kind == Kind::Event ? sink.events : sink.samples, want);
        CHECK(got == want);
        CHECK(want.size() > 50);
    }
    return spoiled;
}

// No reply at all: each exchange ends as a time-out, the first one sends its request, the others only
// the settling request.
void silence() {
    std::mt19937 rng(1);
    Master m(rng);
    m.drop = 1;
    Filed sink;
    LinkState state;
    for (long long k = 0; k < 3; ++k) {
        m.number = k;
        CHECK(!exchange(m, sink, state, request_of(0, 1, k), Timing{0.002, 2}));
        CHECK(state.unsettled);
    }
    CHECK(m.written.size() == 3 && m.written[0][3] == code::ISDU_READ && m.written[1][3] == code::MASTER_INFO &&
          m.written[2][3] == code::MASTER_INFO);
}

// A request goes out only once the settling request is answered: the reply of one sent before the answer
// came could answer a later request of its kind.
void held_replies() {
    std::mt19937 rng(2);
    Master m(rng);
    Filed sink;
    LinkState state;
    const Timing timing{0.002, 2};
    m.hold = true;
    m.number = 0;
    CHECK(!exchange(m, sink, state, request_of(0, 1, 0), timing));
    m.number = 1;
    CHECK(!exchange(m, sink, state, request_of(0, 1, 1), timing));
    CHECK(m.written.size() == 2 && m.sent_at.count(1) == 0);
    m.lift();
    m.number = 2;
    const Bytes request = request_of(0, 1, 2);
    const std::optional<Bytes> got = exchange(m, sink, state, request, timing);
    CHECK(got && *got == reply_of(request, 2) && !state.unsettled);
}

// A plain receive: events are filed and a stream sample given when asked for; the bytes behind stay.
void plain_receive() {
    std::mt19937 rng(3);
    Master m(rng);
    Filed sink;
    LinkState state;
    const Bytes event = frame(code::EVENT, 1, digits(1, 7)), sample = frame(code::STREAM_SAMPLE, 3, digits(2, 7));
    const Bytes reply = reply_of(request_of(2, 4, 9), 9);
    state.rest = concat({ByteSpan(event), ByteSpan(sample), ByteSpan(reply)});
    const Timing timing{0.002, 1};
    CHECK(receive(m, sink, state, timing, true) == sample);
    CHECK(sink.events.size() == 1 && sink.events[0] == event && state.rest == reply);
    state.rest = concat({ByteSpan(sample), ByteSpan(reply)});
    CHECK(receive(m, sink, state, timing, false) == reply);
    CHECK(sink.samples.size() == 1 && state.rest.empty());
    CHECK(!receive(m, sink, state, timing, false));
    state.rest = {0x0A, 0x00, 0x02};
    try {
        receive(m, sink, state, timing, false);
        CHECK(false);
    } catch (const NotEnough& e) {
        CHECK(e.received == 3 && e.length == 10 && state.rest.empty());
    }
}

}  // namespace

int main() {
    silence();
    held_replies();
    plain_receive();
    int copies = 0;
    for (unsigned seed = 1; seed <= 4; ++seed) copies += faults(seed).late_copies;
    // The case the protocol cannot tell did come, and was the only one taken for another request.
    CHECK(copies > 0);
    return tv::test::failures ? 1 : 0;
}
