// Name conversions of record keys: MATLAB field names, ASCII transliteration and
// splitting of camel-case words. Plain text in, plain text out.
#pragma once

#include <string>
#include <string_view>

namespace tv::utility::records {

// German umlauts, sharp s and the accented a and e, each with its ASCII spelling.
struct AsciiSpelling {
    char32_t letter;
    const char* ascii;
};
extern const AsciiSpelling kAsciiSpellings[11];

// The letters of kAsciiSpellings written in ASCII.
std::u32string to_ascii(std::u32string_view name);

// A MATLAB field name: ASCII letters, digits and underscores (and full stops when
// `dot`), single underscores, none at the ends; a name of digits only gets the
// prefix "index_" (with `index`) or "subIdx_".
std::u32string matlab_field_name(std::u32string_view name, bool index, bool dot);

// One blank put between any character and a following ASCII capital, matches
// taken left to right without overlap (a character is never a line break).
std::u32string split_capitals(std::u32string_view text);

}  // namespace tv::utility::records
