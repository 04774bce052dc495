// Datagrams of Nubix masters over UDP: fixed cases, then seeded random datagrams from every sender.
#include "vendors/nubix/nubix_ip_wire.hpp"
#include "tests/cpp/check.hpp"

#include <cstdio>
#include <memory>
#include <random>

using namespace tv::nubix::ip_wire;

namespace {

using tv::test::failures;

// Only the command is set; the other fields keep their defaults. A plain Expect{} stands for no
// request being open.
Expect reply_to(int cmd) {
    Expect e;
    e.command = cmd;
    return e;
}

// An ISDU expectation is a reply to command 4 that must also echo this index and subindex.
Expect isdu(int index, int sub) {
    Expect e = reply_to(4);
    e.isdu = true;
    e.index = index;
    e.subindex = sub;
    return e;
}

void fixed() {
    const Sender A = Sender::Awaited, O = Sender::Opened, F = Sender::Foreign;
    const Bytes ev5 = {5, 0, 0, 0, 2, 0x05, 0x00};
    const Bytes ev7 = {7, 0, 0, 0, 6, 0, 1, 2, 0x51, 0x18, 0};
    const Bytes pd = {3, 0, 0, 0, 2, 0xAA, 0xBB};
    const Bytes rep = {0x21, 0, 0, 0, 0, 0, 0, 1, 'x'};
    // Events are accepted from awaited and opened senders whether or not a reply is expected,
    // while a foreign sender is turned away even with a well-formed event.
    CHECK(classify(ev5, A, reply_to(0x21)) == Action::Event);
    CHECK(classify(ev5, O, Expect{}) == Action::Event);
    CHECK(classify(ev5, F, reply_to(0x21)) == Action::DropForeign);
    CHECK(classify(ev7, O, reply_to(0x21)) == Action::Event);
    // The first datagram lacks the last of eleven bytes; the second has all eleven but a length
    // byte of 5 where 6 is needed.
    CHECK(classify(Bytes{7, 0, 0, 0, 6, 0, 1, 2, 0x51, 0x18}, A, Expect{}) == Action::DropShort);
    CHECK(classify(Bytes{7, 0, 0, 0, 5, 0, 1, 2, 0x51, 0x18, 0}, A, Expect{}) == Action::DropShort);
    CHECK(classify(Bytes{5, 0, 0, 0}, A, Expect{}) == Action::DropShort);
    CHECK(classify(Bytes{}, A, reply_to(1)) == Action::DropShort);
    // Process data counts as the answer only when the stream request is open and the awaited
    // sender sent it. From an opened sender it stays ordinary process data.
    CHECK(classify(pd, A, reply_to(0x21)) == Action::ProcessData);
    CHECK(classify(pd, O, reply_to(0x21)) == Action::ProcessData);
    CHECK(classify(pd, A, reply_to(STREAM_REQUEST)) == Action::Taken);
    CHECK(classify(pd, O, reply_to(STREAM_REQUEST)) == Action::ProcessData);
    CHECK(classify(Bytes{3, 0, 0, 0}, A, Expect{}) == Action::DropShort);
    CHECK(classify(rep, A, reply_to(0x21)) == Action::Reply);
    // The same reply fails for three different reasons: wrong sender, wrong command echoed,
    // nothing asked.
    CHECK(classify(rep, O, reply_to(0x21)) == Action::DropOther);
    CHECK(classify(rep, A, reply_to(0x22)) == Action::DropEcho);
    CHECK(classify(rep, A, Expect{}) == Action::DropUnasked);
    // The command matches, but seven bytes are one short of a reply header.
    CHECK(classify(Bytes{0x21, 0, 0, 0, 0, 0, 0}, A, reply_to(0x21)) == Action::DropShort);
    CHECK(classify(Bytes{0x30}, A, reply_to(1)) == Action::DropDiscovery);
    CHECK(classify(Bytes{0x30}, A, reply_to(STREAM_REQUEST)) == Action::Taken);
    CHECK(classify(Bytes{0x30}, O, reply_to(1)) == Action::DropOther);
    const Bytes ir = {4, 0, 0, 0x10, 0x00, 0x00, 0, 1, 0x55};
    CHECK(classify(ir, A, isdu(0x10, 0)) == Action::Reply);
    CHECK(classify(ir, A, isdu(0x10, 1)) == Action::DropIsdu);
    // 0x1010 and 0x0010 share their low byte, so this fails unless the high byte is compared too.
    CHECK(classify(ir, A, isdu(0x1010, 0)) == Action::DropIsdu);

    // The length byte says 9 but two bytes follow, so the field ends with the datagram.
    const Bytes cut = {3, 0, 0, 0, 9, 1, 2};
    ByteSpan f = data_field(cut);
    CHECK(f.size() == 2 && f[0] == 1 && f[1] == 2);
    CHECK(data_field(Bytes{3, 0, 0}).empty());

    // The first argument is how many samples are still to be skipped. At 0 one is taken and the
    // next count is set: 1000 ms gives 3, while 250 ms and less give 0, never a negative count.
    CHECK(thin(2, 1000).take == false && thin(2, 1000).discard == 1);
    CHECK(thin(0, 1000).take && thin(0, 1000).discard == 3);
    CHECK(thin(0, 250).take && thin(0, 250).discard == 0);
    CHECK(thin(0, 100).take && thin(0, 100).discard == 0);
    // One in four taken at 1000 ms.
    long long d = 0;
    int taken = 0;
    // The returned count is fed back in each round: 0, 3, 2, 1, 0 and so on, so 40 rounds take 10.
    for (int i = 0; i < 40; ++i) {
        Thinning t = thin(d, 1000);
        taken += t.take;
        d = t.discard;
    }
    CHECK(taken == 10);

    CHECK(hex_number(0x24) == "0x24" && hex_number(3) == "0x3" && hex_number(0) == "0x0");
    CHECK(tv::family::hex(Bytes{0x00, 0x1A, 0xFF}, "", true) == "001aff");
    Bytes req = discovery_request();
    CHECK(req.size() == 20 && req[0] == 0xFF && req[19] == 0xEC);
    // A discovery answer is exactly one byte, 0x30; a trailing byte disqualifies it.
    CHECK(is_discovery_answer(Bytes{0x30}) && !is_discovery_answer(Bytes{0x30, 0}) && !is_discovery_answer(Bytes{}));
}

// Every datagram, every sender and every expectation gives exactly one action; the datagram lies in a
// buffer of its own size, so a read past its end trips the bounds checks.
void random_datagrams(unsigned seed) {
    std::mt19937 rng(seed);
    const Sender senders[] = {Sender::Awaited, Sender::Opened, Sender::Foreign};
    // First bytes that lead into the separate branches of classify. Half of the non-empty
    // datagrams get one, since a purely random byte would seldom hit them.
    const uint8_t kinds[] = {0, 1, 3, 4, 5, 7, 8, 0x20, 0x24, 0x30, 0xFF};
    for (int i = 0; i < 200000; ++i) {
        const std::size_t n = rng() % 24;
        std::unique_ptr<uint8_t[]> buf(new uint8_t[n ? n : 1]);
        for (std::size_t k = 0; k < n; ++k) buf[k] = static_cast<uint8_t>(rng());
        // Testing n first keeps an empty datagram from being given a first byte.
        if (n && rng() % 2) buf[0] = kinds[rng() % std::size(kinds)];
        ByteSpan d(buf.get(), n);
        Expect e;
        switch (rng() % 4) {
            case 0: break;
            case 1: e = reply_to(static_cast<int>(rng() % 256)); break;
            case 2: e = reply_to(STREAM_REQUEST); break;
            // The order of the two draws is left to the compiler, so index and subindex may come
            // out swapped elsewhere.
            default: e = isdu(static_cast<int>(rng() % 65536), static_cast<int>(rng() % 256));
        }
        const Sender s = senders[rng() % 3];
        const Action a = classify(d, s, e);
        // Each check goes one way: an action implies its conditions, but the conditions don't
        // demand the action. The length is tested before d[0] and the command's presence before
        // its value, so the checks themselves stay in bounds.
        if (s == Sender::Foreign) CHECK(a == Action::DropForeign);
        if (a == Action::Reply) CHECK(s == Sender::Awaited && n >= MIN_REPLY && e.command && d[0] == *e.command);
        if (a == Action::Taken) CHECK(s == Sender::Awaited && e.command == STREAM_REQUEST);
        if (a == Action::Event) CHECK(n >= MIN_EVENT && (d[0] == 5 || d[0] == 7));
        if (a == Action::ProcessData) CHECK(n >= MIN_EVENT && d[0] == 3);
        if (a == Action::DropOther) CHECK(s == Sender::Opened);
        ByteSpan f = data_field(d);
        // The comparison comes first because n - MIN_EVENT is unsigned and would wrap for a
        // shorter datagram.
        CHECK(f.size() <= (n > MIN_EVENT ? n - MIN_EVENT : 0));
        // Counts run from -2 to 5, so negative input is covered too. The cast precedes the
        // subtraction to keep it signed.
        Thinning t = thin(static_cast<long long>(rng() % 8) - 2, static_cast<long long>(rng() % 5000));
        CHECK(t.discard >= 0);
    }
}

}  // namespace

// Both seeds add to one failure count, and the exit code only tells none from some.
int main() {
    fixed();
    random_datagrams(38);
    random_datagrams(20260214);
    if (failures) std::fprintf(stderr, "%d failed\n", failures);
    return failures ? 1 : 0;
}
