// The cells of the CSV exports (RFC 4180): text quoted where needed and
// defused when a spreadsheet would run it as a formula, floats in plain
// decimal notation that always carries a decimal point, integers as digits.
// Each cell's text says its type to a reader that guesses from the values
// (pandas, polars), whatever the values are. Never writes an exponent, a
// separator or a line end of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmaris::stream::csv {

// A text cell. Text a spreadsheet would read as a formula (see csv_cells.cpp)
// starts with an apostrophe; a cell holding `,`, `"`, CR or LF is quoted.
void append_text(std::string& out, std::string_view text);

// True when a spreadsheet could take the text for a formula.
bool reads_as_formula(std::string_view text);

// A float: the shortest decimal digits that read back to the same double,
// without an exponent and always with a point (`2.0`, `100000.0`,
// `0.0000118`, `-0.0`). A value that is not finite writes nothing, as the JSON
// documents write null.
void append_number(std::string& out, double value);

// A float that may be absent: nothing when it is.
inline void append_optional(std::string& out, bool present, double value) {
    if (present) append_number(out, value);
}

// A count or sequence number: digits only.
void append_integer(std::string& out, std::uint64_t value);

}  // namespace velmaris::stream::csv
