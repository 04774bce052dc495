// Turck object protocol codecs: byte-exact frames and records, round trips, and seeded random input to
// every decoder (under _GLIBCXX_ASSERTIONS a read past the end aborts).
#include "vendors/turck/turck_codec.hpp"
#include "tests/cpp/check.hpp"

#include <cstdio>
#include <random>
#include <string>

using namespace tv::turck;

namespace {

using tv::test::failures;

// Reads two hex digits per byte; spaces may stand between bytes but not inside a pair.
Bytes hx(const std::string& s) {
    Bytes out;
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

Bytes with_crc(Bytes b) {
    // The sum is taken before its own two bytes are added, low byte first.
    const uint16_t c = crc(b);
    b.push_back(c & 0xFF);
    b.push_back(c >> 8);
    return b;
}

void frames() {
    const Bytes gom = hx("10 00 0F");
    Bytes r = request(READ, gom, 0, {});
    CHECK(r.size() == 15);
    // The last two bytes are left out of the comparison because they hold the CRC. The length
    // field 08 00 counts the 8 bytes between itself and the CRC, which makes 5 + 8 + 2 = 15 in
    // all.
    CHECK(Bytes(r.begin(), r.end() - 2) == hx("AA 47 09 08 00 10 00 0F 00 00 00 01 00"));
    Bytes w = request(WRITE, hx("39 10 44"), 0, hx("11 22"));
    // Two data bytes raise the length field from 8 to 10 and the field before the data from 1 to
    // 2.
    CHECK(Bytes(w.begin(), w.end() - 2) == hx("AA 48 09 0A 00 39 10 44 00 00 00 02 00 11 22"));
    Bytes e = request(WRITE, gom, 0, {});
    // Without data that field is 1, not 0, just as in a read.
    CHECK(Bytes(e.begin(), e.end() - 2) == hx("AA 48 09 08 00 10 00 0F 00 00 00 01 00"));
    Bytes i = request(MAC_INDEX, {}, 0, {});
    CHECK(Bytes(i.begin(), i.end() - 2) == hx("AA 25 01 00 00"));
    // Known check value of this CRC over "123456789".
    const std::string nine = "123456789";
    // The other checks leave the CRC bytes out or use crc() on both sides, so a wrong CRC would
    // pass them; this one pins the value.
    CHECK(crc(Bytes(nine.begin(), nine.end())) == 0x6F91);

    // Five bytes of head, two of data and two of CRC.
    Bytes ok = with_crc(hx("AA 47 49 02 00 10 27"));
    CHECK(check_reply(READ, ok, true).fault == ReplyFault::None);
    CHECK(check_reply(READ, ok, true).dlen == 2);
    CHECK(check_reply(READ, Bytes(ok.begin(), ok.begin() + 6), true).fault == ReplyFault::Underrun);
    CHECK(check_reply(READ, {}, true).fault == ReplyFault::Underrun);
    // The same good bytes are refused when the last argument is false.
    CHECK(check_reply(READ, ok, false).fault == ReplyFault::Invalid);
    Bytes longer = ok;
    longer.push_back(0);
    // One byte too many is reported as a length fault, not as a bad checksum.
    CHECK(check_reply(READ, longer, true).fault == ReplyFault::Length);
    Bytes bad = ok;
    // The size stays right here, so only the checksum can fail.
    bad.back() ^= 1;
    CHECK(check_reply(READ, bad, true).fault == ReplyFault::Checksum);
    CHECK(frame_length(ok) == ok.size());
    // Two bytes end before the length field, and the answer is 0. The next two cases, a wrong
    // first byte and a length of 65535, give no length either.
    CHECK(frame_length(hx("AA 47")) == 0u);
    CHECK(!frame_length(hx("55 47 49 00 00")));
    CHECK(!frame_length(hx("AA 47 49 FF FF")));
    // The bytes are printed in reverse order.
    CHECK(dotted(hx("04 03 02 01")) == "1.2.3.4");
    CHECK(dotted({}).empty());
    // The text ends at the first zero byte, so the 43 behind it is not part of it.
    CHECK(cut_text(hx("41 42 00 43")).size() == 2);
}

void records() {
    // Three bytes are enough for the mode and mapping fields; the ids need the longer record
    // below.
    PortRecordView v = decode_record(hx("23 00 FF"));
    CHECK(v.mode_code == 3 && insp_of_code(v.insp_code) == insp::IDENTICAL && ds_of_code(v.ds_code) == dscfg::UPLOAD);
    CHECK(v.iol10 && !v.diag_pd && v.diag_off == 3 && v.map_in == 3 && v.map_out == 3);
    v = decode_record(hx("48 00 14 00 00 00 00 00 1B 01 01 02 03"));
    CHECK(mode_of_code(v.mode_code) == mode::SIO_PARAM_INPUT && v.quick && v.diag_pd && v.diag_off == 1);
    // Low byte first: 1B 01 is 0x011B = 283, and 01 02 03 is 0x030201 = 197121.
    CHECK(v.vid == 283 && v.did == 197121);
    Bytes rec(16, 0);
    rec[0] = 0x40;
    RecordEdit e;
    e.mode = mode::SIO_INPUT;
    e.ds = dscfg::DISABLED;
    CHECK(!encode_record(rec, e));
    // The edit sets 0x34 and leaves the 0x40 that was there, as no field of it was named.
    CHECK(rec[0] == 0x74);
    Bytes keep = rec;
    RecordEdit bad;
    bad.mode = 0;
    try {
        encode_record(rec, bad);
        CHECK(false);
    } catch (const NotSupported&) {
    }
    // A refused edit must leave the record untouched, not half written.
    CHECK(rec == keep);
    RecordEdit out;
    out.dio = dio::OUTPUT;
    out.vid = 4660;
    out.did = 1193046;
    // An edit that names `dio` gives a value back; the one above without it gave none.
    CHECK(encode_record(rec, out) == 2);
    CHECK(rec[8] == 0x34 && rec[9] == 0x12 && rec[10] == 0x56 && rec[11] == 0x34 && rec[12] == 0x12);
    RecordEdit big;
    // One more than 16 bits hold; it must throw instead of wrapping to 0.
    big.vid = 65536;
    try {
        encode_record(rec, big);
        CHECK(false);
    } catch (const Overflow&) {
    }
}

void isdu_and_images() {
    // The index goes out high byte first, 16 as 00 10, unlike the ids in a port record.
    CHECK(isdu_request(0, 16, 0, 3) == hx("08 01 FE 4A 03 00 10 00"));
    CHECK(judge_isdu(hx("08 01 FE 4A 00 00 10 00 41 42"), 0, 16, 0).kind == IsduKind::Value);
    // The error code is taken although the reply carries FF FF where index 7 was asked for.
    CHECK(judge_isdu(hx("08 00 FE 4A 01 FF FF 00 80 11"), 2, 7, 0).code == 0x8011);
    IsduVerdict e = judge_isdu(hx("08 01 FE 4A 01 00 10 00 00 00 80 30"), 0, 16, 0);
    // The code is the last two of the four data bytes, high byte first.
    CHECK(e.kind == IsduKind::Error && e.code == 0x8030);
    CHECK(judge_isdu(hx("08 01 FE 4A 00 00 10 02"), 0, 16, 0).kind == IsduKind::SubIndex);
    // An error reply with a single data byte has no room for a code, so it counts as failed
    // without one.
    CHECK(judge_isdu(hx("08 01 FE 4A 01 00 10 00 00"), 0, 16, 0).kind == IsduKind::Failed);
    CHECK(judge_isdu(hx("08 01 FE 4A 00"), 0, 16, 0).kind == IsduKind::Failed);
    Bytes s = out_slot(hx("01 02 03"));
    // Bytes are swapped in pairs: 01 02 03 becomes 02 01 00 03, the odd last byte being paired
    // with a zero, and zeros fill the slot up to 32.
    CHECK(s.size() == 32 && s[0] == 2 && s[1] == 1 && s[2] == 0 && s[3] == 3 && s[4] == 0);
}

void events_and_ident() {
    // Three slots, ring offset 1, one flagged: positions 0..2 in slots 1, 2, 0.
    Bytes h = hx("01 00 01 00");
    for (int slot = 0; slot < 3; ++slot) {
        // The first byte is the slot number, so raw[0] shows below in which order the ring was
        // read. A slot takes 8 bytes, of which `raw` keeps 7.
        Bytes e = {static_cast<uint8_t>(slot), 0, 0, 0, 0x03, 0xF8, 0xFF, 0x22};
        h.insert(h.end(), e.begin(), e.end());
    }
    History hist = parse_history(h);
    CHECK(hist.entries.size() == 3);
    CHECK(hist.entries[0].raw[0] == 1 && hist.entries[2].raw[0] == 0 && hist.entries[2].flagged);
    CHECK(!hist.entries[0].flagged && hist.entries[0].port == 2 && hist.entries[0].raw.size() == 7);
    CHECK(parse_history(hx("00 00 00 00")).entries.empty());
    auto act = parse_active(hx("00 00 12 23 18 11"));
    CHECK(act.size() == 1 && act[0].port == 3 && act[0].instance == 2 && act[0].type == 1 && act[0].code == 0x1811);
    Bytes id(28, 0);
    id[0] = 0x01, id[1] = 0x1B, id[3] = 1, id[4] = 2, id[5] = 3, id[8] = 'A', id[9] = 'B', id[11] = 'C';
    Ident i = parse_ident(id);
    // Here the ids are high byte first: 01 1B is 283 and 01 02 03 is 66051. The serial ends at the
    // zero in id[10], before the 'C'.
    CHECK(i.vid == 283 && i.did == 66051 && i.serial.size() == 2 && i.cycle == 0);
    try {
        // One byte short of the 28 that parse above.
        parse_ident(Bytes(27, 0));
        CHECK(false);
    } catch (const OutOfRange&) {
    }
}

// Random input to every decoder: the named errors only, never a read past the end.
void random_input() {
    std::mt19937 rng(0x7C4C);
    for (int round = 0; round < 20000; ++round) {
        Bytes b(rng() % 80);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        // Random bytes seldom begin with START, so half of the inputs get it to reach the checks
        // behind the first byte.
        if (!b.empty() && rng() % 2) b[0] = START;
        (void)check_reply(static_cast<uint8_t>(rng()), b, rng() % 2);
        (void)frame_length(b);
        (void)dotted(b);
        (void)judge_isdu(b, rng() % 9, rng() % 70000, rng() % 300);
        (void)out_slot(b);
        // Each decoder has its own try block, so an error in one does not skip the next, and an
        // exception that is not named here ends the test.
        try {
            (void)decode_record(b);
            // encode_record() edits in place, and `b` is still needed below.
            Bytes rec = b;
            RecordEdit e;
            if (rng() % 2) e.mode = static_cast<long long>(rng() % 12);
            if (rng() % 2) e.ds = static_cast<long long>(rng() % 132);
            if (rng() % 2) e.insp = static_cast<long long>(rng() % 5);
            if (rng() % 2) e.dio = static_cast<long long>(rng() % 5);
            // The ranges run past what fits, up to 69999 for 16 bits and, for `did`, up to
            // 19999999 for 24 bits, so that overflow is met too.
            if (rng() % 2) e.vid = static_cast<long long>(rng() % 70000);
            if (rng() % 2) e.did = static_cast<long long>(rng() % 20000000);
            (void)encode_record(rec, e);
        } catch (const OutOfRange&) {
        } catch (const NotSupported&) {
        } catch (const MissingKey&) {
        } catch (const Overflow&) {
        }
        try {
            (void)parse_history(b);
        } catch (const OutOfRange&) {
        }
        try {
            (void)parse_active(b);
        } catch (const OutOfRange&) {
        }
        try {
            (void)parse_ident(b);
        } catch (const OutOfRange&) {
        }
        // A frame built and checked again round-trips.
        Bytes gom = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
        Bytes req = request(READ, gom, static_cast<uint8_t>(rng()), b);
        CHECK(crc(Bytes(req.begin(), req.end() - 2)) == (req[req.size() - 2] | (req.back() << 8)));
        // Built by hand rather than by the codec, so head and length field are checked against a
        // second source.
        Bytes reply = {START, READ, OBJECT_REPLY, static_cast<uint8_t>(b.size() & 0xFF), static_cast<uint8_t>(b.size() >> 8)};
        reply.insert(reply.end(), b.begin(), b.end());
        reply = with_crc(reply);
        CHECK(check_reply(READ, reply, true).fault == ReplyFault::None);
        CHECK(frame_length(reply) == reply.size());
        // A record edited to its own decoded values stays as it was (mode codes 0-4 and 8).
        Bytes rec(16);
        // All 16 bytes are random, so bits that no edited field covers must survive as well.
        for (auto& x : rec) x = static_cast<uint8_t>(rng());
        const int mc = rec[0] & 0x0F;
        if (mc <= 4 || mc == 8) {
            PortRecordView v = decode_record(rec);
            RecordEdit same;
            same.mode = mode_of_code(v.mode_code);
            same.ds = ds_of_code(v.ds_code);
            same.insp = insp_of_code(v.insp_code);
            same.iol10 = v.iol10;
            same.vid = v.vid;
            same.did = v.did;
            Bytes copy = rec;
            (void)encode_record(copy, same);
            // `dio` is left unset, so the comparison covers only the fields copied from the view.
            CHECK(copy == rec);
        }
    }
}

}  // namespace

int main() {
    frames();
    records();
    isdu_and_images();
    events_and_ident();
    random_input();
    if (failures) std::fprintf(stderr, "%d failure(s)\n", failures);
    return failures ? 1 : 0;
}
