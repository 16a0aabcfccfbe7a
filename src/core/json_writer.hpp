// Pieces for writing JSON text that is pure ASCII: safe to embed anywhere a
// byte string of JSON goes (an HTTP body declared without a charset, an event
// stream line), whatever text it carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmaris::json {

// Appends `text` (UTF-8) as a JSON string literal. Quotes, backslashes,
// control characters and every non-ASCII character are escaped (\uXXXX,
// surrogate pairs above U+FFFF); bytes that are not UTF-8 become U+FFFD.
void append_string(std::string& out, std::string_view text);

// Appends the shortest text that reads back as the same double; null for
// NaN and the infinities, which JSON cannot express.
void append_number(std::string& out, double value);
void append_integer(std::string& out, std::uint64_t value);

// Appends JSON text that is already valid, escaping its non-ASCII
// characters (which valid JSON has only inside strings).
void append_ascii(std::string& out, std::string_view json);

// Number of code points in UTF-8 `text` (a byte that is not UTF-8 counts as one).
std::size_t code_point_count(std::string_view text);
// The first `count` code points of UTF-8 `text`.
std::string_view code_point_prefix(std::string_view text, std::size_t count);

}  // namespace velmaris::json
