// Text helpers of the Balluff web pages: the marker search in page lines, URL form encoding and the
// basic-authentication value. Plain C++ over UTF-8 text (lone surrogates encoded as three bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tv::balluff::web {

// The value of a named marker in `lines`: the first line holding `name` that has, among the `max_lines`
// lines starting `add_lines` below it, a line holding `prefix`; the value runs from after `prefix` to the
// next `suffix`, which may lie in the following lines (joined without separator, `max_lines` searches in
// all). The value comes back stripped of white space. Nothing when no line fits or the lines run out.
std::optional<std::string> find_line_value(std::span<const std::string> lines, std::string_view name,
                                           std::int64_t add_lines, std::string_view prefix,
                                           std::string_view suffix, std::int64_t max_lines);

// `text` without leading and trailing white space (the characters Python's str.isspace accepts).
std::string_view strip_space(std::string_view text);

// application/x-www-form-urlencoded: key=value pairs joined by "&", each byte outside the letters,
// digits and "_.-~" percent-encoded, blanks as "+".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// The value of a basic Authorization header for `credentials` ("user:password" in UTF-8), sent as
// Latin-1; nothing when a character lies outside Latin-1.
std::optional<std::string> basic_auth_value(std::string_view credentials);

}  // namespace tv::balluff::web
