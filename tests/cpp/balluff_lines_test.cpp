// Web page text helpers: fixed cases and seeded random pages of arbitrary bytes against a plain search
// that joins whole lines.
#include "vendors/balluff/balluff_lines.hpp"
#include "tests/cpp/check.hpp"
#include "common/family/bytes.hpp"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace tv::balluff::web;

namespace {

using tv::test::failures;

// The search as it reads, joining the following lines in full.
std::optional<std::string> plain_search(const std::vector<std::string>& lines, const std::string& name, long add,
                                        const std::string& prefix, const std::string& suffix, long max_lines) {
    // The count is signed so that count - add may fall below zero on a short page, and the loop
    // then makes no turn. add must not be negative here, as i would then run past the last line.
    const long count = static_cast<long>(lines.size());
    for (long i = 0; i < count - add; ++i) {
        if (lines[i].find(name) == std::string::npos) continue;
        for (long k = 0; k < max_lines; ++k) {
            // Leaving the whole search here loses nothing: a later line with the name would only
            // start at lines already tried from this one.
            if (i + add + k >= count) return std::nullopt;
            std::string text = lines[i + add + k];
            const std::size_t pos = text.find(prefix);
            if (pos == std::string::npos) continue;
            const std::size_t start = pos + prefix.size();
            // max_lines bounds the tries, and the first is on the line alone, so the suffix may
            // end at most max_lines - 1 lines further down. Lines are joined without a separator,
            // so a suffix split by a line end is found too.
            for (long n = 0; n < max_lines; ++n) {
                const std::size_t end = text.find(suffix, start);
                if (end != std::string::npos) return std::string(strip_space(text.substr(start, end - start)));
                if (i + add + k + 1 + n >= count) return std::nullopt;
                text += lines[i + add + k + 1 + n];
            }
        }
    }
    return std::nullopt;
}

void fixed_cases() {
    const std::vector<std::string> page = {"<td>Order Code:</td>", "<td> BNI0085 </td>", "<td>Name:</td>",
                                           "<td>two", " lines</t", "d>"};
    CHECK(find_line_value(page, ">Order Code:<", 1, ">", "</td>", 3) == "BNI0085");
    // The value starts in "<td>two" and its suffix is split over " lines</t" and "d>", which takes
    // three tries. With max_lines 2 the joined text stops at "</t" and nothing is found.
    CHECK(find_line_value(page, ">Name:<", 1, ">", "</td>", 3) == "two lines");
    CHECK(!find_line_value(page, ">Name:<", 1, ">", "</td>", 2));
    // The prefix is in the last line, so the suffix would need a line behind the page's end.
    CHECK(!find_line_value(page, "lines", 1, "d", "<", 3));
    CHECK(!find_line_value(page, "x", -1, "", "", 3));
    CHECK(strip_space(" \t\xe3\x80\x80 a b\xc2\x85\r\n") == "a b");
    CHECK(strip_space("\xc2\xa0") == "");
    CHECK(strip_space("\xe2\x80\x8b") == "\xe2\x80\x8b");  // zero width: no white space
    // Bytes that form no whole UTF-8 character count as text and stay at both ends.
    CHECK(strip_space("\x80 x \xc2") == "\x80 x \xc2");
    CHECK(form_encode({{"a b", "c&d=\xc3\xa4"}, {"_.-~", ""}}) == "a+b=c%26d%3D%C3%A4&_.-~=");
    const auto base64 = [](std::string_view s) {
        return tv::family::base64({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    };
    CHECK(base64("") == "" && base64("f") == "Zg==" && base64("fo") == "Zm8=" && base64("foo") == "Zm9v");
    CHECK(base64("fooba") == "Zm9vYmE=" && base64("\xff\xfe\xfd\xfc") == "//79/A==");
    // The credentials are encoded as Latin-1: the two bytes of U+00E9 become the single byte E9.
    // U+20AC has no Latin-1 byte and a lone C3 is no character, so both give no value.
    CHECK(basic_auth_value("us\xc3\xa9r:pw") == "Basic " + base64("us\xe9r:pw"));
    CHECK(!basic_auth_value("pw\xe2\x82\xac"));
    CHECK(!basic_auth_value("pw\xc3"));
}

std::string random_text(std::mt19937& rng, int most) {
    // So few parts make chance hits of name, prefix and suffix frequent. The NUL is built by
    // length, since a plain literal would end before it.
    static const std::vector<std::string> parts = {"a", "b", "=", "\"", ">", " ", "\t", "\xe3\x80\x80", "\xc2\x85",
                                                   "\xc3\xa4", "\xed\xa0\x80", "\x80", "\xc3", "\xf0\x9f\x98",
                                                   std::string(1, '\0')};
    std::string out;
    const int n = static_cast<int>(rng() % (most + 1));
    for (int i = 0; i < n; ++i) out += parts[rng() % parts.size()];
    return out;
}

void fuzz() {
    std::mt19937 rng(1999);
    for (int round = 0; round < 100000; ++round) {
        std::vector<std::string> lines(rng() % 7);
        for (auto& l : lines) l = random_text(rng, 6);
        const std::string name = random_text(rng, 2), prefix = random_text(rng, 2), suffix = random_text(rng, 2);
        const long add = static_cast<long>(rng() % 4), max_lines = static_cast<long>(rng() % 5);
        auto got = find_line_value(lines, name, add, prefix, suffix, max_lines);
        if (got != plain_search(lines, name, add, prefix, suffix, max_lines)) {
            // The seed is fixed, so the printed round comes up again in the next run.
            ++failures;
            std::fprintf(stderr, "round %d: search differs\n", round);
            return;
        }
        const std::string t = random_text(rng, 6);
        const std::string_view s = strip_space(t);
        CHECK(s.data() >= t.data() && s.data() + s.size() <= t.data() + t.size());
        (void)basic_auth_value(t);
    }
}

}  // namespace

int main() {
    fixed_cases();
    fuzz();
    if (failures) std::fprintf(stderr, "%d failures\n", failures);
    return failures ? 1 : 0;
}
