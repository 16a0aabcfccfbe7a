// Times in payloads: ISO 8601 text to epoch seconds.
#include <charconv>
#include <cstdint>
#include <string>

#include "stream/aggregate.hpp"

namespace velmaris::stream {

namespace {

// Reads exactly count ASCII digits at pos. pos moves only on success, but out may already hold a
// partial number when this returns false, so callers must drop it then.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
    if (pos + count > text.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    pos += count;
    return true;
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
    // January and February count as months of the previous year, which puts a leap day at the very
    // end of the shifted year.
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    // March becomes month 0 and February month 11. For 1970-01-01 the year is now 1969, so era is
    // 4, year_of_era 369 and day_of_year 306. That makes day_of_era 135080, and 4 * 146097 +
    // 135080 - 719468 = 0.
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// month must already be within 1 to 12, since it indexes the table.
int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool parse_time_text(std::string_view text, double& seconds) {
    std::size_t pos = 0;
    // Only second starts at 0, because "12:30" without seconds is accepted.
    int year, month, day, hour, minute, second = 0;
    if (!read_digits(text, pos, 4, year) || text.substr(pos, 1) != "-") return false;
    ++pos;
    if (!read_digits(text, pos, 2, month) || text.substr(pos, 1) != "-") return false;
    ++pos;
    if (!read_digits(text, pos, 2, day) || pos >= text.size()) return false;
    if (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ') return false;
    ++pos;
    if (!read_digits(text, pos, 2, hour) || text.substr(pos, 1) != ":") return false;
    ++pos;
    if (!read_digits(text, pos, 2, minute)) return false;
    double fraction = 0.0;
    if (text.substr(pos, 1) == ":") {
        ++pos;
        if (!read_digits(text, pos, 2, second)) return false;
        if (text.substr(pos, 1) == ".") {
            const std::size_t start = pos;
            ++pos;
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
            if (pos == start + 1) return false;
            // The copied part begins with the dot, so ".25" becomes "0.25".
            std::string digits = "0";
            digits.append(text.substr(start, pos - start));
            std::from_chars(digits.data(), digits.data() + digits.size(), fraction);
        }
    }
    std::int64_t offset = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int offset_hours, offset_minutes;
        if (!read_digits(text, pos, 2, offset_hours)) return false;
        // The colon is optional: "+0530" and "+05:30" both pass.
        if (text.substr(pos, 1) == ":") ++pos;
        if (!read_digits(text, pos, 2, offset_minutes)) return false;
        if (offset_hours > 23 || offset_minutes > 59) return false;
        // Local time is ahead of UTC by this much, so it is subtracted below: 12:00+02:00 gives
        // 10:00 UTC. Text without a zone keeps offset 0 and is read as UTC.
        offset = sign * (offset_hours * 3600 + offset_minutes * 60);
    }
    if (pos != text.size()) return false;
    // The month is tested first, so days_in_month never sees one outside its table.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
    // Second 60 admits a leap second, which counts as the first second of the next minute.
    if (hour > 23 || minute > 59 || second > 60) return false;
    const std::int64_t whole =
        days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    // The caller's value is written only here, so a rejected text leaves it untouched.
    seconds = static_cast<double>(whole) + fraction;
    return true;
}

}  // namespace velmaris::stream
