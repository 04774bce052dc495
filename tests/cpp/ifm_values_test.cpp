// ifm value texts: exact data members and addresses, and seeded random round trips of bytes through
// chunks of hex or Base64 text; random text never reads out of bounds.
#include "vendors/ifm/ifm_values.hpp"
#include "tests/cpp/check.hpp"

#include <climits>
#include <cstdio>
#include <functional>
#include <random>
#include <string>

using namespace tv::ifm;

namespace {

using tv::test::failures;

// The message of the FieldError or DriverError that `f` throws, or "" when it throws none.
std::string error_of(const std::function<void()>& f) {
    // Another exception type is not caught here or in main, so it ends the whole program instead
    // of counting as one failure.
    try {
        f();
    } catch (const FieldError& e) {
        return e.what();
    } catch (const DriverError& e) {
        return e.what();
    }
    return "";
}

void exact_texts() {
    const Bytes b{0x01, 0xAB};
    CHECK(tv::family::hex(b, "", true) == "01ab");
    CHECK(isdu_read_data(16, 0) == "\"index\":16,\"subindex\":0");
    // The lowest long long must come out digit for digit, sign included.
    CHECK(isdu_read_data(LLONG_MIN, LLONG_MIN) ==
          "\"index\":-9223372036854775808,\"subindex\":-9223372036854775808");
    CHECK(isdu_write_data(2, 0, Bytes{0x05}) == "\"index\":2,\"subindex\":0,\"value\":\"05\"");
    CHECK(stream_start_data(600) == "\"size\":600");
    // Four bytes leave one over after the first group of three, hence the two padding characters.
    CHECK(stream_chunk_data(Bytes{'a', 'b', 'c', 'd'}) == "\"value\":\"YWJjZA==\"");
    // Ports count from 0 in the code and from 1 in the address.
    CHECK(port_address(0) == "/iolinkmaster/port[1]/");
    CHECK(pdin_address(1) == "/iolinkmaster/port[2]/iolinkdevice/pdin");
    CHECK(pin2in_address(3) == "/iolinkmaster/port[4]/pin2in");
    // The port number plus one is 2^63 here, which a signed long long cannot hold, so the addition
    // must not be done in that type.
    CHECK(port_address(LLONG_MAX) == "/iolinkmaster/port[9223372036854775808]/");
    // Raw values and modes are numbered differently: raw 2 is mode 4, and mode 8 is raw 3. A value
    // without a counterpart gives -1.
    CHECK(cq_mode_of_raw(2) == 4 && cq_mode_of_raw(7) == -1 && cq_raw_of_mode(8) == 3 && cq_raw_of_mode(5) == -1);
    CHECK(dio_raw_of_mode(0) == -1 && dio_mode_of_raw(2) == 2);
}

void hex_cases() {
    CHECK(hex_decode("0A0b") == (Bytes{0x0A, 0x0B}));
    CHECK(hex_decode("").empty());
    CHECK(hex_decode("0a 0b") == (Bytes{0x0A, 0x0B}));
    // The position names the place where a digit was expected: a lone "0" fails at 1, just past
    // the end of the text.
    CHECK(error_of([] { hex_decode("0"); }) == "non-hexadecimal number found in fromhex() arg at position 1");
    CHECK(error_of([] { hex_decode("0g"); }) == "non-hexadecimal number found in fromhex() arg at position 1");
    CHECK(error_of([] { hex_decode("x0"); }) == "non-hexadecimal number found in fromhex() arg at position 0");
    // A space may stand between two pairs, as in "0a 0b" above, but not inside one.
    CHECK(error_of([] { hex_decode("0 a"); }) != "");
}

void base64_cases() {
    CHECK(base64_decode("YWJjZA==") == (Bytes{'a', 'b', 'c', 'd'}));
    CHECK(base64_decode("YWJj") == (Bytes{'a', 'b', 'c'}));
    CHECK(base64_decode("").empty());
    CHECK(base64_decode("YW\nJj") == (Bytes{'a', 'b', 'c'}));
    // Six characters are a group of four and two more, which need "==" to be complete.
    CHECK(error_of([] { base64_decode("YWJjZA"); }) == "Incorrect padding");
    // Five characters leave one over, whose 6 bits cannot fill a byte, so this is a different
    // error from missing padding.
    CHECK(error_of([] { base64_decode("YWJjZ"); }).find("cannot be 1 more than a multiple of 4") != std::string::npos);
}

void chunk_cases() {
    ChunkPlan p(600, 256);
    // 600 bytes in chunks of 256 start at 0, 256 and 512, and the last one holds the remaining 88.
    CHECK(p.count() == 3 && p.pos(2) == 512 && p.length(0) == 256 && p.length(2) == 88);
    ChunkPlan q(512, 256);
    // An exact multiple must not produce an empty third chunk.
    CHECK(q.count() == 2 && q.length(1) == 256);
    ChunkPlan r(10, 256);
    CHECK(r.count() == 1 && r.length(0) == 10);
    CHECK(ChunkPlan(0, 5).count() == 0);
    CHECK(error_of([] { ChunkPlan(10, 0); }) == "Invalid data storage chunk size: 0");
    CHECK(error_of([] { ChunkPlan(10, -3); }) == "Invalid data storage chunk size: -3");
    // UINT64_MAX is twice LLONG_MAX plus 1, so the third chunk holds a single byte. Rounding up by
    // first adding the chunk size to the total would wrap around.
    ChunkPlan huge(UINT64_MAX, LLONG_MAX);
    CHECK(huge.count() == 3 && huge.pos(2) + huge.length(2) == UINT64_MAX);
}

// bytes -> chunks -> hex or Base64 text -> bytes, and random text into both decoders.
void random_round_trips() {
    std::mt19937 rng(20261214);
    for (int round = 0; round < 3000; ++round) {
        const std::size_t size = rng() % 700;
        Bytes image(size);
        for (auto& b : image) b = static_cast<uint8_t>(rng());
        const long long chunk = 1 + static_cast<long long>(rng() % 300);
        const ChunkPlan plan(size, chunk);
        Bytes via_hex, via_b64;
        std::uint64_t covered = 0;
        for (std::uint64_t i = 0; i < plan.count(); ++i) {
            // Each chunk must begin where the previous one ended, so there is neither a gap nor an
            // overlap.
            CHECK(plan.pos(i) == covered);
            CHECK(plan.length(i) > 0 && plan.length(i) <= static_cast<std::uint64_t>(chunk));
            const ByteSpan part = ByteSpan(image).subspan(plan.pos(i), plan.length(i));
            // Every chunk is encoded and decoded on its own, because its Base64 text may end in
            // padding, which would land mid-text if the texts were joined first.
            const Bytes h = hex_decode(tv::family::hex(part, "", true));
            const Bytes b = base64_decode(tv::family::base64(part));
            via_hex.insert(via_hex.end(), h.begin(), h.end());
            via_b64.insert(via_b64.end(), b.begin(), b.end());
            covered += plan.length(i);
        }
        CHECK(covered == size);
        CHECK(via_hex == image);
        CHECK(via_b64 == image);
    }
    const std::string pool = "0123456789abcdefABCDEF+/= \n\x01\xffxyz-";
    for (int round = 0; round < 20000; ++round) {
        std::string text(rng() % 40, ' ');
        for (char& c : text) c = pool[rng() % pool.size()];
        try {
            const Bytes b = hex_decode(text);
            // A decoded byte takes two digits and whitespace adds none, so half the text length is
            // the upper limit.
            CHECK(b.size() <= text.size() / 2);
        } catch (const FieldError&) {
        }
        try {
            const Bytes b = base64_decode(text);
            CHECK(b.size() <= text.size());
        } catch (const FieldError&) {
        }
    }
}

}  // namespace

int main() {
    exact_texts();
    hex_cases();
    base64_cases();
    chunk_cases();
    random_round_trips();
    if (failures) std::fprintf(stderr, "%d failures\n", failures);
    return failures ? 1 : 0;
}
