#include "vendors/ifm/ifm_codec.hpp"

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

std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        // A run of characters that stand as they are is copied at once.
        std::size_t plain = i;
        while (plain < text.size()) {
            const unsigned char c = static_cast<unsigned char>(text[plain]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            ++plain;
        }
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

}  // namespace tv::ifm
