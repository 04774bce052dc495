#include "vendors/ifm/ifm_codec.hpp"

#include <charconv>
#include <climits>
#include <cstring>

namespace tv::ifm {

namespace {

void append_u_escape(std::string& out, unsigned unit) {
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
}

// The code point at `i` of `text` and the bytes it takes; 0xFFFD and 1 for a broken sequence.
std::pair<uint32_t, std::size_t> next_code_point(std::string_view text, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t lead = b(i);
    std::size_t n;
    uint32_t cp;
    if (lead < 0x80) return {lead, 1};
    if ((lead & 0xE0) == 0xC0) {
        n = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        n = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        n = 4;
        cp = lead & 0x07;
    } else {
        return {0xFFFD, 1};
    }
    if (i + n > text.size()) return {0xFFFD, 1};
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
    return {cp, n};
}

int hex_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The bytes a quoted text cannot carry as they are: controls, the quote, the backslash and all of 0x80 and above.
struct QuoteStops {
    bool stop[256] = {};
    constexpr QuoteStops() {
        for (int c = 0; c < 256; ++c) stop[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
    }
};
constexpr QuoteStops quote_stops{};

std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        // A run of characters that stand as they are is copied at once.
        std::size_t plain = i;
        while (plain < text.size() && !quote_stops.stop[static_cast<uint8_t>(text[plain])]) ++plain;
        out.append(text.data() + i, plain - i);
        i = plain;
        if (i >= text.size()) break;
        const auto [cp, n] = next_code_point(text, i);
        i += n;
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (cp < 0x20) {
            append_u_escape(out, cp);
        } else if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            append_u_escape(out, cp);
        } else {
            const uint32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        }
    }
    out += '"';
    return out;
}

Bytes frame(ByteSpan payload) {
    static const char digits[] = "0123456789ABCDEF";
    const uint64_t field = static_cast<uint64_t>(payload.size()) ^ length_mark;
    char len[16];
    std::size_t n = 0;
    for (uint64_t v = field; v; v >>= 4) len[n++] = digits[v & 0xF];
    Bytes out;
    out.reserve(2 + n + payload.size());
    out.push_back(0x01);
    out.push_back(0x01);
    while (n) out.push_back(static_cast<uint8_t>(len[--n]));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes frame(std::string_view payload) {
    return frame(ByteSpan(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

Header parse_header(ByteSpan header) {
    Header h;
    if (header.size() < header_size) {
        h.status = Header::Short;
        return h;
    }
    if (header[0] != 0x01 || header[1] != 0x01) {
        h.status = Header::BadStart;
        return h;
    }
    uint64_t v = 0;
    for (std::size_t i = 2; i < header_size; ++i) {
        const int d = hex_value(header[i]);
        if (d < 0) {
            h.status = Header::NotHex;
            return h;
        }
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    v ^= length_mark;
    if (v > max_body) {
        h.status = Header::TooLong;
        return h;
    }
    h.status = Header::Ok;
    h.length = v;
    return h;
}

Cut cut(ByteSpan stream) {
    Cut c;
    if (stream.empty()) return c;
    // Bytes before the next 0x01 0x01 begin no frame.
    std::size_t start = 0;
    while (start < stream.size() && !(stream[start] == 0x01 && (start + 1 == stream.size() || stream[start + 1] == 0x01)))
        ++start;
    if (start > 0) {
        c.kind = Cut::Junk;
        c.used = start;
        return c;
    }
    if (stream.size() < header_size) return c;
    const Header h = parse_header(stream.first(header_size));
    if (h.status != Header::Ok) {
        c.kind = Cut::Junk;
        c.used = 1;
        return c;
    }
    if (stream.size() - header_size < h.length) return c;
    c.kind = Cut::Frame;
    c.body = header_size;
    c.length = static_cast<std::size_t>(h.length);
    c.used = header_size + c.length;
    return c;
}

namespace {

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The bytes that end a run of plain characters in a JSON string: the quote, the backslash and controls.
struct StringStops {
    bool stop[256] = {};
    constexpr StringStops() {
        for (int c = 0; c < 0x20; ++c) stop[c] = true;
        stop[static_cast<uint8_t>('"')] = stop[static_cast<uint8_t>('\\')] = true;
    }
};
constexpr StringStops string_stops{};

// The length of the run of plain string characters at the start of [p, p + n).
inline std::size_t plain_length(const char* p, std::size_t n) {
    std::size_t k = 0;
    while (k < n && !string_stops.stop[static_cast<uint8_t>(p[k])]) ++k;
    return k;
}

// A reader of JSON text at `i`. Strings and the nesting are checked; numbers and the literals are taken as
// the run of characters up to the next delimiter.
struct Scan {
    std::string_view s;
    std::size_t i = 0;

    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    }
    bool eat(char c) {
        ws();
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    // Four hex digits at `i`.
    std::optional<uint32_t> unit() {
        if (s.size() - i < 4) return std::nullopt;
        uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int d = hex_value(static_cast<uint8_t>(s[i + k]));
            if (d < 0) return std::nullopt;
            v = v * 16 + static_cast<uint32_t>(d);
        }
        i += 4;
        return v;
    }
    // The end of the run of characters from `k` that stand in a string as they are.
    std::size_t plain_run(std::size_t k) const { return k + plain_length(s.data() + k, s.size() - k); }
    std::optional<std::string> string() {
        ws();
        if (i >= s.size() || s[i] != '"') return std::nullopt;
        std::string out;
        ++i;
        for (;;) {
            const std::size_t run = plain_run(i);
            out.append(s.data() + i, run - i);
            i = run;
            if (i >= s.size()) return std::nullopt;
            const char c = s[i++];
            if (c == '"') return out;
            if (c != '\\' || i >= s.size()) return std::nullopt;
            switch (const char e = s[i++]) {
                case '"':
                case '\\':
                case '/': out += e; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::optional<uint32_t> cp = unit();
                    if (!cp) return std::nullopt;
                    if (*cp >= 0xD800 && *cp < 0xDC00 && s.size() - i >= 6 && s[i] == '\\' && s[i + 1] == 'u') {
                        const std::size_t back = i;
                        i += 2;
                        const std::optional<uint32_t> low = unit();
                        if (low && *low >= 0xDC00 && *low < 0xE000)
                            cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                        else
                            i = back;
                    }
                    append_utf8(out, *cp >= 0xD800 && *cp < 0xE000 ? 0xFFFD : *cp);
                    break;
                }
                default: return std::nullopt;
            }
        }
    }
    // Passes over a string as `string` reads it, without making its text. `escaped`: it holds an escape.
    bool pass_string(bool* escaped = nullptr) {
        ws();
        if (i >= s.size() || s[i] != '"') return false;
        ++i;
        for (;;) {
            i = plain_run(i);
            if (i >= s.size()) return false;
            const char c = s[i++];
            if (c == '"') return true;
            if (c != '\\' || i >= s.size()) return false;
            if (escaped) *escaped = true;
            switch (s[i++]) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't': break;
                // Each half of a surrogate pair is an escape of four digits of its own.
                case 'u':
                    if (!unit()) return false;
                    break;
                default: return false;
            }
        }
    }
    // Skips one value; false when it is not well formed.
    bool skip(int depth) {
        if (depth > 64) return false;
        ws();
        if (i >= s.size()) return false;
        const char c = s[i];
        if (c == '"') return pass_string();
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++i;
            if (eat(close)) return true;
            for (;;) {
                if (c == '{' && (!pass_string() || !eat(':'))) return false;
                if (!skip(depth + 1)) return false;
                if (eat(close)) return true;
                if (!eat(',')) return false;
            }
        }
        const std::size_t start = i;
        while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ':' && s[i] != '"' &&
               s[i] != ' ' && s[i] != '\t' && s[i] != '\r' && s[i] != '\n')
            ++i;
        return i > start;
    }
};

}  // namespace

bool json_members(std::string_view json, const std::function<void(const JsonMember&)>& visit) {
    Scan sc{json};
    if (!sc.eat('{')) return false;
    if (!sc.eat('}')) {
        for (;;) {
            JsonMember m;
            std::optional<std::string> key = sc.string();
            if (!key || !sc.eat(':')) return false;
            sc.ws();
            m.first = sc.i;
            if (!sc.skip(0)) return false;
            m.last = sc.i;
            m.key = std::move(*key);
            visit(m);
            if (sc.eat('}')) break;
            if (!sc.eat(',')) return false;
        }
    }
    sc.ws();
    return sc.i == json.size();
}

std::optional<std::string> json_string(std::string_view literal) {
    Scan sc{literal};
    std::optional<std::string> text = sc.string();
    if (!text || sc.i != literal.size()) return std::nullopt;
    return text;
}

namespace {

// Takes the member at [first, last) of `json` as the client id.
void note_client_id(ClientId& id, std::string_view json, std::size_t first, std::size_t last) {
    id.named = true;
    id.first = first;
    id.last = last;
    const char* p = json.data() + first;
    const char* const end = json.data() + last;
    const bool negative = p < end && *p == '-';
    p += negative ? 1 : 0;
    bool integer = p < end;
    // Eighteen digits fit whatever they are; only a longer run is checked digit by digit.
    const bool short_run = end - p <= 18;
    long long n = 0;
    bool fits = true;
    for (; integer && p < end; ++p) {
        const long long d = static_cast<unsigned char>(*p) - '0';
        if (d < 0 || d > 9)
            integer = false;
        else if (!short_run && n > (LLONG_MAX - d) / 10)
            fits = false;
        else
            n = n * 10 + d;
    }
    id.integer = integer;
    id.value.reset();
    if (integer && fits) id.value = negative ? -n : n;
}

// Whether "cid" stands in `text` as a string of its own.
bool names_cid(std::string_view text) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, 'c', static_cast<std::size_t>(end - p)))); ++p)
        if (p > begin && p[-1] == '"' && end - p >= 4 && std::memcmp(p, "cid\"", 4) == 0) return true;
    return false;
}

}  // namespace

ClientId client_id_of(std::string_view json) {
    ClientId id;
    // The members as `json_members` reads them; a key is made into text only when it holds an escape.
    Scan sc{json};
    if (!sc.eat('{')) return id;
    if (!sc.eat('}')) {
        for (;;) {
            sc.ws();
            const std::size_t key_at = sc.i;
            bool escaped = false;
            if (!sc.pass_string(&escaped)) return id;
            const std::size_t key_end = sc.i;
            if (!sc.eat(':')) return id;
            sc.ws();
            const std::size_t first = sc.i;
            if (!sc.skip(0)) return id;
            bool is_cid;
            if (escaped) {
                Scan key{json, key_at};
                is_cid = key.string() == std::optional<std::string>("cid");
            } else {
                is_cid = json.substr(key_at, key_end - key_at) == "\"cid\"";
            }
            if (is_cid) note_client_id(id, json, first, sc.i);
            if (sc.eat('}')) break;
            if (!sc.eat(',')) return id;
        }
    }
    sc.ws();
    id.whole = sc.i == json.size();
    return id;
}

std::optional<ClientId> leading_client_id(std::string_view json) {
    static constexpr std::string_view reply_head = "{\"cid\":";
    static constexpr std::string_view request_head = "{\"code\":\"request\",\"cid\":";
    std::size_t first;
    if (json.substr(0, reply_head.size()) == reply_head)
        first = reply_head.size();
    else if (json.substr(0, request_head.size()) == request_head)
        first = request_head.size();
    else
        return std::nullopt;
    std::size_t last = first + (first < json.size() && json[first] == '-' ? 1 : 0);
    const std::size_t digits = last;
    while (last < json.size() && json[last] >= '0' && json[last] <= '9') ++last;
    if (last == digits || last - digits > 18 || last >= json.size() || (json[last] != ',' && json[last] != '}'))
        return std::nullopt;
    // Another member of the name behind it, plainly or in escapes, would be the one a decoder takes.
    const std::string_view rest = json.substr(last);
    if (std::memchr(rest.data(), '\\', rest.size()) || names_cid(rest)) return std::nullopt;
    ClientId id;
    note_client_id(id, json, first, last);
    return id;
}

namespace {

// A strict reader of the plain JSON that `plain_ok_value` takes; false for anything else.
struct Plain {
    std::string_view s;
    std::size_t i = 0;

    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    }
    bool at(char c) const { return i < s.size() && s[i] == c; }
    bool digits() {
        const std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i > start;
    }
    // A string without escapes; its text in `out`.
    bool string(std::string_view* out = nullptr) {
        if (!at('"')) return false;
        const std::size_t start = ++i;
        i += plain_length(s.data() + i, s.size() - i);
        if (i >= s.size() || s[i] != '"') return false;
        if (out) *out = s.substr(start, i - start);
        ++i;
        return true;
    }
    // A number as the decoder's pattern reads it; `integer` when it has no fraction and no exponent.
    bool number(bool* integer = nullptr) {
        const std::size_t start = i;
        if (at('-')) ++i;
        if (at('0')) {
            ++i;
        } else if (i < s.size() && s[i] >= '1' && s[i] <= '9') {
            digits();
        } else {
            return false;
        }
        bool whole = true;
        if (at('.')) {
            ++i;
            if (!digits()) return false;
            whole = false;
        }
        if (at('e') || at('E')) {
            ++i;
            if (at('+') || at('-')) ++i;
            if (!digits()) return false;
            whole = false;
        }
        if (integer) *integer = whole;
        // A number of many digits is left to the decoder and its limits.
        return i - start <= 40;
    }
    bool word(std::string_view w) {
        if (s.substr(i, w.size()) != w) return false;
        i += w.size();
        return true;
    }
    bool value(int depth) {
        if (depth > 32 || i >= s.size()) return false;
        switch (s[i]) {
            case '"': return string();
            case '{': return object(depth, nullptr);
            case '[': {
                ++i;
                ws();
                if (at(']')) {
                    ++i;
                    return true;
                }
                for (;;) {
                    if (!value(depth + 1)) return false;
                    ws();
                    if (at(']')) {
                        ++i;
                        return true;
                    }
                    if (!at(',')) return false;
                    ++i;
                    ws();
                }
            }
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default: return number();
        }
    }
    // An object; `member(key, first, last)` sees each member's value at [first, last).
    template <class Member>
    bool object(int depth, Member* member) {
        if (!at('{')) return false;
        ++i;
        ws();
        if (at('}')) {
            ++i;
            return true;
        }
        for (;;) {
            std::string_view key;
            if (!string(&key)) return false;
            ws();
            if (!at(':')) return false;
            ++i;
            ws();
            const std::size_t first = i;
            if (!value(depth + 1)) return false;
            if (member) (*member)(key, first, i);
            ws();
            if (at('}')) {
                ++i;
                return true;
            }
            if (!at(',')) return false;
            ++i;
            ws();
        }
    }
    bool object(int depth, std::nullptr_t) {
        using None = void (*)(std::string_view, std::size_t, std::size_t);
        return object<None>(depth, nullptr);
    }
};

}  // namespace

std::optional<std::string_view> plain_ok_value(std::string_view reply) {
    // ASCII only, eight bytes at a time.
    uint64_t high = 0;
    std::size_t k = 0;
    for (; k + 8 <= reply.size(); k += 8) {
        uint64_t w;
        std::memcpy(&w, reply.data() + k, 8);
        high |= w;
    }
    for (; k < reply.size(); ++k) high |= static_cast<uint8_t>(reply[k]);
    if (high & 0x8080808080808080ULL) return std::nullopt;
    Plain p{reply};
    p.ws();
    std::optional<std::pair<std::size_t, std::size_t>> code, data;
    auto top = [&](std::string_view key, std::size_t first, std::size_t last) {
        if (key == "code") code.emplace(first, last);
        if (key == "data") data.emplace(first, last);
    };
    if (!p.object(0, &top)) return std::nullopt;
    p.ws();
    if (p.i != reply.size() || !code || !data) return std::nullopt;
    if (reply.substr(code->first, code->second - code->first) != "200") return std::nullopt;
    std::optional<std::pair<std::size_t, std::size_t>> value;
    auto inner = [&](std::string_view key, std::size_t first, std::size_t last) {
        if (key == "value") value.emplace(first, last);
    };
    Plain d{reply.substr(0, data->second), data->first};
    if (!d.object(1, &inner) || !value || reply[value->first] != '"') return std::nullopt;
    return reply.substr(value->first + 1, value->second - value->first - 2);
}

ClientId client_id_in(std::string_view json) {
    std::optional<ClientId> leading = leading_client_id(json);
    return leading ? std::move(*leading) : client_id_of(json);
}

std::optional<long long> client_id(std::string_view text) { return client_id_in(text).value; }

std::string with_client_id(std::string_view text, long long id) { return with_client_id(text, id, client_id_of(text)); }

std::string with_client_id(std::string_view text, long long id, const ClientId& at) {
    if (!at.integer) return std::string(text);
    char digits[24];
    const std::to_chars_result n = std::to_chars(digits, digits + sizeof digits, id);
    std::string out;
    out.reserve(text.size() - (at.last - at.first) + static_cast<std::size_t>(n.ptr - digits));
    out.append(text.substr(0, at.first));
    out.append(digits, n.ptr);
    out.append(text.substr(at.last));
    return out;
}

}  // namespace tv::ifm
