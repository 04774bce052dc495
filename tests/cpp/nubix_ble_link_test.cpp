// The Nubix exchange over Bluetooth LE notifications against a simulated master that drops, repeats,
// holds back, cuts and re-echoes replies. Seeded: replies waiting before a write are dropped, no exchange
// takes the reply of another ISDU request or a cut one, and once the faults stop every exchange is answered.
#include "tests/cpp/check.hpp"
#include "tests/cpp/nubix_sim_master.hpp"
#include "vendors/nubix/nubix_ble_link.hpp"

#include <cstdio>

using namespace tv::nubix;

namespace {

// The master's reply queue: event notifications never reach it.
struct SimQueue {
    sim::Master& m;
    int stale = 0, others = 0;

    std::optional<Bytes> next() {
        while (auto f = m.waiting())
            if (!is_event_frame(*f)) return f;
        return std::nullopt;
    }
    ByteSpan bytes(const Bytes& b) const { return b; }
    void dropped(const Bytes&, bool was_stale) { (was_stale ? stale : others) += 1; }
};

// Where the driver awaits its write and the notification, this test waits in the call.
struct SimLink : NotifyLink<SimQueue> {
    sim::Master& m;
    const Bytes& request;

    void send(long long) { m.write(request); }
    std::optional<Bytes> receive(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            if (auto n = io.next()) return n;
            const double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return std::nullopt;
            auto f = m.read(std::min(left, 0.0005));
            if (f && !is_event_frame(*f)) return f;
        }
    }
};

struct Run {
    int answered = 0, wrong = 0;
};

Run exchanges(sim::Master& m, SimQueue& q, int count, int& next) {
    Run run;
    for (int i = 0; i < count; ++i) {
        const sim::Ask a = sim::ask(m.rng, next);
        SimLink link{{q, a.code, a.isdu}, m, a.request};
        tv::family::ExchangePlan plan;
        plan.attempts = 1;
        plan.attempt_seconds = 0.003;
        auto end = tv::family::run_exchange(link, plan);
        if (!end.reply) continue;
        ++run.answered;
        if (sim::value(a, *end.reply) != a.want) ++run.wrong;
    }
    return run;
}

void faults(unsigned seed) {
    std::mt19937 rng(seed);
    sim::Master m{rng};
    SimQueue q{m};
    int next = 0;
    m.spoil();
    const Run spoiled = exchanges(m, q, 1500, next);
    CHECK(spoiled.wrong == 0);
    CHECK(spoiled.answered > 750 && spoiled.answered < 1500);
    CHECK(q.stale > 50 && q.others > 50);
    if (spoiled.wrong) std::fprintf(stderr, "seed %u: %d of %d answers were wrong\n", seed, spoiled.wrong, spoiled.answered);
    m.quiet();
    exchanges(m, q, 20, next);
    const Run clean = exchanges(m, q, 200, next);
    CHECK(clean.answered == 200 && clean.wrong == 0);
}

// Event notifications too short for their fields are dropped, never parsed.
void short_events() {
    for (const Bytes& f : {Bytes{5}, Bytes{7}, Bytes{5, 0, 0, 0}, Bytes{7, 0, 0, 0}, Bytes{7, 0, 0, 0, 6, 1, 2, 3, 4, 5},
                           Bytes{7, 0, 0, 0, 5, 1, 2, 3, 4, 5, 6}})
        CHECK(!event_whole(f));
    CHECK(event_whole(Bytes{5, 0, 0, 0, 0}));
    CHECK(event_whole(Bytes{7, 0, 0, 0, 6, 1, 2, 3, 4, 5, 6}));
    const RawEvent e = parse_event(Bytes{7, 0, 0, 0, 6, 1, 2, 3, 0x51, 0x18, 6});
    CHECK(e.code == 0x1851 && e.instance == 1);
}

// A reply already waiting when a request goes out answers an earlier one: page-1 replies name no address.
void stale_before_write() {
    std::mt19937 rng(9);
    sim::Master m{rng};
    SimQueue q{m};
    const Bytes p = sim::page1();
    m.ready.push_back(sim::reply(cmd::PAGE1, Bytes(p.begin() + 5, p.end())));
    const Bytes request = gen_cmd(cmd::PAGE1, Bytes{0});
    SimLink link{{q, cmd::PAGE1, std::nullopt}, m, request};
    tv::family::ExchangePlan plan;
    plan.attempt_seconds = 0.05;
    auto end = tv::family::run_exchange(link, plan);
    CHECK(end.reply && process_cmd_ret(*end.reply, cmd::PAGE1) == p);
    CHECK(q.stale == 1);
}

}  // namespace

int main() {
    short_events();
    stale_before_write();
    for (unsigned seed = 1; seed <= 3; ++seed) faults(seed);
    return tv::test::failures ? 1 : 0;
}
