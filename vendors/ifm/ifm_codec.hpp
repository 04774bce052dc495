// The ifm USB serial frame and the JSON text pieces of an IoT-Core request, in plain C++.
//
// Frame: 0x01 0x01, ten ASCII characters of the payload length N XOR 0x1000000000 in upper-case hex,
// then the N payload bytes.
#pragma once

#include "common/family/bytes.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tv::ifm {

using family::ByteSpan;
using family::Bytes;

constexpr std::size_t header_size = 12;
constexpr uint64_t length_mark = 0x1000000000ULL;
// The longest body the link reads; a longer announced length is a framing error.
constexpr uint64_t max_body = 16ULL * 1024 * 1024;

// `text` as a JSON string literal, quotes included: `"` `\` and control characters escaped, every
// character outside ASCII as \u escapes (a pair for those beyond the BMP). `text` is UTF-8; a byte that
// starts no valid sequence comes out as \ufffd.
std::string json_quote(std::string_view text);

// The frame of `payload`.
Bytes frame(ByteSpan payload);
Bytes frame(std::string_view payload);

struct Header {
    enum Status {
        Ok,
        Short,     // fewer than 12 bytes
        BadStart,  // not 0x01 0x01
        NotHex,    // a length character that is no hex digit
        TooLong,   // a body longer than max_body
    };
    Status status = Short;
    uint64_t length = 0;  // the body length (Ok only)
};

// Checks a header read, in the order Short, BadStart, NotHex, TooLong.
Header parse_header(ByteSpan header);

using family::hex_dotted;

// Cuts whole frames off the front of a byte stream.
struct Cut {
    enum Kind {
        Frame,     // a whole frame: body at [body, body + length), `used` bytes consumed
        NeedMore,  // a frame begun but not whole; nothing consumed
        Junk,      // `used` bytes (at least one) that begin no frame
    };
    Kind kind = NeedMore;
    std::size_t used = 0;
    std::size_t body = 0;
    std::size_t length = 0;
};
Cut cut(ByteSpan stream);

// One member at the top level of a JSON object text: its key, escapes resolved, and where its value's text
// stands in the object text: [first, last).
struct JsonMember {
    std::string key;
    std::size_t first = 0;
    std::size_t last = 0;
};

// Visits the top-level members of the JSON object text `json` in order. True when the text is one whole
// object (white space around it allowed); false where it stops being one, after the members before that.
bool json_members(std::string_view json, const std::function<void(const JsonMember&)>& visit);

// The text of a JSON string literal, escapes resolved (\u escapes as UTF-8); nothing for any other text.
std::optional<std::string> json_string(std::string_view literal);

// The client id of a request or reply: the top-level "cid" member of its object text (the last one, as a
// JSON decoder takes it). A text cut short still shows the members before the cut.
struct ClientId {
    bool whole = false;               // the text is one whole object
    bool named = false;               // it has a "cid" member, of any value
    std::size_t first = 0;            // where that member's value stands: [first, last)
    std::size_t last = 0;
    bool integer = false;             // the value is an integer literal
    std::optional<long long> value;   // that integer, when it fits
};
ClientId client_id_of(std::string_view json);
// The same without reading the whole text (`whole` stays false), for a text that begins with the id, as the
// masters' replies do, or with the code and the id, as the requests do, and names no other "cid" and holds no
// escape behind it: what `client_id_of` gives it in every other field. Nothing for any other text.
std::optional<ClientId> leading_client_id(std::string_view json);
// That id, else what `client_id_of` gives: `whole` is read only of a text whose id does not lead it.
ClientId client_id_in(std::string_view json);

// A reply read without a JSON decoder: the text of its top-level "data" object's "value" when the reply is
// a plain object (ASCII, strings without escapes, numbers and literals as a strict decoder reads them) whose
// top-level "code" is the integer 200 and whose last "data" is an object with a last "value" string. Nothing
// for any other text: the decoder then says what it holds.
std::optional<std::string_view> plain_ok_value(std::string_view reply);

// The integer client id of a text, when it carries one.
std::optional<long long> client_id(std::string_view text);

// The text with the integer of its client id replaced by `id`; unchanged when it has no integer one.
std::string with_client_id(std::string_view text, long long id);
// The same with `at`, the client id of `text` as `client_id_of` gave it.
std::string with_client_id(std::string_view text, long long id, const ClientId& at);

}  // namespace tv::ifm
