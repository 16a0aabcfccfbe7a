/*
 * Walks JSON text held in a string view, checking the grammar as it goes and reporting a malformed
 * document by returning false. The work hangs on one shared position: a method starts at the
 * cursor and leaves it just past what it accepted, while after a failure it may stand midway.
 * Scalars are decoded into a Value, but objects and arrays are only validated and skipped, so the
 * caller gets their raw slice and can walk it separately. Containers recurse through
 * skip_container, which enforces the depth limit. Whitespace must be skipped before read_value,
 * which doesn't do so itself.
 */
#include "core/json_reader.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

namespace velmaris::json {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects a code point up to 0x10FFFF that is not a surrogate; scan_string replaces lone
// surrogates before calling. For example 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// The power of ten of the first significant digit of a well-formed JSON
// number (0 for "5", -3 for "0.001", 2 for "1e2"), saturating far beyond any
// double's range; a number whose digits are all zero counts as very small.
long decimal_exponent(std::string_view number) {
    // Also keeps the exponent loop from overflowing: it stops accumulating once the value reaches
    // this bound, so the exponent never exceeds 999999 however many digits follow.
    constexpr long kFar = 100000;
    std::size_t pos = number.front() == '-' ? 1 : 0;
    long position = 0;  // the first significant digit's power of ten, before the exponent
    bool found = false;
    long integer_digits = 0;
    for (; pos < number.size() && is_digit(number[pos]); ++pos) {
        if (!found && number[pos] != '0') found = true;
        if (found) ++integer_digits;
    }
    // "120" has three integer digits from the first nonzero one, so its leading digit stands at
    // 10^2. For "0.0012" nothing is found here and the fraction loop sets -3.
    if (found) position = integer_digits - 1;
    if (pos < number.size() && number[pos] == '.') {
        long fraction_digits = 0;
        for (++pos; pos < number.size() && is_digit(number[pos]); ++pos) {
            ++fraction_digits;
            if (!found && number[pos] != '0') {
                found = true;
                position = -fraction_digits;
            }
        }
    }
    if (!found) return -kFar;
    long exponent = 0;
    if (pos < number.size()) {  // 'e' or 'E'
        ++pos;
        const bool negative = number[pos] == '-';
        if (number[pos] == '-' || number[pos] == '+') ++pos;
        for (; pos < number.size(); ++pos) {
            if (exponent < kFar) exponent = exponent * 10 + (number[pos] - '0');
        }
        if (negative) exponent = -exponent;
    }
    const long total = position + exponent;
    return total < -kFar ? -kFar : total > kFar ? kFar : total;
}

// Length of the well-formed UTF-8 sequence starting at text[pos] (a byte of
// 0x80 or more), or 0 if it is not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t length;
    // Narrowing the second byte is enough to refuse overlong forms (after E0 and F0) and code
    // points above U+10FFFF (after F4). Leads C0 and C1 could only start overlong forms, so they
    // match no branch below.
    std::uint32_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no encoded surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Must come before the continuation bytes are read, since a sequence may be cut off by the end
    // of the text.
    if (pos + length > text.size()) return 0;
    if (byte(pos + 1) < low || byte(pos + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    }
    return length;
}

}  // namespace

void Cursor::skip_space() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
        ++pos_;
    }
}

// Moves only on a match, so callers can use it both for required characters and to try optional
// ones.
bool Cursor::consume(char expected) {
    if (pos_ < text_.size() && text_[pos_] == expected) {
        ++pos_;
        return true;
    }
    return false;
}

// Doesn't look at what follows the word: "truex" passes here and is refused by the caller, which
// finds no comma, closing bracket or end of text.
bool Cursor::read_literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
}

// `depth` counts the containers already around this value, so a scalar is accepted at any depth
// and a container is checked as depth + 1. Only the fields that belong to the found type are
// written; others keep what an earlier read left in a reused Value.
bool Cursor::read_value(Value& value, int depth) {
    if (at_end()) return false;
    const std::size_t start = pos_;
    bool ok;
    switch (text_[pos_]) {
        case '"':
            value.type = Type::string;
            ok = read_string(value.text);
            break;
        case '{':
            value.type = Type::object;
            ok = skip_container(depth + 1);
            break;
        case '[':
            value.type = Type::array;
            ok = skip_container(depth + 1);
            break;
        case 't':
            value.type = Type::boolean;
            value.boolean = true;
            ok = read_literal("true");
            break;
        case 'f':
            value.type = Type::boolean;
            value.boolean = false;
            ok = read_literal("false");
            break;
        case 'n':
            value.type = Type::null;
            ok = read_literal("null");
            break;
        // Any other character lands here, including a stray bracket or a space, and read_number
        // refuses it for want of a digit.
        default:
            value.type = Type::number;
            ok = read_number(value);
    }
    if (ok) value.raw = text_.substr(start, pos_ - start);
    return ok;
}

bool Cursor::read_number(Value& value) {
    const std::size_t start = pos_;
    const auto digits = [&] {
        const std::size_t first = pos_;
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        return pos_ > first;
    };
    consume('-');
    // After "0" no further integer digit is taken, so "012" stops before the 1 and the caller
    // fails on the leftover.
    if (consume('0')) {
        // a leading zero stands alone
    } else if (!digits()) {
        return false;
    }
    if (consume('.') && !digits()) return false;
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (!consume('+')) consume('-');
        if (!digits()) return false;
    }
    value.number_text = text_.substr(start, pos_ - start);
    const char* first = value.number_text.data();
    const char* last = first + value.number_text.size();
    const auto result = std::from_chars(first, last, value.number);
    // from_chars reports overflow and underflow with the same error and leaves the number unset,
    // so the decimal exponent tells them apart: "1e400" gives 400 and becomes infinity, "-1e-400"
    // gives -400 and becomes -0.0.
    if (result.ec == std::errc::result_out_of_range) {
        // Beyond a double's range: the value is infinite or zero, keeping its sign.
        const double magnitude =
            decimal_exponent(value.number_text) < 0 ? 0.0 : std::numeric_limits<double>::infinity();
        value.number = value.number_text.front() == '-' ? -magnitude : magnitude;
    } else if (result.ec != std::errc() || result.ptr != last) {
        return false;
    }
    return true;
}

bool Cursor::read_string(std::string& out) {
    out.clear();
    return scan_string(&out);
}

bool Cursor::skip_string() {
    return scan_string(nullptr);
}

// One walk for reading and skipping, so both accept exactly the same strings;
// `out` (when not null) receives the decoded text.
bool Cursor::scan_string(std::string* out) {
    if (!consume('"')) return false;
    while (pos_ < text_.size()) {
        const unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return true;
        }
        // JSON requires control characters inside strings to be escaped, so a raw newline ends the
        // scan as an error.
        if (c < 0x20) return false;
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence_length(text_, pos_);
            if (length == 0) return false;
            if (out) out->append(text_.substr(pos_, length));
            pos_ += length;
            continue;
        }
        if (c != '\\') {
            if (out) *out += static_cast<char>(c);
            ++pos_;
            continue;
        }
        if (++pos_ >= text_.size()) return false;
        const char escape = text_[pos_++];
        if (escape != 'u') {
            // The two strings are parallel: 'n' is at index 5 in the first, and index 5 of the
            // second is the newline it stands for.
            static constexpr std::string_view kEscapes = "\"\\/bfnrt";
            static constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
            const std::size_t index = kEscapes.find(escape);
            if (index == std::string_view::npos) return false;
            if (out) *out += kMeanings[index];
            continue;
        }
        const auto hex4 = [&](std::uint32_t& code) {
            if (pos_ + 4 > text_.size()) return false;
            code = 0;
            for (int i = 0; i < 4; ++i) {
                const int digit = hex_value(text_[pos_ + i]);
                if (digit < 0) return false;
                code = code * 16 + static_cast<std::uint32_t>(digit);
            }
            pos_ += 4;
            return true;
        };
        std::uint32_t code;
        if (!hex4(code)) return false;
        // A high surrogate combines with the escape right after it: D83D then DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        if (code >= 0xD800 && code <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            const std::size_t saved = pos_;
            pos_ += 2;
            std::uint32_t low;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            } else {
                pos_ = saved;  // a lone high surrogate; the next escape stands alone
                code = kReplacement;
            }
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = kReplacement;
        }
        if (out) append_utf8(*out, code);
    }
    return false;
}

// `depth` is the nesting level of the container at the cursor (1 for a
// member of the top-level object's value, ...).
bool Cursor::skip_container(int depth) {
    // Bounds the recursion, and with it the stack that nested input can use.
    if (depth > max_depth_) return false;
    const char close = text_[pos_] == '{' ? '}' : ']';
    const bool is_object = close == '}';
    ++pos_;
    skip_space();
    // The empty container is accepted only here. After a comma the loop demands another member,
    // which is why "[1,]" fails.
    if (consume(close)) return true;
    Value scratch;
    for (;;) {
        skip_space();
        if (is_object) {
            if (!skip_string()) return false;
            skip_space();
            if (!consume(':')) return false;
            skip_space();
        }
        if (at_end()) return false;
        const char c = text_[pos_];
        // Containers and strings are handled without read_value, so nested strings are checked but
        // never decoded into memory. Only literals and numbers reach `scratch`. Keys are not
        // compared, so duplicates pass.
        if (c == '{' || c == '[') {
            if (!skip_container(depth + 1)) return false;
        } else if (c == '"') {
            if (!skip_string()) return false;
        } else if (!read_value(scratch, depth)) {
            return false;
        }
        skip_space();
        if (consume(close)) return true;
        if (!consume(',')) return false;
    }
}

// With max_depth 0 only a bare scalar is valid, since even "[]" has depth 1. Empty or all-space
// text fails, as does anything but whitespace after the first value.
bool is_valid(std::string_view json, int max_depth) {
    if (max_depth < 0) return false;
    Cursor cursor(json, max_depth);
    cursor.skip_space();
    Value value;
    if (!cursor.read_value(value, 0)) return false;
    cursor.skip_space();
    return cursor.at_end();
}

}  // namespace velmaris::json
