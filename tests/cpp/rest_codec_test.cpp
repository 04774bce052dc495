// The plain REST core: the error section scan, the display form of member names, the error mapping and
// the new-entry search, with a seeded random run over arbitrary text (built with bounds-checked containers).
#include "tests/cpp/check.hpp"
#include "vendors/rest/rest_codec.hpp"

#include <random>

using namespace tv::rest;

namespace {

// One listing holds most of the rules. The entry before the heading is ignored, a blank line
// closes an entry, a code must be digits, and the last entry is not returned because no blank line
// follows it. That leaves 101, 104, 7 and 8.
void scan_cases() {
    auto e = scan_error_section({"* [9] X: before heading", "", " ## Error messages ", "* [101] HTTP Status 500: Internal",
                                 "", "* [104] Name: Locked", "- Remark: R", "L", "", "* [7] A: B", "L1", "L2", "",
                                 "* [8] A: B", "C", "- Remark: only", "", "* [x] no: digits", "", "* [9] Last: open"});
    CHECK(e.size() == 4);
    CHECK(e[0].code == "101" && e[0].message == "Internal" && e[0].description.empty());
    // A line after the remark is joined to it with a blank.
    CHECK(e[1].code == "104" && e[1].message == "Locked" && e[1].description == "R L");
    // Without a remark the description starts empty and each line is appended after a blank, hence
    // the leading one.
    CHECK(e[2].description == " L1 L2");
    // The remark replaces what was gathered before it, so "C" is gone.
    CHECK(e[3].description == "only");
    // The heading is matched with its exact case and exactly two hash signs.
    CHECK(scan_error_section({"## error messages", "* [1] a: b", ""}).empty());
    CHECK(scan_error_section({"### Error messages", "* [1] a: b", ""}).empty());
    // "version:" ends the scan outside an entry only.
    e = scan_error_section({"## Error messages", "* [1] a: b", "version: 2", "", "version: 3", "* [2] c: d", ""});
    // The first "version:" falls inside entry 1 and becomes description text. The second comes
    // after the closing blank line and stops the scan, so entry 2 is never seen.
    CHECK(e.size() == 1 && e[0].description == " version: 2");
    // An entry line whose first colon is not followed by a blank does not match.
    CHECK(scan_error_section({"## Error messages", "* [1] a:b: c", ""}).empty());
    e = scan_error_section({"## Error messages", "* [12] HTTP Status 4: m: with colon", ""});
    // Only the part up to the first colon and blank is removed; later colons belong to the
    // message.
    CHECK(e.size() == 1 && e[0].message == "m: with colon");
    // The lines are "a", "b", an empty one and "c": a carriage return with its line feed ends one
    // line, not two.
    CHECK(split_lines("a\nb\r\n\nc").size() == 4);
    CHECK(split_lines("").empty());
    CHECK(strip_line(" \t x \x1f") == "x");
}

void key_cases() {
    CHECK(display_key(U"macAddress") == U"Mac Address");
    // This name and vendorId have fixed display forms; splitting at the capital alone would give
    // "Firmware Revision" and "Vendor Id".
    CHECK(display_key(U"firmwareRevision") == U"Firmware Version");
    CHECK(display_key(U"vendorId") == U"Vendor ID");
    // A blank is added before the capital even where one already stands, giving two.
    CHECK(display_key(U"a B") == U"A  B");
    // In a run of capitals only the last is set apart.
    CHECK(display_key(U"ABC") == U"AB C");
    CHECK(display_key(U"x") == U"X");
    CHECK(display_key(U"") == U"");
    CHECK(display_key(U"\u00e9tatX") == U"\u00c9tat X");
    // A line break in front of the capital keeps the blank from being added.
    CHECK(display_key(U"a\nB") == U"A\nB");
}

// The cases build on one ErrorFacts step by step, so each keeps the fields set before it and their
// order matters.
void error_cases() {
    ErrorFacts f;
    CHECK(map_error(f, "h").kind == ErrorKind::None);
    f.code_kind = ErrorFacts::Code::Integer;
    f.code = 150;
    f.code_text = "150";
    f.text = "T";
    MappedError m = map_error(f, "h");
    CHECK(m.kind == ErrorKind::PermissionDenied && m.message == "T for h (150)" && m.code == 150);
    f.code = 5;
    f.code_text = "5";
    // The text "None" is printed like any other text.
    f.text = "None";
    m = map_error(f, "h");
    CHECK(m.kind == ErrorKind::Request && m.message == "Request failed for h: None (5)" && m.code == 5);
    // The IO-Link facts take precedence over code 5, which is still set. Once a text is present it
    // becomes the whole message, without the host, and the code reported is the IO-Link one.
    f.iolink = true;
    f.iolink_code = 0x8011;
    CHECK(map_error(f, "h").kind == ErrorKind::IoLinkCode);
    f.iolink_has_text = true;
    f.iolink_text = "I";
    m = map_error(f, "h");
    CHECK(m.kind == ErrorKind::IoLinkText && m.message == "I" && m.code == 0x8011);
    ErrorFacts other;
    other.code_kind = ErrorFacts::Code::Other;
    other.code_text = "150";
    // A code that is not an integer is never read from its text: "150" here gives a plain request
    // error with code -1, not a denied permission.
    CHECK(map_error(other, "h").kind == ErrorKind::Request && map_error(other, "h").code == -1);
}

// A position counts from zero and is empty when nothing matches. The bottom widens only if the
// second number reaches it: 5 with 5 gives 10, 5 with 4 gives nothing. It stops at 100, and 0 is
// not widened.
void search_cases() {
    CHECK(find_entry({"a", "b", "c"}, "b") == 1u);
    CHECK(!find_entry({"a"}, "x"));
    CHECK(widen_bottom(5, 5) == 10);
    CHECK(widen_bottom(80, 80) == 100);
    CHECK(!widen_bottom(100, 100));
    CHECK(!widen_bottom(5, 4));
    CHECK(!widen_bottom(0, 0));
}

// Strings together up to eleven pieces, mostly the markers the scanner looks for, so that random
// lines often come close to real entries. About a quarter are single raw bytes, and the two halves
// of a UTF-8 letter are separate pieces, so invalid text occurs as well.
std::string random_text(std::mt19937& rng) {
    static const char pieces[][20] = {"* [", "]", ": ", ":", "- Remark: ", "## Error messages", "version:", " ",
                                      "\n", "\r", "1", "42", "x", "\xc3", "\xa9", "A", "\x1f", ""};
    std::string s;
    int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
        if (rng() % 4 == 0)
            s.push_back(static_cast<char>(rng() % 256));
        else
            s += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
    }
    return s;
}

void random_run() {
    std::mt19937 rng(20261214);
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::string> lines;
        int n = static_cast<int>(rng() % 10);
        for (int i = 0; i < n; ++i) lines.push_back(random_text(rng));
        for (const ErrorEntry& e : scan_error_section(lines)) {
            CHECK(!e.code.empty());
            for (char c : e.code) CHECK(c >= '0' && c <= '9');
        }
        auto split = split_lines(random_text(rng));
        for (const auto& l : split) CHECK(l.find('\n') == std::string::npos);
        std::u32string key;
        int k = static_cast<int>(rng() % 8);
        // Two thirds of the characters lie between 'A' and 'z' (65 + 57 = 122), which makes
        // capitals frequent; the rest are any value below 0x300.
        for (int i = 0; i < k; ++i) key.push_back(static_cast<char32_t>(rng() % 3 ? 'A' + rng() % 58 : rng() % 0x300));
        std::u32string shown = display_key(key);
        CHECK(shown.size() >= key.size() || shown == U"Vendor ID");
        ErrorFacts f;
        f.code_kind = static_cast<ErrorFacts::Code>(rng() % 4);
        f.code = static_cast<long long>(rng());
        f.code_text = random_text(rng);
        f.text = random_text(rng);
        f.iolink = rng() % 2;
        f.iolink_has_text = rng() % 2;
        f.iolink_text = random_text(rng);
        // The result is not examined: the call only has to return without an exception or a bounds
        // failure.
        map_error(f, random_text(rng));
        std::vector<std::string> entries;
        // Reuses n from the lines above, so the list is sometimes empty, where any position found
        // would fail the check.
        for (int i = 0; i < n; ++i) entries.push_back(random_text(rng));
        auto at = find_entry(entries, random_text(rng));
        if (at) CHECK(*at < entries.size());
        // Bottoms run from -10 to 109, covering negative values and ones already past the limit of
        // 100.
        auto wider = widen_bottom(static_cast<long long>(rng() % 120) - 10, rng() % 130);
        if (wider) CHECK(*wider > 0 && *wider <= 100);
    }
}

}  // namespace

int main() {
    scan_cases();
    key_cases();
    error_cases();
    search_cases();
    random_run();
    return tv::test::failures == 0 ? 0 : 1;
}
