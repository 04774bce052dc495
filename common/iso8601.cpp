/*
 * Decodes ISO 8601 and strptime-style texts by moving a Cursor over the view from left to right.
 * Each parser returns nullopt as soon as a piece does not fit or text is left over. Week and
 * ordinal dates go through a day count since 1970-01-01 and back to a calendar date, while a
 * time's fraction becomes microseconds by integer arithmetic.
 */
#include "common/iso8601.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace tv::iso8601 {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct Cursor {
    std::string_view s;
    size_t i = 0;
    bool end() const { return i >= s.size(); }
    char peek() const { return end() ? '\0' : s[i]; }
    bool eat(char c) {
        if (peek() != c) return false;
        ++i;
        return true;
    }
    // Exactly n digits.
    std::optional<long long> digits(size_t n) {
        // On failure the cursor stays where it was, since i moves only after all n characters
        // proved to be digits.
        if (i + n > s.size()) return std::nullopt;
        long long v = 0;
        for (size_t k = 0; k < n; ++k) {
            char c = s[i + k];
            if (!is_digit(c)) return std::nullopt;
            v = v * 10 + (c - '0');
        }
        i += n;
        return v;
    }
    bool digit_next() const { return !end() && is_digit(s[i]); }
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
long long days_from_civil(long long y, long long m, long long d) {
    // Years are counted from March, which puts the leap day last, so January and February belong
    // to the year before. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080:
    // 584388 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Division truncates toward zero, so the shift by 399 makes it a floor for negative years: y
    // -1 gives era -1 and yoe 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

Date civil_from_days(long long z) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so 10 and 11 are January and February; the year taken off for
    // them is added back below.
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    return {yoe + era * 400 + (m <= 2), m, d};
}

Date week_date(long long year, long long week, long long day) {
    // January 4 lies in week 1 by definition, so its Monday starts the count. For 2020-W01-1,
    // January 4 is a Saturday (weekday 5), and five days back is 2019-12-30.
    long long jan4 = days_from_civil(year, 1, 4);
    long long weekday = ((jan4 % 7) + 7 + 3) % 7;  // 0 = Monday; 1970-01-01 was a Thursday
    return civil_from_days(jan4 - weekday + (week - 1) * 7 + (day - 1));
}

// floor(digits / 10^len * unit), digits being the fraction's digit text.
long long fraction_of(std::string_view digits, long long unit) {
    // Twenty digits keep num * unit below 10^20 * 3.6 * 10^9, well inside 128 bits.
    if (digits.size() > 20) digits = digits.substr(0, 20);
    __int128 num = 0, den = 1;
    for (char c : digits) {
        num = num * 10 + (c - '0');
        den *= 10;
    }
    return static_cast<long long>(num * unit / den);
}

// An optional fraction: the separator and at least one digit.
std::optional<std::string_view> fraction(Cursor& c, bool& bad) {
    // No separator gives nullopt with bad untouched; a separator without digits, as in "12:30.",
    // sets bad.
    if (c.peek() != '.' && c.peek() != ',') return std::nullopt;
    ++c.i;
    size_t start = c.i;
    while (c.digit_next()) ++c.i;
    if (c.i == start) bad = true;
    return c.s.substr(start, c.i - start);
}

}  // namespace

std::optional<Date> parse_date(std::string_view s) {
    Cursor c{s};
    auto year = c.digits(4);
    if (!year) return std::nullopt;
    if (c.end()) return Date{*year, 1, 1};
    // The first hyphen decides the form: with it a later separator is required, without it a later
    // hyphen fails as a non-digit.
    bool extended = c.eat('-');
    if (c.eat('W')) {
        auto week = c.digits(2);
        if (!week) return std::nullopt;
        long long day = 1;
        if (!c.end()) {
            if (extended && !c.eat('-')) return std::nullopt;
            auto d = c.digits(1);
            if (!d) return std::nullopt;
            day = *d;
        }
        if (!c.end()) return std::nullopt;
        return week_date(*year, *week, day);
    }
    size_t rest = s.size() - c.i;
    // Three characters left can only be an ordinal day, as a month leaves two and a month with a
    // day four or five. In 2024-060, 59 days after January 1 is February 29.
    if (rest == 3) {
        auto ordinal = c.digits(3);
        if (!ordinal) return std::nullopt;
        return civil_from_days(days_from_civil(*year, 1, 1) + *ordinal - 1);
    }
    auto month = c.digits(2);
    if (!month) return std::nullopt;
    if (c.end()) {
        if (!extended) return std::nullopt;  // YYYYMM is no ISO form
        return Date{*year, *month, 1};
    }
    if (extended && !c.eat('-')) return std::nullopt;
    auto day = c.digits(2);
    if (!day || !c.end()) return std::nullopt;
    return Date{*year, *month, *day};
}

std::optional<Time> parse_time(std::string_view s) {
    Time t;
    // The zone designator, when there is one, ends the text.
    size_t zone = s.find_first_of("Z+-");
    if (zone != std::string_view::npos) {
        Cursor z{s.substr(zone)};
        t.has_tz = true;
        if (!z.eat('Z')) {
            int sign = z.eat('-') ? -1 : (z.eat('+'), 1);
            auto h = z.digits(2);
            if (!h) return std::nullopt;
            long long m = 0;
            if (!z.end()) {
                z.eat(':');
                auto mm = z.digits(2);
                if (!mm) return std::nullopt;
                m = *mm;
            }
            // The sign covers hours and minutes together: "-05:30" gives -330.
            t.tz_minutes = static_cast<int>(sign * (*h * 60 + m));
        }
        if (!z.end()) return std::nullopt;
        s = s.substr(0, zone);
    }
    Cursor c{s};
    auto hour = c.digits(2);
    if (!hour) return std::nullopt;
    long long parts[3] = {*hour, 0, 0};
    int count = 1;
    bool extended = c.peek() == ':';
    while (count < 3) {
        // The character after the hour fixes the form; a mixed text such as "12:3045" leaves the
        // loop early and fails the end check.
        if (extended ? !c.eat(':') : !c.digit_next()) break;
        auto v = c.digits(2);
        if (!v) return std::nullopt;
        parts[count++] = *v;
    }
    bool bad = false;
    auto frac = fraction(c, bad);
    if (bad || !c.end()) return std::nullopt;
    static constexpr long long units[3] = {3600000000LL, 60000000LL, 1000000LL};
    // The fraction belongs to the last element read: in "12.5" count is 1, so half of 3600000000
    // gives 1800000000 microseconds, which become minute 30 below.
    long long extra = frac ? fraction_of(*frac, units[count - 1]) : 0;
    long long total_us = parts[1] * units[1] + parts[2] * units[2] + extra;
    t.hour = static_cast<int>(parts[0]);
    t.minute = static_cast<int>(total_us / units[1]);
    t.second = static_cast<int>(total_us % units[1] / units[2]);
    t.microsecond = static_cast<int>(total_us % units[2]);
    return t;
}

std::optional<Duration> parse_duration(std::string_view s) {
    Cursor c{s};
    if (!c.eat('P') || c.end()) return std::nullopt;
    Duration d;
    struct Field {
        char designator;
        double Duration::*value;
    };
    static constexpr Field date_fields[] = {
        {'Y', &Duration::years}, {'M', &Duration::months}, {'W', &Duration::weeks}, {'D', &Duration::days}};
    static constexpr Field time_fields[] = {{'H', &Duration::hours}, {'M', &Duration::minutes}, {'S', &Duration::seconds}};
    auto read_fields = [&](const Field* first, const Field* last) -> bool {
        // next only moves forward, so designators must come in table order and at most once:
        // "P1Y2D" skips M and W, "P1D1Y" fails.
        const Field* next = first;
        while (c.digit_next()) {
            size_t start = c.i;
            while (c.digit_next()) ++c.i;
            if (c.peek() == '.' || c.peek() == ',') {
                ++c.i;
                size_t fstart = c.i;
                while (c.digit_next()) ++c.i;
                if (c.i == fstart) return false;
            }
            std::string number(s.substr(start, c.i - start));
            for (char& ch : number)
                if (ch == ',') ch = '.';
            while (next != last && next->designator != c.peek()) ++next;
            if (next == last) return false;
            ++c.i;
            double v = 0;
            auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
            // from_chars leaves v unchanged here, so a number too large for a double would
            // otherwise read as 0.
            if (ec == std::errc::result_out_of_range) v = HUGE_VAL;
            d.*(next->value) = v;
            ++next;
        }
        return true;
    };
    if (!read_fields(std::begin(date_fields), std::end(date_fields))) return std::nullopt;
    if (c.eat('T') && !read_fields(std::begin(time_fields), std::end(time_fields))) return std::nullopt;
    if (!c.end()) return std::nullopt;
    return d;
}

std::optional<Time> parse_hms_fraction(std::string_view s) {
    Cursor c{s};
    // One or two digits, as the pattern's alternatives allow: two only when they stay within `max`.
    auto field = [&](int max) -> std::optional<int> {
        if (!c.digit_next()) return std::nullopt;
        int v = c.s[c.i++] - '0';
        // The second digit stays unread if it would pass max: with 23, "24" yields 2 and the
        // caller then fails on the missing colon.
        if (c.digit_next() && v * 10 + (c.s[c.i] - '0') <= max && v <= max / 10) v = v * 10 + (c.s[c.i++] - '0');
        return v;
    };
    Time t;
    auto h = field(23);
    if (!h || !c.eat(':')) return std::nullopt;
    auto m = field(59);
    if (!m || !c.eat(':')) return std::nullopt;
    auto sec = field(61);
    if (!sec || !c.eat('.')) return std::nullopt;
    size_t start = c.i;
    while (c.digit_next() && c.i - start < 6) ++c.i;
    size_t n = c.i - start;
    if (n == 0 || !c.end()) return std::nullopt;
    int us = 0;
    // Missing places count as zeros: "5" becomes 500000 and "042" becomes 42000.
    for (size_t k = 0; k < 6; ++k) us = us * 10 + (k < n ? s[start + k] - '0' : 0);
    t.hour = *h;
    t.minute = *m;
    t.second = *sec;
    t.microsecond = us;
    return t;
}

}  // namespace tv::iso8601
