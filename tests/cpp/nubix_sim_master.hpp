// A simulated Nubix master for the link tests, seeded. It answers ISDU reads with a value of the index's own
// (its two bytes and their sum), the master-information texts and page 1, and lies as a radio or a network
// does: it drops replies, repeats them (at once or after later requests), holds them back past the next
// writes, cuts them, answers with another echo, and pushes events (some cut) between the replies.
// Frames due are read one at a time; the link drives it in simulated time.
#pragma once

#include "vendors/nubix/nubix_codec.hpp"

#include <chrono>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>

namespace tv::nubix::sim {

inline Bytes reply(uint8_t code, const Bytes& payload, uint8_t error = 0, int index = 0, int sub = 0) {
    const Bytes head = {code,
                        static_cast<uint8_t>(payload.size() + 8),
                        error,
                        static_cast<uint8_t>(index & 0xFF),
                        static_cast<uint8_t>(index >> 8),
                        static_cast<uint8_t>(sub),
                        0,
                        static_cast<uint8_t>(payload.size())};
    return family::concat({head, payload});
}

inline Bytes value_of(int index) {
    const auto lo = static_cast<uint8_t>(index & 0xFF), hi = static_cast<uint8_t>(index >> 8);
    return {lo, hi, static_cast<uint8_t>(lo + hi + 1)};
}

inline Bytes text_of(int code) {
    static const char* texts[] = {"nuBix Fake", "Fake Vendor", "1.2.3", "4.5.6"};
    const std::string t = texts[code - cmd::PRODUCT];
    return Bytes(t.begin(), t.end());
}

inline Bytes page1() {
    Bytes p(16);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(0x40 + i);
    return p;
}

struct Master {
    std::mt19937& rng;
    double drop = 0, repeat = 0, late = 0, cut = 0, echo = 0, noise = 0;
    unsigned long long writes = 0;
    std::deque<std::pair<Bytes, unsigned long long>> held{};  // frame, due at this many writes
    std::deque<Bytes> ready{};                                // what the link can read

    double chance() { return std::uniform_real_distribution<double>(0, 1)(rng); }

    Bytes answer(const Bytes& t) {
        if (t.size() == 8 && t[0] == cmd::ISDU && t[5] == 1) {
            const int index = t[2] | (t[3] << 8);
            return reply(cmd::ISDU, value_of(index), 0, index, t[4]);
        }
        if (t.size() == 3 && t[0] == cmd::PAGE1) {
            const Bytes p = page1();
            return reply(cmd::PAGE1, Bytes(p.begin() + std::min<std::size_t>(t[2], 16), p.end()));
        }
        if (t.size() == 2 && t[0] >= cmd::PRODUCT && t[0] <= cmd::FIRMWARE) return reply(t[0], text_of(t[0]));
        return reply(t.empty() ? 0 : t[0], {}, 0x7F);
    }

    void hold(Bytes f, unsigned long long after) { held.emplace_back(std::move(f), writes + after); }

    void write(const Bytes& t) {
        ++writes;
        if (chance() < noise) ready.push_back(chance() < 0.5 ? Bytes{7, 0, 0, 0, 6, 1, 2, 3, 0x51, 0x18, 0} : Bytes{5, 0, 0});
        Bytes r = answer(t);
        const double c = chance();
        if (c < drop) {
            r.clear();
        } else if (c < drop + cut) {
            r.resize(1 + rng() % (r.size() - 1));
        } else if (c < drop + cut + echo) {
            r[0] ^= 0x02;
        } else if (c < drop + cut + echo + repeat) {
            hold(r, rng() % 3);
        }
        if (!r.empty()) {
            if (chance() < late) hold(std::move(r), 1 + rng() % 3);
            else ready.push_back(std::move(r));
        }
        for (auto it = held.begin(); it != held.end();) {
            if (it->second <= writes) {
                ready.push_back(std::move(it->first));
                it = held.erase(it);
            } else {
                ++it;
            }
        }
    }

    // The next frame due, waiting at most `seconds` (in short sleeps: the frames come with the writes).
    std::optional<Bytes> read(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (ready.empty()) {
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        Bytes f = std::move(ready.front());
        ready.pop_front();
        return f;
    }

    std::optional<Bytes> waiting() {
        if (ready.empty()) return std::nullopt;
        Bytes f = std::move(ready.front());
        ready.pop_front();
        return f;
    }

    // The mix of faults the link tests run under.
    void spoil() {
        drop = 0.05;
        repeat = 0.1;
        late = 0.1;
        cut = 0.05;
        echo = 0.03;
        noise = 0.2;
    }
    void quiet() { drop = repeat = late = cut = echo = noise = 0; }
};

// One request of the tests and the value that answers it.
struct Ask {
    Bytes request;
    long long code = 0;
    std::optional<IsduIds> isdu;
    Bytes want;
};

inline Ask ask(std::mt19937& rng, int& next) {
    Ask a;
    const unsigned kind = rng() % 10;
    if (kind < 6) {
        const int index = 0x100 + (next++ % 0xFE00);
        a.request = gen_cmd(cmd::ISDU, isdu_read_payload(index, 0));
        a.code = cmd::ISDU;
        a.isdu = IsduIds{index, 0};
        a.want = value_of(index);
    } else if (kind < 8) {
        a.request = gen_cmd(cmd::PAGE1, Bytes{0});
        a.code = cmd::PAGE1;
        a.want = page1();
    } else {
        a.code = cmd::PRODUCT + static_cast<int>(rng() % 4);
        a.request = gen_cmd(a.code, {});
        a.want = text_of(static_cast<int>(a.code));
    }
    return a;
}

// The value a reply gives for `a`.
inline Bytes value(const Ask& a, const Bytes& reply) {
    return a.isdu ? process_isdu_ret(reply, a.isdu->index, a.isdu->sub) : process_cmd_ret(reply, a.code);
}

}  // namespace tv::nubix::sim
