// TMG telegram codecs: byte-exact telegrams, round trips and seeded random input to every decoder.
#include "vendors/tmg/tmg_codec.hpp"
#include "tests/cpp/check.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

using namespace tv::tmg;

namespace {

using tv::test::failures;

// Turns hex text into bytes, with blanks allowed between pairs: "1A 00" gives 0x1A, 0x00. A lone
// last digit counts as a byte of its own, and text that is not hex makes std::stoi throw.
Bytes hx(const std::string& s) {
    Bytes out;
    // The condition amounts to i < s.size().
    for (std::size_t i = 0; i + 1 < s.size() + 1;) {
        while (i < s.size() && s[i] == ' ') ++i;
        // Trailing blanks end here; otherwise std::stoi would get an empty text and throw.
        if (i >= s.size()) break;
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Compares bytes, not text, so the spacing of `want` does not matter. The line comes in through
// the macro below, so that the message names the failing check and not this function.
void check_hex(const Bytes& got, const std::string& want, int line) {
    if (got != hx(want)) {
        ++failures;
        std::fprintf(stderr, "line %d: got %s, want %s\n", line, hex(got, " ").c_str(), want.c_str());
    }
}
#define CHECK_HEX(got, want) check_hex((got), (want), __LINE__)

// The message of the DriverError that `f` throws, or "" when it throws none.
std::string driver_error(const std::function<void()>& f) {
    // Only DriverError is turned into text. An unrelated exception type passes through and ends
    // the test program.
    try {
        f();
    } catch (const DriverError& e) {
        return e.what();
    }
    return "";
}
// The message must match in full. Expecting "" means that no DriverError may be thrown. The
// expression runs inside a lambda that captures by reference, so it can use the caller's locals,
// and its result is dropped.
#define CHECK_ERR(expr, msg)                                                                          \
    do {                                                                                              \
        std::string got_ = driver_error([&] { (void)(expr); });                                       \
        if (got_ != (msg)) {                                                                          \
            ++failures;                                                                               \
            std::fprintf(stderr, "line %d: error '%s', want '%s'\n", __LINE__, got_.c_str(),          \
                         std::string(msg).c_str());                                                   \
        }                                                                                             \
    } while (0)

// Used for values that do not fit their telegram field, which the encoders report with FieldError
// and not with the DriverError that CHECK_ERR looks for.
bool throws_field(const std::function<void()>& f) {
    try {
        f();
    } catch (const FieldError&) {
        return true;
    }
    return false;
}

void telegrams() {
    // A telegram starts with its total length, low byte first, and the count includes the two
    // length bytes: 0x1A is 26, the number of bytes listed here.
    CHECK_HEX(ip_connect(), "1A 00 02 99 00 FF 49 4F 2D 4C 69 6E 6B 2D 44 65 76 69 63 65 2D 54 6F 6F 6C 00");
    CHECK_HEX(port_command(3, static_cast<int>(PortCommand::PD_OUT_VALID)), "07 00 02 01 03 00 06");
    // The ISDU index also goes low byte first, 0x1234 as 34 12, followed by the subindex.
    CHECK_HEX(isdu_read(3, 0x1234, 0), "08 00 02 02 03 34 12 00");
    CHECK_HEX(isdu_write(1, 0x40, 1, hx("AA BB")), "0B 00 02 03 01 40 00 01 02 AA BB");
    CHECK_HEX(isdu_write(1, 0x40, 1, {}), "09 00 02 03 01 40 00 01 00");
    // The data length is a single byte, so 255 is the limit. With the 9 bytes in front the
    // telegram has 264 bytes, 0x0108, which is the case where the high byte of the total length is
    // needed. One byte more is refused.
    Bytes big(255, 0x55);
    Bytes w = isdu_write(1, 2, 0, big);
    CHECK(w.size() == 264 && w[0] == 0x08 && w[1] == 0x01);
    big.push_back(0);
    CHECK_ERR(isdu_write(1, 2, 0, big), "Parameter length exceeded");
    // Each of the three calls has one value just outside its range: port 256, index 65536 and
    // subindex -1.
    CHECK(throws_field([] { isdu_read(256, 0, 0); }));
    CHECK(throws_field([] { isdu_read(0, 65536, 0); }));
    CHECK(throws_field([] { isdu_read(0, 1, -1); }));

    CHECK_HEX(port_config_read(2), "05 00 02 10 02");
    CHECK_HEX(port_state_read(2), "05 00 02 0E 02");
    CHECK_HEX(pd_read(code::PD_IN, 0xFF), "05 00 02 0A FF");
    CHECK_HEX(pd_write(code::PD_OUT, 1, hx("12 34"), true), "07 00 02 0B 01 12 34");
    CHECK_HEX(pd_write(code::PD_OUT, 6, hx("01"), true), "06 00 02 0B 06 01");
    CHECK_HEX(pd_write(code::PD_TRANSFER, 3, hx("55"), true), "06 00 02 0C 03 55");
    // 33 bytes are refused when the last argument is true and accepted when it is false, giving 5
    // + 33 = 38 bytes.
    Bytes pd33(33, 1);
    CHECK_ERR(pd_write(code::PD_OUT, 1, pd33, true), "Process data length exceeded");
    CHECK(pd_write(code::PD_OUT, 255, pd33, false).size() == 38);

    // PD out 01 to port 0 and 02 03 to port 2 on a 4-port master.
    Bytes all = pd_all_payload(4, {{0, hx("01")}, {2, hx("02 03")}}, {});
    // The payload has one record per port, then a second run of one record per port for pin 2. A
    // record is a length byte and its data, and a port without data still takes a 00, since the
    // reader finds ports by counting records. Here: 01 01, 00, 02 02 03, 00, then four times 00.
    CHECK_HEX(frame(code::PD_OUT, 0xFF, all), "10 00 02 0B FF 01 01 00 02 02 03 00 00 00 00 00");
    // All pin-2 outputs 0.
    Bytes zeros = pd_all_payload(4, {}, {{0, {0}}, {1, {0}}, {2, {0}}, {3, {0}}});
    // An output set to 0 is the record 01 00, which differs from the bare 00 of a port that was
    // not given.
    CHECK_HEX(frame(code::PD_OUT, 0xFF, zeros), "11 00 02 0B FF 00 00 00 00 01 00 01 00 01 00 01 00");
    Bytes sio = pd_all_payload(4, {{0, {1}}, {1, {0}}}, {});
    CHECK_HEX(frame(code::PD_OUT, 0xFF, sio), "0F 00 02 0B FF 01 01 01 00 00 00 00 00 00 00");

    PortConfigFields f{.port = 1, .detail = 0, .mode = 12, .iolRev = 0x11, .vid = 0x1234, .did = 0x5678,
                       .inBytes = 32, .outBytes = 32};
    Bytes cfg = port_config_write(f);
    CHECK(cfg.size() == 36);
    CHECK_HEX(Bytes(cfg.begin(), cfg.begin() + 8), "24 00 02 0F 01 00 0C 11");
    // Vendor and device id go high byte first, unlike the length and the ISDU index. The device id
    // takes three bytes: 0x5678 becomes 00 56 78.
    CHECK_HEX(Bytes(cfg.begin() + 13, cfg.begin() + 18), "12 34 00 56 78");
    CHECK(cfg[34] == 0x20 && cfg[35] == 0x20);
    PortConfigFields dio{.port = 6, .detail = 2, .mode = 3};
    Bytes d = port_config_write(dio);
    CHECK(d[4] == 6 && d[5] == 2 && d[6] == 3);
    bool rest_zero = true;
    // Fields that were not set must go out as zeros up to the full 36 bytes.
    for (std::size_t i = 7; i < 36; ++i) rest_zero = rest_zero && d[i] == 0;
    CHECK(rest_zero);
    // 0x1000000 is the first value that does not fit the 24 bits of the device id.
    CHECK(throws_field([] { port_config_write({.port = 0, .detail = 0, .mode = 0, .did = 0x1000000}); }));
    CHECK(throws_field([] { port_config_write({.port = 0, .detail = 0, .mode = 0, .inBytes = 256}); }));
    CHECK(throws_field([] { port_config_write({.port = 0, .detail = 0, .mode = 0, .vid = -1}); }));

    // The second argument fills four bytes, low byte first.
    CHECK_HEX(stream_start(2, 10), "09 00 02 1E 02 0A 00 00 00");
    CHECK_HEX(stream_start(2, 100), "09 00 02 1E 02 64 00 00 00");
    CHECK_HEX(ds_command(2, 3), "06 00 02 15 02 03");
    CHECK_HEX(ds_command(1, 1), "06 00 02 15 01 01");
    CHECK_HEX(ds_upload(1), "05 00 02 16 01");
    CHECK_HEX(ds_download(1), "05 00 02 18 01");
    // After the port come the chunk's counter byte, a two-byte length with the low byte first, and
    // the data. A chunk without data is valid and has length 0.
    CHECK_HEX(ds_chunk(2, 0x81, hx("AA BB CC")), "0B 00 02 17 02 81 03 00 AA BB CC");
    CHECK_HEX(ds_chunk(2, 0x05, {}), "08 00 02 17 02 05 00 00");
}

void replies() {
    const uint8_t own10[] = {0x10};
    // With the last argument true, the byte after the code is taken off the payload as the port.
    // With false it stays at the front of the payload and `port` is left unset, as the second call
    // shows.
    Split s = split(hx("07 00 02 10 02 AA BB"), own10, true);
    CHECK(s.accepted && s.code == 0x10 && s.port == 2);
    CHECK_HEX(s.payload, "AA BB");
    s = split(hx("07 00 02 10 02 AA BB"), own10, false);
    CHECK(s.accepted && !s.port);
    CHECK_HEX(s.payload, "02 AA BB");
    s = split(hx("07 00 02 10 02 AA BB EE"), own10, true);  // longer than its length field
    CHECK(s.accepted);
    CHECK_ERR(split(hx("07 00 03 10 02 AA BB"), own10, true), "Invalid data format: 07.00.03.10.02.AA.BB");
    // A telegram shorter than its length field is refused, while surplus bytes, as above, are
    // tolerated.
    CHECK_ERR(split(hx("08 00 02 10 02 AA BB"), own10, true), "Wrong data length: 7/8 Bytes");
    CHECK_ERR(split({}, own10, true), "Invalid data format: ");
    const uint8_t either[] = {0x0C, 0x0A};
    CHECK(split(hx("06 00 02 0A FF 00"), either, true).accepted);
    // A reply with a code outside the accepted list is not an exception. It comes back with
    // accepted false and a payload that still begins with the code, even though the port was asked
    // for. error_reply_text needs that form.
    s = split(hx("06 00 02 02 04 05"), own10, true);
    CHECK(!s.accepted);
    CHECK_HEX(s.payload, "02 04 05");
    // A three-byte refusal whose second byte matches the 4 passed in gives its last byte as the
    // error number. Something shorter is quoted whole. The result can also be unset, as in the
    // third call, so callers have to test it.
    CHECK(error_reply_text(s.payload, 4, "M1") == std::optional<std::string>("Unexpected master error code M1: 5"));
    CHECK(error_reply_text(hx("02 01"), 4, "M1") == std::optional<std::string>("Unexpected response M1: 02.01"));
    CHECK(!error_reply_text(hx("03 01 80 11"), 1, "M1"));

    // A reply without a port is treated like one for the wrong port.
    CHECK_ERR(check_port(2, 3), "Invalid port data. Please send report!");
    CHECK_ERR(check_port(2, std::nullopt), "Invalid port data. Please send report!");
    CHECK_ERR(check_port(2, 2), "");

    // The first byte counts the data and must agree with what follows. 00 is a valid empty value,
    // whereas a reply without even the count is an error.
    CHECK_HEX(decode_isdu_read(hx("02 41 42")), "41 42");
    CHECK(decode_isdu_read(hx("00")).empty());
    CHECK_ERR(decode_isdu_read(hx("03 41 42")), "Invalid data length");
    CHECK_ERR(decode_isdu_read({}), "Invalid data length");

    // Port configuration: P[1] 1, P[2] 0x53, rev 0x11, vid 300, did 258, lengths from the end.
    Bytes p(34, 0);
    // Only the low four bits of p[2] are the raw mode, so 0x53 gives 3.
    p[1] = 1, p[2] = 0x53, p[3] = 0x11, p[4] = 129, p[8] = 2;
    // Both ids are read high byte first: 0x012C is 300 and 0x000102 is 258. The two process data
    // lengths are the last two of the 34 bytes.
    p[9] = 0x01, p[10] = 0x2C, p[11] = 0x00, p[12] = 0x01, p[13] = 0x02, p[32] = 4, p[33] = 5;
    PortConfig c = decode_port_config(p);
    CHECK(c.detail == 1 && c.rawMode == 3 && c.iolRev == 0x11 && c.ds == 129 && c.insp == 2);
    CHECK(c.vid == 300 && c.did == 258 && c.inBytes == 4 && c.outBytes == 5);
    CHECK_ERR(decode_port_config(Bytes(31, 0)), "Port not available");
    CHECK_ERR(decode_dio_config(hx("00 01")), "Port not available");
    // The revision is one byte holding two hex digits, one on each side of the point: 0x0A reads
    // "0.A", and "1.0" turns back into 0x10, which is 16.
    CHECK(iol_rev_text(0x11) == "1.1" && iol_rev_text(0x10) == "1.0" && iol_rev_text(0x0A) == "0.A");
    CHECK(iol_rev_from_text("1.1") == 17 && iol_rev_from_text("1.0") == 16 && iol_rev_from_text("0.A") == 10);
    CHECK(throws_field([] { iol_rev_from_text("x.y"); }));

    PortState st = decode_port_state(hx("00 0C 02 00 00 01 2C 00 01 02"));
    CHECK(st.rawMode == 12 && st.cycle == 2);
    CHECK_HEX(st.vendor, "01 2C");
    CHECK_HEX(st.device, "00 01 02");
    // A short state reply is no error; the fields it does not reach stay unset or empty.
    st = decode_port_state(hx("00"));
    CHECK(!st.rawMode && !st.cycle && st.vendor.empty() && st.device.empty());

    // Process data in.
    std::vector<int> status(4, 0);
    // For PD_IN the last byte is a status and is cut off the data: 11 22 33 08 leaves three data
    // bytes, and for port 1 the 08 ends up in status[1].
    CHECK_HEX(decode_pd_one(hx("11 22 33 08"), 2, code::PD_IN, 2, status), "11 22 33");
    status.assign(4, 0);
    CHECK_HEX(decode_pd_one(hx("11 22 33 08"), 1, code::PD_IN, 2, status), "11 22 33");
    CHECK(status[1] == 8);
    CHECK_HEX(decode_pd_one(hx("01 00"), 3, code::PD_IN, 2, status), "01");  // pin-2: nothing stored
    CHECK(status[3] == 0);
    // An output read back carries no status byte, so here the last byte is data.
    CHECK_HEX(decode_pd_one(hx("11 22"), 1, code::PD_OUT_READBACK, 2, status), "11 22");
    CHECK_ERR(decode_pd_one({}, 1, code::PD_IN, 2, status), "Invalid port data. Please send report!");

    // Each length byte counts the data and the status behind it: 03 AA BB 08 is two data bytes and
    // status 8.
    const Bytes reply = hx("03 AA BB 08 03 CC DD 09 02 01 08 02 00 08");
    std::vector<Bytes> recs = decode_pd_all(reply, code::PD_IN, status);
    CHECK(recs.size() == 4 && recs[0] == hx("AA BB") && recs[1] == hx("CC DD") && recs[2] == hx("01") &&
          recs[3] == hx("00"));
    CHECK((status == std::vector<int>{8, 9, 8, 8}));
    // An empty status vector means that the caller does not want the statuses, and it stays empty.
    // One that is too small for the four records is an error, and its old values are left as they
    // were.
    std::vector<int> none;
    CHECK(decode_pd_all(reply, code::PD_IN, none).size() == 4 && none.empty());
    std::vector<int> small(3, 7);
    CHECK_ERR(decode_pd_all(reply, code::PD_IN, small), "Invalid port data. Please send report!");
    CHECK((small == std::vector<int>{7, 7, 7}));
    CHECK_ERR(decode_pd_all(hx("03 AA"), code::PD_IN, status), "Invalid port data. Please send report!");
    // A record of length 0 has no status byte. Its status becomes 0, so the old 5 does not linger.
    std::vector<int> one(1, 5);
    CHECK(decode_pd_all(hx("00"), code::PD_IN, one)[0].empty() && one[0] == 0);

    const long long l10[] = {1, 0}, l1[] = {1}, l01[] = {0, 1}, l5[] = {5};
    // The four records are two ports with their first-run records, then the same two ports for pin
    // 2. The result follows the order of the list, so {1, 0} gives CC DD before AA BB.
    PdRet r = pd_result(Sel::List, l10, false, {}, recs, 1);
    CHECK(r.list && r.items.size() == 2 && r.items[0].data == hx("CC DD") && r.items[1].data == hx("AA BB"));
    // With 2 as the last argument the second half is used: port 1 is record 2 + 1, which holds 00.
    r = pd_result(Sel::List, l1, false, {}, recs, 2);
    CHECK(r.items.size() == 1 && r.items[0].kind == PdItem::Int && r.items[0].data == hx("00"));
    r = pd_result(Sel::List, l01, false, {}, recs, 2);
    CHECK(r.items[0].data == hx("01") && r.items[1].data == hx("00"));
    // With 3 the data comes from the first half again, but an explicit list marks the item as Int,
    // while Sel::None below gives Data.
    r = pd_result(Sel::List, l1, false, {}, recs, 3);
    CHECK(r.items[0].kind == PdItem::Int && r.items[0].data == hx("CC DD"));
    CHECK_ERR(pd_result(Sel::List, l5, false, {}, recs, 1), "Invalid port data. Please send report!");
    r = pd_result(Sel::None, {}, false, {}, recs, 2);
    CHECK(r.list && r.items.size() == 2 && r.items[0].data == hx("01") && r.items[1].data == hx("00"));
    r = pd_result(Sel::None, {}, false, {}, recs, 3);
    CHECK(r.items.size() == 2 && r.items[0].kind == PdItem::Data);
    r = pd_result(Sel::Number, {}, false, {}, recs, 3);  // the number 255
    CHECK(!r.list && r.items[0].data == hx("AA BB"));
    // With the third argument true the result is a single item of kind None, and no records are
    // needed.
    r = pd_result(Sel::Number, {}, true, {}, {}, 3);
    CHECK(!r.list && r.items[0].kind == PdItem::None);

    // Streams.
    StreamSample ss = decode_stream_sample(hx("09 00 02 20 01 11 22 33 05"), true);
    CHECK(ss.port == 1 && ss.pd == hx("11 22 33") && ss.status == 5);
    ss = decode_stream_sample(hx("0B 00 02 20 01 00 04 11 22 33 05"), false);
    CHECK(ss.port == 1 && ss.pd == hx("11 22 33") && ss.status == 5);
    CHECK_ERR(decode_stream_sample(hx("05 00 02 1E 01"), true), "Failed reading stream data: 05 00 02 1E 01");
    CHECK_ERR(decode_stream_sample(hx("02 00"), true), "Failed reading stream data: 02 00");
    CHECK(is_stream_end(hx("05 00 02 1E 01")) && !is_stream_end(hx("05 00 02 20 01")) && !is_stream_end({}));

    // Upload chunks.
    CHECK_ERR(decode_upload_chunk(hx("07 00 02 15 01 00 00")), "Failed to read data storage chunk: 15 01 00 00");
    // The telegram has 13 bytes and 8 of them come before the data, so only 5 are there where its
    // length field promises 8.
    CHECK_ERR(decode_upload_chunk(hx("0D 00 02 16 01 00 08 00 01 02 03 04 05")), "Wrong data storage length: 5/8 Bytes");
    // In the counter byte the top bit marks the final chunk and the low seven bits are the index:
    // 0x82 is index 2, final. Data beyond the stated length, here 09 0A, is left out.
    Chunk ch = decode_upload_chunk(hx("12 00 02 16 01 82 08 00 01 02 03 04 05 06 07 08 09 0A"));
    CHECK(ch.index == 2 && ch.final && ch.length == 8 && Bytes(ch.data().begin(), ch.data().end()) == hx("01 02 03 04 05 06 07 08"));
    // A reply that ends after the counter byte means nothing is stored. Index -1 keeps it apart
    // from a real chunk 0, and add() reports the upload as complete with no chunks.
    ch = decode_upload_chunk(hx("06 00 02 16 01 00"));
    CHECK(ch.index == -1 && ch.final && ch.length == 0);
    Upload up;
    CHECK(up.add(ch) && up.count == 0 && up.chunks.empty());
    // Chunks may arrive in any order. The final one, index 2, fixes the count at 3, but add()
    // returns true only once 0 and 1 are there too.
    Upload u2;
    CHECK(!u2.add(decode_upload_chunk(hx("09 00 02 16 01 82 01 00 CC"))));
    CHECK(!u2.add(decode_upload_chunk(hx("09 00 02 16 01 00 01 00 AA"))));
    CHECK(u2.add(decode_upload_chunk(hx("09 00 02 16 01 01 01 00 BB"))));
    CHECK(u2.count == 3 && u2.chunks.size() == 3);

    // The chunk size follows the first byte, low byte first. A size of 0 is refused, since a
    // download could not be divided by it.
    CHECK(download_chunk_size(hx("00 04 00")) == 4);
    CHECK_ERR(download_chunk_size(hx("00 04")), "Invalid data storage download reply: 00 04");
    CHECK_ERR(download_chunk_size(hx("00 00 00")), "Invalid data storage chunk size: 0");
    // 10 bytes in chunks of 4 make 4, 4 and 2, the last with counter 2 | 0x80 = 0x82. A size that
    // divides evenly, as 8 does, gets no empty chunk at the end; its last full chunk carries the
    // mark.
    auto plan = plan_download(10, 4);
    CHECK(plan.size() == 3 && plan[0].cnt == 0 && plan[1].cnt == 1 && plan[2].cnt == 0x82 && plan[2].length == 2);
    plan = plan_download(8, 4);
    CHECK(plan.size() == 2 && plan[1].cnt == 0x81 && plan[1].length == 4);
    plan = plan_download(3, 4);
    CHECK(plan.size() == 1 && plan[0].cnt == 0x80 && plan[0].length == 3);
    // Seven bits of index allow 128 chunks, so with 4 bytes each 512 bytes still fit and 513 are
    // refused.
    CHECK(plan_download(128 * 4, 4).size() == 128);
    CHECK(!driver_error([] { plan_download(128 * 4 + 1, 4); }).empty());
}

void modes() {
    // For raw code 3 the detail byte picks the mode. An unknown detail falls back to mode 1 with a
    // warning and does not fail.
    CHECK(from_raw(Pin::CQ, 3, 1, "M1", "2").mode == 3);
    CHECK(from_raw(Pin::CQ, 3, 2, "M1", "2").mode == 2);
    FromRaw f = from_raw(Pin::CQ, 3, 7, "M1", "2");
    CHECK(f.mode == 1 && f.warning == "M1, port 2: unknown port mode detail: 3,7. Assuming mode SIO_INPUT");
    f = from_raw(Pin::DIO, 3, 9, "M1", "0");
    CHECK(f.mode == 1 && f.warning == "M1, port 0: unknown port mode detail: 3,9. Assuming mode INPUT");
    // Code 12 needs no detail, so even 99 causes no warning.
    f = from_raw(Pin::CQ, 12, 99, "M1", "0");
    CHECK(f.mode == 8 && f.warning.empty());
    f = from_raw(Pin::CQ, 2, 0, "M1", "1");
    CHECK(f.mode == MODE_UNKNOWN && f.warning == "M1, port 1: unknown port mode: 2,0");
    for (int c : {5, 6, 7, 8, 9, 14, 15}) CHECK(from_raw(Pin::CQ, c, 0, "M", "0").mode == MODE_UNKNOWN);
    CHECK(from_raw(Pin::DIO, 15, 3, "M", "0").mode == MODE_UNKNOWN);
    for (int c : {1, 10, 11, 12, 13}) CHECK(from_raw(Pin::DIO, c, 0, "M", "0").mode == MODE_UNKNOWN);
    // Mode 5 is left out because to_raw has no code for it, as checked below.
    for (int m : {0, 1, 2, 3, 4, 6, 7, 8, 9, 10}) {
        RawPair p = to_raw(Pin::CQ, m);
        CHECK(p.code && from_raw(Pin::CQ, *p.code, p.detail, "M", "0").mode == m);
    }
    for (int m : {0, 1, 2, 3, 4}) {
        RawPair p = to_raw(Pin::DIO, m);
        CHECK(p.code && from_raw(Pin::DIO, *p.code, p.detail, "M", "0").mode == m);
    }
    CHECK(to_raw(Pin::CQ, 1).code == 3 && to_raw(Pin::CQ, 2).detail == 2 && to_raw(Pin::CQ, 8).code == 12);
    // No mode at all is sent as code 15. That works in one direction only: from_raw reports 15 as
    // unknown for both pins.
    CHECK(to_raw(Pin::CQ, std::nullopt).code == 15);
    for (int m : {5, 11, MODE_UNKNOWN}) CHECK(!to_raw(Pin::CQ, m).code);
    CHECK(!to_raw(Pin::DIO, 255).code);
}

void images() {
    // The digits "123456789" are the customary check input for CRCs; 0x29B1 and 0x31C3 are the
    // known results for polynomial 0x1021 with the two start values.
    CHECK(crc16(hx("31 32 33 34 35 36 37 38 39"), 0xFFFF) == 0x29B1);
    CHECK(crc16(hx("31 32 33 34 35 36 37 38 39"), 0x0000) == 0x31C3);
    // Without input the start value comes back unchanged.
    CHECK(crc16({}, 0x1234) == 0x1234);

    const std::vector<DsObject> obj{{0x10, 0, hx("AB CD")}};
    // After the CRC comes the length, 0x13 = 19, which counts everything behind the CRC. In the
    // object list the index is stored low byte first, as 10 00.
    const std::string stdImage = "E2 BC 13 00 01 02 03 04 12 34 56 78 9A 00 00 10 00 00 02 AB CD";
    // Here three header bytes follow the CRC, and the length, 6, counts only the object list. The
    // index is stored high byte first, as 00 10.
    const std::string v3Image = "EA AE 41 1F 01 06 00 01 02 03 04 12 34 56 78 9A 00 00 00 00 10 00 02 AB CD";
    CHECK_HEX(encode_ds_image(0x1234, 0x56789A, 0x01020304, obj, false), stdImage);
    CHECK_HEX(encode_ds_image(0x1234, 0x56789A, 0x01020304, obj, true), v3Image);
    CHECK_HEX(encode_ds_image(0x1234, 0x56789A, 0x01020304, {}, false), "3E 99 0D 00 01 02 03 04 12 34 56 78 9A 00 00");
    CHECK_HEX(encode_ds_image(0x1234, 0x56789A, 0x01020304, {}, true),
              "55 E8 41 1F 01 00 00 01 02 03 04 12 34 56 78 9A 00 00 00");
    CHECK_HEX(encode_ds_image(0x1234, 0xFF56789A, 0x01020304, obj, false), stdImage);  // low 24 bits
    CHECK(throws_field([&] { encode_ds_image(0x10000, 1, 1, obj, false); }));
    // A device id within 32 bits is cut to its low 24, but a larger one is refused.
    CHECK(throws_field([&] { encode_ds_image(1, 0x100000000LL, 1, obj, false); }));
    CHECK(throws_field([&] { encode_ds_image(1, 1, -1, obj, false); }));
    CHECK(throws_field([&] { encode_ds_image(1, 1, 1, {{1, 256, {}}}, false); }));
    CHECK(throws_field([&] { encode_ds_image(1, 1, 1, {{1, 0, Bytes(256, 0)}}, false); }));

    for (bool v3 : {false, true}) {
        const Bytes image = hx(v3 ? v3Image : stdImage);
        // The image is cut at every position, including an empty first or last chunk, because a
        // field may be split between two chunks and the decoder has to join them before it reads.
        for (std::size_t cut = 0; cut <= image.size(); ++cut) {
            std::map<long long, Bytes> chunks{{0, Bytes(image.begin(), image.begin() + cut)},
                                              {1, Bytes(image.begin() + cut, image.end())}};
            DsRecord r = decode_ds_image(2, chunks, v3);
            CHECK(!r.empty && r.vid == 0x1234 && r.did == 0x56789A && r.chksum == 0x01020304);
            CHECK(r.objects.size() == 1 && r.objects[0].index == 0x10 && r.objects[0].subindex == 0 &&
                  r.objects[0].data == hx("AB CD"));
        }
        // Any single changed byte fails: CRC, size (length field) or header (V3).
        for (std::size_t i = 0; i < image.size(); ++i) {
            Bytes bad = image;
            // A changed length also spoils the CRC, yet the size error is expected, so the size
            // must be compared before the CRC. The mismatched formats below show that it also
            // comes before the header check.
            bad[i] ^= 0x01;
            const std::string err = driver_error([&] { decode_ds_image(bad, v3); });
            const bool lenByte = v3 ? (i == 5 || i == 6) : (i == 2 || i == 3);
            const bool headByte = v3 && i >= 2 && i <= 4;
            const char* want = lenByte ? "Wrong data storage size: " : headByte ? "Data storage unknown header."
                                                                                : "Data storage check failed.";
            // Only the start is compared, because the messages go on with values from the image.
            CHECK(err.rfind(want, 0) == 0);
        }
    }
    CHECK(decode_ds_image(hx("3E 99 0D 00 01 02 03 04 12 34 56 78 9A 00 00"), false).objects.empty());
    CHECK(!decode_ds_image(hx("3E 99 0D 00 01 02 03 04 12 34 56 78 9A 00 00"), false).empty);
    // An image without objects counts as empty in the V3 form only; the other form still yields a
    // record with its ids.
    CHECK(decode_ds_image(hx("55 E8 41 1F 01 00 00 01 02 03 04 12 34 56 78 9A 00 00 00"), true).empty);
    // Read as V3, the length is taken from bytes 5 and 6, 02 03, which gives 770, and 21 - 19 = 2
    // bytes are left for objects.
    CHECK_ERR(decode_ds_image(hx(stdImage), true), "Wrong data storage size: 2/770");
    CHECK_ERR(decode_ds_image(hx(v3Image), false), "Wrong data storage size: 23/8001");
    CHECK(decode_ds_image(hx("00 00 0D 00 01 02 03 04 00 00 56 78 9A 00 00"), false).empty);  // vid 0, bad CRC
    std::map<long long, Bytes> gap{{0, {1}}, {2, {2}}};
    // The count decides which chunks must be present, and the error names the first one that is
    // not. With a count of 0 the map is not looked at for data, and the record is empty.
    CHECK_ERR(decode_ds_image(3, gap, false), "Missing data storage chunk: 1");
    CHECK(decode_ds_image(0, gap, false).empty);
    // The size is worked out as a signed number, 0 - 2 for the CRC; unsigned arithmetic would wrap
    // to a huge length.
    CHECK(std::string(driver_error([] { decode_ds_image(Bytes{}, false); })) == "Wrong data storage size: -2/0");
    const std::string hexed = driver_error([&] {
        Bytes b = hx(stdImage);
        b[20] ^= 1;
        decode_ds_image(b, false);
    });
    CHECK(hexed.find("V3 = False, data: E2 BC 13 00") != std::string::npos);
}

// Seeded random records and telegrams: build, decode, compare.
void round_trips(std::mt19937& rng) {
    auto byte = [&] { return static_cast<uint8_t>(rng() & 0xFF); };
    auto bytes = [&](std::size_t max) {
        Bytes b(rng() % (max + 1));
        for (auto& x : b) x = byte();
        return b;
    };
    for (int round = 0; round < 2000; ++round) {
        const bool v3 = rng() & 1;
        // Vendor id 0 is left out, since such an image is read as empty.
        const long long vid = 1 + rng() % 0xFFFF, did = rng() & 0xFFFFFF, chk = rng();
        std::vector<DsObject> objs;
        const int n = rng() % 6;
        for (int i = 0; i < n; ++i) objs.push_back({1 + static_cast<long long>(rng() % 0xFFFF), byte(), bytes(40)});
        const Bytes image = encode_ds_image(vid, did, chk, objs, v3);
        std::map<long long, Bytes> chunks;
        long long count = 0;
        for (std::size_t off = 0; off < image.size(); ++count) {
            // Random cuts of 1 to 16 bytes; `count` ends up as the number of chunks, which the
            // decoder needs.
            const std::size_t len = std::min<std::size_t>(1 + rng() % 16, image.size() - off);
            chunks[count] = Bytes(image.begin() + off, image.begin() + off + len);
            off += len;
        }
        const DsRecord r = decode_ds_image(count, chunks, v3);
        // No ids come back for this case, so the rest of the round is skipped too.
        if (v3 && objs.empty()) {
            CHECK(r.empty);
            continue;
        }
        CHECK(!r.empty && r.vid == vid && r.did == did && r.chksum == static_cast<uint32_t>(chk));
        CHECK(r.objects.size() == objs.size());
        for (std::size_t i = 0; i < objs.size() && i < r.objects.size(); ++i)
            CHECK(r.objects[i].index == objs[i].index && r.objects[i].subindex == objs[i].subindex &&
                  r.objects[i].data == objs[i].data);

        // Download chunk telegrams carry the data back out of an upload-like split.
        const std::size_t size = std::max<std::size_t>(1 + rng() % 64, (image.size() + 127) / 128);
        Upload up;
        bool done = false;
        for (const ChunkPlan& c : plan_download(image.size(), size)) {
            Bytes t = ds_chunk(1, c.cnt, ByteSpan(image).subspan(c.offset, c.length));
            t[3] = code::DS_UPLOAD;  // the upload telegram has the same layout
            // Only the result of the last add() counts; it has to be true, as the final chunk
            // completes the set.
            done = up.add(decode_upload_chunk(t));
        }
        CHECK(done && decode_ds_image(up.count, std::map<long long, Bytes>(up.chunks.begin(), up.chunks.end()), v3)
                              .vid == vid);

        // Port configuration telegram read back as a configuration reply (payload = telegram from offset 4).
        PortConfigFields f{.port = byte(), .detail = byte(), .mode = byte() & 0x0F, .iolRev = byte(), .dsCfg = byte(),
                           .inspLevel = byte(), .vid = static_cast<long long>(rng() & 0xFFFF),
                           .did = static_cast<long long>(rng() & 0xFFFFFF), .inBytes = byte(),
                           .outBytes = byte()};
        const Bytes cfg = port_config_write(f);
        const PortConfig c = decode_port_config(ByteSpan(cfg).subspan(4));
        CHECK(c.detail == f.detail && c.rawMode == f.mode && c.iolRev == f.iolRev && c.ds == f.dsCfg &&
              c.insp == f.inspLevel && c.vid == f.vid && c.did == f.did && c.inBytes == f.inBytes &&
              c.outBytes == f.outBytes);

        // All-ports PD payload read back record by record.
        const long long ports = 1 + rng() % 8;
        std::map<long long, Bytes> pd, dio;
        for (long long p = 0; p < ports; ++p) {
            // About half of the ports are left out, and those must come back as empty records in
            // their own places.
            if (rng() & 1) pd[p] = bytes(40);
            if (rng() & 1) dio[p] = Bytes{byte()};
        }
        std::vector<int> st;
        // The payload has no status bytes, so it is read as PD_OUT_READBACK; as PD_IN each record
        // would lose its last data byte.
        const std::vector<Bytes> recs = decode_pd_all(pd_all_payload(ports, pd, dio), code::PD_OUT_READBACK, st);
        CHECK(recs.size() == static_cast<std::size_t>(2 * ports));
        // The size is tested again so that a wrong record count shows up as a failed check and not
        // as an access past the end.
        for (long long p = 0; p < ports && recs.size() == static_cast<std::size_t>(2 * ports); ++p) {
            CHECK(recs[p] == (pd.count(p) ? pd[p] : Bytes{}));
            CHECK(recs[ports + p] == (dio.count(p) ? dio[p] : Bytes{}));
        }

        // Frame and split.
        const Bytes payload = bytes(50);
        const uint8_t c0 = byte(), port = byte();
        const uint8_t accept[] = {c0};
        const Split s = split(frame(c0, port, payload), accept, true);
        CHECK(s.accepted && s.code == c0 && s.port == port && s.payload == payload);

        // ISDU read value.
        Bytes v = bytes(60);
        Bytes reply{static_cast<uint8_t>(v.size())};
        reply.insert(reply.end(), v.begin(), v.end());
        CHECK(decode_isdu_read(reply) == v);
    }
}

// Random bytes into every decoder: a DriverError or a result, nothing else (and nothing read out of
// bounds: run under the sanitizer build to see that).
void fuzz(std::mt19937& rng) {
    auto bytes = [&](std::size_t max) {
        Bytes b(rng() % (max + 1));
        for (auto& x : b) x = static_cast<uint8_t>(rng() & 0xFF);
        return b;
    };
    int unexpected = 0;
    // Swallows the two exception types the codecs use to refuse input and counts everything else,
    // such as an std::out_of_range from a container. One check at the end reports the total.
    auto run = [&](const std::function<void()>& f) {
        try {
            f();
        } catch (const DriverError&) {
        } catch (const FieldError&) {
        } catch (...) {
            ++unexpected;
        }
    };
    for (int round = 0; round < 20000; ++round) {
        Bytes b = bytes(80);
        // Frames usually well formed, so the decoders past the frame check are reached.
        Bytes t = b;
        // Three out of four long enough inputs get a correct length and mark. Half of those also
        // get one of the two codes that the stream and upload decoders want; the rest keep a
        // random code.
        if (t.size() >= 4 && (rng() & 3)) {
            t[0] = static_cast<uint8_t>(t.size() & 0xFF);
            t[1] = static_cast<uint8_t>(t.size() >> 8);
            t[2] = FRAME_MARK;
            if (rng() & 1) t[3] = (rng() & 1) ? code::STREAM_SAMPLE : code::DS_UPLOAD;
        }
        const uint8_t accept[] = {static_cast<uint8_t>(rng() & 0xFF), code::STREAM_SAMPLE, code::DS_UPLOAD};
        run([&] { split(t, accept, rng() & 1); });
        run([&] { error_reply_text(b, 1, "M"); });
        run([&] { decode_isdu_read(b); });
        run([&] { decode_port_config(b); });
        run([&] { decode_dio_config(b); });
        run([&] { decode_port_state(b); });
        // The size is unrelated to the records in `b`, so status vectors that are empty, too small
        // and large enough all occur.
        std::vector<int> status(rng() % 10, 0);
        run([&] { decode_pd_one(b, rng() % 10, (rng() & 1) ? code::PD_IN : code::PD_OUT_READBACK, 4, status); });
        run([&] {
            auto recs = decode_pd_all(b, (rng() & 1) ? code::PD_IN : code::PD_OUT_READBACK, status);
            std::vector<long long> ports;
            // Ports run from -2 to 9, which puts some below and some above what the records hold.
            for (int i = rng() % 4; i > 0; --i) ports.push_back(static_cast<long long>(rng() % 12) - 2);
            pd_result(static_cast<Sel>(rng() % 3), ports, false, {}, recs, rng() % 4);
        });
        run([&] { decode_stream_sample(t, rng() & 1); });
        run([&] { decode_upload_chunk(t); });
        run([&] { download_chunk_size(b); });
        run([&] { plan_download(rng() % 20000, rng() % 200); });
        run([&] { decode_ds_image(b, rng() & 1); });
        run([&] { iol_rev_from_text(std::string(b.begin(), b.end())); });
        run([&] { from_raw((rng() & 1) ? Pin::CQ : Pin::DIO, b.empty() ? 0 : b[0] & 0x0F, b.size() > 1 ? b[1] : 0, "M", "0"); });
        // A valid image header with a random object list.
        for (bool v3 : {false, true}) {
            Bytes img = encode_ds_image(1, 1, 1, {}, v3);
            img.insert(img.end(), b.begin(), b.end());
            const std::size_t lenOff = v3 ? 5 : 2;
            // The length must be right for either form, the object list alone for V3 and
            // everything after the CRC otherwise; with a wrong one the decoder would stop before
            // the random objects.
            const std::size_t len = v3 ? b.size() : img.size() - 2;
            img[lenOff] = static_cast<uint8_t>(len & 0xFF);
            img[lenOff + 1] = static_cast<uint8_t>(len >> 8);
            // Computed after the length has been written, because the CRC covers it. The two forms
            // also use different start values.
            const uint16_t crc = crc16(ByteSpan(img).subspan(lenOff), v3 ? 0 : 0xFFFF);
            img[0] = static_cast<uint8_t>(crc & 0xFF);
            img[1] = static_cast<uint8_t>(crc >> 8);
            run([&] { decode_ds_image(img, v3); });
        }
    }
    CHECK(unexpected == 0);
}

}  // namespace

// Takes the seed from the first argument and prints it with the result, so a failing run can be
// repeated. The fixed tests use no random numbers. fuzz continues with the generator that
// round_trips leaves behind, so it has to run after it to see the same input for a given seed.
int main(int argc, char** argv) {
    const unsigned seed = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 20261214u;
    std::mt19937 rng(seed);
    telegrams();
    replies();
    modes();
    images();
    round_trips(rng);
    fuzz(rng);
    if (failures) {
        std::fprintf(stderr, "%d failures (seed %u)\n", failures, seed);
        return 1;
    }
    std::printf("tmg codec: all checks passed (seed %u)\n", seed);
    return 0;
}
