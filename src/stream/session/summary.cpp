// The summary object of the documents (/api/state's "summary", the page
// document's): every row of the session summary, in a fixed member order,
// with the newest candles of each symbol and timeframe. ASCII JSON only.
#include "core/json_writer.hpp"
#include "stream/session/aggregate.hpp"
#include "stream/session/row_json.hpp"
#include "stream/session/row_tables.hpp"

namespace velmaris::stream {

namespace {

// Builds the summary by appending JSON text straight to the caller's string, so each comma, quote
// and brace is placed by hand and has to balance across the methods. append_summary_object writes
// the outer object and calls one writer per section in turn. It leaves the candle section to
// append_shown_candles, and append_tail cuts long deques down to their last items. The Aggregator
// methods here are const: they read its tables and change only the output string.
void append_limit(std::string& out, std::string_view name, std::size_t value, bool first = false) {
    if (!first) out += ',';
    out += '"';
    out += name;
    out += "\":";
    json::append_integer(out, value);
}

// The last `count` items of a deque, as a list of rows.
template <typename Item, typename Write>
void append_tail(std::string& out, const std::deque<Item>& items, std::size_t count,
                 Write&& write) {
    out += '[';
    // The subtraction is made only when there are more items than asked for, because an unsigned
    // size would wrap below zero. Five items with a count of 3 start at index 2; two items start
    // at 0; a count of 0 gives an empty list.
    const std::size_t begin = items.size() > count ? items.size() - count : 0;
    for (std::size_t i = begin; i < items.size(); ++i) {
        // Compared with begin, not 0, since the first item written may sit anywhere in the deque.
        if (i != begin) out += ',';
        write(out, items[i]);
    }
    out += ']';
}

}  // namespace

// The text is built on the first call and never changed after, so the returned view stays valid.
// It is inserted without escaping and must therefore already be JSON.
std::string_view candle_columns() {
    static const std::string columns = row_json::names_of(fields::Table<Candle>(tables::kCandle));
    return columns;
}

void Aggregator::append_shown_candles(std::string& out) const {
    out += "{\"columns\":";
    out += candle_columns();
    out += ",\"shown\":";
    json::append_integer(out, limits_.candles_shown);
    out += ",\"symbols\":{";
    bool first_symbol = true;
    for (const SymbolState& stats : symbols_) {
        // Skipped symbols are why the comma depends on first_symbol and not on a position in the
        // table.
        if (!stats.row.has_price) continue;
        if (!first_symbol) out += ',';
        first_symbol = false;
        json::append_string(out, stats.row.symbol);
        out += ":{";
        // The same index picks the name and the book, so both must follow the order of Timeframe.
        // A timeframe without candles still gets its key, with an empty list.
        for (std::size_t tf = 0; tf < kTimeframes; ++tf) {
            if (tf) out += ',';
            out += '"';
            out += kTimeframeInfo[tf].name;
            out += "\":";
            append_tail(out, stats.books[tf].candles, limits_.candles_shown,
                        [](std::string& text, const TrackedCandle& item) {
                            append_candle(text, item.candle);
                        });
        }
        out += '}';
    }
    out += "}}";
}

// with_series reaches only the symbol rows; the equity section is written the same way whatever
// its value.
void Aggregator::append_summary_object(std::string& out, bool with_series) const {
    out += '{';
    // The next literal opens with a comma, so this call must leave at least one member and no
    // trailing comma.
    append_counters(out);
    out += ",\"limits\":{";
    append_limit(out, "max_symbols", limits_.max_symbols, true);
    append_limit(out, "points_per_symbol", limits_.points_per_symbol);
    append_limit(out, "recent_points", limits_.recent_points);
    append_limit(out, "trades", limits_.trades);
    append_limit(out, "equity_points", limits_.equity_points);
    append_limit(out, "log_lines", limits_.log_lines);
    append_limit(out, "critical_lines", limits_.critical_lines);
    append_limit(out, "trades_kept", limits_.trades_kept);
    append_limit(out, "log_lines_kept", limits_.log_lines_kept);
    append_limit(out, "account_points_kept", limits_.account_points_kept);
    append_limit(out, "candles_shown", limits_.candles_shown);
    append_limit(out, "days", limits_.days);
    out += ",\"candles\":{";
    for (std::size_t tf = 0; tf < kTimeframes; ++tf)
        append_limit(out, kTimeframeInfo[tf].name, limits_.candles[tf], tf == 0);
    // Closes the nested candles object and then limits, so this "candles" key does not clash with
    // the one at the end of the summary.
    out += "}},\"symbols\":[";
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
        if (i) out += ',';
        append_symbol(out, symbols_[i], with_series);
    }
    out += "],\"positions\":[";
    for (std::size_t i = 0; i < positions_.size(); ++i) {
        if (i) out += ',';
        append_position(out, positions_[i]);
    }
    out += "],\"trades\":";
    // Cut to limits_.trades; trades_kept is only reported among the limits above.
    append_tail(out, trades_, limits_.trades, append_trade);
    out += ",\"account\":";
    append_account(out);
    out += ",\"equity\":";
    equity_.append_json(out);
    out += ",\"logs\":";
    append_tail(out, logs_, limits_.log_lines, append_log);
    out += ",\"critical\":";
    append_critical(out);
    out += ",\"message\":";
    append_message(out);
    out += ",\"pnl\":[";
    for (std::size_t i = 0; i < pnl_.size(); ++i) {
        if (i) out += ',';
        append_pnl(out, pnl_[i]);
    }
    out += "],\"figures\":";
    append_figures(out);
    out += ",\"daily\":[";
    for (std::size_t i = 0; i < days_.size(); ++i) {
        if (i) out += ',';
        append_day(out, i);
    }
    out += "],\"runs\":";
    append_runs(out);
    out += ",\"candles\":";
    append_shown_candles(out);
    out += '}';
}

}  // namespace velmaris::stream
