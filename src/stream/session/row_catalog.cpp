// The catalogue of declared rows: each table's fields copied once, at first
// use, into type-free FieldInfo records.
#include "stream/session/row_catalog.hpp"

#include <vector>

#include "core/json_writer.hpp"
#include "stream/session/record_tables.hpp"

namespace velmaris::stream::row_catalog {

namespace {

// Flattens the typed field tables into one list of rows that can be walked at run time and written
// out as JSON. The tables differ in row and context type, so a template copies each one into plain
// records, and a single constant catalogue owns them. Lookups hand out spans and pointers into
// that catalogue, which is built by the first call that needs it and then stays unchanged. Names,
// docs and units are held as views, so their text must outlive the catalogue.
template <typename Row, typename Context, std::size_t N>
std::vector<FieldInfo> infos_of(const fields::Field<Row, Context> (&table)[N]) {
    std::vector<FieldInfo> out;
    for (const auto& field : table)
        out.push_back({field.name, field.type, field.places, field.optional,
                       field.derive != nullptr, field.unit, field.doc, field.column_name(),
                       field.choices});
    return out;
}

// The spans in `rows` point into this object's own `fields`, so a copy would still refer to the
// original's storage.
struct Catalog {
    std::vector<std::vector<FieldInfo>> fields;
    std::vector<RowInfo> rows;

    // Pushes one entry to each vector, which keeps index i of `rows` matched to index i of
    // `fields`. The span stays empty until the constructor's last step.
    template <typename Row, typename Context, std::size_t N>
    void add(std::string_view name, std::string_view doc,
             const fields::Field<Row, Context> (&table)[N]) {
        fields.push_back(infos_of(table));
        rows.push_back({name, doc, {}});
    }

    Catalog() {
        // Row names are keys elsewhere: row_schema.cpp compares them with "candle", "symbol",
        // "session" and "critical" to choose a schema's form, and capitalises them into component
        // names.
        add("candle", "a candle of one symbol and timeframe (JSON: an array)", tables::kCandle);
        add("symbol", "a symbol's prices (summary.symbols)", tables::kSymbol);
        add("position", "the bot's latest position of a symbol (summary.positions)",
            tables::kPosition);
        add("pnl", "a symbol's P&L from its fills (summary.pnl)", tables::kPnl);
        add("daily", "a UTC day (summary.daily)", tables::kDaily);
        add("trade", "a fill (summary.trades)", tables::kTrade);
        add("log", "a log line (summary.logs)", tables::kLog);
        add("critical", "the session's critical log lines (summary.critical)", tables::kCritical);
        add("account", "an account payload (summary.account, the equity points)", tables::kAccount);
        add("message", "the latest payload about no symbol (summary.message)", tables::kMessage);
        add("run", "a run of the bot (summary.runs)", tables::kRun);
        add("session", "the session's counters (members of summary)", tables::kSession);
        add("figures", "the trader's totals (summary.figures)", tables::kFigures);
        // Done after the last add, when `fields` grows no more, so no span depends on what a
        // reallocation does to the inner vectors.
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i].fields = fields[i];
    }
};

const Catalog& catalog() {
    static const Catalog instance;
    return instance;
}

// Starts with a comma, so it can't write an object's first member. The key goes out unescaped.
void append_text(std::string& out, std::string_view key, std::string_view value) {
    out += ",\"";
    out += key;
    out += "\":";
    json::append_string(out, value);
}

}  // namespace

std::span<const RowInfo> rows() {
    return catalog().rows;
}

// An exact, case-sensitive match; the pointer stays valid because the catalogue is static.
const RowInfo* row_named(std::string_view name) {
    for (const RowInfo& row : rows())
        if (row.name == name) return &row;
    return nullptr;
}

std::string_view type_name(fields::Type type) {
    using fields::Type;
    switch (type) {
        case Type::integer:
            return "integer";
        case Type::real:
            return "real";
        case Type::time:
            return "time";
        case Type::text:
            return "text";
        case Type::flag:
            return "flag";
        case Type::json:
            return "json";
        case Type::day:
            return "day";
        case Type::trade_id:
            return "trade_id";
        case Type::label:
            return "label";
    }
    return "";
}

void append_words(std::string& out, std::string_view words) {
    bool first = true;
    while (!words.empty()) {
        const std::size_t bar = words.find('|');
        if (!first) out += ',';
        first = false;
        json::append_string(out, words.substr(0, bar));
        // The npos test ends the loop: npos + 1 wraps to 0 and would give the same words again.
        // "position|trades" splits at 8, then the rest is taken whole. An empty list writes
        // nothing, and "a|" writes only "a".
        words = bar == std::string_view::npos ? std::string_view() : words.substr(bar + 1);
    }
}

void append_json(std::string& out) {
    out += "{\"rows\":[";
    bool first_row = true;
    for (const RowInfo& row : rows()) {
        if (!first_row) out += ',';
        first_row = false;
        out += "{\"name\":";
        json::append_string(out, row.name);
        append_text(out, "doc", row.doc);
        out += ",\"fields\":[";
        bool first_field = true;
        // Fields of every place are listed, even those the JSON rows leave out.
        for (const FieldInfo& field : row.fields) {
            if (!first_field) out += ',';
            first_field = false;
            out += "{\"name\":";
            json::append_string(out, field.name);
            append_text(out, "type", type_name(field.type));
            out += ",\"places\":[";
            bool first_place = true;
            for (const auto& [place, name] : {std::pair{fields::kJson, "json"},
                                              {fields::kDict, "dict"},
                                              {fields::kColumn, "column"},
                                              {fields::kCsv, "csv"}}) {
                // `places` is a bit mask, so a kShown field lists json, dict and column, in this
                // list's order.
                if ((field.places & place) == 0) continue;
                if (!first_place) out += ',';
                first_place = false;
                out += '"';
                out += name;
                out += '"';
            }
            out += "],\"optional\":";
            out += field.optional ? "true" : "false";
            out += ",\"derived\":";
            out += field.derived ? "true" : "false";
            append_text(out, "unit", field.unit);
            append_text(out, "doc", field.doc);
            append_text(out, "column", field.column);
            out += ",\"choices\":[";
            append_words(out, field.choices);
            out += "]}";
        }
        out += "]}";
    }
    out += "]}";
}

}  // namespace velmaris::stream::row_catalog
