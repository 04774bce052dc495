// ifm USB frame, header check, frame cutter, JSON quoting and client ids: exact bytes, and seeded random input.
#include "vendors/ifm/ifm_codec.hpp"
#include "tests/cpp/check.hpp"

#include <climits>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace tv::ifm;
using tv::test::failures;

namespace {

Bytes of(const std::string& s) { return Bytes(s.begin(), s.end()); }

void exact_bytes() {
    const std::string text(42, 'x');
    Bytes f = frame(std::string_view(text));
    // 54 is the 12 bytes of the header plus the 42 of the text. In the header, two 0x01 bytes are
    // followed by ten hex digits: a leading 1, then the length in nine digits, so 42 = 0x2A is
    // written "100000002A".
    CHECK(f.size() == 54);
    CHECK(Bytes(f.begin(), f.begin() + 12) == (Bytes{1, 1, '1', '0', '0', '0', '0', '0', '0', '0', '2', 'A'}));
    // The digits behind the leading 1 read as 0x105, which is 261. Lower-case digits are read as
    // well, though the frame above is written in upper case.
    Header h = parse_header(Bytes{1, 1, '1', '0', '0', '0', '0', '0', '0', '1', '0', '5'});
    CHECK(h.status == Header::Ok && h.length == 261);
    CHECK(parse_header(Bytes{1, 1, '1', '0', '0', '0', '0', '0', '0', '1', '0', 'f'}).length == 0x10F);
    CHECK(parse_header(Bytes{2, 1, '1', '0', '0', '0', '0', '0', '0', '0', '2', 'A'}).status == Header::BadStart);
    CHECK(parse_header(Bytes{1, 1, '1', '0'}).status == Header::Short);
    CHECK(parse_header(Bytes{1, 1, '1', '0', '0', '0', '0', '0', '0', 'x', '2', 'A'}).status == Header::NotHex);
    // The literal is split because a hex escape takes in every hex digit that follows it. The
    // longest length accepted is 0x1000000, or 16777216 bytes; this header asks for one more.
    CHECK(parse_header(of("\x01\x01" "1001000001")).status == Header::TooLong);
    CHECK(parse_header(of("\x01\x01" "1001000000")).status == Header::Ok);
    // Without the leading 1 the header is refused as too long, although its last digits read as
    // just 5.
    CHECK(parse_header(of("\x01\x01" "0000000005")).status == Header::TooLong);
    CHECK(parse_header(of("\x01\x01" "1000000000")).length == 0);
    CHECK(hex_dotted(Bytes{2, 1, 0x31, 0xab}) == "02.01.31.ab");
}

void quoting() {
    CHECK(json_quote("/a/b[1]/getdata") == "\"/a/b[1]/getdata\"");
    // A newline gets its short escape, while a control character such as 0x01 is written as four
    // hex digits.
    CHECK(json_quote("a\"b\\c\n\x01") == "\"a\\\"b\\\\c\\n\\u0001\"");
    CHECK(json_quote("\xc3\xa4") == "\"\\u00e4\"");
    // A character above U+FFFF becomes a surrogate pair: U+1F600 gives d83d and de00.
    CHECK(json_quote("\xf0\x9f\x98\x80") == "\"\\ud83d\\ude00\"");
    CHECK(json_quote("\xff" "a") == "\"\\ufffda\"");
    // A character cut short gives one replacement for each of its bytes, here two.
    CHECK(json_quote("\xe2\x82") == "\"\\ufffd\\ufffd\"");
    // 0x7f is ASCII and passes through as it is; random_bytes therefore only demands output from
    // 0x20 to below 0x80.
    CHECK(json_quote("\x7f") == "\"\x7f\"");
}

// Frames of random payloads, concatenated with junk between them, are cut back into the same payloads.
void round_trip(std::mt19937& rng) {
    for (int round = 0; round < 2000; ++round) {
        std::vector<Bytes> payloads;
        Bytes stream;
        const int count = 1 + static_cast<int>(rng() % 5);
        for (int i = 0; i < count; ++i) {
            if (rng() % 3 == 0) {
                // Junk that holds no 0x01.
                const std::size_t n = 1 + rng() % 6;
                // The range is 2 to 255. A 0x01 right before a frame could be taken for the first
                // of its two start bytes and shift the cut.
                for (std::size_t k = 0; k < n; ++k) stream.push_back(static_cast<uint8_t>(2 + rng() % 254));
            }
            Bytes p(rng() % 300);
            // Payload bytes are unrestricted and may look like a frame start themselves, so the
            // cutter has to go by the length in the header.
            for (auto& b : p) b = static_cast<uint8_t>(rng());
            Bytes f = frame(tv::family::ByteSpan(p));
            stream.insert(stream.end(), f.begin(), f.end());
            payloads.push_back(std::move(p));
        }
        std::size_t pos = 0, got = 0;
        while (pos < stream.size()) {
            // The cutter sees only the rest of the stream, so the offsets in its result count from
            // pos and not from the start of the stream.
            Cut c = cut(tv::family::ByteSpan(stream).subspan(pos));
            if (c.kind == Cut::NeedMore) break;
            // Each result other than NeedMore must use up at least one byte, or this loop would
            // never end.
            CHECK(c.used > 0 && pos + c.used <= stream.size());
            if (c.kind == Cut::Frame) {
                CHECK(got < payloads.size());
                // The guard keeps a surplus frame from reading past the payloads; it is still
                // counted as a failure by the check above.
                if (got < payloads.size())
                    CHECK(Bytes(stream.begin() + pos + c.body, stream.begin() + pos + c.body + c.length) ==
                          payloads[got]);
                ++got;
            }
            pos += c.used;
        }
        CHECK(got == payloads.size());
        // Leaving the loop on NeedMore also ends up here, so bytes that were left waiting show as
        // a failure.
        CHECK(pos == stream.size());
        // A frame cut short waits for the rest.
        Bytes f = frame(tv::family::ByteSpan(payloads[0]));
        // There is always a first payload, as count is at least 1. The lengths run from 1 to one
        // byte short of the frame, so the cut falls inside the header as well as inside the
        // payload.
        for (std::size_t n = 1; n < f.size(); ++n)
            CHECK(cut(tv::family::ByteSpan(f).first(n)).kind == Cut::NeedMore);
    }
}

// Random bytes: the cutter and header check stay within the input and always make progress.
void random_bytes(std::mt19937& rng) {
    for (int round = 0; round < 20000; ++round) {
        Bytes b(rng() % 64);
        // Many 0x01 bytes, and below a start pair in half of the longer inputs, let the reading
        // get past the first check of the header often.
        for (auto& x : b) x = static_cast<uint8_t>(rng() % 4 == 0 ? 1 : rng());
        if (b.size() > 2 && rng() % 2) b[0] = b[1] = 1;
        (void)parse_header(b);
        std::size_t pos = 0;
        while (pos < b.size()) {
            Cut c = cut(tv::family::ByteSpan(b).subspan(pos));
            if (c.kind == Cut::NeedMore) break;
            CHECK(c.used > 0 && pos + c.used <= b.size());
            // A frame's used bytes end exactly with its body; junk counted before the body would
            // otherwise upset the next position.
            if (c.kind == Cut::Frame) CHECK(c.body + c.length == c.used);
            pos += c.used;
        }
        // The same bytes serve as text, mostly invalid UTF-8, and the quoted result must still be
        // ASCII without control characters.
        std::string s(b.begin(), b.end());
        const std::string q = json_quote(s);
        for (char ch : q) CHECK(static_cast<unsigned char>(ch) >= 0x20 && static_cast<unsigned char>(ch) < 0x80);
    }
}

void client_ids() {
    struct Case {
        const char* text;
        std::optional<long long> id;
    };
    // An empty id means that no usable integer was found: another type, a fraction, an exponent,
    // or a number beyond 64 bits. Reading goes from left to right, so an id in front of the point
    // where the text breaks off still counts, while one behind a broken escape does not.
    const Case cases[] = {
        {"{\"code\":\"request\",\"cid\": -17,\"adr\":\"/a\"}", -17},
        {"{\"data\":{\"cid\":3},\"adr\":\"\\\"cid\\\":4\"}", std::nullopt},  // nested, and inside a text
        {"{\"c\\u0069d\":5}", 5},                                         // an escaped key
        {"{\"cid\":1,\"cid\":2}", 2},                                      // the last, as a decoder takes it
        {"{\"cid\":2,\"cid\":\"x\"}", std::nullopt},
        {"{\"cid\":1.5}", std::nullopt},
        {"{\"cid\":1e3}", std::nullopt},
        {"{\"cid\":true}", std::nullopt},
        {"{\"cid\":99999999999999999999}", std::nullopt},
        {"{\"cid\":12,\"data\":{\"value\":\"ab", 12},                       // cut short behind the id
        {"[{\"cid\":1}]", std::nullopt},
        {"  {\"cid\":7}\r\n", 7},
        {"{\"a\\\"b\":\"x\\u00e4\\ud83d\\ude00\",\"cid\":8}", 8},  // escapes before the id
        {"{\"a\":\"x\\q\",\"cid\":8}", std::nullopt},              // a broken escape ends the object
        {"{\"a\":\"\\u12G4\",\"cid\":8}", std::nullopt},
    };
    for (const Case& c : cases) CHECK(client_id(c.text) == c.id);
    // An id can be found in a text that is not whole, so the two are reported apart; here the text
    // behind the closing brace spoils the whole.
    CHECK(client_id_of("{\"cid\":1} x").whole == false);
    CHECK(client_id_of("{\"a\":\"cid\"}").named == false);
    // A number beyond 64 bits has no value but is still an integer, so it is replaced. An id of
    // another type is left as it stands, and so is the whole text.
    CHECK(with_client_id("{\"cid\":99999999999999999999,\"a\":1}", 7) == "{\"cid\":7,\"a\":1}");
    CHECK(with_client_id("{\"cid\":\"x\"}", 7) == "{\"cid\":\"x\"}");
    CHECK(json_string("\"a\\u00e4\\ud83d\\ude00\\n\"") == std::optional<std::string>("a\xc3\xa4\xf0\x9f\x98\x80\n"));
    // The input must be exactly one quoted text: an unknown escape, a missing end quote and a
    // trailing blank are each refused.
    CHECK(!json_string("\"a\\x\"") && !json_string("\"a") && !json_string("\"a\" "));
}

// The client id found where the member reader finds the last top-level "cid", whole or not alike.
void same_as_members(const std::string& text) {
    std::optional<std::pair<std::size_t, std::size_t>> at;
    // Each further "cid" overwrites the position, so the last one remains. It also remains when
    // the reader then stops at a broken place, and client_id_of has to agree in that case too.
    const bool whole = json_members(text, [&](const JsonMember& m) {
        if (m.key == "cid") at.emplace(m.first, m.last);
    });
    const ClientId id = client_id_of(text);
    CHECK(id.whole == whole && id.named == at.has_value());
    if (at) CHECK(id.first == at->first && id.last == at->second);
    // The short way, where it is taken, finds the same id.
    if (const std::optional<ClientId> lead = leading_client_id(text)) {
        // The short way may decline any text, which is no failure; once it answers, position, type
        // and value must all match the full reading.
        CHECK(lead->named && id.named && lead->first == id.first && lead->last == id.last);
        CHECK(lead->integer == id.integer && lead->value == id.value);
    }
}

// Objects of random members, some of them client ids in disguise: the look-up finds the last top-level "cid"
// as a decoder would, and replacing it changes nothing else.
void random_client_ids(std::mt19937& rng) {
    // The first two keys both decode to cid, which is why k < 2 marks an id below. The others must
    // not match, even the one with a quoted cid inside it or the one in capitals.
    const char* const keys[] = {"cid", "c\\u0069d", "adr", "code", "data", "x\\\"cid\\\"", "CID"};
    const char* const blanks[] = {"", " ", "\r\n", "\t "};
    auto blank = [&] { return std::string(blanks[rng() % 4]); };
    for (int round = 0; round < 3000; ++round) {
        std::string text = "{" + blank();
        bool named = false, integer = false;
        std::optional<long long> expected;
        const int members = static_cast<int>(rng() % 6);
        for (int m = 0; m < members; ++m) {
            const unsigned k = rng() % 7;
            const bool is_cid = k < 2;
            std::string value;
            std::optional<long long> number;
            bool whole_number = false;
            switch (rng() % 6) {
                case 0:
                case 1: {
                    const bool negative = rng() % 4 == 0;
                    // Up to 20 digits go beyond 64 bits, hence the wider type for the sum. Leading
                    // zeros can come up, and the id reader is expected to take them as integers.
                    const std::size_t digits = 1 + rng() % 20;
                    __int128 n = 0;
                    value = negative ? "-" : "";
                    for (std::size_t d = 0; d < digits; ++d) {
                        const int digit = static_cast<int>(rng() % 10);
                        value += static_cast<char>('0' + digit);
                        n = n * 10 + digit;
                    }
                    whole_number = true;
                    // Beyond the limit, number stays empty while whole_number is true: the id is
                    // then an integer without a value, which with_client_id still replaces.
                    if (n <= static_cast<__int128>(LLONG_MAX)) number = static_cast<long long>(negative ? -n : n);
                    break;
                }
                case 2: value = json_quote(rng() % 2 ? "\"cid\":5}" : "/x\\y"); break;
                // The ids inside this value belong to nested objects and must not be taken for the
                // top-level one.
                case 3: value = "{\"cid\":" + std::to_string(rng() % 100) + ",\"a\":[1,{\"cid\":2}]}"; break;
                case 4: value = "2.5"; break;
                default: value = rng() % 2 ? "null" : "false"; break;
            }
            if (m) text += "," + blank();
            text += std::string("\"") + keys[k] + "\"" + blank() + ":" + blank() + value + blank();
            // Every id overwrites all that was noted for an earlier one, so a last id such as
            // "null" also clears the expected number.
            if (is_cid) {
                named = true;
                integer = whole_number;
                expected = number;
            }
        }
        text += "}";
        const ClientId id = client_id_of(text);
        CHECK(id.whole && id.named == named && id.integer == integer);
        CHECK(id.value == expected);
        const long long fresh = static_cast<long long>(rng() % 1000000);
        const std::string replaced = with_client_id(text, fresh);
        // Only an integer is replaced. Otherwise expected is empty, and the unchanged text must
        // still give no id.
        CHECK(client_id(replaced) == (integer ? std::optional<long long>(fresh) : expected));
        // The new number may have another count of digits than the old one, so the part behind it
        // is measured from the end of the text.
        if (integer)
            CHECK(replaced.substr(0, id.first) == text.substr(0, id.first) &&
                  replaced.substr(replaced.size() - (text.size() - id.last)) == text.substr(id.last));
        else
            CHECK(replaced == text);
        // Cut anywhere or damaged anywhere, the text is read within its bounds and is no whole object.
        const std::size_t cut_at = rng() % text.size();
        CHECK(!client_id_of(text.substr(0, cut_at)).whole);
        std::string damaged = text;
        damaged[rng() % damaged.size()] = static_cast<char>(rng());
        (void)client_id_of(damaged);
        // The same members behind an id that leads, as a reply or a request: the last id is the one taken.
        const long long ahead = static_cast<long long>(rng() % 2000000) - 1000000;
        // The opening brace of the text is dropped, as the new one in front replaces it: {"a":1}
        // becomes {"cid":5,"a":1} for an id of 5.
        const std::string led = std::string(rng() % 2 ? "{\"cid\":" : "{\"code\":\"request\",\"cid\":") +
                                std::to_string(ahead) + "," + text.substr(1);
        // Without members, the comma behind the leading id would be followed directly by the
        // closing brace, which is no valid object.
        if (members) {
            CHECK(client_id(led) == (named ? expected : std::optional<long long>(ahead)));
            // The short way has to answer only if no escape and no further "cid" follows, not even
            // a nested one; in other texts it may leave the work to the full reading.
            if (text.find('\\') == std::string::npos && text.find("\"cid\"") == std::string::npos)
                CHECK(leading_client_id(led).has_value());
        }
        for (const std::string& t : {text, text.substr(0, cut_at), damaged, led, led.substr(0, cut_at)})
            same_as_members(t);
    }
}

// What the plain reader takes is what a decoder reads; everything it is not sure of is left to the decoder.
void plain_values() {
    struct Case {
        const char* text;
        std::optional<std::string_view> value;
    };
    // An empty value here means that the text is left to the decoder, not that it is invalid:
    // 200.0 and an escaped text are good JSON, yet they are not taken. A value is taken only with
    // the integer code 200, an object as data and a text of plain ASCII, and the whole input must
    // be well formed, including members that are not asked for.
    const Case cases[] = {
        {"{\"cid\": 1000001, \"code\": 200, \"data\": {\"value\": \"0a1B\"}}", "0a1B"},
        {" \r\n{\"code\":200,\"data\":{\"value\":\"\"}}\t", ""},
        {"{\"code\":500,\"data\":{\"value\":\"00\"},\"code\":200}", "00"},       // the last member of a name
        {"{\"data\":{\"value\":\"00\"},\"data\":{\"value\":\"11\",\"x\":[1,-2.5e+3,true,null,{}]},\"code\":200}", "11"},
        {"{\"code\":200,\"data\":{\"value\":\"00\",\"value\":\"22\"}}", "22"},
        {"{\"code\":200,\"data\":{\"value\":\"00\"},\"data\":5}", std::nullopt},  // the last data is no object
        {"{\"code\":200,\"data\":{\"value\":7}}", std::nullopt},
        {"{\"code\":200,\"data\":{}}", std::nullopt},
        {"{\"code\":200}", std::nullopt},
        {"{\"code\":200.0,\"data\":{\"value\":\"00\"}}", std::nullopt},
        {"{\"code\":230,\"data\":{\"value\":\"00\"}}", std::nullopt},
        {"{\"code\":200,\"data\":{\"value\":\"0\\u0030\"}}", std::nullopt},      // an escape
        {"{\"code\":200,\"data\":{\"value\":\"\xc3\xa4\"}}", std::nullopt},       // beyond ASCII
        {"{\"code\":200,\"data\":{\"value\":\"a\tb\"}}", std::nullopt},           // a control character
        {"{\"code\":200,\"data\":{\"value\":\"00\"},}", std::nullopt},            // a trailing comma
        {"{\"code\":200,\"data\":{\"value\":\"00\"},\"x\":[1,]}", std::nullopt},
        {"{\"code\":200,\"data\":{\"value\":\"00\"},\"x\":01}", std::nullopt},    // a leading zero
        {"{\"code\":200,\"data\":{\"value\":\"00\"},\"x\":1.}", std::nullopt},
        {"{\"code\":200,\"data\":{\"value\":\"00\"},\"x\":NaN}", std::nullopt},
        {"{\"code\":200,\"data\":{\"value\":\"00\"},\"x\":tru}", std::nullopt},
        {"{\"code\":200,\"data\":{\"value\":\"00\"}} x", std::nullopt},
        {"{\"code\":200,\"data\":{\"value\":\"00\"}", std::nullopt},
        {"[{\"code\":200,\"data\":{\"value\":\"00\"}}]", std::nullopt},
    };
    for (const Case& c : cases) CHECK(plain_ok_value(c.text) == c.value);
}

}  // namespace

int main() {
    // One generator feeds all the random cases in turn, so a change to the draws in one of them
    // also changes the inputs of those that run after it.
    std::mt19937 rng(20261214);
    exact_bytes();
    quoting();
    round_trip(rng);
    random_bytes(rng);
    client_ids();
    random_client_ids(rng);
    plain_values();
    if (failures) std::fprintf(stderr, "%d failures\n", failures);
    return failures ? 1 : 0;
}
