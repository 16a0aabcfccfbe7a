// A declared row as a line of a CSV export (fields.hpp): the header is the
// names of the table's CSV fields, the cells their values as csv_cells.hpp
// writes them, both in table order, each line ended by CRLF. Every CSV
// export writes its header and rows through here. Never quotes or defuses a
// cell itself: that is csv_cells.hpp's.
#pragma once

#include "stream/session/calendar.hpp"
#include "stream/session/csv_cells.hpp"
#include "stream/session/fields.hpp"
#include "stream/session/rows.hpp"

namespace velmaris::stream::row_csv {

inline constexpr std::string_view kRowEnd = "\r\n";

template <typename Row, typename Context>
void append_header(std::string& out, fields::Table<Row, Context> table) {
    bool first = true;
    for (const auto& field : table) {
        if (!field.in(fields::kCsv)) continue;
        if (!first) out += ',';
        first = false;
        out += field.name;
    }
    out += kRowEnd;
}

inline void append_trade_id(std::string& out, const TradeRow& trade) {
    if (trade.id_kind == TradeRow::Id::text) csv::append_text(out, trade.id);
    // A numeric id is an identifier, not a figure: its JSON number as written.
    if (trade.id_kind == TradeRow::Id::number) out += trade.id;
}

// A member's cell, by the member's type and the field's.
template <typename Value>
void append_member_cell(std::string& out, fields::Type type, const Value& value) {
    using fields::Type;
    if constexpr (std::is_same_v<Value, std::string>) {
        csv::append_text(out, value);
    } else if constexpr (std::is_same_v<Value, bool>) {
        csv::append_integer(out, value ? 1 : 0);
    } else if (type == Type::time) {
        // An integer member such as a candle's start is a time all the same.
        append_iso_time(out, static_cast<double>(value));
    } else if constexpr (std::is_same_v<Value, double>) {
        csv::append_number(out, value);
    } else if constexpr (std::is_same_v<Value, std::int64_t>) {
        if (type == Type::day) {
            append_iso_day(out, value);
            return;
        }
        if (value < 0) out += '-';
        csv::append_integer(out, value < 0 ? 0 - static_cast<std::uint64_t>(value)
                                           : static_cast<std::uint64_t>(value));
    } else {
        csv::append_integer(out, value);
    }
}

// One field's cell; nothing for an absent value.
template <typename Row, typename Context>
void append_cell(std::string& out, const fields::Field<Row, Context>& field, const Row& row,
                 const Context& context) {
    using fields::Type;
    if (field.derive != nullptr) {
        const fields::Derived value = field.derive(row, context);
        if (!value.present) return;
        if (field.type == Type::label) {
            csv::append_text(out, value.label);
        } else if (field.type == Type::time) {
            append_iso_time(out, value.number);
        } else {
            csv::append_number(out, value.number);
        }
        return;
    }
    if (!fields::is_present(field, row)) return;
    if constexpr (std::is_same_v<Row, TradeRow>) {
        if (field.type == Type::trade_id) return append_trade_id(out, row);
    }
    std::visit(
        [&](auto pointer) {
            if constexpr (!std::is_same_v<decltype(pointer), std::monostate>)
                append_member_cell(out, field.type, row.*pointer);
        },
        field.member);
}

template <typename Row, typename Context = fields::NoContext>
void append_row(std::string& out, fields::Table<Row, Context> table, const Row& row,
                const Context& context = {}) {
    bool first = true;
    for (const auto& field : table) {
        if (!field.in(fields::kCsv)) continue;
        if (!first) out += ',';
        first = false;
        append_cell(out, field, row, context);
    }
    out += kRowEnd;
}

// The header, then a line per row of a table without context.
template <typename Row, typename Rows>
void append_rows(std::string& out, fields::Table<Row> table, const Rows& rows) {
    append_header(out, table);
    for (const Row& row : rows) append_row(out, table, row);
}

}  // namespace velmaris::stream::row_csv
