// The TMG datagram link's plain parts: the reply check, the routing decision and the printed byte form,
// with fixed cases and seeded random input.
#include "vendors/tmg/tmg_link_wire.hpp"
#include "tests/cpp/check.hpp"

#include <cstdio>
#include <random>
#include <string>

using namespace tv::tmg;

namespace {

using tv::test::failures;

std::string error_of(ByteSpan t, int code, bool retPort) {
    try {
        check_reply(t, [code](uint8_t c) { return c == code; }, retPort);
    } catch (const DriverError& e) {
        return e.what();
    }
    return "";
}

void reply_cases() {
    const Bytes info = {0x08, 0x00, 0x02, 0x67, 0x03, 0xAA, 0xBB, 0xCC};
    Split s = check_reply(info, [](uint8_t c) { return c == 0x67; }, true);
    CHECK(s.accepted && s.code == 0x67 && s.port == 3 && s.payload == Bytes({0xAA, 0xBB, 0xCC}));
    s = check_reply(info, [](uint8_t c) { return c == 0x67; }, false);
    CHECK(s.accepted && !s.port && s.payload == Bytes({0x03, 0xAA, 0xBB, 0xCC}));
    s = check_reply(info, [](uint8_t c) { return c == 0x68; }, true);
    CHECK(!s.accepted && s.payload == Bytes({0x67, 0x03, 0xAA, 0xBB, 0xCC}));
    // Surplus bytes beyond the length field stay in the payload.
    const Bytes longer = {0x05, 0x00, 0x02, 0x67, 0x01, 0x09};
    s = check_reply(longer, [](uint8_t c) { return c == 0x67; }, true);
    CHECK(s.accepted && s.payload == Bytes({0x09}));
    CHECK(error_of(Bytes{0x05, 0x00, 0x03, 0x67, 0x00}, 0x67, true) == "Invalid data format: 05.00.03.67.00");
    CHECK(error_of(Bytes{0x07, 0x00, 0x02, 0x67, 0x00}, 0x67, true) == "Wrong data length: 5/7 Bytes");
    CHECK(error_of(Bytes{0x04, 0x00, 0x02, 0x67}, 0x67, true) == "Wrong data length: 4/5 Bytes");
    CHECK(error_of(Bytes{0x04, 0x00, 0x02, 0x67}, 0x67, false).empty());
    CHECK(error_of(Bytes{0x04, 0x00, 0x02, 0x66}, 0x67, true).empty());
}

void route_cases() {
    RouteContext known;
    known.knownSender = true;
    const Bytes event = {0x06, 0x00, 0x02, 0x04, 0x01, 0x00};
    const Bytes sample = {0x06, 0x00, 0x02, 0x20, 0x01, 0x00};
    const Bytes reply = {0x05, 0x00, 0x02, 0x67, 0x00};
    CHECK(route_datagram(reply, RouteContext{}) == Route::Foreign);
    CHECK(route_datagram(Bytes{0x01, 0x02}, RouteContext{}) == Route::Foreign);
    CHECK(route_datagram(Bytes{0x01, 0x02, 0x02}, known) == Route::TooShort);
    CHECK(route_datagram(Bytes{0x04, 0x00, 0x02, 0x04}, known) == Route::TooShort);
    CHECK(route_datagram(Bytes{0x04, 0x00, 0x02, 0x20}, known) == Route::TooShort);
    CHECK(route_datagram(event, known) == Route::Event);
    CHECK(route_datagram(sample, known) == Route::StreamFile);
    CHECK(route_datagram(reply, known) == Route::Reply);
    RouteContext other = known;
    other.awaiting = true;
    CHECK(route_datagram(reply, other) == Route::Hold);
    CHECK(route_datagram(event, other) == Route::Event);
    other.readStream = true;
    CHECK(route_datagram(sample, other) == Route::StreamFile);
    RouteContext own = other;
    own.fromAwaited = true;
    CHECK(route_datagram(sample, own) == Route::StreamReturn);
    CHECK(route_datagram(reply, own) == Route::Reply);
    RouteContext any = known;
    any.readStream = true;
    CHECK(route_datagram(sample, any) == Route::StreamReturn);
}

void printed_cases() {
    CHECK(printed(Bytes{}) == "b''");
    CHECK(printed(Bytes{0x05, 0x00, 0x02, 'g', 0x00}) == "b'\\x05\\x00\\x02g\\x00'");
    CHECK(printed(Bytes{'\'', '\\', '\t', '\n', '\r', 0x7F, 0xFF}) == "b\"'\\\\\\t\\n\\r\\x7f\\xff\"");
    CHECK(printed(Bytes{'\'', '"'}) == "b'\\'\"'");
}

// Random telegrams: the check never reads past the end, and every outcome is one of the defined ones.
void fuzz() {
    std::mt19937 rng(20261214);
    for (int round = 0; round < 200000; ++round) {
        Bytes t(rng() % 12);
        for (auto& b : t) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 6 : rng());
        if (t.size() > 2 && rng() % 2) t[2] = 0x02;
        if (t.size() > 1 && rng() % 2) {
            t[0] = static_cast<uint8_t>(t.size() - rng() % 3);
            t[1] = 0;
        }
        const uint8_t want = static_cast<uint8_t>(rng() % 6);
        const bool retPort = rng() % 2;
        try {
            Split s = check_reply(t, [want](uint8_t c) { return c == want; }, retPort);
            CHECK(t.size() >= 4 && t[2] == 0x02);
            if (s.accepted) {
                CHECK(s.code == t[3]);
                CHECK(s.payload.size() + (retPort ? 5 : 4) == t.size());
                CHECK(!retPort || (s.port && *s.port == t[4]));
            } else {
                CHECK(s.payload.size() + 3 == t.size());
            }
        } catch (const DriverError& e) {
            const std::string m = e.what();
            CHECK(m.rfind("Invalid data format: ", 0) == 0 || m.rfind("Wrong data length: ", 0) == 0);
        }
        RouteContext ctx;
        ctx.knownSender = rng() % 4 != 0;
        ctx.awaiting = rng() % 2;
        ctx.fromAwaited = ctx.awaiting && rng() % 2;
        ctx.readStream = rng() % 2;
        const Route r = route_datagram(t, ctx);
        if (r == Route::Event || r == Route::StreamFile || r == Route::StreamReturn) CHECK(t.size() >= 5);
        if (r == Route::Hold) CHECK(ctx.awaiting && !ctx.fromAwaited);
        const std::string p = printed(t);
        CHECK(p.size() >= 3 && p[0] == 'b');
    }
}

}  // namespace

int main() {
    reply_cases();
    route_cases();
    printed_cases();
    fuzz();
    if (failures) std::fprintf(stderr, "%d failures\n", failures);
    return failures ? 1 : 0;
}
