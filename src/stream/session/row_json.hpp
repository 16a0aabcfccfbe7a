// A declared row as JSON (fields.hpp): the members of its object, or its
// values as an array (candles), in its table's order. The documents and the
// summary deltas both write rows through here, so a delta upserted into a
// snapshot gives the next snapshot exactly. ASCII JSON only.
//
// The table is a template argument and walked at compile time: each field's
// member, flag and derived value are constants, so a row is written as a
// hand-written writer would (the deltas' hot path pays nothing for tables).
#pragma once

#include <array>
#include <iterator>
#include <utility>

#include "core/json_writer.hpp"
#include "stream/session/calendar.hpp"
#include "stream/session/fields.hpp"
#include "stream/session/rows.hpp"

namespace velmaris::stream::row_json {

inline void append_signed(std::string& out, std::int64_t value) {
    if (value < 0) out += '-';
    json::append_integer(
        out, value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value));
}

inline void append_trade_id(std::string& out, const TradeRow& trade) {
    if (trade.id_kind == TradeRow::Id::text) {
        json::append_string(out, trade.id);
    } else if (trade.id_kind == TradeRow::Id::number) {
        out += trade.id;
    } else {
        out += "null";
    }
}

template <fields::Type type, typename Value>
void append_member_value(std::string& out, const Value& value) {
    using fields::Type;
    if constexpr (std::is_same_v<Value, std::string>) {
        if constexpr (type == Type::json) {
            out += value.empty() ? "null" : value;
        } else {
            json::append_string(out, value);
        }
    } else if constexpr (std::is_same_v<Value, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<Value, double>) {
        json::append_number(out, value);
    } else if constexpr (std::is_same_v<Value, std::int64_t>) {
        if constexpr (type == Type::day) {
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

// The value of field I of kTable (the key is the caller's).
template <const auto& kTable, std::size_t I, typename Row, typename Context>
void append_value(std::string& out, const Row& row, const Context& context) {
    constexpr const auto& field = kTable[I];
    if constexpr (field.is_derived) {
        const fields::Derived value = field.derive(row, context);
        if (!value.present) {
            out += "null";
        } else if constexpr (field.type == fields::Type::label) {
            out += '"';
            out += value.label;
            out += '"';
        } else {
            json::append_number(out, value.number);
        }
    } else {
        if constexpr (field.has_flag) {
            if (!(row.*field.present)) {
                out += "null";
                return;
            }
        }
        if constexpr (field.type == fields::Type::trade_id) {
            append_trade_id(out, row);
        } else {
            constexpr auto member = std::get<field.member.index()>(field.member);
            append_member_value<field.type>(out, row.*member);
        }
    }
}

// The index of the first JSON field of kTable.
template <const auto& kTable>
constexpr std::size_t first_json_field() {
    for (std::size_t i = 0; i < std::size(kTable); ++i)
        if (kTable[i].in(fields::kJson)) return i;
    return std::size(kTable);
}

// `"name":`, with a comma before it unless it is the first: one constant per field.
template <const auto& kTable, std::size_t I>
constexpr auto kKey = [] {
    constexpr std::string_view name = kTable[I].name;
    constexpr bool comma = I != first_json_field<kTable>();
    std::array<char, name.size() + 3 + comma> key{};
    std::size_t at = 0;
    if (comma) key[at++] = ',';
    key[at++] = '"';
    for (char c : name) key[at++] = c;
    key[at++] = '"';
    key[at++] = ':';
    return key;
}();

template <const auto& kTable, std::size_t I, typename Row, typename Context>
void append_member(std::string& out, const Row& row, const Context& context) {
    constexpr const auto& field = kTable[I];
    if constexpr (field.in(fields::kJson)) {
        constexpr const auto& key = kKey<kTable, I>;
        out.append(key.data(), key.size());
        append_value<kTable, I>(out, row, context);
    }
}

template <const auto& kTable, std::size_t I, typename Row, typename Context>
void append_item(std::string& out, const Row& row, const Context& context, bool& first) {
    constexpr const auto& field = kTable[I];
    if constexpr (field.in(fields::kJson)) {
        if (!first) out += ',';
        first = false;
        append_value<kTable, I>(out, row, context);
    }
}

// `"name":value` for each JSON field, comma-separated.
template <const auto& kTable, typename Row, typename Context = fields::NoContext>
void append_members(std::string& out, const Row& row, const Context& context = {}) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (append_member<kTable, I>(out, row, context), ...);
    }
    (std::make_index_sequence<std::size(kTable)>{});
}

template <const auto& kTable, typename Row, typename Context = fields::NoContext>
void append_object(std::string& out, const Row& row, const Context& context = {}) {
    out += '{';
    append_members<kTable>(out, row, context);
    out += '}';
}

template <const auto& kTable, typename Row, typename Context = fields::NoContext>
void append_array(std::string& out, const Row& row, const Context& context = {}) {
    out += '[';
    bool first = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (append_item<kTable, I>(out, row, context, first), ...);
    }
    (std::make_index_sequence<std::size(kTable)>{});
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
