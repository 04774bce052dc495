// The Nubix exchange over datagrams against a simulated master that drops, repeats, holds back, cuts and
// re-echoes replies and pushes events between them. Seeded: no exchange takes the reply of another ISDU
// request or a value cut short (the master-information texts are taken as far as they go), and once the
// faults stop every exchange is answered.
#include "tests/cpp/check.hpp"
#include "tests/cpp/nubix_sim_master.hpp"
#include "vendors/nubix/nubix_ip_wire.hpp"

#include <algorithm>
#include <cstdio>

using namespace tv::nubix;
using namespace tv::nubix::ip_wire;

namespace {

struct Got {
    Bytes data;
};

struct SimIo {
    sim::Master& m;
    const Bytes* request = nullptr;
    int filed = 0, dropped = 0;

    std::optional<Got> waiting() {
        auto f = m.waiting();
        if (!f) return std::nullopt;
        return Got{std::move(*f)};
    }
    void send(long long) { m.write(*request); }
    std::optional<Got> receive(double seconds) {
        auto f = m.read(seconds);
        if (!f) return std::nullopt;
        return Got{std::move(*f)};
    }
    ByteSpan bytes(const Got& g) const { return g.data; }
    Sender sender(const Got&) const { return Sender::Awaited; }
    void file(Got&, Action a) { (a == Action::Event ? filed : dropped) += 1; }
};

struct Run {
    int answered = 0, wrong = 0;
};

bool is_text(long long code) { return code >= cmd::PRODUCT && code <= cmd::FIRMWARE; }

Run exchanges(sim::Master& m, SimIo& io, int count, int& next) {
    Run run;
    for (int i = 0; i < count; ++i) {
        const sim::Ask a = sim::ask(m.rng, next);
        io.request = &a.request;
        Expect e;
        e.command = static_cast<int>(a.code);
        if (a.isdu) {
            e.isdu = true;
            e.index = static_cast<int>(a.isdu->index);
            e.subindex = static_cast<int>(a.isdu->sub);
        }
        DatagramLink<SimIo> link{io, e};
        tv::family::ExchangePlan plan;
        plan.attempts = 1 + static_cast<long long>(m.rng() % 2);
        plan.attempt_seconds = 0.002;
        auto end = tv::family::run_exchange(link, plan);
        if (!end.reply) continue;
        ++run.answered;
        const Bytes got = sim::value(a, end.reply->data);
        const bool right = is_text(a.code) ? got.size() <= a.want.size() && std::equal(got.begin(), got.end(), a.want.begin())
                                            : got == a.want;
        if (!right) ++run.wrong;
    }
    return run;
}

void faults(unsigned seed) {
    std::mt19937 rng(seed);
    sim::Master m{rng};
    SimIo io{m};
    int next = 0;
    m.spoil();
    const Run spoiled = exchanges(m, io, 1500, next);
    CHECK(spoiled.wrong == 0);
    CHECK(spoiled.answered > 750 && spoiled.answered < 1500);
    CHECK(io.filed > 100 && io.dropped > 100);
    if (spoiled.wrong) std::fprintf(stderr, "seed %u: %d of %d answers were wrong\n", seed, spoiled.wrong, spoiled.answered);
    m.quiet();
    exchanges(m, io, 20, next);
    const Run clean = exchanges(m, io, 200, next);
    CHECK(clean.answered == 200 && clean.wrong == 0);
}

// A reply shorter than its length field gives no value, wherever the value is data.
void cut_replies() {
    Expect page;
    page.command = cmd::PAGE1;
    Expect isdu;
    isdu.command = cmd::ISDU;
    isdu.isdu = true;
    isdu.index = 0x10;
    const Bytes p = sim::reply(cmd::PAGE1, sim::page1());
    const Bytes i = sim::reply(cmd::ISDU, sim::value_of(0x10), 0, 0x10, 0);
    CHECK(classify(p, Sender::Awaited, page) == Action::Reply);
    CHECK(classify(Bytes(p.begin(), p.end() - 1), Sender::Awaited, page) == Action::DropCut);
    CHECK(classify(i, Sender::Awaited, isdu) == Action::Reply);
    CHECK(classify(Bytes(i.begin(), i.end() - 1), Sender::Awaited, isdu) == Action::DropCut);
    Expect serial;
    serial.command = cmd::SERIAL;
    const Bytes s = sim::reply(cmd::SERIAL, {0, 0x1A, 0xFF, 0x42});
    CHECK(classify(Bytes(s.begin(), s.end() - 2), Sender::Awaited, serial) == Action::DropCut);
    // A refusal carries no data; a text is taken as far as it goes.
    CHECK(classify(sim::reply(cmd::PD_OUT, {}, 3), Sender::Awaited, Expect{cmd::PD_OUT}) == Action::Reply);
    const Bytes t = sim::reply(cmd::VENDOR, sim::text_of(cmd::VENDOR));
    CHECK(classify(Bytes(t.begin(), t.end() - 3), Sender::Awaited, Expect{cmd::VENDOR}) == Action::Reply);
}

}  // namespace

int main() {
    cut_replies();
    for (unsigned seed = 1; seed <= 3; ++seed) faults(seed);
    return tv::test::failures ? 1 : 0;
}
