// ISO 8601 texts: dates, times of day and durations, decoded into plain fields.
// Ranges that the calendar decides (month 13, hour 25) are left to whoever builds the value.
#pragma once

#include "common/export.hpp"

#include <optional>
#include <string_view>

namespace tv TV_API {
namespace iso8601 {

struct Date {
    long long year = 0, month = 1, day = 1;
};

struct Time {
    int hour = 0, minute = 0, second = 0, microsecond = 0;
    bool has_tz = false;
    int tz_minutes = 0;  // offset east of UTC; 0 for "Z"
};

struct Duration {
    double years = 0, months = 0, weeks = 0, days = 0, hours = 0, minutes = 0, seconds = 0;
};

// Calendar (YYYY-MM-DD, YYYYMMDD, YYYY-MM, YYYY), week (YYYY-Www[-D], YYYYWww[D]) and ordinal
// (YYYY-DDD, YYYYDDD) dates. Week and ordinal dates are resolved into a calendar date.
std::optional<Date> parse_date(std::string_view s);

// hh[:mm[:ss]] or hh[mm[ss]], a fraction ("." or ",") on the last element, then "Z", ±hh, ±hhmm or ±hh:mm.
// Fractions are cut down to whole microseconds.
std::optional<Time> parse_time(std::string_view s);

// PnYnMnWnDTnHnMnS; every element optional, each may have a fraction.
std::optional<Duration> parse_duration(std::string_view s);

// "H:M:S.f" as strptime reads "%H:%M:%S.%f": one or two digits (H to 23, M to 59, S to 61),
// one to six digits of fraction.
std::optional<Time> parse_hms_fraction(std::string_view s);

}  // namespace iso8601
}  // namespace tv
