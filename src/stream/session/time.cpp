// Times in payloads and exports: ISO 8601 text to epoch seconds and back.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "stream/session/aggregate.hpp"

namespace velmaris::stream {

namespace {

// Parsing walks the text once with a shared position, checks the ranges after the whole text has
// matched, then combines day count, time of day and zone offset. Formatting rounds to milliseconds
// first and splits with floor division, so times before 1970 keep non-negative clock fields. Both
// directions use years that begin in March, grouped in 400-year eras of 146097 days, and the two
// calendar helpers must stay exact inverses. read_digits moves the position only when it succeeds.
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
    // January and February count as the end of the previous year, which puts the leap day last and
    // keeps it out of the month arithmetic.
    year -= month <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down: year -1
    // falls in era -1, not 0.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m. 1 January has
    // m = 10 and gives day 306.
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // For 1970-01-01 the era is 4 and day_of_era 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + day_of_era - 719468;
}

// The proleptic Gregorian date of a day counted from 1970-01-01.
void civil_from_days(std::int64_t days, std::int64_t& year, int& month, int& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t day_of_era = days - era * 146097;
    // The corrections take out the leap days passed so far, so that dividing by 365 stays within
    // the era: its last day, 146096, becomes 145999 and gives year 399, not 400.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Undoes the month formula: day 306 gives shifted month 10, hence January, day 1.
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
    day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    year = year_of_era + era * 400 + (month <= 2);
}

// The width is a minimum and leaves out the sign: -5 at width 4 becomes -0005, and longer numbers
// are written whole.
void append_digits(std::string& out, std::int64_t value, int width) {
    // Large enough for any 64-bit number, which is why the error code can be ignored.
    char text[24];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value < 0 ? -value : value);
    (void)ec;
    if (value < 0) out += '-';
    for (auto length = end - text; length < width; ++length) out += '0';
    out.append(text, end);
}

// The month must be 1 to 12, as it indexes the table; the parser checks that first. 1900 has 28
// days in February, 2000 has 29.
int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// Sets seconds only on success; a refused text leaves the caller's value alone.
bool parse_time_text(std::string_view text, double& seconds) {
    std::size_t pos = 0;
    int year, month, day, hour, minute, second = 0;
    // substr at the very end gives an empty view, so a text that stops here fails the comparison
    // without being read past its end.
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
            // Starts at the dot, so that the "0" put in front below turns ".25" into "0.25".
            const std::size_t start = pos;
            ++pos;
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
            if (pos == start + 1) return false;
            std::string digits = "0";
            digits.append(text.substr(start, pos - start));
            std::from_chars(digits.data(), digits.data() + digits.size(), fraction);
        }
    }
    // Stays 0 when the text names no zone, so such times are read as UTC.
    std::int64_t offset = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int offset_hours, offset_minutes;
        if (!read_digits(text, pos, 2, offset_hours)) return false;
        // The colon is optional: "+05:30" and "+0530" both give 19800 seconds, while "+05" alone
        // is refused.
        if (text.substr(pos, 1) == ":") ++pos;
        if (!read_digits(text, pos, 2, offset_minutes)) return false;
        if (offset_hours > 23 || offset_minutes > 59) return false;
        offset = sign * (offset_hours * 3600 + offset_minutes * 60);
    }
    if (pos != text.size()) return false;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
    // Second 60 is let through for leap seconds; 23:59:60 comes out as the next day's midnight.
    if (hour > 23 || minute > 59 || second > 60) return false;
    // A zone ahead of UTC has a positive offset, so it is subtracted: 1970-01-01T05:30+05:30 is 0.
    const std::int64_t whole =
        days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    seconds = static_cast<double>(whole) + fraction;
    return true;
}

void append_iso_day(std::string& out, std::int64_t day) {
    std::int64_t year;
    int month, day_of_month;
    civil_from_days(day, year, month, day_of_month);
    append_digits(out, year, 4);
    out += '-';
    append_digits(out, month, 2);
    out += '-';
    append_digits(out, day_of_month, 2);
}

void append_iso_time(std::string& out, double seconds) {
    // Rounding before the split lets a carry reach every field: 59.9996 becomes 00:01:00.000.
    const auto millis = static_cast<std::int64_t>(std::llround(seconds * 1000.0));
    // Rounds down so the fraction is never negative: -1 ms gives whole -1 and fraction 999.
    const std::int64_t whole = millis >= 0 ? millis / 1000 : -((-millis + 999) / 1000);
    const std::int64_t fraction = millis - whole * 1000;
    // Rounds down again: second -1 is day -1 at second 86399, written as 1969-12-31T23:59:59.
    const std::int64_t day = whole >= 0 ? whole / 86400 : -((-whole + 86399) / 86400);
    const std::int64_t second_of_day = whole - day * 86400;
    append_iso_day(out, day);
    out += 'T';
    append_digits(out, second_of_day / 3600, 2);
    out += ':';
    append_digits(out, second_of_day / 60 % 60, 2);
    out += ':';
    append_digits(out, second_of_day % 60, 2);
    out += '.';
    append_digits(out, fraction, 3);
    out += 'Z';
}

}  // namespace velmaris::stream
