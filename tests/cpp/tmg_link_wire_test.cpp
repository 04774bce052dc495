// The TMG datagram link's plain parts: the reply check, the reply match, the routing decision and the printed byte form,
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
    SplitView s = check_reply(info, [](uint8_t c) { return c == 0x67; }, true);
    CHECK(s.accepted && s.code == 0x67 && s.port == 3 && Bytes(s.payload.begin(), s.payload.end()) == Bytes({0xAA, 0xBB, 0xCC}));
    s = check_reply(info, [](uint8_t c) { return c == 0x67; }, false);
    CHECK(s.accepted && !s.port && Bytes(s.payload.begin(), s.payload.end()) == Bytes({0x03, 0xAA, 0xBB, 0xCC}));
    s = check_reply(info, [](uint8_t c) { return c == 0x68; }, true);
    CHECK(!s.accepted && Bytes(s.payload.begin(), s.payload.end()) == Bytes({0x67, 0x03, 0xAA, 0xBB, 0xCC}));
    // Surplus bytes beyond the length field stay in the payload.
    const Bytes longer = {0x05, 0x00, 0x02, 0x67, 0x01, 0x09};
    s = check_reply(longer, [](uint8_t c) { return c == 0x67; }, true);
    CHECK(s.accepted && Bytes(s.payload.begin(), s.payload.end()) == Bytes({0x09}));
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

Bytes telegram(uint8_t code, uint8_t port, Bytes payload = {}) {
    Bytes t{static_cast<uint8_t>(payload.size() + 5), 0x00, 0x02, code, port};
    for (uint8_t b : payload) t.push_back(b);
    return t;
}

void match_cases() {
    const Bytes read = telegram(0x02, 1, {0x10, 0x00, 0x00});
    CHECK(answers(read, telegram(0x09, 1, {0x02, 0xAA, 0xBB})));
    CHECK(answers(read, telegram(0x02, 1, {0x80, 0x11})));              // ISDU error
    CHECK(answers(read, telegram(0x02, 1, {0x05})));                    // master error
    CHECK(!answers(read, telegram(0x09, 2, {0x02, 0xAA, 0xBB})));       // another port
    CHECK(!answers(read, telegram(0x0A, 1, {0x00, 0x08})));             // another code
    CHECK(!answers(read, telegram(0x09, 1, {0x03, 0xAA, 0xBB})));       // value shorter than its length byte
    CHECK(!answers(read, telegram(0x09, 1)));                           // no length byte
    CHECK(answers(read, telegram(0x02, 1, {0x80, 0x11, 0x00})));        // ISDU error with a trailing byte
    CHECK(answers(read, telegram(0x02, 1, {0x80, 0x11, 0x00, 0x00})));
    Bytes cut = telegram(0x09, 1, {0x02, 0xAA, 0xBB});
    cut.pop_back();
    CHECK(!answers(read, cut));                                         // shorter than its length field
    Bytes padded = telegram(0x09, 1, {0x02, 0xAA, 0xBB});
    padded.push_back(0x00);
    CHECK(!answers(read, padded));                                      // longer than its length field
    Bytes unframed = telegram(0x09, 1, {0x02, 0xAA, 0xBB});
    unframed[2] = 0x03;
    CHECK(!answers(read, unframed));
    CHECK(!answers(read, telegram(0x04, 1, {0x00})) && !answers(read, telegram(0x20, 1, {0x00})));
    const Bytes write = telegram(0x03, 2, {0x10, 0x00, 0x00, 0x01, 0x07});
    CHECK(answers(write, telegram(0x08, 2)) && !answers(write, telegram(0x08, 2, {0x00})));
    CHECK(!answers(write, telegram(0x09, 2, {0x01, 0x07})));
    // Master-level requests: the reply carries no port of theirs.
    const Bytes info = telegram(0x67, 0);
    CHECK(answers(info, telegram(0x67, 3, Bytes(15))) && answers(info, telegram(0x02, 0, {0x01, 0x02})));
    // Codes the caller accepts besides.
    const Bytes pd = telegram(0x0C, 1, {0x01});
    const uint8_t extra[] = {0x0A};
    CHECK(!answers(pd, telegram(0x0A, 1, {0x08})) && answers(pd, telegram(0x0A, 1, {0x08}), extra));
    CHECK(!answers(Bytes{0x04, 0x00, 0x02, 0x02}, telegram(0x02, 0)));  // a request too short to match
    // An ISDU request refused with a code of the device's own: from 7 bytes on, whatever the code, on its port.
    for (const Bytes& isdu : {read, write}) {
        const uint8_t port = isdu[4];
        for (uint8_t c : {0xFF, 0x44, 0x80, 0x05}) {
            CHECK(answers(isdu, telegram(c, port, {0x80, 0x11})));
            CHECK(answers(isdu, telegram(c, port, {0x80, 0x11, 0x00, 0x00})));
            CHECK(answers(isdu, telegram(c, port, Bytes(7, 0x00))));
            CHECK(!answers(isdu, telegram(c, port, {0x80})));               // too short for the error code
            CHECK(!answers(isdu, telegram(c, port ^ 1, {0x80, 0x11})));     // another port
        }
        // Replies of other requests, events and samples stay what they are.
        for (uint8_t c : {0x01, 0x04, 0x0A, 0x0E, 0x10, 0x16, 0x1E, 0x1F, 0x20, 0x67})
            CHECK(!answers(isdu, telegram(c, port, Bytes(15, 0x00))));
    }
    CHECK(!answers(read, telegram(0x08, 1, {0x80, 0x11})) && !answers(write, telegram(0x09, 2, {0x80, 0x11})));
    CHECK(!answers(read, telegram(0x03, 1, {0x80, 0x11})));
    // Other requests take no code but their own ones.
    CHECK(!answers(pd, telegram(0xFF, 1, {0x80, 0x11})) && !answers(info, telegram(0x44, 0, {0x80, 0x11})));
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
            SplitView s = check_reply(t, [want](uint8_t c) { return c == want; }, retPort);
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
        // The match never reads past the end, and takes only framed telegrams as long as they say.
        const Bytes request = telegram(static_cast<uint8_t>(rng() % 4), static_cast<uint8_t>(rng() % 3), {0x10, 0x00, 0x00});
        if (answers(request, t)) CHECK(t.size() >= 5 && t[2] == 0x02 && t[0] == t.size() && t[4] == request[4]);
        const std::string p = printed(t);
        CHECK(p.size() >= 3 && p[0] == 'b');
    }
}

}  // namespace

int main() {
    reply_cases();
    route_cases();
    printed_cases();
    match_cases();
    fuzz();
    if (failures) std::fprintf(stderr, "%d failures\n", failures);
    return failures ? 1 : 0;
}
