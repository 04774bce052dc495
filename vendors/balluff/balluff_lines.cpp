#include "vendors/balluff/balluff_lines.hpp"

#include "common/family/bytes.hpp"

#include <algorithm>

namespace tv::balluff::web {

namespace {

bool lines_is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point of the sequence of `len` bytes at `p`, or nothing when it is no well-formed sequence.
std::optional<char32_t> lines_decode(const unsigned char* p, std::size_t len) {
    if (len == 1) return p[0] < 0x80 ? std::optional<char32_t>(p[0]) : std::nullopt;
    char32_t c;
    if (len == 2 && (p[0] & 0xE0) == 0xC0) c = p[0] & 0x1F;
    else if (len == 3 && (p[0] & 0xF0) == 0xE0) c = p[0] & 0x0F;
    else if (len == 4 && (p[0] & 0xF8) == 0xF0) c = p[0] & 0x07;
    else return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (p[i] & 0x3F);
    }
    return c;
}

std::size_t lines_lead_length(unsigned char b) {
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    return 0;
}

}  // namespace

std::string_view strip_space(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        const std::size_t len = lines_lead_length(p[begin]);
        if (len == 0 || len > end - begin) break;
        auto c = lines_decode(p + begin, len);
        if (!c || !lines_is_space(*c)) break;
        begin += len;
    }
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (p[start] & 0xC0) == 0x80) --start;
        auto c = lines_decode(p + start, end - start);
        if (!c || !lines_is_space(*c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::optional<std::string> find_line_value(std::span<const std::string> lines, std::string_view name,
                                           std::int64_t add_lines, std::string_view prefix,
                                           std::string_view suffix, std::int64_t max_lines) {
    if (add_lines < 0) return std::nullopt;
    const auto count = static_cast<std::int64_t>(lines.size());
    for (std::int64_t i = 0; i < count - add_lines; ++i) {
        if (lines[i].find(name) == std::string::npos) continue;
        const std::int64_t c = i + add_lines;
        for (std::int64_t k = 0; k < max_lines; ++k) {
            if (c + k >= count) return std::nullopt;
            const std::string& line = lines[c + k];
            const std::size_t pos = line.find(prefix);
            if (pos == std::string::npos) continue;
            const std::size_t start = pos + prefix.size();
            // The suffix is looked for in the line and, failing that, in the line joined with the
            // following ones; each search starts where a match could first end in the new part.
            std::string joined;
            std::string_view text = line;
            std::size_t from = start;
            for (std::int64_t n = 0; n < max_lines; ++n) {
                const std::size_t end = text.find(suffix, from);
                if (end != std::string_view::npos)
                    return std::string(strip_space(text.substr(start, end - start)));
                if (c + k + 1 + n >= count) return std::nullopt;
                if (joined.empty()) joined.assign(line);
                const std::size_t before = joined.size();
                joined += lines[c + k + 1 + n];
                text = joined;
                from = std::max(start, before + 1 > suffix.size() ? before + 1 - suffix.size() : std::size_t{0});
            }
        }
    }
    return std::nullopt;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    static const char hex[] = "0123456789ABCDEF";
    auto quote = [](std::string& out, const std::string& s) {
        for (unsigned char b : s) {
            if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' ||
                b == '.' || b == '-' || b == '~') {
                out += static_cast<char>(b);
            } else if (b == ' ') {
                out += '+';
            } else {
                out += '%';
                out += hex[b >> 4];
                out += hex[b & 0x0F];
            }
        }
    };
    std::string out;
    for (const auto& [key, value] : fields) {
        if (!out.empty()) out += '&';
        quote(out, key);
        out += '=';
        quote(out, value);
    }
    return out;
}

std::optional<std::string> basic_auth_value(std::string_view credentials) {
    std::string latin1;
    latin1.reserve(credentials.size());
    const auto* p = reinterpret_cast<const unsigned char*>(credentials.data());
    for (std::size_t i = 0; i < credentials.size();) {
        const std::size_t len = lines_lead_length(p[i]);
        if (len == 0 || len > credentials.size() - i) return std::nullopt;
        auto c = lines_decode(p + i, len);
        if (!c || *c > 0xFF) return std::nullopt;
        latin1 += static_cast<char>(*c);
        i += len;
    }
    return "Basic " + family::base64({reinterpret_cast<const uint8_t*>(latin1.data()), latin1.size()});
}

}  // namespace tv::balluff::web
