// Queries and exports of the session summary: the candles of one symbol
// and timeframe as JSON (/api/candles), and the kept trades, account points,
// log lines and candles as CSV (RFC 4180: a header row, CRLF line ends,
// quoted where needed, ISO 8601 UTC times; the cells as csv_cells.hpp writes
// them). Each column has one type whatever its values: floats always carry a
// decimal point, counts and sequence numbers are integers, a cell is empty
// only when its value is absent. Numbers the core writes itself are never
// defused as formulas.
#include <algorithm>

#include "core/json_writer.hpp"
#include "stream/session/aggregate.hpp"
#include "stream/session/csv_cells.hpp"

namespace velmaris::stream {

namespace {

constexpr std::string_view kRowEnd = "\r\n";

}  // namespace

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

void Aggregator::append_csv(std::string& out, Export what) const {
    switch (what) {
        case Export::trades:
            out += "seq,time,symbol,side,qty,price,fee,id";
            out += kRowEnd;
            for (const TradeRow& trade : trades_) {
                csv::append_integer(out, trade.seq);
                out += ',';
                append_iso_time(out, trade.time);
                out += ',';
                csv::append_text(out, trade.symbol);
                out += ',';
                csv::append_text(out, trade.side);
                out += ',';
                csv::append_number(out, trade.qty);
                out += ',';
                csv::append_number(out, trade.price);
                out += ',';
                csv::append_optional(out, trade.has_fee, trade.fee);
                out += ',';
                if (trade.id_kind == TradeRow::Id::text) csv::append_text(out, trade.id);
                // A numeric id is an identifier, not a figure: its JSON number as written.
                if (trade.id_kind == TradeRow::Id::number) out += trade.id;
                out += kRowEnd;
            }
            break;
        case Export::equity:
            out += "seq,time,equity,balance,realised_pnl";
            out += kRowEnd;
            for (const EquityPoint& point : account_points_) {
                csv::append_integer(out, point.seq);
                out += ',';
                append_iso_time(out, point.time);
                out += ',';
                csv::append_number(out, point.equity);
                out += ',';
                csv::append_optional(out, point.has_balance, point.balance);
                out += ',';
                csv::append_optional(out, point.has_realised_pnl, point.realised_pnl);
                out += kRowEnd;
            }
            break;
        case Export::logs:
            out += "seq,time,level,message";
            out += kRowEnd;
            for (const LogRow& line : logs_) {
                csv::append_integer(out, line.seq);
                out += ',';
                append_iso_time(out, line.time);
                out += ',';
                csv::append_text(out, line.level);
                out += ',';
                csv::append_text(out, line.message);
                out += kRowEnd;
            }
            break;
    }
}

void Aggregator::append_candles_csv(std::string& out, std::string_view symbol,
                                    Timeframe timeframe) const {
    out += "start,open,high,low,close,volume,ticks,buys,sells";
    out += kRowEnd;
    const SymbolState* stats = symbol_named(symbol);
    if (stats == nullptr) return;
    for (const TrackedCandle& item : stats->books[static_cast<std::size_t>(timeframe)].candles) {
        const Candle& candle = item.candle;
        append_iso_time(out, static_cast<double>(candle.start));
        for (const double value :
             {candle.open, candle.high, candle.low, candle.close, candle.volume()}) {
            out += ',';
            csv::append_number(out, value);
        }
        for (const std::uint32_t count : {candle.ticks, candle.buys, candle.sells}) {
            out += ',';
            csv::append_integer(out, count);
        }
        out += kRowEnd;
    }
}

}  // namespace velmaris::stream
