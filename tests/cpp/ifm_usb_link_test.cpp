// The ifm USB exchange against a simulated master that answers in order and echoes the client id it is
// given, but drops, repeats, holds back or damages replies (a repeat or a held-back reply is let out only
// after more requests, and holds back those behind it). Seeded: no exchange may take the value of another
// request, and once the faults stop the link is in step again.
#include "tests/cpp/check.hpp"
#include "vendors/ifm/ifm_usb_exchange.hpp"

#include <chrono>
#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <thread>

using namespace tv::ifm;

namespace {

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The value a request asks for: the number in its address "/v/<n>/getdata"; -1 for another address.
long long asked(const std::string& text) {
    const std::size_t at = text.find("\"/v/");
    if (at == std::string::npos) return -1;
    return std::stoll(text.substr(at + 4));
}

struct Master {
    std::mt19937& rng;
    bool echoes = true;       // writes the request's client id back
    bool reads_ahead = false;  // a read takes everything there, as a read of the descriptor does
    double drop = 0, repeat = 0, late = 0, damage = 0;
    unsigned long long writes = 0;
    unsigned long long last_due = 0;  // replies leave in order
    std::deque<std::pair<Bytes, unsigned long long>> queued{};  // reply, due at this many writes
    Bytes ready{};

    double chance() { return std::uniform_real_distribution<double>(0, 1)(rng); }

    void queue(Bytes r, unsigned long long due) {
        last_due = std::max(last_due, due);
        queued.emplace_back(std::move(r), last_due);
    }

    Bytes spoil(Bytes r) {
        switch (rng() % 4) {
            case 0:  // a header character
                r[rng() % header_size] ^= 0x40;
                break;
            case 1:  // the body cut short; the rest never comes
                r.resize(header_size + rng() % (r.size() - header_size));
                break;
            case 2: {  // noise before the frame
                Bytes junk(1 + rng() % 8);
                for (auto& b : junk) b = static_cast<uint8_t>(rng());
                r.insert(r.begin(), junk.begin(), junk.end());
                break;
            }
            default: {  // a length field that lies
                const std::size_t n = r.size() - header_size;
                const std::size_t lie = rng() % 2 ? n + 1 + rng() % 20 : rng() % n;
                const Bytes head = frame(std::string(lie, 'x'));
                std::copy(head.begin(), head.begin() + header_size, r.begin());
                break;
            }
        }
        return r;
    }

    void write(const Bytes& f) {
        ++writes;
        const std::string text(f.begin() + header_size, f.end());
        const auto id = client_id(text);
        std::string body = "{";
        if (echoes && id) body += "\"cid\":" + std::to_string(*id) + ",";
        body += "\"code\":200,\"data\":{\"value\":\"" + std::to_string(asked(text)) + "\"}}";
        Bytes r = frame(std::string_view(body));
        const double c = chance();
        if (c < drop) {
            r.clear();
        } else if (c < drop + damage) {
            r = spoil(std::move(r));
        } else if (c < drop + damage + repeat) {
            // The copy comes after the next request.
            queue(r, writes);
            queue(r, writes + 1);
            r.clear();
        }
        if (!r.empty()) queue(std::move(r), chance() < late ? writes + 1 + rng() % 3 : writes);
        while (!queued.empty() && queued.front().second <= writes) {
            ready.insert(ready.end(), queued.front().first.begin(), queued.front().first.end());
            queued.pop_front();
        }
    }

    // Up to `want` bytes: what is there, as a line that fell silent behind it.
    Bytes read(std::size_t want, double seconds) {
        if (ready.empty()) {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 0.0002)));
            return {};
        }
        const std::size_t n = std::min(want, ready.size());
        Bytes got(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(n));
        ready.erase(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(n));
        return got;
    }

    Bytes waiting() {
        Bytes all;
        all.swap(ready);
        return all;
    }
};

// The line of the exchange on the simulated master.
UsbIo line_of(Master& m) {
    UsbIo io;
    io.write = [&m](const Bytes& f, bool, double) { m.write(f); };
    io.read = [&m](std::size_t want, double seconds) { return m.read(want, seconds); };
    io.waiting = [&m] { return m.waiting(); };
    io.kept = [&m] { return m.reads_ahead ? m.waiting() : Bytes{}; };
    io.pause = [] {};
    io.dropped = [](const char*, ByteSpan) {};
    io.received = [](double, long long) {};
    return io;
}

struct Run {
    int answered = 0, wrong = 0, failed = 0;
};

Run exchanges(Master& m, UsbIo& io, bool& unsettled, int count, int& next) {
    Run run;
    UsbPlan plan;
    plan.timeout = 0.002;
    for (int i = 0; i < count; ++i) {
        const int n = next++;
        const std::string request = "{\"code\":\"request\",\"cid\":4242,\"adr\":\"/v/" + std::to_string(n) + "/getdata\"}";
        plan.retries = 1 + static_cast<long long>(m.rng() % 2);
        UsbEnd end;
        try {
            end = usb_exchange(io, request, plan, unsettled);
        } catch (const BadHeader&) {
            unsettled = true;
            ++run.failed;
            continue;
        }
        unsettled = end.unsettled;
        if (!end.reply) {
            ++run.failed;
            continue;
        }
        const std::string got = text_of(*end.reply);
        if (got.size() < 2 || got.compare(got.size() - 2, 2, "}}") != 0) {
            ++run.failed;  // a cut reply: its decoding fails
            continue;
        }
        ++run.answered;
        if (got.find("\"value\":\"" + std::to_string(n) + "\"") == std::string::npos) ++run.wrong;
    }
    return run;
}

void faults(unsigned seed, bool echoes) {
    std::mt19937 rng(seed);
    Master m{rng};
    m.echoes = echoes;
    m.reads_ahead = seed % 2 == 0;
    UsbIo io = line_of(m);
    bool unsettled = false;
    int next = 0;
    if (echoes) {
        m.drop = 0.05;
        m.repeat = 0.1;
        m.late = 0.1;
        m.damage = 0.05;
        const Run spoiled = exchanges(m, io, unsettled, 1500, next);
        CHECK(spoiled.wrong == 0);
        CHECK(spoiled.answered > 750 && spoiled.answered < 1500);
        if (spoiled.wrong)
            std::fprintf(stderr, "seed %u: %d of %d answers were another request's\n", seed, spoiled.wrong, spoiled.answered);
    } else {
        // Without ids only the order tells replies apart: a lost reply must not shift the answers.
        m.drop = 0.1;
        const Run lossy = exchanges(m, io, unsettled, 500, next);
        CHECK(lossy.wrong == 0);
        CHECK(lossy.answered > 250);
    }
    m.drop = m.repeat = m.late = m.damage = 0;
    exchanges(m, io, unsettled, 20, next);
    const Run clean = exchanges(m, io, unsettled, 200, next);
    CHECK(clean.answered == 200 && clean.wrong == 0);
}

// The client id of a request is found and replaced in place; a text without one stays as it is.
void client_ids() {
    CHECK(client_id("{\"code\":\"request\",\"cid\": -17,\"adr\":\"/a\"}") == -17);
    CHECK(!client_id("{\"code\":\"request\",\"adr\":\"/a\"}"));
    CHECK(!client_id("{\"cid\":\"x\"}"));
    CHECK(with_client_id("{\"code\":\"request\",\"cid\":-1,\"adr\":\"/a\"}", 1000005) ==
          "{\"code\":\"request\",\"cid\":1000005,\"adr\":\"/a\"}");
    CHECK(with_client_id("{}", 7) == "{}");
    CHECK(with_client_id("{\"cid\":123456789012345678901234}", 7) == "{\"cid\":7}");
    const long long a = fresh_client_id(), b = fresh_client_id();
    CHECK(a != b && a > 0 && b > 0);
}

// A request whose id no integer holds still goes out with an id of its own.
void oversized_id() {
    std::mt19937 rng(9);
    Master m{rng};
    UsbIo io = line_of(m);
    UsbPlan plan;
    plan.timeout = 0.01;
    const UsbEnd end = usb_exchange(io, "{\"code\":\"request\",\"cid\":123456789012345678901234,\"adr\":\"/v/5/getdata\"}",
                                    plan, false);
    CHECK(end.client_id >= 1000000 && end.reply && text_of(*end.reply).find("\"cid\":" + std::to_string(end.client_id)) == 1);
}

// A line slow to take a frame: the probe and the request are given no more than the deadline leaves, the
// request less what the probe took.
void writes_within_the_deadline(unsigned seed) {
    std::mt19937 rng(seed);
    Master m{rng};
    UsbIo io = line_of(m);
    std::vector<std::pair<bool, double>> given;
    io.write = [&](const Bytes& f, bool probe, double seconds) {
        given.emplace_back(probe, seconds);
        std::this_thread::sleep_for(std::chrono::duration<double>(0.0005 * (1 + rng() % 4)));
        m.write(f);
    };
    UsbPlan plan;
    plan.timeout = 0.004;
    plan.retries = 2;
    const double budget = plan.timeout * 2;
    for (int i = 0; i < 50; ++i) {
        given.clear();
        usb_exchange(io, "{\"code\":\"request\",\"cid\":1,\"adr\":\"/v/" + std::to_string(i) + "/getdata\"}", plan,
                     rng() % 2 == 0);
        CHECK(!given.empty() && !given.back().first);
        for (const auto& [probe, seconds] : given) CHECK(seconds <= budget && seconds >= 0);
        if (given.size() == 2) CHECK(given[0].first && given[1].second <= given[0].second - 0.0005);
    }
}

}  // namespace

int main() {
    client_ids();
    oversized_id();
    for (unsigned seed = 1; seed <= 3; ++seed) writes_within_the_deadline(seed);
    for (unsigned seed = 1; seed <= 3; ++seed) faults(seed, true);
    faults(4, false);
    faults(5, false);
    return tv::test::failures ? 1 : 0;
}
