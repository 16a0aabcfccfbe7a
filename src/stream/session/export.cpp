// Queries and exports of the session summary: the candles of one symbol
// and timeframe as JSON (/api/candles), and the kept trades, account points,
// log lines and candles as CSV (RFC 4180: a header row, CRLF line ends,
// quoted where needed, ISO 8601 UTC times; each line written from its row's
// table by row_csv.hpp, the cells as csv_cells.hpp writes them). Each column
// has one type whatever its values: floats always carry a decimal point,
// counts and sequence numbers are integers, a cell is empty only when its
// value is absent. Numbers the core writes itself are never defused as
// formulas.
#include <algorithm>

#include "core/json_writer.hpp"
#include "stream/session/aggregate.hpp"
#include "stream/session/record_tables.hpp"
#include "stream/session/row_csv.hpp"

namespace velmaris::stream {

void Aggregator::append_candles(std::string& out, std::string_view symbol, Timeframe timeframe,
                                bool has_since, double since, std::size_t limit) const {
    const auto tf = static_cast<std::size_t>(timeframe);
    out += "{\"symbol\":";
    json::append_string(out, symbol);
    out += ",\"tf\":\"";
    out += kTimeframeInfo[tf].name;
    out += "\",\"columns\":";
    out += candle_columns();
    out += ",\"candles\":[";
    const SymbolState* stats = symbol_named(symbol);
    std::size_t begin = 0, end = 0;
    if (stats != nullptr) {
        const auto& candles = stats->books[tf].candles;
        end = candles.size();
        if (has_since) {
            begin = static_cast<std::size_t>(
                std::lower_bound(candles.begin(), candles.end(), since,
                                 [](const TrackedCandle& item, double key) {
                                     return static_cast<double>(item.candle.start) < key;
                                 }) -
                candles.begin());
            end = begin + std::min(limit, end - begin);
        } else if (end > limit) {
            begin = end - limit;
        }
        for (std::size_t i = begin; i < end; ++i) {
            if (i != begin) out += ',';
            append_candle(out, candles[i].candle);
        }
    }
    out += "],\"trades\":[";
    if (stats != nullptr && begin < end) {
        const auto& candles = stats->books[tf].candles;
        const auto from = static_cast<double>(candles[begin].candle.start);
        const auto until =
            static_cast<double>(candles[end - 1].candle.start + kTimeframeInfo[tf].seconds);
        bool first = true;
        for (const TradeRow& trade : trades_) {
            if (trade.symbol != symbol || trade.time < from || trade.time >= until) continue;
            if (!first) out += ',';
            first = false;
            append_trade(out, trade);
        }
    }
    out += "]}";
}

namespace {

// The header, then a line per kept row the filter admits.
template <typename Row, typename Rows>
void append_admitted(std::string& out, fields::Table<Row> table, const Rows& rows,
                     const ExportFilter& filter) {
    row_csv::append_header(out, table);
    for (const Row& row : rows) {
        if (!filter.admits(row.time)) continue;
        if constexpr (std::is_same_v<Row, TradeRow>)
            if (filter.has_symbol && row.symbol != filter.symbol) continue;
        row_csv::append_row(out, table, row);
    }
}

}  // namespace

void Aggregator::append_csv(std::string& out, Export what, const ExportFilter& filter) const {
    switch (what) {
        case Export::trades:
            append_admitted(out, fields::Table<TradeRow>(tables::kTrade), trades_, filter);
            break;
        case Export::equity:
            append_admitted(out, fields::Table<EquityPoint>(tables::kAccount), account_points_,
                            filter);
            break;
        case Export::logs:
            append_admitted(out, fields::Table<LogRow>(tables::kLog), logs_, filter);
            break;
    }
}

void Aggregator::append_candles_csv(std::string& out, std::string_view symbol, Timeframe timeframe,
                                    const ExportFilter& filter) const {
    const fields::Table<Candle> table(tables::kCandle);
    row_csv::append_header(out, table);
    const SymbolState* stats = symbol_named(symbol);
    if (stats == nullptr) return;
    for (const TrackedCandle& item : stats->books[static_cast<std::size_t>(timeframe)].candles)
        if (filter.admits(static_cast<double>(item.candle.start)))
            row_csv::append_row(out, table, item.candle);
}

}  // namespace velmaris::stream
