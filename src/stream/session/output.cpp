// What the session summary writes: each row as JSON (shared by the
// documents and the stream's deltas, so a delta upserted into a snapshot
// gives the next snapshot exactly) and the summary object of the documents.
// ASCII JSON only.
#include <cmath>

#include "core/json_writer.hpp"
#include "stream/session/aggregate.hpp"
#include "stream/session/record_tables.hpp"
#include "stream/session/row_json.hpp"

namespace velmaris::stream {

namespace {

// Accepts either container through `const auto&`: the series' own points and a symbol's `recent`
// both pass here. Two points give [[t1,v1],[t2,v2]], and an empty container gives [], so the value
// stays a valid array.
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

// The comma comes first, so a member must already stand in the open object. The key goes out as
// given, without escaping; both callers pass plain literals.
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

// Without `with_series` the object holds the row's members alone. The series and recent points
// follow the row because append_key starts with a comma.
void Aggregator::append_symbol(std::string& out, const SymbolState& stats, bool with_series) const {
    out += '{';
    row_json::append_members<tables::kSymbol>(out, stats.row, {});
    if (with_series) {
        append_key(out, "series");
        stats.series.append_json(out);
        append_key(out, "recent");
        append_points(out, stats.recent);
    }
    out += '}';
}

void Aggregator::append_position(std::string& out, const PositionState& position) const {
    // A negative index means no such link and becomes a null pointer. mark_of takes the symbol's
    // last price first, then the last fill's price, and gives an empty mark if it finds neither.
    const Mark mark = mark_of(position.pnl >= 0 ? &pnl_[position.pnl] : nullptr,
                              position.symbol >= 0 ? &symbols_[position.symbol] : nullptr);
    row_json::append_object<tables::kPosition>(out, position.row, mark);
}

Aggregator::Valuation Aggregator::value_of(const PnlState& pnl) const {
    Valuation value;
    value.mark = mark_of(&pnl, pnl.symbol >= 0 ? &symbols_[pnl.symbol] : nullptr);
    // Without a mark there is nothing to value; figures() tests `present` and leaves such a symbol
    // out of the unrealised total.
    if (!value.mark.present) return value;
    value.present = true;
    if (pnl.position >= 0) {
        const PositionRow& position = positions_[pnl.position].row;
        value.from_position = true;
        // The reported position's size and average price win over those booked from fills. qty is
        // signed: 2 at 100 marked at 105 gives 10, and -2 gives -10.
        value.unrealised = position.qty * (value.mark.price - position.avg_price);
    } else {
        value.unrealised = pnl.row.qty * (value.mark.price - pnl.row.avg_cost);
    }
    return value;
}

void Aggregator::append_pnl(std::string& out, const PnlState& pnl) const {
    row_json::append_object<tables::kPnl>(out, pnl.row, value_of(pnl));
}

void Aggregator::append_figures(std::string& out) const {
    row_json::append_object<tables::kFigures>(out, figures());
}

void Aggregator::append_day(std::string& out, std::size_t index) const {
    // Needs the index, not just the row, because day_pnl walks back to the nearest earlier day
    // with equity: closes of 1000 and 1040 give 40.
    row_json::append_object<tables::kDaily>(out, days_[index].row,
                                            tables::DayContext{day_pnl(index)});
}

void Aggregator::append_runs(std::string& out) const {
    out += '[';
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        if (i) out += ',';
        row_json::append_object<tables::kRun>(out, runs_[i]);
    }
    out += ']';
}

void Aggregator::append_account(std::string& out) const {
    // Until an account payload has come the value is null, so the caller can write the key
    // regardless.
    if (!has_account_) {
        out += "null";
        return;
    }
    row_json::append_object<tables::kAccount>(out, account_);
}

void Aggregator::append_message(std::string& out) const {
    if (!has_message_) {
        out += "null";
        return;
    }
    row_json::append_object<tables::kMessage>(out, message_);
}

void Aggregator::append_trade(std::string& out, const TradeRow& trade) {
    row_json::append_object<tables::kTrade>(out, trade);
}

void Aggregator::append_log(std::string& out, const LogRow& line) {
    row_json::append_object<tables::kLog>(out, line);
}

void Aggregator::append_critical(std::string& out) const {
    out += '{';
    row_json::append_members<tables::kCritical>(out, critical_);
    // The leading comma relies on kCritical having written `count` just before.
    out += ",\"lines\":[";
    for (std::size_t i = 0; i < critical_.lines.size(); ++i) {
        if (i) out += ',';
        append_log(out, critical_.lines[i]);
    }
    out += "]}";
}

void Aggregator::append_candle(std::string& out, const Candle& candle) {
    row_json::append_array<tables::kCandle>(out, candle);
}

void Aggregator::append_counters(std::string& out) const {
    // Writes members without braces; the caller opens and closes the object around them.
    row_json::append_members<tables::kSession>(out, session_, {});
}

}  // namespace velmaris::stream
