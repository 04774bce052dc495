// The notification reader: split at random points it gives what it gives in one piece; random bytes stay in
// bounds and never grow it past its limits. Seeded.
#include "check.hpp"
#include "vendors/ifm/ifm_ip_notify.hpp"

#include <random>
#include <string>
#include <vector>

using namespace tv::ifm::notify;

namespace {

// The text goes out in chunks of 1 to 40 bytes, each preceded by its length in hex. A draw of 39
// gives a 40-byte chunk with the size line "28"; the min trims the last chunk to what is left.
std::string chunked(const std::string& json, std::mt19937& rng) {
    std::string out = "POST /varnelo HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n";
    std::size_t at = 0;
    while (at < json.size()) {
        const std::size_t n = std::min<std::size_t>(json.size() - at, 1 + rng() % 40);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size;
        out += json.substr(at, n);
        out += "\r\n";
        at += n;
    }
    return out + "0\r\n\r\n";
}

std::string notification(std::mt19937& rng) {
    std::string hex;
    // n is drawn once, in the initialiser, so the bound stays fixed at 1 to 12 digits. An odd
    // count then gets a "0": 5 digits become 6, which is 3 bytes.
    for (int i = 0, n = 1 + static_cast<int>(rng() % 12); i < n; ++i) hex += "0123456789abcdef"[rng() % 16];
    if (hex.size() % 2) hex += "0";
    return "{\"code\":\"event\",\"cid\":" + std::to_string(rng() % 9000) +
           ",\"adr\":\"/varnelo\",\"data\":{\"eventno\":\"3\",\"srcurl\":\"iolinkmaster/port[2]/iolinkdevice/"
           "iolinkevent\",\"payload\":{\"/iolinkmaster/port[2]/iolinkdevice/iolinkevent\":{\"code\":200,\"data\":\"" +
           hex + "\"}}}}";
}

struct Result {
    Outcome outcome;
    std::string json, rest;
};

// cuts holds ascending end offsets into wire, so each piece runs from last to cut. Feeding stops
// at the first outcome other than more; if the list ends before the wire does, the remainder goes
// in as one piece.
Result run(const std::string& wire, const std::vector<std::size_t>& cuts) {
    Reader r;
    Outcome o = Outcome::more;
    std::size_t last = 0;
    for (std::size_t cut : cuts) {
        if (o != Outcome::more) break;
        o = r.feed(std::string_view(wire).substr(last, cut - last));
        CHECK(r.want() <= max_body + 64);
        last = cut;
    }
    if (o == Outcome::more && last < wire.size()) {
        o = r.feed(std::string_view(wire).substr(last));
        last = wire.size();
    }
    // Bytes not fed yet stay on the connection: they follow what the reader carried over.
    return {o, r.json(), r.rest() + wire.substr(last)};
}

void split_equals_whole(std::mt19937& rng) {
    for (int round = 0; round < 3000; ++round) {
        const std::string json = notification(rng);
        // One round in three appends the start of a following request, which must come back whole
        // in rest wherever the cuts fall.
        const std::string next = (rng() % 3 == 0) ? std::string("POST /v") : std::string();
        const std::string wire = chunked(json, rng) + next;
        const Result whole = run(wire, {wire.size()});
        CHECK(whole.outcome == Outcome::done);
        CHECK(whole.json == json);
        CHECK(whole.rest == next);
        std::vector<std::size_t> cuts;
        // The wire's end is added after these inner offsets, so the list ascends without
        // duplicates and no piece is empty.
        for (std::size_t i = 1; i < wire.size(); ++i)
            if (rng() % 7 == 0) cuts.push_back(i);
        cuts.push_back(wire.size());
        const Result parts = run(wire, cuts);
        CHECK(parts.outcome == whole.outcome);
        CHECK(parts.json == whole.json);
        CHECK(parts.rest == whole.rest);
        const Envelope env = envelope_of(parts.json);
        CHECK(env.cid.has_value() && env.adr == std::string("/varnelo"));
    }
}

void random_bytes_stay_bounded(std::mt19937& rng) {
    const std::string head = "POST / HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int round = 0; round < 3000; ++round) {
        Reader r;
        // With the head fed first, the random bytes land in the chunked body; without it, they are
        // read as the head itself.
        if (rng() % 2) r.feed(head);
        Outcome o = Outcome::more;
        std::size_t fed = 0;
        for (int piece = 0; piece < 200 && o == Outcome::more; ++piece) {
            std::string bytes(1 + rng() % 300, '\0');
            // A quarter of the characters come from the 19 listed (hex digits, CR, LF and ";"), so
            // pieces of chunk framing turn up among the noise.
            for (char& c : bytes) c = static_cast<char>(rng() % 4 == 0 ? "0123456789abcdef\r\n;"[rng() % 19] : rng());
            fed += bytes.size();
            o = r.feed(bytes);
            CHECK(r.want() <= max_body + 64);
        }
        CHECK(r.raw().size() <= head.size() + fed);
        CHECK(r.json().size() <= max_body);
        (void)envelope_of(r.raw());
        (void)hex_bytes(r.raw());
    }
}

void limits() {
    Reader big;
    // 0x100001 is 1,048,577, one more than 1 MiB. The size line alone must bring the error, before
    // any body byte arrives.
    CHECK(big.feed("POST / HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "100001\r\n") == Outcome::error);
    Reader many;
    Outcome o = many.feed("POST / HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Each chunk holds 65,536 bytes, and twenty would make 1,310,720, so here it is the running
    // total that has to bring the error.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    for (int i = 0; i < 20 && o == Outcome::more; ++i) o = many.feed(chunk);
    CHECK(o == Outcome::error);
    Reader stop;
    CHECK(stop.feed(";") == Outcome::stop);
    Reader head;
    CHECK(head.feed(std::string(9000, 'a')) == Outcome::error);
    Reader wrong;
    CHECK(wrong.feed("POST / HTTP/1.1\r\ncontent-type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "2\r\n{}\r\n0\r\n\r\n") == Outcome::invalid);
    Reader longer;
    // The size line promises 2 bytes but 3 stand before the line end.
    CHECK(longer.feed("POST / HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "2\r\n{}}\r\n0\r\n\r\n") == Outcome::bad_chunk);
    CHECK(!hex_bytes("0g").has_value() && !hex_bytes("abc").has_value());
    // The extra parentheses keep the comma inside the braces from splitting the macro's argument.
    CHECK((hex_bytes("0A0b") == std::vector<std::uint8_t>{0x0a, 0x0b}));
    CHECK(envelope_of("{\"cid\":12,\"adr\":\"/x\"}").cid == 12LL);
    CHECK(!envelope_of("{\"cid\":\"12\"}").cid.has_value());
    CHECK(!envelope_of("{\"cid\":1.5}").cid.has_value());
    CHECK(!envelope_of("[1]").adr.has_value());
    CHECK(!envelope_of(std::string(100, '{')).cid.has_value());
}

}  // namespace

int main() {
    // The generator is shared, so changing the draws or rounds of the first test also changes the
    // inputs of the second.
    std::mt19937 rng(20261214);
    split_equals_whole(rng);
    random_bytes_stay_bounded(rng);
    limits();
    if (tv::test::failures) std::fprintf(stderr, "%d failures\n", tv::test::failures);
    return tv::test::failures ? 1 : 0;
}
