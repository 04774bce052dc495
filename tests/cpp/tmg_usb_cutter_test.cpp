// TMG USB framing: fixed cases, and seeded random byte streams split at random points, which must give the
// same telegrams and failures however they are split. Built with bounds-checked containers.
#include "vendors/tmg/tmg_usb_cutter.hpp"
#include "tests/cpp/check.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace tv::tmg;
using namespace tv::tmg::usb;

namespace {

using tv::test::failures;

// A serial line that has received `stream` in `pieces`: a read gives at most what has arrived and not
// been read, and a piece arrives only when the one before it has been read up.
class Line {
public:
    // Turns piece sizes into end offsets, so {3, 250, 52} becomes 3, 253, 305. The sizes must not
    // add up to more than the stream, since read() uses these offsets as iterator positions.
    Line(Bytes stream, std::vector<std::size_t> pieces) : stream_(std::move(stream)), ends_(std::move(pieces)) {
        std::size_t sum = 0;
        for (std::size_t& n : ends_) n = (sum += n);
        // Bytes that the given pieces leave over arrive as one last piece, so the whole stream is
        // delivered even with an empty list.
        if (ends_.empty() || ends_.back() != stream_.size()) ends_.push_back(stream_.size());
    }
    std::size_t in_waiting() {
        arrive();
        return arrived_ - pos_;
    }
    // Replaces what `out` held. Fewer than `n` bytes come when the current piece ends first, and
    // none once the stream is used up.
    void read(std::size_t n, Bytes& out) {
        arrive();
        const std::size_t k = std::min(n, arrived_ - pos_);
        out.assign(stream_.begin() + static_cast<std::ptrdiff_t>(pos_),
                   stream_.begin() + static_cast<std::ptrdiff_t>(pos_ + k));
        pos_ += k;
    }

private:
    void arrive() {
        // Nothing new arrives while bytes of the current piece are unread, so one read never spans
        // two pieces.
        if (pos_ < arrived_ || piece_ >= ends_.size()) return;
        arrived_ = ends_[piece_++];
    }
    Bytes stream_;
    std::vector<std::size_t> ends_;
    std::size_t pos_ = 0, arrived_ = 0, piece_ = 0;
};

// One outcome of the receive loop. The defaulted comparison takes in the byte counts of failures
// too, so two runs are equal only if their failures report the same numbers.
struct Event {
    CutResult::Kind kind;
    Bytes telegram;
    std::size_t received, length;
    bool operator==(const Event&) const = default;
};

// The receive loop of the link over `line`, until the line has nothing left.
std::vector<Event> receive_all(Line& line, int retries) {
    std::vector<Event> out;
    Bytes buffer, got;
    for (int guard = 0; guard < 100000; ++guard) {
        Assembler a(std::move(buffer));
        // A moved-from vector holds an unspecified value, so it is emptied before it is used
        // again.
        buffer.clear();
        // The bytes left from the last round may already hold a full telegram, and then nothing is
        // read.
        if (a.wanted() != 0) {
            int retry = 0;
            while (true) {
                std::size_t n = a.wanted();
                // Asks for at least one byte even when nothing waits, so that a line that has run
                // dry gives an empty read and counts as a retry instead of asking for zero bytes.
                if (n == Assembler::unknown) n = std::max<std::size_t>(line.in_waiting(), 1);
                line.read(n, got);
                CHECK(got.size() <= n);
                if (got.empty()) {
                    // The count is not reset when bytes come in between. With pieces of at least
                    // one byte, an empty read occurs only at the end of the stream, so the retries
                    // cannot make the result depend on the split.
                    if (++retry >= retries) break;
                    continue;
                }
                a.append(got);
                if (a.wanted() == 0) break;
            }
        }
        CutResult r = std::move(a).finish();
        // Bytes behind the telegram start the next round; losing them would put the following
        // telegrams out of step.
        buffer = r.rest;
        out.push_back({r.kind, r.telegram, r.received, r.length});
        if (r.kind == CutResult::TimedOut) return out;
    }
    CHECK(!"receive loop did not end");
    return out;
}

// Random content under a valid head: the length with its low byte first, then 0x02. A length of
// 300 begins 2C 01 02. Lengths below 3 get only as much of the head as fits.
Bytes telegram(std::size_t length, std::mt19937& rng) {
    Bytes t(length);
    for (auto& b : t) b = static_cast<uint8_t>(rng());
    if (length >= 1) t[0] = static_cast<uint8_t>(length & 0xFF);
    if (length >= 2) t[1] = static_cast<uint8_t>(length >> 8);
    if (length >= 3) t[2] = 0x02;
    return t;
}

// A stream of telegrams of random lengths (some too short, some of zero length, some over 255 bytes, some
// with a length field beyond any telegram), now and then raw noise, and a cut-off end.
Bytes random_stream(std::mt19937& rng) {
    Bytes s;
    const int count = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int i = 0; i < count; ++i) {
        const int pick = std::uniform_int_distribution<int>(0, 99)(rng);
        std::size_t len;
        if (pick < 5)
            len = 0;
        else if (pick < 15)
            len = std::uniform_int_distribution<std::size_t>(1, 3)(rng);
        else if (pick < 25)
            len = std::uniform_int_distribution<std::size_t>(256, 700)(rng);
        else
            len = std::uniform_int_distribution<std::size_t>(4, 40)(rng);
        if (pick >= 95) {
            Bytes noise(std::uniform_int_distribution<std::size_t>(1, 8)(rng));
            for (auto& b : noise) b = static_cast<uint8_t>(rng());
            s.insert(s.end(), noise.begin(), noise.end());
            continue;
        }
        Bytes t = telegram(len, rng);
        // telegram(0) is empty, so a zero length field has to be written out by hand, with one
        // random byte where the mark would be.
        if (len == 0) t = {0x00, 0x00, static_cast<uint8_t>(rng())};
        // These picks have drawn a length of 4 to 40, so the mark in the third byte stays and only
        // the length field is absurd.
        if (pick >= 90 && pick < 95 && t.size() >= 2) t[0] = t[1] = 0xFF;
        s.insert(s.end(), t.begin(), t.end());
    }
    // About one stream in three is cut at any point, possibly down to nothing, so it may end
    // inside a telegram.
    if (!s.empty() && rng() % 3 == 0) s.resize(std::uniform_int_distribution<std::size_t>(0, s.size())(rng));
    return s;
}

std::vector<std::size_t> random_split(std::size_t n, std::mt19937& rng) {
    std::vector<std::size_t> pieces;
    while (n > 0) {
        // The upper bound is between 1 and 64 and at most what is left, so no piece is empty and
        // the sizes add up to exactly `n`.
        const std::size_t k = std::uniform_int_distribution<std::size_t>(1, std::min<std::size_t>(n, 1 + rng() % 64))(rng);
        pieces.push_back(k);
        n -= k;
    }
    return pieces;
}

void test_fixed_cases() {
    {
        // Both telegrams arrive at once, so the second must come out of the bytes left over from
        // the first; the third round finds nothing and times out.
        Line line({0x05, 0x00, 0x02, 0x67, 0x00, 0x06, 0x00, 0x02, 0x04, 0x01, 0xAA}, {11});
        auto ev = receive_all(line, 3);
        CHECK(ev.size() == 3);
        CHECK(ev[0].kind == CutResult::Telegram && ev[0].telegram == Bytes({0x05, 0x00, 0x02, 0x67, 0x00}));
        CHECK(ev[1].kind == CutResult::Telegram && ev[1].telegram.size() == 6);
        CHECK(ev[2].kind == CutResult::TimedOut);
    }
    {
        // The head promises 10 bytes and 6 come.
        Line line({0x0A, 0x00, 0x02, 0x67, 0x00, 0x01}, {6});
        auto ev = receive_all(line, 3);
        CHECK(ev.size() == 2 && ev[0].kind == CutResult::NotEnough && ev[0].received == 6 && ev[0].length == 10);
    }
    {
        // A length of 3 is met by its own three bytes, so they are reported as too short and the
        // telegram behind them is still found.
        Line line({0x03, 0x00, 0x02, 0x05, 0x00, 0x02, 0x67, 0x00}, {8});
        auto ev = receive_all(line, 3);
        CHECK(ev.size() == 3 && ev[0].kind == CutResult::TooShort && ev[0].telegram == Bytes({0x03, 0x00, 0x02}));
        CHECK(ev[1].kind == CutResult::Telegram && ev[1].telegram.size() == 5);
    }
    {
        // A length of 0, garbage and a length far beyond any telegram are dropped up to the next telegram.
        Line line({0x00, 0x00, 0x05, 0x00, 0x02, 0x67, 0x00, 0xAA, 0x55, 0xFF, 0xFF, 0x02, 0x20, 0x01, 0x06, 0x00,
                   0x02, 0x20, 0x01, 0x07},
                  {20});
        auto ev = receive_all(line, 3);
        CHECK(ev.size() == 3 && ev[0].kind == CutResult::Telegram && ev[0].telegram.size() == 5);
        CHECK(ev[1].kind == CutResult::Telegram && ev[1].telegram == Bytes({0x06, 0x00, 0x02, 0x20, 0x01, 0x07}));
    }
    {
        // 0xFFFF as length while samples keep coming: nothing waits for 65535 bytes.
        Assembler a(Bytes{0xFF, 0xFF, 0x02, 0x09, 0x01});
        // FF FF 02 is refused for its length, and FF 02 09 and 02 09 01 have no mark in third
        // place. The last two bytes, 09 01, stay because their third byte has not come.
        CHECK(a.dropped() == 3 && a.wanted() == Assembler::unknown);
        a.append(Bytes{0x06, 0x00, 0x02, 0x20, 0x01, 0x07});
        // The count runs on across append(): 09 and 01 go as well, which makes 5, and the new
        // telegram is complete.
        CHECK(a.dropped() == 5 && a.wanted() == 0);
    }
    {
        // The limit itself is accepted and one byte more is refused. Refusal drops a single byte,
        // because the two after it could still begin a telegram.
        Assembler a(Bytes{static_cast<uint8_t>(MAX_TELEGRAM & 0xFF), static_cast<uint8_t>(MAX_TELEGRAM >> 8), 0x02});
        CHECK(a.dropped() == 0 && a.wanted() == MAX_TELEGRAM - 3);
        const std::size_t over = MAX_TELEGRAM + 1;
        Assembler b(Bytes{static_cast<uint8_t>(over & 0xFF), static_cast<uint8_t>(over >> 8), 0x02});
        CHECK(b.dropped() == 1 && b.wanted() == Assembler::unknown);
    }
    {
        // A lone byte is taken as the length, so 1 of 7 bytes is reported.
        Line line({0x07}, {1});
        auto ev = receive_all(line, 2);
        CHECK(ev.size() == 2 && ev[0].kind == CutResult::NotEnough && ev[0].received == 1 && ev[0].length == 7);
    }
    {
        // Here the lone byte meets its own length of 1, which makes it too short rather than not
        // enough.
        Line line({0x01}, {1});
        auto ev = receive_all(line, 2);
        CHECK(ev.size() == 2 && ev[0].kind == CutResult::TooShort && ev[0].telegram == Bytes({0x01}));
    }
    {
        std::mt19937 rng(1);
        Bytes big = telegram(300, rng), small = telegram(5, rng);
        Bytes stream = big;
        stream.insert(stream.end(), small.begin(), small.end());
        // The first piece is just the head, the second brings the count to 253, and the last holds
        // the missing 47 bytes together with the whole small telegram.
        Line line(stream, {3, 250, 52});
        auto ev = receive_all(line, 3);
        CHECK(ev.size() == 3 && ev[0].kind == CutResult::Telegram && ev[0].telegram == big);
        CHECK(ev[1].kind == CutResult::Telegram && ev[1].telegram == small);
    }
    CHECK(hex_dotted(Bytes{0x03, 0x00, 0xAB}) == "03.00.ab");
    CHECK(hex_dotted(Bytes{}).empty());
    CHECK(route_of(Bytes{0x05, 0x00, 0x02, 0x04, 0x01}) == Route::Event);
    CHECK(route_of(Bytes{0x05, 0x00, 0x02, 0x20, 0x01}) == Route::Stream);
    // Same code byte as the event above; only the third byte differs, and that alone makes it a
    // reply.
    CHECK(route_of(Bytes{0x05, 0x00, 0x03, 0x04, 0x01}) == Route::Reply);
    CHECK(starts_with_master_info(Bytes{0x14, 0x00, 0x02, 0x67}) && !starts_with_master_info(Bytes{0x14, 0x00, 0x02}));
    CHECK(not_enough_text("COM1", 6, 10) == "TMG-USB COM1: not enough data received (6/10)");
    CHECK(too_short_text(Bytes{0x03, 0x00, 0x02}) == "Received data too short: 03.00.02");
}

void test_random_splits() {
    // The generator gives the same numbers everywhere, but the standard leaves the distributions
    // to the library, so a failing round may look different with another standard library.
    std::mt19937 rng(20261214);
    for (int round = 0; round < 3000; ++round) {
        const Bytes stream = random_stream(rng);
        const int retries = 1 + static_cast<int>(rng() % 3);
        Line whole(stream, {stream.size()});
        // The result for the stream in one piece is the reference; each split runs with the same
        // number of retries.
        const auto want = receive_all(whole, retries);
        CHECK(!want.empty() && want.back().kind == CutResult::TimedOut);
        for (int split = 0; split < 8; ++split) {
            Line line(stream, random_split(stream.size(), rng));
            const auto got = receive_all(line, retries);
            if (got != want) {
                CHECK(!"same telegrams and failures for every split");
                // Stops at the first mismatch, as further rounds would only repeat the message.
                return;
            }
        }
    }
}

}  // namespace

int main() {
    test_fixed_cases();
    test_random_splits();
    if (failures) {
        std::fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    std::puts("tmg_usb_cutter: all checks passed");
    return 0;
}
