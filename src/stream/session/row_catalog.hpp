// Every declared row of the session (row_tables.hpp, record_tables.hpp) by
// name, for what describes the rows rather than writing them: the JSON
// Schema of the documents, the generated documentation tables, tests.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "stream/session/fields.hpp"

namespace velmaris::stream::row_catalog {

// A field with its row's types left out: what a description needs.
struct FieldInfo {
    std::string_view name;
    fields::Type type;
    std::uint8_t places;
    bool optional;
    bool derived;
    std::string_view unit, doc, column, choices;
};

struct RowInfo {
    std::string_view name;  // "candle", "symbol", ...
    std::string_view doc;
    std::span<const FieldInfo> fields;
};

// Every row, in a fixed order.
std::span<const RowInfo> rows();
// The row named `name`, or nullptr.
const RowInfo* row_named(std::string_view name);

std::string_view type_name(fields::Type type);

// The words of a "a|b" list (a field's choices) as JSON strings, comma-separated.
void append_words(std::string& out, std::string_view words);

// The catalogue as JSON: {"rows": [{"name", "doc", "fields": [{"name",
// "type", "places": ["json", "dict", "column", "csv"], "optional",
// "derived", "unit", "doc", "column", "choices": [...]}]}]}.
void append_json(std::string& out);

}  // namespace velmaris::stream::row_catalog
