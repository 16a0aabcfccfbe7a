#include "core/json_encoder.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace velmaris::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// What a string byte needs: 0 nothing, 1 a short escape (\n...), 2 \u00XX,
// 3 a check for U+2028/U+2029 (whose lead byte is 0xE2).
struct EscapeTable {
    unsigned char kind[256] = {};
    char short_form[256] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c) kind[c] = 2;
        const char* pairs = "\"\"\\\\\bb\ff\nn\rr\tt";
        for (int i = 0; pairs[i] != '\0'; i += 2) {
            auto c = static_cast<unsigned char>(pairs[i]);
            kind[c] = 1;
            short_form[c] = pairs[i + 1];
        }
        kind[0xE2] = 3;
    }
};
constexpr EscapeTable kEscapes;

// Whether any of 8 bytes may need an escape: a control character, a quote,
// a backslash or a possible line separator's lead byte (0xE2).
bool word_may_need_escape(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto has_zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    return (((word - kOnes * 0x20) & ~word & kHighs) | has_zero_byte(word ^ (kOnes * '"')) |
            has_zero_byte(word ^ (kOnes * '\\')) | has_zero_byte(word ^ (kOnes * 0xE2))) != 0;
}

// Writes `text` as a JSON string literal; room for 6 bytes per byte of text
// and 2 quotes. Plain runs are skipped 8 bytes at a time and copied whole.
char* write_string(char* at, const char* text, std::size_t size) {
    *at++ = '"';
    if (size < 8) {
        // Short text (most keys): one branch-free pass decides.
        unsigned char kinds = 0;
        for (std::size_t i = 0; i < size; ++i)
            kinds |= kEscapes.kind[static_cast<unsigned char>(text[i])];
        if (kinds == 0) {
            for (std::size_t i = 0; i < size; ++i) at[i] = text[i];
            at[size] = '"';
            return at + size + 1;
        }
    }
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < size) {
        if (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, text + i, 8);
            if (!word_may_need_escape(word)) {
                i += 8;
                continue;
            }
        }
        for (const std::size_t stop = std::min(size, i + 8); i < stop; ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            const unsigned char kind = kEscapes.kind[byte];
            if (kind == 0) continue;
            if (kind == 3 && !(i + 2 < size && text[i + 1] == '\x80' &&
                               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')))
                continue;
            std::memcpy(at, text + run, i - run);
            at += i - run;
            if (kind == 1) {
                *at++ = '\\';
                *at++ = kEscapes.short_form[byte];
            } else if (kind == 2) {
                std::memcpy(at, "\\u00", 4);
                at[4] = kHex[byte >> 4];
                at[5] = kHex[byte & 0xF];
                at += 6;
            } else {
                std::memcpy(at, text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029", 6);
                at += 6;
                i += 2;
            }
            run = i + 1;
        }
    }
    std::memcpy(at, text + run, size - run);
    at += size - run;
    *at++ = '"';
    return at;
}

class Walk {
  public:
    Walk(PlainEncoder& out, std::size_t limit) : out_(out), limit_(limit) {}

    bool value(PyObject* value, int depth) {
        PyTypeObject* type = Py_TYPE(value);
        bool ok;
        if (type == &PyUnicode_Type) {
            ok = string(value);
        } else if (type == &PyFloat_Type) {
            const double number = PyFloat_AS_DOUBLE(value);
            ok = std::isfinite(number);
            if (ok) out_.commit(write_float(out_.room(32), number));
        } else if (type == &PyLong_Type) {
            ok = integer(value);
        } else if (value == Py_True || value == Py_False || value == Py_None) {
            const char* word = value == Py_True ? "true" : value == Py_False ? "false" : "null";
            const std::size_t length = std::strlen(word);
            out_.commit(static_cast<char*>(std::memcpy(out_.room(length), word, length)) + length);
            ok = true;
        } else if (depth >= kPlainDepthLimit) {
            ok = false;
        } else if (type == &PyDict_Type) {
            ok = dict(value, depth + 1);
        } else if (type == &PyList_Type || type == &PyTuple_Type) {
            ok = items(PySequence_Fast_ITEMS(value), PySequence_Fast_GET_SIZE(value), depth + 1);
        } else {
            ok = false;
        }
        return ok && out_.size() <= limit_;
    }

  private:
    bool string(PyObject* text) {
        const char* data;
        Py_ssize_t size;
        if (PyUnicode_IS_COMPACT_ASCII(text)) {
            data = static_cast<const char*>(PyUnicode_DATA(text));
            size = PyUnicode_GET_LENGTH(text);
        } else {
            data = PyUnicode_AsUTF8AndSize(text, &size);
            if (data == nullptr) {  // lone surrogates: not text the page can read
                PyErr_Clear();
                return false;
            }
        }
        const auto length = static_cast<std::size_t>(size);
        if (length > limit_) return false;
        out_.commit(write_string(out_.room(6 * length + 2), data, length));
        return true;
    }

    bool integer(PyObject* number) {
        char* at = out_.room(24);
        if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(number))) {
            const Py_ssize_t value =
                PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(number));
            out_.commit(std::to_chars(at, at + 24, value).ptr);
            return true;
        }
        int overflow = 0;
        const long long small = PyLong_AsLongLongAndOverflow(number, &overflow);
        if (overflow == 0) {
            out_.commit(std::to_chars(at, at + 24, small).ptr);
            return true;
        }
        if (overflow < 0) return false;
        const unsigned long long large = PyLong_AsUnsignedLongLong(number);
        if (large == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();  // past 64 bits: the general encoder writes it exactly
            return false;
        }
        out_.commit(std::to_chars(at, at + 24, large).ptr);
        return true;
    }

    bool items(PyObject* const* items, Py_ssize_t count, int depth) {
        out_.append('[');
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (i != 0) out_.append(',');
            if (!value(items[i], depth)) return false;
        }
        out_.append(']');
        return true;
    }

    bool dict(PyObject* dict, int depth) {
        out_.append('{');
        Py_ssize_t position = 0;
        PyObject* key;
        PyObject* item;
        bool first = true;
        while (PyDict_Next(dict, &position, &key, &item)) {
            if (Py_TYPE(key) != &PyUnicode_Type) return false;
            if (!first) out_.append(',');
            first = false;
            if (!string(key)) return false;
            out_.append(':');
            if (!value(item, depth)) return false;
        }
        out_.append('}');
        return true;
    }

    PlainEncoder& out_;
    const std::size_t limit_;
};

}  // namespace

void PlainEncoder::grow(std::size_t count) {
    const std::size_t capacity = std::max({capacity_ * 2, size_ + count, std::size_t{256}});
    auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ != 0) std::memcpy(buffer.get(), buffer_.get(), size_);
    buffer_ = std::move(buffer);
    capacity_ = capacity;
}

PlainEncoder& PlainEncoder::for_this_thread() {
    thread_local PlainEncoder encoder;
    return encoder;
}

void PlainEncoder::shrink_if_large() {
    if (capacity_ <= 64 * 1024) return;
    buffer_.reset();
    capacity_ = size_ = 0;
}

std::optional<std::string_view> PlainEncoder::encode(PyObject* value, std::size_t size_limit) {
    size_ = 0;
    if (!Walk(*this, size_limit).value(value, 0)) return std::nullopt;
    return std::string_view(buffer_.get(), size_);
}

namespace {

constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Most prices and quantities have a few decimals: m / 10^k for the least k.
// Below 2^50, at most one decimal with k digits after the point lies within
// half an ulp of `value`, and value * 10^k is computed within 1/8 of it, so
// when m / 10^k reads back as `value` (the division is correctly rounded, as
// reading the decimal is) it is the shortest round-trip text. Anything else
// (and values outside [1e-5, 1e15), written in exponent form by orjson or
// too large for the bound) is left to the general path.
char* write_float_with_few_decimals(char* at, double magnitude) {
    constexpr double kBound = 1125899906842624.0;  // 2^50
    if (!(magnitude >= 1e-5 && magnitude < 1e15)) return nullptr;
    for (int k = 0; k < 16; ++k) {
        const double scaled = magnitude * kPowersOfTen[k];
        if (scaled >= kBound) return nullptr;
        // Rounds to the nearest integer: below 2^52, adding 2^52 leaves no
        // fraction bits.
        const double rounded = (scaled + 4503599627370496.0) - 4503599627370496.0;
        if (rounded / kPowersOfTen[k] != magnitude) continue;
        const auto digits = static_cast<std::uint64_t>(rounded);
        char text[20];
        const int length =
            static_cast<int>(std::to_chars(text, text + sizeof text, digits).ptr - text);
        // `length` digits with the point `k` from the right, zero-padded on the left.
        if (length > k) {
            std::memcpy(at, text, static_cast<std::size_t>(length - k));
            at += length - k;
        } else {
            *at++ = '0';
        }
        *at++ = '.';
        if (k == 0) {
            *at++ = '0';
            return at;
        }
        if (length < k) {
            std::memset(at, '0', static_cast<std::size_t>(k - length));
            at += k - length;
        }
        const int fraction = std::min(length, k);
        std::memcpy(at, text + length - fraction, static_cast<std::size_t>(fraction));
        return at + fraction;
    }
    return nullptr;
}

}  // namespace

char* write_float(char* at, double value) {
    if (std::signbit(value)) {
        *at++ = '-';
        value = -value;
    }
    if (value == 0) {
        std::memcpy(at, "0.0", 3);
        return at + 3;
    }
    if (char* end = write_float_with_few_decimals(at, value)) return end;
    // Shortest round-trip digits, as "d.ddde+XX": take them apart and lay
    // them out the way orjson does.
    char text[32];
    const char* end =
        std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
    const char* read = text;
    char digits[20];
    int length = 0;
    for (; *read != 'e'; ++read)
        if (*read != '.') digits[length++] = *read;
    ++read;  // 'e'
    if (*read == '+') ++read;
    int exponent = 0;
    std::from_chars(read, end, exponent);
    // The decimal point goes `point` digits from the left.
    const int point = exponent + 1;
    const auto copy = [&](const char* from, int count) {
        std::memcpy(at, from, static_cast<std::size_t>(count));
        at += count;
    };
    if (point >= length && point <= 16) {
        copy(digits, length);
        std::memset(at, '0', static_cast<std::size_t>(point - length));
        at += point - length;
        copy(".0", 2);
    } else if (point > 0 && point <= 16) {
        copy(digits, point);
        *at++ = '.';
        copy(digits + point, length - point);
    } else if (point > -5 && point <= 0) {
        copy("0.", 2);
        std::memset(at, '0', static_cast<std::size_t>(-point));
        at += -point;
        copy(digits, length);
    } else {
        *at++ = digits[0];
        if (length > 1) {
            *at++ = '.';
            copy(digits + 1, length - 1);
        }
        *at++ = 'e';
        *at++ = exponent < 0 ? '-' : '+';
        at = std::to_chars(at, at + 4, exponent < 0 ? -exponent : exponent).ptr;
    }
    return at;
}

}  // namespace velmaris::json
