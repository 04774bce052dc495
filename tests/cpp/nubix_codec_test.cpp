// Nubix frames: fixed cases, then seeded random requests built, answered as a master would, decoded and
// compared; random and cut frames must decode or fail cleanly. Built with bounds-checked containers.
#include "vendors/nubix/nubix_codec.hpp"
#include "tests/cpp/check.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

using namespace tv::nubix;

namespace {

using tv::test::failures;

// True only if f throws E or a type derived from it. Another exception is caught and gives false,
// as a normal return does, so one wrong error type shows up as a failed check and the later cases
// still run.
template <typename E, typename F>
bool throws(F&& f) {
    try {
        f();
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

// Builds the master's side of an exchange: an eight-byte header, then the data. Bytes 1 and 6 stay
// zero. The length in byte 7 is one byte, so data must stay under 256 bytes; the callers here pass
// at most 247.
Bytes reply(uint8_t code, uint8_t error, uint16_t index, uint8_t sub, const Bytes& data) {
    Bytes r(8 + data.size());
    r[0] = code;
    r[2] = error;
    // The index travels low byte first: 0x1234 becomes 0x34, 0x12.
    r[3] = static_cast<uint8_t>(index & 0xFF);
    r[4] = static_cast<uint8_t>(index >> 8);
    r[5] = sub;
    r[7] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), r.begin() + 8);
    return r;
}

void fixed_cases() {
    CHECK(gen_cmd(1, Bytes{5}) == (Bytes{1, 3, 5}));
    CHECK(gen_cmd(0x20, {}) == (Bytes{0x20, 2}));
    // The length byte counts the two header bytes as well, so 253 + 2 = 255 is the largest frame
    // and 254 bytes of payload must be refused.
    CHECK(gen_cmd(4, Bytes(253, 0))[1] == 255);
    CHECK(throws<FrameOverflow>([] { gen_cmd(4, Bytes(254, 0)); }));
    // A command outside one byte is refused instead of wrapping: 256 would otherwise go out as 0
    // and -1 as 255.
    CHECK(throws<FrameOverflow>([] { gen_cmd(256, {}); }));
    CHECK(throws<FrameOverflow>([] { gen_cmd(-1, {}); }));
    CHECK(gen_cmd(4, isdu_read_payload(0x1234, 2)) == (Bytes{4, 8, 0x34, 0x12, 2, 1, 0, 0}));
    CHECK(isdu_write_payload(16, 0, Bytes{0xAA, 0xBB, 0xCC}) == (Bytes{16, 0, 0, 0, 0, 3, 0xAA, 0xBB, 0xCC}));
    // A write puts six bytes before its data and gen_cmd two more, so 247 data bytes fill the
    // frame exactly: 247 + 8 = 255.
    CHECK(throws<FrameOverflow>([] { isdu_write_payload(16, 0, Bytes(248, 0)); }));
    CHECK(gen_cmd(4, isdu_write_payload(16, 0, Bytes(247, 0))).size() == 255);
    CHECK(throws<FrameOverflow>([] { isdu_read_payload(65536, 0); }));
    CHECK(throws<FrameOverflow>([] { isdu_read_payload(1, 256); }));
    CHECK(pd_out_payload(Bytes{1, 2}) == (Bytes{0, 2, 1, 2}));
    CHECK(throws<InvalidReply>([] { check_cmd_ret(Bytes{4}, 1); }));
    CHECK(throws<ShortFrame>([] { check_cmd_ret(Bytes{}, 1); }));
    // A non-zero error byte is reported even from a frame shorter than the eight-byte header; with
    // a zero there, the same length counts as a short frame.
    CHECK(throws<tv::family::DriverError>([] { process_cmd_ret(Bytes{8, 0, 0x10}, 8); }));
    CHECK(throws<ShortFrame>([] { process_cmd_ret(Bytes{8, 0, 0}, 8); }));
    // The length byte claims nine data bytes but one is present: the result is what arrived.
    CHECK(process_cmd_ret(Bytes{1, 0, 0, 0, 0, 0, 0, 9, 7}, 1) == (Bytes{7}));
    // Two bytes of error data make an IO-Link error, a single byte a plain refusal. An echo for
    // another subindex is invalid even when the reply carries an error.
    CHECK(throws<IolinkError>([] { process_isdu_ret(reply(4, 1, 16, 0, {0x80, 0x11}), 16, 0); }));
    CHECK(throws<RefusedIsdu>([] { process_isdu_ret(reply(4, 1, 16, 0, {0x80}), 16, 0); }));
    CHECK(throws<InvalidReply>([] { process_isdu_ret(reply(4, 1, 16, 1, {0x80, 0x11}), 16, 0); }));
    CHECK(hex_dotted(Bytes{4, 0, 0x1F}) == "04.00.1f");
    CHECK(hex_int(31) == "0x1f");
    // The event code is low byte first: 0x10, 0x8C reads as 0x8C10.
    const RawEvent d = parse_event(Bytes{7, 0, 0, 0, 6, 2, 3, 3, 0x10, 0x8C, 0});
    CHECK(!d.master && d.instance == 2 && d.type_bits == 3 && d.mode_bits == 3 && d.code == 0x8C10 && d.source == 0);
    const RawEvent m = parse_event(Bytes{5, 0, 0, 0, 2, 0x9A, 0});
    CHECK(m.master && m.payload == (Bytes{0x9A, 0}));
    CHECK(throws<ShortFrame>([] { parse_event(Bytes{5, 0, 0, 0}); }));
    CHECK(throws<ShortFrame>([] { parse_event(Bytes{7, 0, 0, 0, 5, 1, 2, 3, 4, 5}); }));
    Page1Reader r(0);
    CHECK(r.next_address() == 0);
    // An empty piece has to be an error, since it brings a loop that runs until done() no further.
    CHECK(throws<tv::family::DriverError>([&] { r.add({}); }));
    Page1Reader one(255);
    CHECK(one.next_address() == 255);
    // At a non-zero address one byte is wanted, so the surplus 2 is cut off.
    one.add(Bytes{1, 2});
    CHECK(one.done() && one.result() == (Bytes{1}));
}

// Requests with random fields, answered by a master that sends the page in random pieces: what comes back
// is what was asked for.
void round_trips(std::mt19937& rng) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int i = 0; i < 20000; ++i) {
        const int index = pick(0, 0xFFFF), sub = pick(0, 255);
        // 247 is the most data a write can carry, so no request built here overflows.
        Bytes data(static_cast<std::size_t>(pick(0, 247)));
        for (auto& b : data) b = static_cast<uint8_t>(pick(0, 255));
        const Bytes frame = gen_cmd(4, isdu_write_payload(index, sub, data));
        CHECK(frame.size() == 8 + data.size() && frame[1] == frame.size());
        const uint16_t echoed = static_cast<uint16_t>(frame[2] | (frame[3] << 8));
        CHECK(echoed == index && frame[4] == sub && frame[5] == 0 && frame[7] == data.size());
        CHECK(Bytes(frame.begin() + 8, frame.end()) == data);
        // The answer echoes the index and subindex taken from the encoded frame, not the chosen
        // numbers, so a wrong encoding also fails in process_isdu_ret.
        const Bytes answer = reply(4, 0, echoed, frame[4], data);
        check_cmd_ret(answer, 4);
        CHECK(process_isdu_ret(answer, index, sub) == data);
        CHECK(process_cmd_ret(answer, 4) == data);

        // About half the readers start at 0 for the whole page, the others at a single address
        // from 1 to 255.
        Page1Reader page(pick(0, 1) ? 0 : pick(1, 255));
        Bytes wanted;
        while (!page.done()) {
            const uint8_t at = page.next_address();
            Bytes piece(static_cast<std::size_t>(pick(1, 20)));
            for (std::size_t k = 0; k < piece.size(); ++k) piece[k] = static_cast<uint8_t>(at + k);
            // Keeps everything sent, including bytes past the end of what the reader needs: pieces
            // of 12 and 9 give 21 here, of which a whole page keeps 16.
            wanted.insert(wanted.end(), piece.begin(), piece.end());
            page.add(process_cmd_ret(reply(1, 0, 0, 0, piece), 1));
        }
        const Bytes got = page.result();
        // Sixteen bytes are accepted only if at least sixteen were sent; any other result must be
        // exactly one byte.
        CHECK(got.size() == (wanted.size() >= 16 && got.size() == 16 ? 16u : 1u));
        CHECK(Bytes(wanted.begin(), wanted.begin() + static_cast<std::ptrdiff_t>(got.size())) == got);
    }
}

// Random bytes and cut replies: every check decodes or fails with its own error, never reads past the end.
void hostile_frames(std::mt19937& rng) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int i = 0; i < 50000; ++i) {
        Bytes f(static_cast<std::size_t>(pick(0, 20)));
        for (auto& b : f) b = static_cast<uint8_t>(pick(0, 255));
        try {
            const Bytes p = process_cmd_ret(f, 1);
            // The subtraction relies on frames under eight bytes having thrown already; it is
            // unsigned and would wrap.
            CHECK(p.size() <= f.size() - 8 && p.size() <= f[7]);
        } catch (const ShortFrame&) {
        } catch (const tv::family::DriverError&) {
        }
        // An exception of a type not listed here leaves main and ends the test, so these lists are
        // themselves part of the check.
        try {
            process_isdu_ret(f, pick(0, 3), pick(0, 1));
        } catch (const ShortFrame&) {
        } catch (const InvalidReply&) {
        } catch (const RefusedIsdu&) {
        } catch (const IolinkError& e) {
            CHECK(e.code >= 0 && e.code <= 0xFFFF);
        }
        try {
            const RawEvent e = parse_event(f);
            CHECK(e.payload.size() <= f.size() - 5);
        } catch (const ShortFrame&) {
        }
    }
}

}  // namespace

// Both random parts draw from one generator, so a change to the draws in round_trips also changes
// the frames hostile_frames sees. The exit code is 1 for any number of failures, as a raw count
// could wrap to 0.
int main() {
    std::mt19937 rng(0x4E5542);
    fixed_cases();
    round_trips(rng);
    hostile_frames(rng);
    if (failures) std::fprintf(stderr, "%d failures\n", failures);
    return failures ? 1 : 0;
}
