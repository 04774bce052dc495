// The TMG IP exchange against a simulated master that drops, delays (in order: replies that come during a
// later exchange), damages and cuts replies, a network that repeats them (a second copy, after the first), events
// and stream samples between them, and a socket shared with another master of the base driver and a
// stranger. The link's settle log lives on from one exchange to the next, as the base driver keeps it.
// Seeded: no exchange takes the reply of another request that the protocol can tell from its own;
// every intact event and sample is filed once and in order; the link is in step again a few exchanges after
// the faults stop; a master that answers nothing gives time-outs only.
#include "tests/cpp/check.hpp"
#include "vendors/tmg/tmg_ip_exchange.hpp"

#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace tv::tmg;
using namespace tv::tmg::ip_exchange;

namespace {

const std::string A = "127.0.0.11";  // the master of the exchanges
const std::string B = "127.0.0.12";  // another master of the base driver
const std::string U = "127.0.0.99";  // a host the link never sent to

Bytes telegram(uint8_t code, uint8_t port, Bytes payload = {}) {
    const Bytes head{static_cast<uint8_t>(payload.size() + 5), 0x00, FRAME_MARK, code, port};
    return tv::family::concat({head, payload});
}

// A number and its check byte: a datagram that carries it whole can be told from a damaged one.
Bytes tagged(unsigned n) {
    const auto lo = static_cast<uint8_t>(n), hi = static_cast<uint8_t>(n >> 8);
    return {lo, hi, static_cast<uint8_t>(lo * 7 + hi * 3 + 1)};
}

// The request of one exchange: an ISDU read or a process-data read of port 1 or 2.
struct Ask {
    uint8_t code = 0;
    uint8_t port = 0;
    unsigned id = 0;
    Bytes bytes;
};

Ask ask(std::mt19937& rng, unsigned id) {
    Ask a;
    a.code = rng() % 2 ? code::ISDU_READ : code::PD_IN;
    a.port = static_cast<uint8_t>(1 + rng() % 2);
    a.id = id;
    a.bytes = a.code == code::ISDU_READ ? telegram(a.code, a.port, {0x10, 0x00, 0x00}) : telegram(a.code, a.port);
    return a;
}

// What a reply came for: the request's id, code and port (code 0x67: a settling request).
struct Origin {
    unsigned id = 0;
    uint8_t code = 0, port = 0;
};

// The id a reply carries.
unsigned id_of(const Bytes& reply) {
    const std::size_t at = reply[3] == code::ISDU_READ_CONF ? 6 : 5;
    if (reply.size() < at + 3) return ~0u;
    return reply[at] | (reply[at + 1] << 8);
}

struct Sent {
    Datagram d;
    unsigned long long sendings = 0;  // the sendings made when it became due
    unsigned long long reply = 0;     // the sending a reply answers (0: no reply); the network may repeat it
};

struct Sim final : Transport, Sink {
    std::mt19937& rng;
    double drop = 0, repeat = 0, late = 0, damage = 0, cut = 0, noise = 0;
    bool silent = false;  // the master answers nothing

    unsigned long long sendings = 0;
    unsigned long long last_request = 0;  // the sending of the current request
    unsigned request_id = 0, settle_id = 0x8000;
    unsigned tag = 1;  // events and samples, one count for all
    std::set<std::string> sent_to{B};
    std::set<unsigned> overtaken;  // requests answered by an earlier copy, their own reply still to come
    SettleLog log;
    std::map<unsigned, Origin> origins;  // by the id a reply carries
    std::deque<Sent> ready;
    unsigned long long last_due = 0;  // when the datagram handed out last became due
    bool last_copy = false;           // whether it was a reply handed out before
    std::set<unsigned long long> replies_out;
    unsigned long long master_due = 0;  // the master answers in order: no reply before an earlier one
    std::vector<std::pair<Sent, unsigned long long>> delayed;  // due at that many sendings

    // What was handed out, and what the sink got.
    std::vector<Bytes> routed_out, routed_in;  // intact events and samples of known senders
    std::vector<Bytes> other_out, held_in;     // datagrams of the other master that are no event or sample
    std::map<std::string, Bytes> held;
    std::vector<Bytes> foreign_out;
    int foreign_in = 0, settles = 0;

    explicit Sim(std::mt19937& r) : rng(r) {}

    double chance() { return std::uniform_real_distribution<double>(0, 1)(rng); }

    void arrive(Datagram d) { ready.push_back({std::move(d), sendings}); }
    void delay(Datagram d, unsigned long long due) { delayed.emplace_back(Sent{std::move(d), 0, sendings}, due); }
    // A reply of the master, due at `due` sendings or after its earlier replies.
    unsigned long long reply_out(Datagram d, unsigned long long due) {
        master_due = std::max(master_due, due);
        delay(std::move(d), master_due);
        return master_due;
    }
    Datagram from(const std::string& sender, Bytes data) {
        Datagram d;
        d.sender = sender;
        d.awaited = sender == A;
        d.data = std::move(data);
        return d;
    }

    // Unasked input: events and samples of both masters, a reply of the other master, a stranger's datagram.
    void noise_burst() {
        const unsigned n = rng() % 3;
        for (unsigned i = 0; i < n; ++i) {
            const unsigned kind = rng() % 6;
            const std::string& who = rng() % 3 ? A : B;
            if (kind < 2) {
                arrive(from(who, telegram(code::EVENT, static_cast<uint8_t>(1 + rng() % 2), tagged(tag++))));
            } else if (kind < 4) {
                arrive(from(who, telegram(code::STREAM_SAMPLE, static_cast<uint8_t>(1 + rng() % 2), tagged(tag++))));
            } else if (kind == 4) {
                arrive(from(B, telegram(code::ISDU_READ_CONF, 1, {0x03, 0xB0, 0xB1, 0xB2})));
            } else {
                const Bytes d = rng() % 2 ? telegram(code::ISDU_READ_CONF, 1, {0x03, 0xE0, 0xE1, 0xE2})
                                          : telegram(code::EVENT, 1, tagged(tag++));
                arrive(from(U, d));
            }
        }
    }

    Bytes answer(ByteSpan request, unsigned id) {
        const Bytes t = tagged(id);
        if (request[3] == code::ISDU_READ) return telegram(code::ISDU_READ_CONF, request[4], {0x03, t[0], t[1], t[2]});
        return telegram(request[3], request[4], t);
    }

    // ---- transport ----

    void send(ByteSpan datagram, bool settle) override {
        ++sendings;
        sent_to.insert(A);
        unsigned id = request_id;
        if (settle) {
            ++settles;
            id = settle_id++;
            origins[id] = {id, code::MASTER_INFO, 0};
        } else {
            last_request = sendings;
        }
        if (chance() < noise) noise_burst();
        if (!silent) {
            Bytes r = answer(datagram, id);
            const double c = chance();
            bool kept = true, repeated = false;
            if (c < drop) {
                kept = false;
            } else if (c < drop + cut) {
                r.resize(1 + rng() % (r.size() - 1));
            } else if (c < drop + cut + damage) {
                if (rng() % 2) r[2] ^= 0x01;
                else r[0] = static_cast<uint8_t>(r[0] + 1 + rng() % 3);
            } else if (c < drop + cut + damage + repeat && !settle) {
                // A second copy of a settling reply would settle the link early: all of them are alike.
                repeated = true;
            }
            if (kept) {
                const unsigned long long due =
                    reply_out(from(A, r), chance() < late ? sendings + 1 + rng() % 5 : sendings);
                if (repeated) delay(from(A, r), due + rng() % 3);
            }
        }
        if (chance() < noise) noise_burst();
        for (auto it = delayed.begin(); it != delayed.end();) {
            if (it->second <= sendings) {
                ready.push_back({std::move(it->first.d), sendings, it->first.reply});
                it = delayed.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::optional<Datagram> hand_out() {
        if (ready.empty()) return std::nullopt;
        Datagram d = std::move(ready.front().d);
        last_due = ready.front().sendings;
        const unsigned long long reply = ready.front().reply;
        last_copy = reply && !replies_out.insert(reply).second;
        ready.pop_front();
        const bool routed = d.data.size() >= 5 && (d.data[3] == code::EVENT || d.data[3] == code::STREAM_SAMPLE);
        if (d.sender == U) {
            foreign_out.push_back(d.data);
        } else if (routed) {
            if (intact(d.data)) routed_out.push_back(d.data);
        } else if (d.sender == B) {
            other_out.push_back(d.data);
        }
        return d;
    }

    // The sim's input comes with the sendings: a wait finds what is due, else nothing.
    std::optional<Datagram> waiting() override { return hand_out(); }
    std::optional<Datagram> receive(std::optional<double>) override { return hand_out(); }
    std::optional<Datagram> pause_receive(double, const std::function<std::optional<double>()>& left) override {
        left();
        return hand_out();
    }
    std::optional<double> timeout() override { return 0.001; }
    bool known(const Datagram& d) override { return sent_to.count(d.sender) != 0; }

    // ---- sink ----

    void routed(Datagram& d) {
        if (d.sender == U) ++foreign_in;
        if (intact(d.data)) routed_in.push_back(d.data);
    }
    void event(Datagram& d) override { routed(d); }
    void sample(Datagram& d) override { routed(d); }
    void hold(Datagram& d) override {
        if (d.sender != B) ++foreign_in;
        held_in.push_back(d.data);
        held[d.sender] = d.data;
    }
    std::optional<Datagram> take_held() override {
        auto it = held.find(A);
        if (it == held.end()) return std::nullopt;
        Datagram d = from(A, it->second);
        held.erase(it);
        return d;
    }
    void drop_held() override { held.erase(A); }
    void line(Line, const Datagram&) override {}
    void received(double, long long) override {}
    void answered() override {}
    void settled() override {}

    // An event or sample as sent, undamaged and whole.
    static bool intact(const Bytes& d) {
        if (d.size() != 8 || d[0] != 8 || d[1] != 0 || d[2] != FRAME_MARK) return false;
        const unsigned n = d[5] | (d[6] << 8);
        return tagged(n)[2] == d[7];
    }

    void spoil() {
        drop = 0.08;
        repeat = 0.1;
        late = 0.2;
        damage = 0.05;
        cut = 0.04;
        noise = 0.5;
    }
    void quiet() { drop = repeat = late = damage = cut = noise = 0; }
};

struct Run {
    int answered = 0, timed_out = 0, failed = 0;
    int wrong = 0;  // a reply of another request that the protocol can tell from the answer
    int copies = 0;  // a copy of a reply of an earlier request of the same code and port, come after the sending
    int first_clean = -1;  // from this exchange on, every one was answered by its own reply
};

Run exchanges(Sim& m, int count, unsigned& next, bool& unsettled) {
    Run run;
    for (int i = 0; i < count; ++i) {
        const Ask a = ask(m.rng, next++);
        m.request_id = a.id;
        m.origins[a.id] = {a.id, a.code, a.port};
        Request req;
        req.bytes = a.bytes;
        ExchangeEnd end;
        bool clean = false;
        m.last_request = ~0ULL;
        try {
            end = exchange(m, m, req, 1 + m.rng() % 3, 1 + m.rng() % 2, unsettled, m.log);
            unsettled = end.unsettled;
        } catch (const DriverError& e) {
            unsettled = true;
            ++run.failed;
            CHECK(std::string(e.what()).rfind("Invalid data received: ", 0) == 0);
            run.first_clean = -1;
            continue;
        }
        if (!end.reply) {
            ++run.timed_out;
            CHECK(end.unsettled);
            run.first_clean = -1;
            continue;
        }
        ++run.answered;
        const Datagram& got = *end.reply;
        CHECK(got.sender == A);
        const unsigned id = id_of(got.data);
        if (id == a.id) {
            clean = true;
        } else {
            const auto o = m.origins.find(id);
            // The protocol cannot tell from the answer a reply of an earlier request of the same code and port
            // that comes while this request waits, when it is a second copy (the first one answered its request
            // or was lost) or the own reply of a request that such a copy answered; any other reply it can: a
            // late reply of the master comes before the reply of the settling request. The reply is the last
            // datagram the exchange took: it came after the request's last sending, else the drain would have
            // dropped it.
            const bool copy = o != m.origins.end() && o->second.code == a.code && o->second.port == a.port &&
                              o->second.id < a.id && m.last_due >= m.last_request &&
                              (m.last_copy || m.overtaken.count(id));
            // This request's own reply may come later: the link cannot know that it is under way.
            m.overtaken.insert(a.id);
            if (copy) ++run.copies;
            else ++run.wrong;
        }
        if (clean && run.first_clean < 0) run.first_clean = i;
        if (!clean) run.first_clean = -1;
    }
    return run;
}

void faults(unsigned seed) {
    std::mt19937 rng(seed);
    Sim m{rng};
    unsigned next = 1;
    bool unsettled = false;
    m.spoil();
    const Run spoiled = exchanges(m, 2000, next, unsettled);
    CHECK(spoiled.wrong == 0);
    CHECK(spoiled.answered > 1000 && spoiled.timed_out > 50 && spoiled.failed > 0);
    CHECK(m.settles > 100);
    if (spoiled.wrong)
        std::fprintf(stderr, "seed %u: %d of %d answers were another request's\n", seed, spoiled.wrong, spoiled.answered);
    std::printf("seed %u: %d answered (%d by an earlier copy), %d timed out, %d failed on a cut datagram, %d settles\n",
                seed, spoiled.answered, spoiled.copies, spoiled.timed_out, spoiled.failed, m.settles);

    // Once the faults stop the link is in step again within a few exchanges, and stays so.
    m.quiet();
    const Run clean = exchanges(m, 200, next, unsettled);
    CHECK(clean.wrong == 0 && clean.failed == 0);
    CHECK(clean.first_clean >= 0 && clean.first_clean <= 4);
    if (clean.first_clean < 0 || clean.first_clean > 4)
        std::fprintf(stderr, "seed %u: in step again from exchange %d\n", seed, clean.first_clean);

    // A master that answers nothing: every exchange times out, none succeeds, and the master stays unsettled.
    m.silent = true;
    m.noise = 0.5;
    const Run silent = exchanges(m, 100, next, unsettled);
    CHECK(silent.answered == 0 && silent.timed_out + silent.failed == 100 && unsettled);
    m.silent = false;
    m.quiet();
    exchanges(m, 5, next, unsettled);

    // Every intact event and sample handed out reached the sink once, in order; every datagram of the other
    // master was held for it; nothing of the stranger's was filed.
    CHECK(m.routed_out.size() > 500);
    CHECK(m.routed_in == m.routed_out);
    CHECK(!m.other_out.empty() && m.held_in == m.other_out);
    CHECK(!m.foreign_out.empty() && m.foreign_in == 0);
}

// The receive loop of the caller's own receives: a datagram held for the master first, routing on the
// way, unknown senders dropped, nothing within the tries reported as a time-out.
void receives() {
    std::mt19937 rng(7);
    Sim m{rng};
    m.sent_to.insert(A);
    m.held[A] = telegram(code::PD_IN, 1, tagged(5));
    auto once = [] { return 2LL; };
    auto got = receive(m, m, once, true, false);
    CHECK(got && got->data == telegram(code::PD_IN, 1, tagged(5)) && m.held.empty());
    CHECK(!receive(m, m, once, true, false));
    m.arrive(m.from(U, telegram(code::PD_IN, 1, tagged(6))));
    m.arrive(m.from(A, telegram(code::EVENT, 1, tagged(7))));
    m.arrive(m.from(B, telegram(code::PD_IN, 2, tagged(8))));
    m.arrive(m.from(A, telegram(code::STREAM_SAMPLE, 1, tagged(9))));
    m.arrive(m.from(A, telegram(code::PD_IN, 1, tagged(10))));
    got = receive(m, m, once, true, false);
    CHECK(got && got->sender == A && id_of(got->data) == 10);
    CHECK(m.routed_in.size() == 2 && m.held_in.size() == 1 && m.foreign_in == 0);
    // A sample of the awaited master is the caller's when it reads the stream.
    m.arrive(m.from(A, telegram(code::STREAM_SAMPLE, 1, tagged(11))));
    got = receive(m, m, once, true, true);
    CHECK(got && got->data[3] == code::STREAM_SAMPLE && m.routed_in.size() == 2);
    // A datagram too short to route fails the receive.
    m.arrive(m.from(A, Bytes{0x03, 0x00, 0x02}));
    bool failed = false;
    try {
        receive(m, m, once, true, false);
    } catch (const DriverError& e) {
        failed = std::string(e.what()) == "Invalid data received: b'\\x03\\x00\\x02'";
    }
    CHECK(failed);
}

}  // namespace

int main() {
    receives();
    for (unsigned seed = 1; seed <= 6; ++seed) faults(seed);
    if (tv::test::failures) std::fprintf(stderr, "%d failures\n", tv::test::failures);
    return tv::test::failures ? 1 : 0;
}
