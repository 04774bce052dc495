// Replies and telegrams of TMG IP masters: fixed cases, then seeded random input to every parser.
#include "vendors/tmg/tmg_ip_parse.hpp"
#include "tests/cpp/check.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

using namespace tv::tmg;

namespace {

using tv::test::failures;

Bytes raw(const std::string& s) { return Bytes(s.begin(), s.end()); }
// A literal with its embedded zero bytes.
template <std::size_t N>
Bytes lit(const char (&s)[N]) {
    // N counts the terminator the compiler appends, so one byte is taken off: lit("ab") gives 2
    // bytes, not 3.
    return Bytes(s, s + N - 1);
}

// Builds a well-formed discovery reply: the address at bytes 6 to 11, zeros up to byte 21, the
// name, a zero byte that ends it, the firmware digits, then 12 bytes with vid and did high byte
// first. For "m1" and "123" that is 21 + 2 + 1 + 3 + 12 = 39 bytes.
Bytes reply(const std::string& name, const std::string& fw = "123", uint32_t vid = 888, uint32_t did = 0x515042) {
    Bytes head = {0, 0, 0x02, 0x96, 0x00, 0x00, 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    head.resize(21, 0);
    const Bytes tail = {'a', 'b', 'c', static_cast<uint8_t>(vid >> 8), static_cast<uint8_t>(vid),
                        static_cast<uint8_t>(did >> 16), static_cast<uint8_t>(did >> 8), static_cast<uint8_t>(did), 0,
                        0, 0, 0};
    Bytes d = tv::family::concat({head, raw(name), Bytes{0}, raw(fw), tail});
    // Filled in last, since the total depends on both texts; one byte holds it only up to 255.
    d[0] = static_cast<uint8_t>(d.size());
    return d;
}

// Only TextError counts as a hit; an exception of an unrelated type leaves the function and ends
// the test.
bool text_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const TextError&) {
        return true;
    }
    return false;
}

void fixed() {
    // The literal is split before 105 because a hex escape takes every hex digit that follows it.
    // The pieces join to 15 bytes.
    const Bytes info = lit("211xyz\x00\x01\x00\x00\x01" "105\x07");
    auto mi = parse_master_info(info);
    CHECK(mi && mi->firmware == "2.1.1" && mi->stack == "1.0.5" && mi->vid == 1 && mi->did == 1);
    // One byte below the minimum gives an empty result, not an exception.
    CHECK(!parse_master_info(ByteSpan(info).first(14)));
    CHECK(text_error([&] { parse_master_info(lit("\xff" "11xyz\x00\x01\x00\x00\x01" "105\x07")); }));
    // The separator goes between characters, not bytes: the two-byte first character stays whole.
    CHECK(utf8_chars_joined(raw("\xc3\xa9" "1"), ".") == "\xc3\xa9.1");
    // In turn: a surrogate, an overlong zero, and a code point above U+10FFFF.
    CHECK(!valid_utf8(raw("\xed\xa0\x80")) && !valid_utf8(raw("\xc0\x80")) && !valid_utf8(raw("\xf4\x90\x80\x80")));
    CHECK(valid_utf8(raw("\xf0\x9f\x98\x80")) && !valid_utf8(raw("\xf0\x9f\x98")));

    DiscoveryFields f = parse_discovery_reply(reply("m1"));
    CHECK(f.mac == "00:1A:2B:3C:4D:5E" && f.firmware == "1.2.3" && f.vid == 888 && f.did == 0x515042 && f.name == "m1");
    CHECK(parse_discovery_reply(reply("")).name.empty());
    CHECK(discovery_reply_fault(reply("\xff")).has_value());
    CHECK(discovery_reply_fault(reply("ok", "\xc3(1")).has_value());
    // The first byte still says 39 while 38 bytes are left.
    Bytes cut = reply("m1");
    cut.pop_back();
    CHECK(discovery_reply_fault(cut).has_value());

    // The explicit count of 2 keeps the leading zero byte, which would otherwise end the string at
    // once. The block has 39 bytes, so the request has 4 + 39 = 43.
    const Bytes block = raw(std::string("\x00\x10", 2) + "IO-Link-Device-Tool-Device-Discovery" + std::string(1, '\0'));
    const Bytes req = discovery_request(block);
    CHECK(req.size() == 43 && req[0] == 0x2B && req[1] == 0 && req[2] == 2 && req[3] == 0x96);
    // 43 bytes as in the request, then six address bytes and a closing zero make 50.
    const Bytes fr = factory_reset(block, "00:11:22:33:44:55");
    CHECK(fr.size() == 50 && fr[0] == 50 && fr[3] == 0x9D && fr[43] == 0x00 && fr[48] == 0x55 && fr[49] == 0);
    bool bad = false;
    try {
        factory_reset(block, "00:11:22:33:44");
    } catch (const DriverError&) {
        bad = true;
    }
    CHECK(bad);
    // 1704067200 is 0x65920080: the flag switches from high byte first to low byte first.
    CHECK((set_clock(1704067200, false) == Bytes{9, 0, 2, 0xB5, 0, 0x65, 0x92, 0x00, 0x80}));
    CHECK((set_clock(1704067200, true) == Bytes{9, 0, 2, 0xB5, 0, 0x80, 0x00, 0x92, 0x65}));
    CHECK((stream_stop(7) == Bytes{5, 0, 2, 0x1E, 7}));
}

// Random datagrams, and valid replies with random changes: the parsers either read them or report
// them. Each input is an exact-size heap copy, so a read past it faults in the sanitizer build.
void fuzz(std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255), len(0, 80);
    for (int i = 0; i < 200000; ++i) {
        Bytes d;
        if (i % 2) {
            d = reply(std::string(static_cast<std::size_t>(len(rng) % 12), 'n'));
            const int edits = 1 + byte(rng) % 4;
            // A cut at position 0 empties the datagram, and the modulo below would then divide by
            // zero.
            for (int e = 0; e < edits && !d.empty(); ++e) {
                const std::size_t at = static_cast<std::size_t>(byte(rng)) % d.size();
                switch (byte(rng) % 3) {
                    case 0: d[at] = static_cast<uint8_t>(byte(rng)); break;
                    case 1: d.resize(at); break;
                    default: d.insert(d.begin() + static_cast<long>(at), static_cast<uint8_t>(byte(rng)));
                }
            }
        } else {
            d.resize(static_cast<std::size_t>(len(rng)));
            // Extra zeros make terminators and zero fields more frequent than uniform bytes would.
            for (auto& x : d) x = static_cast<uint8_t>(byte(rng) % 4 == 0 ? 0 : byte(rng));
        }
        // A heap copy of exactly the datagram: any read past it is a sanitizer fault.
        const Bytes exact(d);
        // The fault check and the parser must agree: a fault is reported exactly when parsing
        // throws.
        const auto fault = discovery_reply_fault(exact);
        try {
            DiscoveryFields f = parse_discovery_reply(exact);
            CHECK(!fault && f.mac.size() == 17 && valid_utf8(raw(f.name)));
        } catch (const DriverError&) {
            CHECK(fault.has_value());
        }
        try {
            auto mi = parse_master_info(exact);
            CHECK(mi.has_value() == (exact.size() >= MASTER_INFO_MIN));
        } catch (const TextError& e) {
            // A text error needs a long enough input and carries the three bytes of the version
            // field that failed.
            CHECK(exact.size() >= MASTER_INFO_MIN && e.bytes.size() == 3);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A seed given as argument repeats the run that printed it.
    const unsigned seed = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 20261214u;
    std::mt19937 rng(seed);
    fixed();
    fuzz(rng);
    if (failures) {
        std::fprintf(stderr, "%d failures (seed %u)\n", failures, seed);
        return 1;
    }
    return 0;
}
