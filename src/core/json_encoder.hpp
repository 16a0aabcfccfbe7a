// A native JSON encoder for the plain values most payloads are made of: dict
// (str keys), list, tuple, str, int, float, bool and None, exact types only.
// Its output is byte for byte what orjson writes for the same value (compact,
// UTF-8, shortest round-trip floats), except that U+2028 and U+2029 are
// escaped so the text is safe as one line of an event stream or a script.
//
// Anything else (subclasses, other types, NaN and infinities, integers past
// 64 bits, lone surrogates, deep nesting, text past the size limit) is left to
// a general encoder: the encoder says so and sets no error, so the caller can
// hand the same value over and get that encoder's own result or error.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "core/ref.hpp"

namespace velmaris::json {

// Most containers nested in one another that the plain encoder follows.
inline constexpr int kPlainDepthLimit = 64;

class PlainEncoder {
  public:
    // The JSON text of `value` (valid until the next call), or nothing where
    // `value` is not plain or its text would pass `size_limit` bytes. Needs
    // the interpreter lock; may throw std::bad_alloc.
    std::optional<std::string_view> encode(PyObject* value, std::size_t size_limit);

    // Gives back a buffer a rare large value grew past 64 KiB.
    void shrink_if_large();

    // One encoder per thread, reused by every call: the common payload
    // allocates nothing.
    static PlainEncoder& for_this_thread();

    // Room for `count` more bytes at the end of the text; write them, then commit.
    char* room(std::size_t count) {
        if (capacity_ - size_ < count) grow(count);
        return buffer_.get() + size_;
    }
    void commit(char* end) { size_ = static_cast<std::size_t>(end - buffer_.get()); }
    void append(char c) { *room(1) = c, ++size_; }
    std::size_t size() const { return size_; }

  private:
    void grow(std::size_t count);

    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

// Writes `value` (finite) at `at` (room for 32 bytes) as orjson writes a
// float: the shortest digits that read back as the same double, in
// positional notation for decimal exponents from -5 to 15 ("0.00001",
// "1000000000000000.0") and in exponent notation otherwise ("1e-6",
// "1.5e+16"). Returns the end of what it wrote.
char* write_float(char* at, double value);

}  // namespace velmaris::json
