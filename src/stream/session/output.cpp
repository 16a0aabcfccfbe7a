// What the session summary writes: each row as JSON (shared by the
// documents and the stream's deltas, so a delta upserted into a snapshot
// gives the next snapshot exactly) and the summary object of the documents.
// ASCII JSON only.
#include <cmath>

#include "core/json_writer.hpp"
#include "stream/session/aggregate.hpp"

namespace velmaris::stream {

namespace {

void append_points(std::string& out, const auto& points) {
    out += '[';
    bool first = true;
    for (const Point& point : points) {
        if (!first) out += ',';
        first = false;
        out += '[';
        json::append_number(out, point.time);
        out += ',';
        json::append_number(out, point.value);
        out += ']';
    }
    out += ']';
}

void number_or_null(std::string& out, bool present, double value) {
    if (present) {
        json::append_number(out, value);
    } else {
        out += "null";
    }
}

void append_key(std::string& out, std::string_view key) {
    out += ",\"";
    out += key;
    out += "\":";
}

}  // namespace

void ThinningSeries::append_json(std::string& out) const {
    out += "{\"stride\":";
    json::append_integer(out, state_.stride);
    out += ",\"skipped\":";
    json::append_integer(out, state_.skipped);
    out += ",\"points\":";
    append_points(out, state_.points);
    out += '}';
}

void Aggregator::append_symbol(std::string& out, const SymbolState& stats, bool with_series) const {
    const SymbolRow& row = stats.row;
    out += "{\"symbol\":";
    json::append_string(out, row.symbol);
    append_key(out, "updates");
    json::append_integer(out, row.updates);
    append_key(out, "updated_at");
    json::append_number(out, row.updated_at);
    append_key(out, "first");
    number_or_null(out, row.has_price, row.first);
    append_key(out, "last");
    number_or_null(out, row.has_price, row.last);
    append_key(out, "min");
    number_or_null(out, row.has_price, row.min);
    append_key(out, "max");
    number_or_null(out, row.has_price, row.max);
    append_key(out, "first_time");
    number_or_null(out, row.has_price, row.first_time);
    append_key(out, "last_time");
    number_or_null(out, row.has_price, row.last_time);
    append_key(out, "change");
    number_or_null(out, row.has_price, row.last - row.first);
    append_key(out, "change_pct");
    number_or_null(out, row.has_price && row.first != 0, (row.last / row.first - 1.0) * 100.0);
    append_key(out, "latest");
    out += row.latest.empty() ? "null" : row.latest;
    if (with_series) {
        append_key(out, "series");
        stats.series.append_json(out);
        append_key(out, "recent");
        append_points(out, stats.recent);
    }
    out += '}';
}

void Aggregator::append_position(std::string& out, const PositionState& position) const {
    const PositionRow& row = position.row;
    const Mark mark = mark_of(position.pnl >= 0 ? &pnl_[position.pnl] : nullptr,
                              position.symbol >= 0 ? &symbols_[position.symbol] : nullptr);
    out += "{\"symbol\":";
    json::append_string(out, row.symbol);
    append_key(out, "qty");
    json::append_number(out, row.qty);
    append_key(out, "avg_price");
    json::append_number(out, row.avg_price);
    append_key(out, "unrealised_pnl");
    number_or_null(out, row.has_unrealised_pnl, row.unrealised_pnl);
    append_key(out, "time");
    json::append_number(out, row.time);
    append_key(out, "seq");
    json::append_integer(out, row.seq);
    append_key(out, "mark");
    number_or_null(out, mark.present, mark.price);
    append_key(out, "unrealised");
    number_or_null(out, mark.present, row.qty * (mark.price - row.avg_price));
    out += '}';
}

Aggregator::Valuation Aggregator::value_of(const PnlState& pnl) const {
    Valuation value;
    value.mark = mark_of(&pnl, pnl.symbol >= 0 ? &symbols_[pnl.symbol] : nullptr);
    if (!value.mark.present) return value;
    value.present = true;
    if (pnl.position >= 0) {
        const PositionRow& position = positions_[pnl.position].row;
        value.from_position = true;
        value.unrealised = position.qty * (value.mark.price - position.avg_price);
    } else {
        value.unrealised = pnl.row.qty * (value.mark.price - pnl.row.avg_cost);
    }
    return value;
}

void Aggregator::append_pnl(std::string& out, const PnlState& pnl) const {
    const PnlRow& row = pnl.row;
    const Valuation value = value_of(pnl);
    out += "{\"symbol\":";
    json::append_string(out, row.symbol);
    append_key(out, "trades");
    json::append_integer(out, row.trades);
    append_key(out, "volume");
    json::append_number(out, row.volume);
    append_key(out, "notional");
    json::append_number(out, row.notional);
    append_key(out, "fees");
    json::append_number(out, row.fees);
    append_key(out, "qty");
    json::append_number(out, row.qty);
    append_key(out, "avg_cost");
    json::append_number(out, row.avg_cost);
    append_key(out, "realised");
    json::append_number(out, row.realised);
    append_key(out, "unrealised");
    number_or_null(out, value.present, value.unrealised);
    append_key(out, "mark");
    number_or_null(out, value.mark.present, value.mark.price);
    append_key(out, "unrealised_source");
    out += !value.present ? "null" : value.from_position ? "\"position\"" : "\"trades\"";
    append_key(out, "round_trips");
    json::append_integer(out, row.round_trips);
    append_key(out, "wins");
    json::append_integer(out, row.wins);
    append_key(out, "win_rate");
    number_or_null(out, row.round_trips > 0,
                   static_cast<double>(row.wins) / static_cast<double>(row.round_trips));
    out += '}';
}

void Aggregator::append_figures(std::string& out) const {
    const Figures figures = this->figures();
    out += "{\"realised\":";
    json::append_number(out, figures.realised);
    append_key(out, "realised_source");
    out += figures.realised_from_account ? "\"account\"" : "\"trades\"";
    append_key(out, "realised_trades");
    json::append_number(out, figures.realised_trades);
    append_key(out, "unrealised");
    json::append_number(out, figures.unrealised);
    append_key(out, "total");
    json::append_number(out, figures.realised + figures.unrealised);
    append_key(out, "fees");
    json::append_number(out, figures.fees);
    append_key(out, "trades");
    json::append_integer(out, figures.trades);
    append_key(out, "round_trips");
    json::append_integer(out, figures.round_trips);
    append_key(out, "wins");
    json::append_integer(out, figures.wins);
    append_key(out, "win_rate");
    number_or_null(out, figures.round_trips > 0,
                   static_cast<double>(figures.wins) / static_cast<double>(figures.round_trips));
    append_key(out, "equity");
    number_or_null(out, figures.has_equity, figures.equity);
    append_key(out, "equity_peak");
    number_or_null(out, figures.has_equity, figures.equity_peak);
    append_key(out, "drawdown");
    number_or_null(out, figures.has_equity, figures.drawdown);
    append_key(out, "drawdown_pct");
    number_or_null(out, figures.has_drawdown_pct, figures.drawdown_pct);
    append_key(out, "max_drawdown");
    number_or_null(out, figures.has_equity, figures.max_drawdown);
    append_key(out, "max_drawdown_pct");
    number_or_null(out, figures.has_max_drawdown_pct, figures.max_drawdown_pct);
    out += '}';
}

void Aggregator::append_day(std::string& out, std::size_t index) const {
    const DailyRow& row = days_[index].row;
    out += "{\"day\":\"";
    append_iso_day(out, row.day);
    out += '"';
    append_key(out, "realised");
    json::append_number(out, row.realised);
    append_key(out, "equity_close");
    number_or_null(out, row.has_equity, row.equity_close);
    append_key(out, "pnl");
    json::append_number(out, day_pnl(index));
    out += '}';
}

void Aggregator::append_runs(std::string& out) const {
    out += '[';
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        const RunRow& run = runs_[i];
        if (i) out += ',';
        out += "{\"run\":";
        json::append_integer(out, run.run);
        append_key(out, "started_at");
        json::append_number(out, run.started_at);
        append_key(out, "ended_at");
        number_or_null(out, run.has_ended, run.ended_at);
        append_key(out, "first_seq");
        json::append_integer(out, run.first_seq);
        out += '}';
    }
    out += ']';
}

void Aggregator::append_account(std::string& out) const {
    if (!has_account_) {
        out += "null";
        return;
    }
    out += "{\"equity\":";
    json::append_number(out, account_.equity);
    append_key(out, "balance");
    number_or_null(out, account_.has_balance, account_.balance);
    append_key(out, "realised_pnl");
    number_or_null(out, account_.has_realised_pnl, account_.realised_pnl);
    append_key(out, "time");
    json::append_number(out, account_.time);
    append_key(out, "seq");
    json::append_integer(out, account_.seq);
    out += '}';
}

void Aggregator::append_message(std::string& out) const {
    if (!has_message_) {
        out += "null";
        return;
    }
    out += "{\"seq\":";
    json::append_integer(out, message_.seq);
    append_key(out, "time");
    json::append_number(out, message_.time);
    append_key(out, "bytes");
    json::append_integer(out, message_.bytes);
    append_key(out, "payload");
    out += message_.payload.empty() ? "null" : message_.payload;
    out += '}';
}

void Aggregator::append_trade(std::string& out, const TradeRow& trade) {
    out += "{\"seq\":";
    json::append_integer(out, trade.seq);
    append_key(out, "time");
    json::append_number(out, trade.time);
    append_key(out, "symbol");
    json::append_string(out, trade.symbol);
    append_key(out, "side");
    json::append_string(out, trade.side);
    append_key(out, "qty");
    json::append_number(out, trade.qty);
    append_key(out, "price");
    json::append_number(out, trade.price);
    append_key(out, "fee");
    number_or_null(out, trade.has_fee, trade.fee);
    append_key(out, "id");
    if (trade.id_kind == TradeRow::Id::text) {
        json::append_string(out, trade.id);
    } else if (trade.id_kind == TradeRow::Id::number) {
        out += trade.id;
    } else {
        out += "null";
    }
    out += '}';
}

void Aggregator::append_log(std::string& out, const LogRow& line) {
    out += "{\"seq\":";
    json::append_integer(out, line.seq);
    append_key(out, "time");
    json::append_number(out, line.time);
    append_key(out, "level");
    json::append_string(out, line.level);
    append_key(out, "message");
    json::append_string(out, line.message);
    out += '}';
}

void Aggregator::append_candle(std::string& out, const Candle& candle) {
    out += '[';
    if (candle.start < 0) out += '-';
    json::append_integer(
        out, static_cast<std::uint64_t>(candle.start < 0 ? -candle.start : candle.start));
    for (const double value :
         {candle.open, candle.high, candle.low, candle.close, candle.volume()}) {
        out += ',';
        json::append_number(out, value);
    }
    for (const std::uint32_t count : {candle.ticks, candle.buys, candle.sells}) {
        out += ',';
        json::append_integer(out, count);
    }
    out += ']';
}

void Aggregator::append_counters(std::string& out) const {
    out += "\"seq\":";
    json::append_integer(out, session_.seq);
    append_key(out, "payloads");
    json::append_integer(out, session_.payloads);
    append_key(out, "unreadable");
    json::append_integer(out, session_.unreadable);
    append_key(out, "symbols_dropped");
    json::append_integer(out, session_.symbols_dropped);
    append_key(out, "trade_count");
    json::append_integer(out, session_.trade_count);
    append_key(out, "late_dropped");
    json::append_integer(out, session_.late_dropped);
}

}  // namespace velmaris::stream
