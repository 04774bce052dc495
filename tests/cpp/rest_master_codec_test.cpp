// REST master tables and paths, and the data-storage object list the REST master stores little-endian:
// fixed cases, then seeded random texts and object lists (round trip, and no read past the end).
#include "framework/master/ds_codec.hpp"
#include "tests/cpp/check.hpp"
#include "vendors/rest/rest_master_codec.hpp"

#include <climits>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace tv::rest;

namespace {

using tv::test::failures;

// Ports given as numbers count from 0 and go into a path one higher: num(0) becomes "ports/1". The
// flag is false here, so the text member stays empty.
PathPort num(long long n) { return PathPort{false, n, {}}; }
// Text ports go into the path unshifted: txt("4") gives "ports/4", where num(4) would give
// "ports/5".
PathPort txt(const std::string& t) { return PathPort{true, 0, t}; }

void fixed_paths() {
    // With no base given the default "/iolink/v1/" applies. A given base gets a slash only on the
    // side that lacks one, so "api", "/x" and "x/" all end up with exactly one at each end.
    CHECK(base_adr(std::nullopt) == "/iolink/v1/");
    CHECK(base_adr(std::string("api")) == "/api/");
    CHECK(base_adr(std::string("/x")) == "/x/");
    CHECK(base_adr(std::string("x/")) == "/x/");
    CHECK(base_adr(std::string("")) == "/");
    CHECK(gateway_event_adr() == "/iolink/v1/gateway/events");
    CHECK(masters_adr(std::nullopt) == "/iolink/v1/masters");
    CHECK(master_adr("2", std::string("api")) == "/api/masters/2/");
    CHECK(port_adr(num(0), "1", std::nullopt) == "/iolink/v1/masters/1/ports/1/");
    CHECK(port_adr(txt("4"), "1", std::nullopt) == "/iolink/v1/masters/1/ports/4/");
    CHECK(port_adr(num(1), "2", std::nullopt) == "/iolink/v1/masters/2/ports/2/");
    CHECK(ds_adr(num(3)) == "/iolink/v1/masters/1/ports/4/datastorage");
    CHECK(dev_adr(device_alias("2", 0), std::nullopt) == "/iolink/v1/devices/master2port1/");
    // A subindex of 0 or below addresses the whole parameter; only a positive one adds the
    // "subindices" part.
    CHECK(param_adr("16", 0) == "parameters/16/value");
    CHECK(param_adr("16", -1) == "parameters/16/value");
    CHECK(param_adr("16", 3) == "parameters/16/subindices/3/value");
    // Text from outside must stay one path segment, so slash, question mark, hash and the percent
    // sign itself are escaped. Were "%" left alone, "b%41" would be read as "bA" by whoever
    // unescapes the path.
    CHECK(segment("master1port1/../../gateway/reset?") == "master1port1%2F..%2F..%2Fgateway%2Freset%3F");
    CHECK(segment("a#b%41") == "a%23b%2541");
    // Only a segment that consists of exactly one or two dots has its dots escaped. Dots in longer
    // text stay, as in "..." or the "..%2Fx" below.
    CHECK(segment("..") == "%2E%2E" && segment(".") == "%2E" && segment("...") == "..." && segment("") == "");
    CHECK(dev_adr("..", std::nullopt) == "/iolink/v1/devices/%2E%2E/");
    CHECK(port_adr(txt("../x"), "1", std::nullopt) == "/iolink/v1/masters/1/ports/..%2Fx/");
    CHECK(master_adr("?", std::nullopt) == "/iolink/v1/masters/%3F/");
    // Slashes inside a base still separate segments, and each segment is escaped by itself.
    CHECK(base_adr(std::string("a/../b#")) == "/a/%2E%2E/b%23/");
    CHECK(decimal("16") && decimal("016") && !decimal("") && !decimal("-1") && !decimal("1 ") && !decimal("0x10"));
    // The sum is returned as text because LLONG_MAX + 1 does not fit a long long, and signed
    // overflow is undefined.
    CHECK(plus_one(LLONG_MAX) == "9223372036854775808");
    CHECK(plus_one(-1) == "0");
}

void fixed_tables() {
    CHECK(cq_of_text("IOLINK_AUTOSTART")->autostart);
    CHECK(cq_of_text("IOLINK_MANUAL")->mode == CQ_OPERATE && !cq_of_text("IOLINK_MANUAL")->autostart);
    CHECK(!cq_of_text("iolink_manual"));
    CHECK(!cq_has_entry(6) && !cq_has_entry(2) && cq_has_entry(8) && cq_has_entry(0));
    CHECK(dio_text(0) == std::nullopt && dio_text(4) == std::nullopt && *dio_text(255) == "NOT_SUPPORTED");
    CHECK(*dsmode_text(3) == "TYPE_COMPATIBLE_DEVICE_V1.1_BACKUP_AND_RESTORE" && !dsmode_text(5) && !dsmode_text(-1));
    // A status without an entry comes back unchanged, as "X" does; random_tables relies on this.
    CHECK(status_text("DEVICE_ONLINE") == "ok" && status_text("NOT_AVAILABLE") == "not connected" &&
          status_text("COMMUNICATION_LOST") == "error" && status_text("X") == "X");
    // The fifth flag alone asks for manual, and the sixth cancels that. With the third flag set as
    // well, the sixth no longer cancels it.
    CHECK(!needs_manual({false, false, false, false, true, true}));
    CHECK(!needs_manual({false, false, false, false, false, false}));
    CHECK(needs_manual({false, false, false, false, true, false}));
    CHECK(needs_manual({false, false, true, false, true, true}));
}

// Every table read back from its own texts, and random texts never match a wrong entry.
void random_tables(std::mt19937& rng) {
    for (int m : {0, 1, 4}) CHECK(cq_of_text(*cq_text(m))->mode == m);
    for (int d : {255, 1, 2}) CHECK(*dio_of_text(*dio_text(d)) == d);
    for (int n = 0; n < 5; ++n) CHECK(*dsmode_of_text(*dsmode_text(n)) == n);
    const std::string alphabet = "ABCDEGIKLMNOPRSTUVY_.01";
    for (int i = 0; i < 20000; ++i) {
        // Up to 49 characters, which leaves room for the 46 of
        // "TYPE_COMPATIBLE_DEVICE_V1.1_BACKUP_AND_RESTORE".
        std::string t(rng() % 50, ' ');
        for (char& c : t) c = alphabet[rng() % alphabet.size()];
        // CQ_OPERATE is exempt because its mode number alone does not carry the autostart flag
        // that tells the texts apart.
        if (auto cq = cq_of_text(t)) CHECK(cq->mode == CQ_OPERATE || *cq_text(cq->mode) == t);
        if (auto d = dio_of_text(t)) CHECK(*dio_text(*d) == t);
        if (auto n = dsmode_of_text(t)) CHECK(*dsmode_text(*n) == t);
        const std::string s = status_text(t);
        CHECK(s == t || s == "ok" || s == "not connected" || s == "error");
    }
}

// Random ports and bases: a path holds the port counted from 1 and ends as its builder says.
void random_paths(std::mt19937& rng) {
    std::uniform_int_distribution<long long> any(LLONG_MIN, LLONG_MAX);
    for (int i = 0; i < 20000; ++i) {
        // Every third round draws from the full range, negative ports included; the others stay
        // within 0 to 299.
        const long long p = (i % 3 == 0) ? any(rng) : static_cast<long long>(rng() % 300);
        // p + 1 would overflow for LLONG_MAX, so that result is spelled out.
        const std::string want = p == LLONG_MAX ? "9223372036854775808" : std::to_string(p + 1);
        CHECK(port_adr(num(p), "1", std::nullopt) == "/iolink/v1/masters/1/ports/" + want + "/");
        CHECK(dev_adr(device_alias("1", p), std::nullopt) == "/iolink/v1/devices/master1port" + want + "/");
        std::string base(rng() % 6, 'a');
        for (char& c : base) c = "ab/"[rng() % 3];
        const std::string b = base_adr(base);
        CHECK(!b.empty() && b.front() == '/' && b.back() == '/');
    }
}

// Object lists of random entries: encoded, decoded back alike, and random bytes never read past the end.
void random_objects(std::mt19937& rng) {
    using tv::ds::ByteOrder;
    using tv::ds::Entry;
    for (int round = 0; round < 3000; ++round) {
        const int count = static_cast<int>(rng() % 8);
        // Entry holds only a view of its bytes, so this vector owns them. It has its final size
        // from the start, and each inner vector is filled before an entry refers to it.
        std::vector<std::vector<uint8_t>> data(static_cast<std::size_t>(count));
        std::vector<Entry> entries;
        for (int k = 0; k < count; ++k) {
            data[static_cast<std::size_t>(k)].resize(rng() % 256);
            for (uint8_t& b : data[static_cast<std::size_t>(k)]) b = static_cast<uint8_t>(rng());
            entries.push_back({1 + static_cast<long long>(rng() % 65535), static_cast<long long>(rng() % 256),
                               data[static_cast<std::size_t>(k)]});
        }
        const std::vector<uint8_t> bytes = tv::ds::encode(entries, ByteOrder::Little);
        // The decoded entries point into `bytes`, which therefore has to outlive `back`.
        const std::vector<Entry> back = tv::ds::decode(bytes, ByteOrder::Little);
        CHECK(back.size() == entries.size());
        for (std::size_t k = 0; k < back.size() && k < entries.size(); ++k) {
            CHECK(back[k].index == entries[k].index && back[k].subindex == entries[k].subindex);
            CHECK(std::vector<uint8_t>(back[k].data.begin(), back[k].data.end()) == data[k]);
        }
        if (!bytes.empty()) {
            // A round trip would also pass if both directions swapped the bytes, so the order is
            // checked directly: index 0x1234 must start with 34 12.
            CHECK(bytes[0] == (entries[0].index & 0xFF) && bytes[1] == ((entries[0].index >> 8) & 0xFF));
        }
        std::vector<uint8_t> noise(rng() % 40);
        for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
        // These two exceptions are the accepted ways to refuse noise; another type would escape
        // and end the program.
        try {
            for (const Entry& e : tv::ds::decode(noise, ByteOrder::Little))
                CHECK(e.data.data() >= noise.data() && e.data.data() + e.data.size() <= noise.data() + noise.size());
        } catch (const tv::ds::TooShort&) {
        } catch (const tv::ds::Truncated&) {
        }
    }
}

}  // namespace

int main() {
    // The seed is fixed and the generator is shared, so adding a draw to one random test changes
    // the input of those after it.
    std::mt19937 rng(20261214);
    fixed_paths();
    fixed_tables();
    random_tables(rng);
    random_paths(rng);
    random_objects(rng);
    if (failures) std::fprintf(stderr, "%d failures\n", failures);
    return failures ? 1 : 0;
}
