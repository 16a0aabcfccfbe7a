// What the session summary writes into the state document: its "summary".
// (The /metrics text is written in aggregate_metrics.cpp.)

#include "core/json_writer.hpp"
#include "stream/aggregate.hpp"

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

}  // namespace

void ThinningSeries::append_json(std::string& out) const {
    out += "{\"stride\":";
    json::append_integer(out, stride_);
    out += ",\"skipped\":";
    json::append_integer(out, skipped_);
    out += ",\"points\":";
    append_points(out, points_);
    out += '}';
}

void Aggregator::append_state(std::string& out) const {
    const auto number_or_null = [&](bool present, double value) {
        if (present) {
            json::append_number(out, value);
        } else {
            out += "null";
        }
    };
    out += "{\"seq\":";
    json::append_integer(out, seq_);
    out += ",\"payloads\":";
    json::append_integer(out, payloads_);
    out += ",\"unreadable\":";
    json::append_integer(out, unreadable_);
    out += ",\"symbols_dropped\":";
    json::append_integer(out, symbols_dropped_);
    out += ",\"trade_count\":";
    json::append_integer(out, trade_count_);
    out += ",\"limits\":{\"max_symbols\":";
    json::append_integer(out, limits_.max_symbols);
    out += ",\"points_per_symbol\":";
    json::append_integer(out, limits_.points_per_symbol);
    out += ",\"recent_points\":";
    json::append_integer(out, limits_.recent_points);
    out += ",\"trades\":";
    json::append_integer(out, limits_.trades);
    out += ",\"equity_points\":";
    json::append_integer(out, limits_.equity_points);
    out += ",\"log_lines\":";
    json::append_integer(out, limits_.log_lines);
    out += "},\"symbols\":[";
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
        const SymbolStats& stats = symbols_[i];
        if (i) out += ',';
        out += "{\"symbol\":";
        json::append_string(out, stats.name);
        out += ",\"updates\":";
        json::append_integer(out, stats.updates);
        out += ",\"updated_at\":";
        json::append_number(out, stats.updated_at);
        out += ",\"first\":";
        number_or_null(stats.has_price, stats.first);
        out += ",\"last\":";
        number_or_null(stats.has_price, stats.last);
        out += ",\"min\":";
        number_or_null(stats.has_price, stats.min);
        out += ",\"max\":";
        number_or_null(stats.has_price, stats.max);
        out += ",\"first_time\":";
        number_or_null(stats.has_price, stats.first_time);
        out += ",\"last_time\":";
        number_or_null(stats.has_price, stats.last_time);
        out += ",\"change\":";
        number_or_null(stats.has_price, stats.last - stats.first);
        out += ",\"change_pct\":";
        number_or_null(stats.has_price && stats.first != 0,
                       (stats.last / stats.first - 1.0) * 100.0);
        out += ",\"latest\":";
        out += stats.latest.empty() ? "null" : stats.latest;
        out += ",\"series\":";
        stats.series.append_json(out);
        out += ",\"recent\":";
        append_points(out, stats.recent);
        out += '}';
    }
    out += "],\"positions\":[";
    for (std::size_t i = 0; i < positions_.size(); ++i) {
        const Position& position = positions_[i];
        if (i) out += ',';
        out += "{\"symbol\":";
        json::append_string(out, position.symbol);
        out += ",\"qty\":";
        json::append_number(out, position.qty);
        out += ",\"avg_price\":";
        json::append_number(out, position.avg_price);
        out += ",\"unrealised_pnl\":";
        number_or_null(position.has_unrealised_pnl, position.unrealised_pnl);
        out += ",\"time\":";
        json::append_number(out, position.time);
        out += ",\"seq\":";
        json::append_integer(out, position.seq);
        out += '}';
    }
    out += "],\"trades\":[";
    bool first = true;
    for (const Trade& trade : trades_) {
        if (!first) out += ',';
        first = false;
        out += "{\"seq\":";
        json::append_integer(out, trade.seq);
        out += ",\"time\":";
        json::append_number(out, trade.time);
        out += ",\"symbol\":";
        json::append_string(out, trade.symbol);
        out += ",\"side\":";
        json::append_string(out, trade.side);
        out += ",\"qty\":";
        json::append_number(out, trade.qty);
        out += ",\"price\":";
        json::append_number(out, trade.price);
        out += ",\"fee\":";
        number_or_null(trade.has_fee, trade.fee);
        out += ",\"id\":";
        out += trade.id.empty() ? "null" : trade.id;
        out += '}';
    }
    out += "],\"account\":";
    if (has_account_) {
        out += "{\"equity\":";
        json::append_number(out, account_.equity);
        out += ",\"balance\":";
        number_or_null(account_.has_balance, account_.balance);
        out += ",\"realised_pnl\":";
        number_or_null(account_.has_realised_pnl, account_.realised_pnl);
        out += ",\"time\":";
        json::append_number(out, account_.time);
        out += ",\"seq\":";
        json::append_integer(out, account_.seq);
        out += '}';
    } else {
        out += "null";
    }
    out += ",\"equity\":";
    equity_.append_json(out);
    out += ",\"logs\":[";
    first = true;
    for (const LogLine& line : logs_) {
        if (!first) out += ',';
        first = false;
        out += "{\"seq\":";
        json::append_integer(out, line.seq);
        out += ",\"time\":";
        json::append_number(out, line.time);
        out += ",\"level\":";
        json::append_string(out, line.level);
        out += ",\"message\":";
        json::append_string(out, line.message);
        out += '}';
    }
    out += "],\"message\":";
    if (has_message_) {
        out += "{\"seq\":";
        json::append_integer(out, message_.seq);
        out += ",\"time\":";
        json::append_number(out, message_.time);
        out += ",\"bytes\":";
        json::append_integer(out, message_.bytes);
        out += ",\"payload\":";
        out += message_.payload.empty() ? "null" : message_.payload;
        out += '}';
    } else {
        out += "null";
    }
    out += '}';
}

}  // namespace velmaris::stream
