// The plain reading of HTTP header lines: which lines are read as one "Name: value" field, and the name
// and value they give (built with bounds-checked containers).
#include "framework/transport/http_head.hpp"
#include "tests/cpp/check.hpp"

#include <string>

using namespace tv::framework::http_head;

namespace {

bool field_is(std::string_view line, std::string_view name, std::string_view value) {
    auto f = plain_field(line);
    return f && f->name == name && f->value == value;
}

void field_cases() {
    CHECK(field_is("Content-Length: 12\r\n", "Content-Length", "12"));
    CHECK(field_is("X:v\n", "X", "v"));
    CHECK(field_is("X: \t a: b  \r\n", "X", "a: b  "));
    CHECK(field_is("X:\r\n", "X", ""));
    CHECK(field_is("X:  \t\r\n", "X", ""));
    CHECK(field_is("X: caf\xe9\r\n", "X", "caf\xe9"));
    CHECK(field_is("!#$%&'*+-.^_`|~0-9;<=>?@[]{}: v\r\n", "!#$%&'*+-.^_`|~0-9;<=>?@[]{}", "v"));
    // Lines read otherwise: no line end, a carriage return inside, continuations, envelope lines, an empty
    // name, a name with a blank, a control or a character beyond ASCII, no colon.
    for (std::string line : {"X: 1", "X: 1\r", "X: a\rb\r\n", "X: a\r\r\n", " X: 1\r\n", "\tcont\r\n",
                             "From someone\r\n", ": v\r\n", "X Y: 1\r\n", "X : 1\r\n", "X\x01: 1\r\n",
                             "X\x7f: 1\r\n", "X\xe9: 1\r\n", "garbage\r\n", "\r\n", "\n", ""})
        CHECK(!plain_field(line));
    CHECK(!plain_field(std::string("X\0Y: 1\r\n", 8)));
    CHECK(field_is(std::string("X: a\0b\r\n", 8), "X", std::string("a\0b", 3)));
}

void other_cases() {
    CHECK(is_blank("\r\n") && is_blank("\n"));
    CHECK(!is_blank("") && !is_blank("\r") && !is_blank(" \r\n") && !is_blank("\r\n\r\n"));
    CHECK(nested_content_type("multipart/mixed; boundary=x") && nested_content_type(" MESSAGE/rfc822"));
    CHECK(nested_content_type("text/plain; x=MultiPart"));
    CHECK(!nested_content_type("application/json") && !nested_content_type("") && !nested_content_type("messag"));
    CHECK(same_name("Content-Length", "content-length") && same_name("", ""));
    CHECK(!same_name("Content-Length", "content-lengt") && !same_name("a", "b") && !same_name("[", "{"));
}

}  // namespace

int main() {
    field_cases();
    other_cases();
    return tv::test::failures == 0 ? 0 : 1;
}
