// The plain part of reading an HTTP reply's header block: which lines the library's generic header
// parser would take as one "Name: value" field each, and what it would store for them. No Python types.
#pragma once

#include <optional>
#include <string_view>

namespace tv::framework::http_head {

struct Field {
    std::string_view name;
    std::string_view value;
};

// The line that ends a header block: a bare line end.
bool is_blank(std::string_view line);

// A header line (with its line end) read as the generic parser stores it: the name up to the first
// colon, the value with leading blanks and the line end stripped. None for any line it would read in
// another way: no line end, a carriage return inside, a continuation, an envelope line, an empty name or
// one with a character outside visible ASCII.
std::optional<Field> plain_field(std::string_view line);

// Whether the value of a content type names a kind whose body the generic parser reads further
// ("message" or "multipart", in any case).
bool nested_content_type(std::string_view value);

// ASCII case-insensitive equality (the names of plain fields are ASCII).
bool same_name(std::string_view a, std::string_view b);

}  // namespace tv::framework::http_head
