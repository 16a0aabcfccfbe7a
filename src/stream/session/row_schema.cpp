// The rows' JSON Schemas, from their declared fields: each field's JSON type
// (fields.hpp says how each type is written), null besides where it may be
// absent, its doc and unit as the description.
#include "stream/session/row_schema.hpp"

#include "core/json_writer.hpp"

namespace velmaris::stream::row_schema {

namespace {

using row_catalog::FieldInfo;
using row_catalog::RowInfo;

// Rows whose JSON objects the documents extend with members of their own
// (the state's symbols carry their series; the session's counters open the
// summary object): their schemas stay open, the documents close them.
constexpr std::string_view kExtended[] = {"symbol", "session"};

// The row written as an array of its values rather than an object.
constexpr std::string_view kArrayRow = "candle";

bool extended(std::string_view row) {
    for (std::string_view name : kExtended)
        if (name == row) return true;
    return false;
}

// Calls `each` with every word of a "a|b" choice list.
template <typename Each>
void for_each_choice(std::string_view choices, Each&& each) {
    while (!choices.empty()) {
        const std::size_t bar = choices.find('|');
        each(choices.substr(0, bar));
        choices = bar == std::string_view::npos ? std::string_view() : choices.substr(bar + 1);
    }
}

// `"type":...` for one JSON type, with "null" besides when the field may be absent.
void append_type(std::string& out, std::string_view type, bool optional) {
    out += ",\"type\":";
    if (optional) out += '[';
    out += '"';
    out += type;
    out += '"';
    if (optional) out += ",\"null\"]";
}

void append_field(std::string& out, const FieldInfo& field) {
    using fields::Type;
    std::string description(field.doc);
    if (!field.unit.empty()) {
        description += " (unit: ";
        description += field.unit;
        description += ')';
    }
    out += "{\"description\":";
    json::append_string(out, description);
    switch (field.type) {
        case Type::integer:
            append_type(out, "integer", field.optional);
            break;
        case Type::real:
        case Type::time:
            append_type(out, "number", field.optional);
            break;
        case Type::flag:
            append_type(out, "boolean", field.optional);
            break;
        case Type::day:
            append_type(out, "string", field.optional);
            out += ",\"format\":\"date\"";
            break;
        case Type::trade_id:
            out += field.optional ? R"(,"type":["string","number","null"])"
                                  : R"(,"type":["string","number"])";
            break;
        case Type::text:
        case Type::label:
            append_type(out, "string", field.optional);
            break;
        case Type::json:
            break;  // any JSON value as published, null included: no type to state
    }
    if (!field.choices.empty() && (field.type == Type::text || field.type == Type::label)) {
        out += ",\"enum\":[";
        bool first = true;
        for_each_choice(field.choices, [&](std::string_view word) {
            if (!first) out += ',';
            first = false;
            json::append_string(out, word);
        });
        if (field.optional) out += ",null";
        out += ']';
    }
    out += '}';
}

void append_key(std::string& out, std::string_view key) {
    json::append_string(out, key);
    out += ':';
}

// Writes each JSON field of the row with `write`, comma-separated.
template <typename Write>
void append_json_fields(std::string& out, const RowInfo& row, Write&& write) {
    bool first = true;
    for (const FieldInfo& field : row.fields) {
        if ((field.places & fields::kJson) == 0) continue;
        if (!first) out += ',';
        first = false;
        write(field);
    }
}

void append_names(std::string& out, const RowInfo& row) {
    append_json_fields(out, row,
                       [&](const FieldInfo& field) { json::append_string(out, field.name); });
}

}  // namespace

std::string component_name(std::string_view row) {
    std::string name(row);
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z')
        name[0] = static_cast<char>(name[0] - 32);
    return name;
}

void append_schema(std::string& out, const RowInfo& row) {
    std::size_t count = 0;
    for (const FieldInfo& field : row.fields)
        if ((field.places & fields::kJson) != 0) ++count;
    out += "{\"description\":";
    json::append_string(out, row.doc);
    if (row.name == kArrayRow) {
        // An array of the values in the table's order, all of them.
        out += ",\"type\":\"array\",\"prefixItems\":[";
        append_json_fields(out, row, [&](const FieldInfo& field) { append_field(out, field); });
        out += "],\"items\":false,\"minItems\":";
        json::append_integer(out, count);
        out += '}';
        return;
    }
    out += ",\"type\":\"object\",\"properties\":{";
    append_json_fields(out, row, [&](const FieldInfo& field) {
        append_key(out, field.name);
        append_field(out, field);
    });
    // Every field is written, absent ones as null.
    out += "},\"required\":[";
    append_names(out, row);
    out += ']';
    if (!extended(row.name)) out += ",\"additionalProperties\":false";
    out += '}';
}

void append_components(std::string& out) {
    bool first = true;
    for (const RowInfo& row : row_catalog::rows()) {
        if (!first) out += ',';
        first = false;
        append_key(out, component_name(row.name));
        append_schema(out, row);
    }
    if (const RowInfo* candle = row_catalog::row_named(kArrayRow)) {
        out += ",\"CandleColumns\":{\"description\":\"the names of a candle's values, in order\",";
        out += "\"const\":[";
        append_names(out, *candle);
        out += "]}";
    }
}

}  // namespace velmaris::stream::row_schema
