#include "vendors/rest/rest_codec.hpp"

namespace tv::rest {

namespace {

constexpr long long permission_denied = 150;

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// "* [<digits>]<no colon>: <message>" from the start of the line; the message stops at a line break.
bool match_entry(const std::string& line, std::string& code, std::string& message) {
    if (!starts_with(line, "* [")) return false;
    std::size_t i = 3;
    const std::size_t digits = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    if (i == digits || i >= line.size() || line[i] != ']') return false;
    code = line.substr(digits, i - digits);
    const std::size_t colon = line.find(':', i + 1);
    if (colon == std::string::npos || colon + 1 >= line.size() || line[colon + 1] != ' ') return false;
    const std::size_t start = colon + 2;
    const std::size_t end = line.find('\n', start);
    message = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
}

char32_t upper(char32_t c) {
    if (c >= U'a' && c <= U'z') return c - 32;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
    return c;
}

}  // namespace

MappedError map_error(const ErrorFacts& f, const std::string& address) {
    MappedError m;
    if (f.code_kind == ErrorFacts::Code::Absent || f.code_kind == ErrorFacts::Code::Zero) return m;
    if (f.iolink) {
        m.code = f.iolink_code;
        if (f.iolink_has_text) {
            m.kind = ErrorKind::IoLinkText;
            m.message = f.iolink_text;
        } else {
            m.kind = ErrorKind::IoLinkCode;
        }
        return m;
    }
    // A code that is no integer still fails the call; the exception carries -1.
    m.code = f.code_kind == ErrorFacts::Code::Integer ? f.code : -1;
    if (f.code_kind == ErrorFacts::Code::Integer && f.code == permission_denied) {
        m.kind = ErrorKind::PermissionDenied;
        m.message = f.text + " for " + address + " (" + f.code_text + ")";
    } else {
        m.kind = ErrorKind::Request;
        m.message = "Request failed for " + address + ": " + f.text + " (" + f.code_text + ")";
    }
    return m;
}

std::string strip_line(const std::string& line) {
    std::size_t b = 0, e = line.size();
    while (b < e && is_space(static_cast<unsigned char>(line[b]))) ++b;
    while (e > b && is_space(static_cast<unsigned char>(line[e - 1]))) --e;
    return line.substr(b, e - b);
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            if (start < text.size()) lines.push_back(text.substr(start));
            break;
        }
        std::size_t stop = end;
        if (stop > start && text[stop - 1] == '\r') --stop;
        lines.push_back(text.substr(start, stop - start));
        start = end + 1;
    }
    return lines;
}

std::vector<ErrorEntry> scan_error_section(const std::vector<std::string>& lines) {
    std::vector<ErrorEntry> found;
    bool heading = false, open = false;
    ErrorEntry entry;
    for (const std::string& raw : lines) {
        const std::string line = strip_line(raw);
        if (!heading && line == "## Error messages") heading = true;
        if (open) {
            if (line.empty()) {
                found.push_back(entry);
                open = false;
            } else if (starts_with(line, "- Remark: ")) {
                entry.description = line.substr(10);
            } else {
                entry.description += " " + line;
            }
        } else if (heading) {
            if (starts_with(line, "* [")) {
                std::string code, message;
                if (match_entry(line, code, message)) {
                    entry = ErrorEntry{code, message, ""};
                    open = true;
                }
            } else if (starts_with(line, "version:")) {
                break;
            }
        }
    }
    return found;
}

std::u32string display_key(const std::u32string& name) {
    if (name.empty()) return name;
    std::u32string out;
    out.reserve(name.size() + 4);
    out.push_back(upper(name[0]));
    std::size_t i = 1;
    while (i < name.size()) {
        const char32_t c = name[i];
        if (c != U'\n' && i + 1 < name.size() && name[i + 1] >= U'A' && name[i + 1] <= U'Z') {
            out.push_back(c);
            out.push_back(U' ');
            out.push_back(name[i + 1]);
            i += 2;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    if (out == U"Firmware Revision") return U"Firmware Version";
    if (out == U"Vendor Id") return U"Vendor ID";
    return out;
}

std::optional<std::size_t> find_entry(const std::vector<std::string>& entries, const std::string& last) {
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i] == last) return i;
    return std::nullopt;
}

std::optional<long long> widen_bottom(long long bottom, std::size_t got, long long limit) {
    if (bottom <= 0 || static_cast<long long>(got) < bottom || bottom >= limit) return std::nullopt;
    return bottom * 2 > limit ? limit : bottom * 2;
}

}  // namespace tv::rest
