#include "core/json_writer.hpp"

#include <charconv>
#include <cmath>

namespace velmaris::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_escape(std::string& out, std::uint32_t unit) {
    out += "\\u";
    out += kHex[(unit >> 12) & 0xF];
    out += kHex[(unit >> 8) & 0xF];
    out += kHex[(unit >> 4) & 0xF];
    out += kHex[unit & 0xF];
}

void append_code_point_escape(std::string& out, std::uint32_t code) {
    if (code >= 0x10000) {
        code -= 0x10000;
        append_escape(out, 0xD800 + (code >> 10));
        append_escape(out, 0xDC00 + (code & 0x3FF));
    } else {
        append_escape(out, code);
    }
}

// Decodes the UTF-8 sequence at text[pos] (its lead byte is 0x80 or more).
// Returns its length and sets `code`; an ill-formed byte is length 1, U+FFFD.
std::size_t decode_utf8(std::string_view text, std::size_t pos, std::uint32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t length;
    // Bounds for the second byte only. The narrowed cases reject overlong forms (after E0 and F0),
    // surrogates (after ED) and values above U+10FFFF (after F4).
    std::uint32_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        code = 0xFFFD;
        return 1;
    }
    // The length test must come first, since it keeps this line and the loop below from reading
    // past the end. Failure consumes just the lead byte: E2 82 41 becomes two U+FFFD and then a
    // plain A.
    if (pos + length > text.size() || byte(pos + 1) < low || byte(pos + 1) > high) {
        code = 0xFFFD;
        return 1;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) {
            code = 0xFFFD;
            return 1;
        }
        code = (code << 6) | (byte(pos + i) & 0x3F);
    }
    return length;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[pos]);
        if (c >= 0x80) {
            std::uint32_t code;
            pos += decode_utf8(text, pos, code);
            append_code_point_escape(out, code);
            continue;
        }
        ++pos;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    append_escape(out, c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void append_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The longest shortest-form double takes 24 characters, so the conversion cannot run out of
    // room. It writes no terminating null, hence the append up to result.ptr.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void append_integer(std::string& out, std::uint64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void append_ascii(std::string& out, std::string_view json) {
    std::size_t pos = 0;
    while (pos < json.size()) {
        // Runs of ASCII are copied whole and unchanged, because quotes and backslashes here are
        // already JSON syntax and escaping them again would break it.
        std::size_t plain = pos;
        while (plain < json.size() && static_cast<unsigned char>(json[plain]) < 0x80) ++plain;
        out.append(json.substr(pos, plain - pos));
        pos = plain;
        if (pos < json.size()) {
            std::uint32_t code;
            pos += decode_utf8(json, pos, code);
            append_code_point_escape(out, code);
        }
    }
}

std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    std::size_t pos = 0;
    std::uint32_t code;
    while (pos < text.size()) {
        pos += static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : decode_utf8(text, pos, code);
        ++count;
    }
    return count;
}

// The cut falls between sequences, never inside one. The result is a view into the caller's text,
// and is all of it when count exceeds its length.
std::string_view code_point_prefix(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    std::uint32_t code;
    while (pos < text.size() && count > 0) {
        pos += static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : decode_utf8(text, pos, code);
        --count;
    }
    return text.substr(0, pos);
}

}  // namespace velmaris::json
