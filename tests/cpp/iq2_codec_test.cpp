// IQI telegrams: the worked examples, a seeded random round trip, and random replies that must give the
// layer's errors without a read past their end (bounds-checked containers abort on one).
#include "tests/cpp/check.hpp"
#include "vendors/iq2/iq2_codec.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <utility>

using namespace tv::iq2;

namespace {

// Taking ints lets the tables below write plain numbers; each is cut to its low 8 bits.
Bytes B(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}

// An empty result means check_reply accepted the reply; the data it returned is dropped.
std::string error_of(ByteSpan reply, uint8_t ch, uint8_t cmd) {
    try {
        check_reply(reply, ch, cmd);
    } catch (const tv::family::DriverError& e) {
        return e.what();
    }
    return "";
}

// A reply as a master sends it: length, channel | checksum, confirmation, data.
Bytes reply_of(uint8_t ch, uint8_t conf, const Bytes& data) {
    Bytes r(data.size() + 3);
    // The length byte counts what follows it, so data may hold at most 253 bytes before this value
    // wraps.
    r[0] = static_cast<uint8_t>(data.size() + 2);
    r[1] = ch;
    r[2] = conf;
    std::copy(data.begin(), data.end(), r.begin() + 3);
    // The checksum is taken while r[1] holds just the channel, then merged into that byte's low
    // six bits.
    r[1] = static_cast<uint8_t>(ch | checksum6(r));
    return r;
}

void examples() {
    // Length 3 covers the three bytes after it, and 0x43 is channel 0x40 with checksum 0x03.
    CHECK(build_request(0x40, 0x12, B({0x05})) == B({0x03, 0x43, 0x12, 0x05}));
    CHECK(build_request(0x40, 0x11, B({0x05, 0x01})) == B({0x04, 0x62, 0x11, 0x05, 0x01}));
    CHECK(build_request(0xC0, 0x7F, B({0x01})) == B({0x03, 0xE4, 0x7F, 0x01}));
    CHECK(build_request(0x40, 0x26, B({0x00, 0x18, 0x00})) == B({0x05, 0x54, 0x26, 0x00, 0x18, 0x00}));
    CHECK(build_request(0x40, 0x22, {}) == B({0x02, 0x70, 0x22}));
    CHECK(build_request(0x40, 0x27, {}) == B({0x02, 0x73, 0x27}));
    CHECK(build_request(0x40, 0x23, B({0x01})) == B({0x03, 0x70, 0x23, 0x01}));
    CHECK(build_request(0x40, 0x24, B({0x00, 0x02, 0x00, 0x05})) == B({0x06, 0x61, 0x24, 0x00, 0x02, 0x00, 0x05}));
    // A confirmation is the command with its top bit set, here 0x12 to 0x92; what follows it is
    // the data handed back.
    CHECK(check_reply(B({0x03, 0x4F, 0x92, 0x2A}), 0x40, 0x12) == B({0x2A}));
    CHECK(check_reply(reply_of(0x40, 0x92, {}), 0x40, 0x12).empty());
    // 253 data bytes are the maximum: the length byte is then 255 and the telegram 256 bytes long.
    CHECK(build_request(0x40, 0x23, Bytes(253, 0)).size() == 256);
    CHECK(error_of(B({0x03, 0x4F}), 0x40, 0x12) == "IQI telegram response too short");
    CHECK(error_of(reply_of(0x00, 0x17, {}), 0x40, 0x12) == "IQI telegram response too short");
    // The reported code joins the confirmation byte 0x17 and the data byte 0x05.
    CHECK(error_of(reply_of(0x00, 0x17, B({0x05})), 0x40, 0x12) == "IQI communication error code 0x1705");
    CHECK(error_of(reply_of(0x00, 0x17, B({0x56, 2, 0, 0x18})), 0x40, 0x12) == "IQI telegram response too short");
    // After 0x56 come 2 for a write, index 0x0018 (24), subindex 0 and error 0x8030. The shorter
    // record above stops after the index and is reported as too short.
    CHECK(error_of(reply_of(0x00, 0x17, B({0x56, 2, 0, 0x18, 0, 0x80, 0x30})), 0x40, 0x24) ==
          "ISDU write index: 24, subindex: 0 cached operation failed. Error code: 0x8030");
    CHECK(error_of(reply_of(0x00, 0x17, B({0x56, 1, 0x12, 0x34, 7, 0x80, 0x11})), 0x40, 0x26) ==
          "ISDU read index: 4660, subindex: 7 cached operation failed. Error code: 0x8011");
    CHECK(error_of(reply_of(0xC0, 0x92, B({1})), 0x40, 0x12) == "Wrong IQI response communication channel");
    CHECK(error_of(reply_of(0x40, 0x12, B({1})), 0x40, 0x12) == "IQI command confirmation is absent");
    // Two limits have their own texts: 254 data bytes would need a length of 256, which no byte
    // holds, while 255 already fails the size check.
    for (auto [n, text] : {std::pair<std::size_t, const char*>{
                               254, "IQI communication send data size does not fit the length byte, more than 253 "
                                    "Bytes: 254 Bytes"},
                           {255, "IQI communication send data size is too big, more than 254 Bytes: 255 Bytes"}}) {
        try {
            build_request(0x40, 0x23, Bytes(n, 0));
            CHECK(false);
        } catch (const tv::family::DriverError& e) {
            CHECK(std::string(e.what()) == text);
        }
    }
    // 0xA9 has bits 7, 5, 3 and 0 set; three flags must read true and two false, with state 1.
    const Status s = decode_status(0xA9);
    CHECK(s.state == 1 && s.pdOutInvalid && !s.pdInInvalid && s.event && !s.od && s.pdOutSet);
    // The code is bytes 1 and 2, high byte first, and instance 4 matches the low bits of 0xF4.
    const RawEvent ev = decode_event(B({0x00, 0x18, 0x02, 0xF4}));
    CHECK(ev.code == 0x1802 && ev.instance() == 4 && !ev.master());
    CHECK(decode_event(B({0x00, 0xFF, 0x22, 0xF8})).master());
    CHECK(*discovery_mac(B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                            0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E})) == "00:1a:2b:3c:4d:5e");
    // The address takes six bytes from offset 24, so 30 bytes are needed and 29 are one short.
    CHECK(!discovery_mac(Bytes(29, 0)));
}

void round_trip(std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255), len(0, 253);
    for (int i = 0; i < 20000; ++i) {
        const uint8_t ch = (i & 1) ? CHANNEL_IOL : CHANNEL_SERVICE;
        // The top bit stays clear because it marks a confirmation, which the reply below sets.
        const uint8_t cmd = static_cast<uint8_t>(byte(rng) & 0x7F);
        Bytes data(static_cast<std::size_t>(len(rng)));
        for (auto& b : data) b = static_cast<uint8_t>(byte(rng));
        const Bytes req = build_request(ch, cmd, data);
        CHECK(req.size() == data.size() + 3 && req[0] == data.size() + 2);
        CHECK((req[1] & 0x3F) == checksum6(req));
        const Bytes rep = reply_of(ch, static_cast<uint8_t>(cmd | 0x80), data);
        CHECK(answers(req, rep));
        CHECK(check_reply(rep, ch, cmd) == data);
        // One flipped bit past the length byte is always caught.
        Bytes bad = rep;
        std::uniform_int_distribution<std::size_t> at(1, bad.size() - 1);
        const std::size_t pos = at(rng);
        const uint8_t mask = static_cast<uint8_t>(1u << (byte(rng) & 7));
        // Flips of a channel bit are left out; flips of the checksum bits in the same byte are
        // still tested.
        if (pos == 1 && (mask & CHANNEL_MASK)) continue;
        bad[pos] ^= mask;
        CHECK(!answers(req, bad));
        // The checksum has to be judged before the confirmation: clearing the top bit of byte 2
        // must give this error, not the one for an absent confirmation.
        CHECK(error_of(bad, ch, cmd) == "IQI telegram response checksum error");
    }
}

void random_replies(std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255), len(0, 14);
    const Bytes req = build_request(CHANNEL_IOL, 0x27, {});
    for (int i = 0; i < 200000; ++i) {
        Bytes r(static_cast<std::size_t>(len(rng)));
        for (auto& b : r) b = static_cast<uint8_t>(byte(rng));
        const std::string e = error_of(r, CHANNEL_IOL, 0x27);
        const bool ok = e.empty();
        // This holds in one direction: an accepted reply must match the request, carry 0xA7 (0x27
        // with the top bit) and be on the same channel. A refused one may have any fault.
        if (ok) CHECK(answers(req, r) && r[2] == 0xA7 && (r[1] & CHANNEL_MASK) == CHANNEL_IOL);
        if (error_code(r)) CHECK(answers(req, r) && !ok);
        // With at most 14 bytes no address can be found; the call is there to show that short
        // input is not read past its end.
        discovery_mac(r);
        try {
            decode_event(r);
            CHECK(r.size() >= 4);
        } catch (const ShortRecord&) {
            CHECK(r.size() < 4);
        }
    }
}

}  // namespace

int main() {
    std::mt19937 rng(36);
    examples();
    round_trip(rng);
    random_replies(rng);
    return tv::test::failures ? 1 : 0;
}
