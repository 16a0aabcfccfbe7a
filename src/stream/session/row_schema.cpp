// The rows' JSON Schemas, from their declared fields: each field's JSON type
// (fields.hpp says how each type is written), null besides where it may be
// absent, its doc and unit as the description.
#include "stream/session/row_schema.hpp"

#include "core/json_writer.hpp"

namespace velmaris::stream::row_schema {

namespace {

using row_catalog::append_words;
using row_catalog::FieldInfo;
using row_catalog::RowInfo;

// Rows whose JSON objects the documents extend with members of their own
// (the state's symbols carry their series; the session's counters open the
// summary object): their schemas stay open, the documents close them.
constexpr std::string_view kExtended[] = {"symbol", "session", "critical"};

// The row written as an array of its values rather than an object.
constexpr std::string_view kArrayRow = "candle";

bool extended(std::string_view row) {
    for (std::string_view name : kExtended)
        if (name == row) return true;
    return false;
}

// The JSON types a field's type is written as, "a|b"; empty for any value.
std::string_view json_types(fields::Type type) {
    using fields::Type;
    switch (type) {
        case Type::integer:
            return "integer";
        case Type::real:
        case Type::time:
            return "number";
        case Type::flag:
            return "boolean";
        case Type::text:
        case Type::label:
        case Type::day:
            return "string";
        case Type::trade_id:
            return "string|number";
        case Type::json:
            return {};  // as published, null included
    }
    return {};
}

// `,"type":...`, with "null" besides when the field may be absent.
void append_type(std::string& out, const FieldInfo& field) {
    const std::string_view types = json_types(field.type);
    if (types.empty()) return;
    const bool several = field.optional || types.find('|') != std::string_view::npos;
    out += ",\"type\":";
    if (several) out += '[';
    append_words(out, types);
    if (field.optional) out += ",\"null\"";
    if (several) out += ']';
    if (field.type == fields::Type::day) out += ",\"format\":\"date\"";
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
    append_type(out, field);
    if (!field.choices.empty() && (field.type == Type::text || field.type == Type::label)) {
        out += ",\"enum\":[";
        append_words(out, field.choices);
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
