// The session database's rows as their declarations give them
// (session/fields.hpp): from a row's table and the few facts of its SQL
// table (`Layout`), the text of its INSERT, upsert, UPDATE and SELECT
// statements, the binding of a row's values and the reading of a row back.
// The fields with kColumn are the declared columns, in their table's order;
// the store's own columns (ordinal, recorded_at, the session's id, candles'
// symbol and tf, trade_id_is_number) come from the layout and this file.
//
// Never the schema: schema.cpp's migrations are the file's history, and a
// statement built here only names columns they made. No Python here.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/sqlite.hpp"
#include "stream/session/fields.hpp"
#include "stream/session/rows.hpp"

namespace velmaris::stream::row_columns {

// A declared column: its name and its field's type (a trade id is two
// columns: the text and `<name>_is_number`).
struct Column {
    std::string_view name;
    fields::Type type;
};

// A column the store writes before the declared ones: `value` is SQL, "?"
// for a parameter the caller binds (from 1, in this order).
struct Leading {
    std::string_view name;
    std::string_view value;
};

enum class Write : std::uint8_t {
    replace,  // INSERT OR REPLACE: a row replaces the one of its key
    upsert,   // INSERT ... ON CONFLICT (key) DO UPDATE every column but the key
    update,   // UPDATE ... WHERE key: columns of a row another statement made
};

// What the store says about one SQL table a row goes into.
struct Layout {
    std::string_view table;
    Write write = Write::replace;
    // upsert: the conflict target ("symbol"); update: the WHERE condition.
    std::string_view key = {};
    std::span<const Leading> leading = {};
    // The row's place in the summary: given on first insert (the next one),
    // kept on update.
    bool ordinal = false;
    // The wall time of the write, bound by the caller after the declared columns.
    bool recorded_at = true;

    // The number of the first declared column's parameter.
    constexpr int first_parameter() const {
        int first = 1;
        for (const Leading& column : leading) first += column.value == "?" ? 1 : 0;
        return first;
    }
};

template <typename Row, typename Context>
std::vector<Column> columns_of(fields::Table<Row, Context> table) {
    std::vector<Column> out;
    for (const auto& field : table)
        if (field.in(fields::kColumn)) out.push_back({field.column_name(), field.type});
    return out;
}

// row_columns.cpp. The statement that writes a row of `columns` as `layout`
// says: the leading parameters first, then the declared columns' (from
// the next number), then recorded_at's.
std::string write_sql(const Layout& layout, std::span<const Column> columns);
// "SELECT <the declared columns> FROM <table> <tail>"; a day reads back as
// days since 1970-01-01, a trade id as its two columns.
std::string select_sql(std::string_view table, std::span<const Column> columns,
                       std::string_view tail);

template <typename Row, typename Context>
std::string write_sql(const Layout& layout, fields::Table<Row, Context> table) {
    return write_sql(layout, columns_of(table));
}
template <typename Row, typename Context>
std::string select_sql(std::string_view sql_table, fields::Table<Row, Context> table,
                       std::string_view tail) {
    return select_sql(sql_table, columns_of(table), tail);
}

// Binds a row's declared columns from parameter `index`; returns the next
// parameter's number. Absent values (a presence flag false, an empty JSON
// text, no trade id) are NULL; a derived field binds its derived value.
template <typename Row, typename Context>
int bind_row(sqlite::Statement& q, int index, fields::Table<Row, Context> table, const Row& row,
             const Context& context = {}) {
    using fields::Type;
    for (const auto& field : table) {
        if (!field.in(fields::kColumn)) continue;
        const int at = index++;
        if (field.derive != nullptr) {
            const fields::Derived value = field.derive(row, context);
            if (value.present) {
                q.bind(at, value.number);
            } else {
                q.bind_null(at);
            }
            continue;
        }
        if (field.present != nullptr) {
            if (!(row.*field.present)) {
                q.bind_null(at);
                continue;
            }
        }
        if constexpr (std::is_same_v<Row, TradeRow>) {
            if (field.type == Type::trade_id) {
                if (row.id_kind == TradeRow::Id::none) {
                    q.bind_null(at);
                } else {
                    q.bind(at, std::string_view(row.id));
                }
                q.bind(index++, std::int64_t{row.id_kind == TradeRow::Id::number});
                continue;
            }
        }
        std::visit(
            [&](auto pointer) {
                if constexpr (std::is_same_v<decltype(pointer), std::monostate>) {
                    q.bind_null(at);
                } else {
                    const auto& value = row.*pointer;
                    using Value = std::remove_cvref_t<decltype(value)>;
                    if constexpr (std::is_same_v<Value, std::string>) {
                        if (field.type == Type::json && value.empty()) {
                            q.bind_null(at);
                        } else {
                            q.bind(at, std::string_view(value));
                        }
                    } else if constexpr (std::is_same_v<Value, double>) {
                        // A present flag's value goes as the flag says; NULL
                        // for a value SQLite cannot keep.
                        if (field.present != nullptr) {
                            q.bind_optional(at, true, value);
                        } else {
                            q.bind(at, value);
                        }
                    } else {
                        q.bind(at, static_cast<std::int64_t>(value));
                    }
                }
            },
            field.member);
    }
    return index;
}

// Reads a row's declared columns from result column `column` (as
// select_sql() lists them); returns the next column's number. A presence
// flag is true when the first of its fields is not NULL; a derived field
// fills its member.
template <typename Row, typename Context>
int read_row(const sqlite::Statement& q, int column, fields::Table<Row, Context> table, Row& row) {
    using fields::Type;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& field = table[i];
        if (!field.in(fields::kColumn)) continue;
        const int at = column++;
        if (field.present != nullptr) {
            bool first = true;
            for (std::size_t j = 0; j < i; ++j)
                if (table[j].in(fields::kColumn) && table[j].present == field.present)
                    first = false;
            if (first) row.*field.present = !q.is_null(at);
        }
        if constexpr (std::is_same_v<Row, TradeRow>) {
            if (field.type == Type::trade_id) {
                row.id_kind = q.is_null(at)            ? TradeRow::Id::none
                              : q.integer(column) != 0 ? TradeRow::Id::number
                                                       : TradeRow::Id::text;
                row.id = q.text(at);
                ++column;
                continue;
            }
        }
        std::visit(
            [&](auto pointer) {
                if constexpr (!std::is_same_v<decltype(pointer), std::monostate>) {
                    auto& value = row.*pointer;
                    using Value = std::remove_cvref_t<decltype(value)>;
                    if constexpr (std::is_same_v<Value, std::string>) {
                        value = q.text(at);
                    } else if constexpr (std::is_same_v<Value, double>) {
                        value = q.real(at);
                    } else if constexpr (std::is_same_v<Value, bool>) {
                        value = q.integer(at) != 0;
                    } else if constexpr (std::is_same_v<Value, std::int64_t>) {
                        value = q.integer(at);
                    } else if constexpr (std::is_same_v<Value, std::uint64_t>) {
                        value =
                            static_cast<std::uint64_t>(std::max<std::int64_t>(0, q.integer(at)));
                    } else {
                        value = static_cast<Value>(q.integer(at));
                    }
                }
            },
            field.member);
    }
    return column;
}

// The same, for a table as row_tables.hpp declares it.
template <typename Row, typename Context, std::size_t N>
std::string write_sql(const Layout& layout, const fields::Field<Row, Context> (&table)[N]) {
    return write_sql(layout, fields::Table<Row, Context>(table));
}
template <typename Row, typename Context, std::size_t N>
std::string select_sql(std::string_view sql_table, const fields::Field<Row, Context> (&table)[N],
                       std::string_view tail) {
    return select_sql(sql_table, fields::Table<Row, Context>(table), tail);
}
template <typename Row, typename Context, std::size_t N>
int bind_row(sqlite::Statement& q, int index, const fields::Field<Row, Context> (&table)[N],
             const Row& row) {
    return bind_row(q, index, fields::Table<Row, Context>(table), row);
}
template <typename Row, typename Context, std::size_t N>
int read_row(const sqlite::Statement& q, int column, const fields::Field<Row, Context> (&table)[N],
             Row& row) {
    return read_row(q, column, fields::Table<Row, Context>(table), row);
}

}  // namespace velmaris::stream::row_columns
