#include "utility/records/field_names.hpp"

namespace tv::utility::records {

namespace {

bool is_ascii_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }

bool is_field_char(char32_t c, bool dot) {
    return (c >= U'a' && c <= U'z') || is_ascii_upper(c) || (c >= U'0' && c <= U'9') || c == U'_' ||
           (dot && c == U'.');
}

const char* ascii_spelling(char32_t c) {
    if (c < 0x80) return nullptr;
    for (const AsciiSpelling& s : kAsciiSpellings)
        if (s.letter == c) return s.ascii;
    return nullptr;
}

}  // namespace

const AsciiSpelling kAsciiSpellings[11] = {{U'ä', "ae"}, {U'ö', "oe"}, {U'ü', "ue"}, {U'Ä', "Ae"},
                                           {U'Ö', "Oe"}, {U'Ü', "Ue"}, {U'ß', "ss"}, {U'é', "e"},
                                           {U'è', "e"},  {U'á', "a"},  {U'à', "a"}};

std::u32string to_ascii(std::u32string_view name) {
    std::u32string out;
    out.reserve(name.size());
    for (char32_t c : name) {
        if (const char* ascii = ascii_spelling(c)) {
            for (; *ascii; ++ascii) out += static_cast<char32_t>(*ascii);
        } else {
            out += c;
        }
    }
    return out;
}

std::u32string matlab_field_name(std::u32string_view name, bool index, bool dot) {
    std::u32string ascii = to_ascii(name);
    // Every other character becomes "_", and runs of "_" shrink to one.
    std::u32string out;
    out.reserve(ascii.size());
    for (char32_t c : ascii) {
        if (c == U'\\' || !is_field_char(c, dot)) c = U'_';
        if (c == U'_' && !out.empty() && out.back() == U'_') continue;
        out += c;
    }
    size_t first = out.find_first_not_of(U'_');
    if (first == std::u32string::npos) return {};
    size_t last = out.find_last_not_of(U'_');
    out = out.substr(first, last - first + 1);
    bool digits = true;
    for (char32_t c : out) digits = digits && c >= U'0' && c <= U'9';
    if (digits) out = (index ? U"index_" : U"subIdx_") + out;
    return out;
}

std::u32string split_capitals(std::u32string_view text) {
    std::u32string out;
    out.reserve(text.size() + text.size() / 2);
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != U'\n' && i + 1 < text.size() && is_ascii_upper(text[i + 1])) {
            out += text[i];
            out += U' ';
            out += text[i + 1];
            i += 2;
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace tv::utility::records
