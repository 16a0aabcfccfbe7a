// A declared row as JSON (fields.hpp): the members of its object, or its
// values as an array (candles), in its table's order. The documents and the
// summary deltas both write rows through here, so a delta upserted into a
// snapshot gives the next snapshot exactly. ASCII JSON only.
#pragma once

#include "core/json_writer.hpp"
#include "stream/session/calendar.hpp"
#include "stream/session/fields.hpp"
#include "stream/session/rows.hpp"

namespace velmaris::stream::row_json {

inline void append_signed(std::string& out, std::int64_t value) {
    if (value < 0) out += '-';
    json::append_integer(out, value < 0 ? 0 - static_cast<std::uint64_t>(value)
                                        : static_cast<std::uint64_t>(value));
}

// One field's value (the key is the caller's).
template <typename Row, typename Context>
void append_value(std::string& out, const fields::Field<Row, Context>& field, const Row& row,
                  const Context& context) {
    using fields::Type;
    if (field.derive != nullptr) {
        const fields::Derived value = field.derive(row, context);
        if (!value.present) {
            out += "null";
        } else if (field.type == Type::label) {
            out += '"';
            out += value.label;
            out += '"';
        } else {
            json::append_number(out, value.number);
        }
        return;
    }
    if (!fields::is_present(field, row)) {
        out += "null";
        return;
    }
    if constexpr (std::is_same_v<Row, TradeRow>) {
        if (field.type == Type::trade_id) {
            if (row.id_kind == TradeRow::Id::text) {
                json::append_string(out, row.id);
            } else if (row.id_kind == TradeRow::Id::number) {
                out += row.id;
            } else {
                out += "null";
            }
            return;
        }
    }
    std::visit(
        [&](auto pointer) {
            if constexpr (!std::is_same_v<decltype(pointer), std::monostate>) {
                const auto& value = row.*pointer;
                using Value = std::remove_cvref_t<decltype(value)>;
                if constexpr (std::is_same_v<Value, std::string>) {
                    if (field.type == Type::json) {
                        out += value.empty() ? "null" : value;
                    } else {
                        json::append_string(out, value);
                    }
                } else if constexpr (std::is_same_v<Value, bool>) {
                    out += value ? "true" : "false";
                } else if constexpr (std::is_same_v<Value, double>) {
                    json::append_number(out, value);
                } else if constexpr (std::is_same_v<Value, std::int64_t>) {
                    if (field.type == Type::day) {
                        out += '"';
                        append_iso_day(out, value);
                        out += '"';
                    } else {
                        append_signed(out, value);
                    }
                } else {
                    json::append_integer(out, value);
                }
            }
        },
        field.member);
}

// `"name":value` for each JSON field, comma-separated; a comma first when
// `after_other` (members already written before them).
template <typename Row, typename Context>
void append_members(std::string& out, fields::Table<Row, Context> table, const Row& row,
                    const Context& context, bool after_other = false) {
    bool first = !after_other;
    for (const auto& field : table) {
        if (!field.in(fields::kJson)) continue;
        out += first ? "\"" : ",\"";
        first = false;
        out += field.name;
        out += "\":";
        append_value(out, field, row, context);
    }
}

template <typename Row, typename Context = fields::NoContext>
void append_object(std::string& out, fields::Table<Row, Context> table, const Row& row,
                   const Context& context = {}) {
    out += '{';
    append_members(out, table, row, context);
    out += '}';
}

template <typename Row, typename Context = fields::NoContext>
void append_array(std::string& out, fields::Table<Row, Context> table, const Row& row,
                  const Context& context = {}) {
    out += '[';
    bool first = true;
    for (const auto& field : table) {
        if (!field.in(fields::kJson)) continue;
        if (!first) out += ',';
        first = false;
        append_value(out, field, row, context);
    }
    out += ']';
}

// The names of the JSON fields as a JSON array of strings.
template <typename Row, typename Context>
std::string names_of(fields::Table<Row, Context> table) {
    std::string out = "[";
    for (const auto& field : table) {
        if (!field.in(fields::kJson)) continue;
        if (out.size() > 1) out += ',';
        out += '"';
        out += field.name;
        out += '"';
    }
    out += ']';
    return out;
}

}  // namespace velmaris::stream::row_json
