// Strict reader for JSON text (RFC 8259) that hands out the members of a
// top-level object one by one.
//
// Scalars (strings, numbers, booleans, null) come decoded; nested arrays and
// objects are checked and skipped without building anything, and arrive as
// their raw text. Anything that is not one complete, valid JSON document, or
// nests deeper than the limit, makes the read fail. No input, however
// malformed, makes it crash or allocate without bound: the only allocations
// are the decoded text of one string at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmaris::json {

enum class Type { null, boolean, number, string, array, object };

struct Value {
    Type type = Type::null;
    bool boolean = false;
    double number = 0.0;           // the number's value, rounded to the nearest double
    std::string_view number_text;  // the number as written
    std::string text;              // a string's decoded text, UTF-8 (lone surrogates become U+FFFD)
    std::string_view raw;          // the whole value as written (for every type)
};

// Deepest nesting of arrays and objects a read accepts.
inline constexpr int kDefaultMaxDepth = 64;

// A member handler: called as on_member(std::string_view key, const Value&)
// for every member of the top-level object, in document order (duplicates
// included). Members arrive before the rest of the document is checked, so a
// caller that acts on them must wait for the result.
template <typename Handler>
bool read_object(std::string_view json, Handler&& on_member, int max_depth = kDefaultMaxDepth);

// True when `json` is one complete JSON document within the nesting limit.
bool is_valid(std::string_view json, int max_depth = kDefaultMaxDepth);

// The implementation's cursor, shared by the template above and the .cpp.
class Cursor {
  public:
    Cursor(std::string_view text, int max_depth) : text_(text), max_depth_(max_depth) {}

    void skip_space();
    bool at_end() const { return pos_ >= text_.size(); }
    bool consume(char expected);
    // Reads one value at the cursor; containers are skipped. `depth` is the
    // nesting level of the value's parent.
    bool read_value(Value& value, int depth);
    // Reads a string token (the cursor on its opening quote) into `out`.
    bool read_string(std::string& out);

  private:
    bool read_number(Value& value);
    bool skip_container(int depth);
    bool skip_string();
    bool scan_string(std::string* out);
    bool read_literal(std::string_view word);

    std::string_view text_;
    std::size_t pos_ = 0;
    int max_depth_;
};

template <typename Handler>
bool read_object(std::string_view json, Handler&& on_member, int max_depth) {
    if (max_depth < 1) return false;
    Cursor cursor(json, max_depth);
    cursor.skip_space();
    if (!cursor.consume('{')) return false;
    cursor.skip_space();
    std::string key;
    Value value;
    if (!cursor.consume('}')) {
        for (;;) {
            cursor.skip_space();
            if (!cursor.read_string(key)) return false;
            cursor.skip_space();
            if (!cursor.consume(':')) return false;
            cursor.skip_space();
            if (!cursor.read_value(value, 1)) return false;
            on_member(std::string_view(key), static_cast<const Value&>(value));
            cursor.skip_space();
            if (cursor.consume('}')) break;
            if (!cursor.consume(',')) return false;
        }
    }
    cursor.skip_space();
    return cursor.at_end();
}

}  // namespace velmaris::json
