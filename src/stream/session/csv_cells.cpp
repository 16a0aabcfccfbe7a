// The cells of the CSV exports: see csv_cells.hpp. Plain functions of their
// arguments; the number format here is the CSV's alone (the JSON documents
// keep the JSON writer's shortest form, exponents included).
#include "stream/session/csv_cells.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace velmaris::stream::csv {

namespace {

// What a spreadsheet may pass over before it looks at a cell's first sign:
// ASCII white space (a line end included), the no-break and ideographic
// spaces, and the zero-width characters (U+200B-U+200D, U+2060, U+FEFF), as
// their UTF-8 bytes.
constexpr std::string_view kSkipped[] = {
    " ",
    "\t",
    "\n",
    "\r",
    "\v",
    "\f",
    "\xC2\xA0",
    "\xE3\x80\x80",
    "\xE2\x80\x8B",
    "\xE2\x80\x8C",
    "\xE2\x80\x8D",
    "\xE2\x81\xA0",
    "\xEF\xBB\xBF",
};

// The signs a formula starts with, and their full-width forms (U+FF1D ＝,
// U+FF0B ＋, U+FF0D －, U+FF20 ＠), which an East Asian input method turns
// into the ASCII ones.
constexpr std::string_view kFormulaSigns[] = {
    "=", "+", "-", "@", "\xEF\xBC\x9D", "\xEF\xBC\x8B", "\xEF\xBC\x8D", "\xEF\xBC\xA0",
};

bool starts_with_one_of(std::string_view text, const std::string_view* begin,
                        const std::string_view* end, std::size_t& length) {
    for (const std::string_view* item = begin; item != end; ++item) {
        if (text.substr(0, item->size()) == *item) {
            length = item->size();
            return true;
        }
    }
    return false;
}

// The longest plain decimal form of a double: the smallest subnormal is
// "0." followed by 323 zeros and a 5; the largest finite value has 309 digits.
constexpr std::size_t kMaxDecimal = 400;

}  // namespace

bool reads_as_formula(std::string_view text) {
    // A tab or CR first is always defused: some spreadsheets drop it on import.
    if (!text.empty() && (text[0] == '\t' || text[0] == '\r')) return true;
    std::size_t length = 0;
    while (starts_with_one_of(text, std::begin(kSkipped), std::end(kSkipped), length)) {
        text.remove_prefix(length);
    }
    return starts_with_one_of(text, std::begin(kFormulaSigns), std::end(kFormulaSigns), length);
}

void append_text(std::string& out, std::string_view text) {
    const bool quoted = text.find_first_of(",\"\r\n") != std::string_view::npos;
    if (quoted) out += '"';
    if (reads_as_formula(text)) out += '\'';
    for (const char ch : text) {
        if (ch == '"') out += '"';
        out += ch;
    }
    if (quoted) out += '"';
}

void append_number(std::string& out, double value) {
    if (!std::isfinite(value)) return;
    char buffer[kMaxDecimal];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    out.append(buffer, result.ptr);
    if (std::find(buffer, result.ptr, '.') == result.ptr) out += ".0";
}

void append_integer(std::string& out, std::uint64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

}  // namespace velmaris::stream::csv
