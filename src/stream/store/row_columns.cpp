// The statement texts of the declared rows (row_columns.hpp): the columns a
// row's table declares, with the store's own, into INSERT, upsert, UPDATE
// and SELECT. Builds text only: prepares and runs nothing.
#include "stream/store/row_columns.hpp"

namespace velmaris::stream::row_columns {

namespace {

// One column of a statement and the SQL of its value.
struct Term {
    std::string name;
    std::string value;
};

std::string parameter(int& next) {
    return "?" + std::to_string(next++);
}

// Every column a write names, in its parameters' order.
std::vector<Term> terms_of(const Layout& layout, std::span<const Column> columns) {
    std::vector<Term> out;
    int next = 1;
    for (const Leading& leading : layout.leading)
        out.push_back({std::string(leading.name),
                       leading.value == "?" ? parameter(next) : std::string(leading.value)});
    for (const Column& column : columns) {
        const std::string name(column.name);
        if (column.type == fields::Type::day) {
            // The day as the file shows it: "YYYY-MM-DD".
            out.push_back({name, "date(" + parameter(next) + " * 86400, 'unixepoch')"});
        } else {
            out.push_back({name, parameter(next)});
        }
        if (column.type == fields::Type::trade_id)
            out.push_back({name + "_is_number", parameter(next)});
    }
    if (layout.recorded_at) out.push_back({"recorded_at", parameter(next)});
    if (layout.ordinal) {
        out.push_back({"ordinal", "(SELECT coalesce(max(ordinal), -1) + 1 FROM " +
                                      std::string(layout.table) + ")"});
    }
    return out;
}

bool is_leading(const Layout& layout, std::string_view name) {
    for (const Leading& leading : layout.leading)
        if (leading.name == name) return true;
    return false;
}

}  // namespace

std::string write_sql(const Layout& layout, std::span<const Column> columns) {
    const std::vector<Term> terms = terms_of(layout, columns);
    std::string sql;
    if (layout.write == Write::update) {
        sql = "UPDATE " + std::string(layout.table) + " SET ";
        for (std::size_t i = 0; i < terms.size(); ++i)
            sql += (i == 0 ? "" : ", ") + terms[i].name + " = " + terms[i].value;
        return sql + " WHERE " + std::string(layout.key);
    }
    sql = layout.write == Write::replace ? "INSERT OR REPLACE INTO " : "INSERT INTO ";
    sql += std::string(layout.table) + " (";
    for (std::size_t i = 0; i < terms.size(); ++i) sql += (i == 0 ? "" : ", ") + terms[i].name;
    sql += ") VALUES (";
    for (std::size_t i = 0; i < terms.size(); ++i) sql += (i == 0 ? "" : ", ") + terms[i].value;
    sql += ')';
    if (layout.write == Write::replace) return sql;
    // The key, the store's leading columns and the ordinal stay as the first
    // insert made them.
    sql += " ON CONFLICT (" + std::string(layout.key) + ") DO UPDATE SET ";
    bool first = true;
    for (const Term& term : terms) {
        if (term.name == layout.key || term.name == "ordinal" || is_leading(layout, term.name))
            continue;
        sql += (first ? "" : ", ") + term.name + " = excluded." + term.name;
        first = false;
    }
    return sql;
}

std::string select_sql(std::string_view table, std::span<const Column> columns,
                       std::string_view tail) {
    std::string sql = "SELECT ";
    bool first = true;
    for (const Column& column : columns) {
        if (!first) sql += ", ";
        first = false;
        const std::string name(column.name);
        if (column.type == fields::Type::day) {
            // Days since 1970-01-01 from the "YYYY-MM-DD" the file shows.
            sql += "CAST(round(julianday(" + name + ") - 2440587.5) AS INTEGER)";
        } else if (column.type == fields::Type::trade_id) {
            sql += name + ", " + name + "_is_number";
        } else {
            sql += name;
        }
    }
    sql += " FROM " + std::string(table);
    if (!tail.empty()) sql += " " + std::string(tail);
    return sql;
}

}  // namespace velmaris::stream::row_columns
