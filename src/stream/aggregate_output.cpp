// What the session summary writes: the state document's "summary" and the
// Prometheus text exposition of /metrics.
#include <charconv>
#include <cmath>

#include "core/json_writer.hpp"
#include "stream/aggregate.hpp"

namespace velmaris::stream {

namespace {

// Writes [[time,value],...], or [] when there are no points. The parameter is generic because the
// thinned series is a vector and the recent prices are a deque.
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

// Prometheus text format: label values escape backslash, quote and newline.
void append_label_value(std::string& out, std::string_view text) {
    out += '"';
    // Going byte by byte is enough for UTF-8: no byte of a multi-byte character can equal one of
    // these three.
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    out += '"';
}

// Non-finite values are spelled out because to_chars would write "nan" and "inf", not the
// spellings used here.
void append_sample_value(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
    } else {
        // Without a precision, to_chars gives the shortest text that reads back as the same
        // double: 0.1 stays "0.1". That takes at most 24 characters, so the buffer suffices. No
        // terminating null is written, hence the append by end pointer.
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        out.append(buffer, result.ptr);
    }
}

}  // namespace

// Writes the thinning state with the points, so a reader can carry on the series where it stands:
// stride 4 with skipped 3 means that the next value is kept.
void ThinningSeries::append_json(std::string& out) const {
    out += "{\"stride\":";
    json::append_integer(out, stride_);
    out += ",\"skipped\":";
    json::append_integer(out, skipped_);
    out += ",\"points\":";
    append_points(out, points_);
    out += '}';
}

// Builds the document by hand from the current state, changing nothing. Keys and punctuation are
// literals and text goes through append_string, but `latest`, a trade's `id` and the message
// payload are already JSON and go in as they are. The caller must keep add() from running
// meanwhile.
void Aggregator::append_state(std::string& out) const {
    // Shows an absent figure as null instead of the 0 its field holds by default. The value
    // argument is evaluated either way, so it must be harmless to compute when absent.
    const auto number_or_null = [&](bool present, double value) {
        if (present) {
            json::append_number(out, value);
        } else {
            out += "null";
        }
    };
    // The seq of the last payload added, readable or not, which tells how far the summary reaches.
    out += "{\"seq\":";
    json::append_integer(out, seq_);
    out += ",\"payloads\":";
    json::append_integer(out, payloads_);
    out += ",\"unreadable\":";
    json::append_integer(out, unreadable_);
    // Refusals by the symbol table and by the position table share this one counter.
    out += ",\"symbols_dropped\":";
    json::append_integer(out, symbols_dropped_);
    // Counts every accepted trade, so it can exceed the list below: after 250 trades with a limit
    // of 200, this says 250 and the list has 200.
    out += ",\"trade_count\":";
    json::append_integer(out, trade_count_);
    // The limits as configured. A series rounds its own capacity down to an even number, so 1025
    // is reported here while the series thins at 1024.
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
    // Symbols appear in the order they were first seen, because entries are only ever appended.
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
        // A symbol may have updates but no price yet; its price figures and their times are then
        // null.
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
        // From 100 to 110 the change is 10 and this gives (1.1 - 1) * 100, about 10 percent. A
        // first price of 0 has no percentage: the quotient is still computed, but null is written
        // in its place.
        number_or_null(stats.has_price && stats.first != 0,
                       (stats.last / stats.first - 1.0) * 100.0);
        out += ",\"latest\":";
        // Quoting this would turn the object into a string. Empty means the newest tick was too
        // large to keep.
        out += stats.latest.empty() ? "null" : stats.latest;
        out += ",\"series\":";
        // Two views of the same prices: the series spans the whole session but is thinned, while
        // `recent` holds every one of the latest prices up to its limit.
        stats.series.append_json(out);
        out += ",\"recent\":";
        append_points(out, stats.recent);
        out += '}';
    }
    out += "],\"positions\":[";
    // A position whose quantity has gone to 0 is still listed, as nothing removes entries.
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
    // Oldest first, since add() appends at the back and discards from the front.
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
        // Keeps a fee stated as 0 apart from a trade that gave none, which shows null.
        number_or_null(trade.has_fee, trade.fee);
        out += ",\"id\":";
        // Already a quoted string or a bare number, so it is not escaped a second time.
        out += trade.id.empty() ? "null" : trade.id;
        out += '}';
    }
    out += "],\"account\":";
    // Null until the first account payload with a finite equity; after that, only the optional
    // members can be null.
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
    // The series stands outside the account object, so it is present, with empty points, even
    // before the first account.
    equity_.append_json(out);
    out += ",\"logs\":[";
    // Must be set again: after any trade it is false, and the log array would then open with a
    // comma.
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
        // The size as published, kept even when the payload was not. A message of 20000 bytes
        // shows that figure with a null payload; an unreadable one has a null payload too.
        json::append_integer(out, message_.bytes);
        out += ",\"payload\":";
        out += message_.payload.empty() ? "null" : message_.payload;
        out += '}';
    } else {
        out += "null";
    }
    out += '}';
}

// Writes each family's HELP and TYPE lines once, followed directly by all its samples, because the
// text format wants a metric's lines in one group. Keep every loop over symbols or positions
// inside its own family.
void Aggregator::append_metrics(std::string& out, const MetricsContext& context) const {
    // The help text goes out unescaped, so it must contain no newline or backslash.
    const auto family = [&](std::string_view name, std::string_view type, std::string_view help) {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
    };
    // `name` has to repeat that of the family just opened, as nothing here links the two. A null
    // symbol leaves bot_id as the only label, giving for example
    // velmaris_dashboard_clients{bot_id="a"} 3.
    const auto sample = [&](std::string_view name, const std::string* symbol, double value) {
        out += name;
        out += "{bot_id=";
        append_label_value(out, context.bot_id);
        if (symbol != nullptr) {
            out += ",symbol=";
            append_label_value(out, *symbol);
        }
        out += "} ";
        append_sample_value(out, value);
        out += '\n';
    };

    family("velmaris_dashboard_published_total", "counter",
           "Payloads published since the dashboard server was created.");
    // Samples are doubles, which hold counts exactly up to 2^53.
    sample("velmaris_dashboard_published_total", nullptr, static_cast<double>(context.published));
    family("velmaris_dashboard_clients", "gauge",
           "Open event streams (dashboard pages connected).");
    sample("velmaris_dashboard_clients", nullptr, static_cast<double>(context.clients));
    family("velmaris_dashboard_last_publish_timestamp_seconds", "gauge",
           "When the last payload was published, in seconds since the epoch (0 if none).");
    sample("velmaris_dashboard_last_publish_timestamp_seconds", nullptr, context.last_publish_time);
    family("velmaris_dashboard_log_records_dropped_total", "counter",
           "Log records the dashboard could not write (a full disk, say).");
    sample("velmaris_dashboard_log_records_dropped_total", nullptr,
           static_cast<double>(context.log_records_dropped));
    family("velmaris_dashboard_trades_total", "counter", "Trade payloads received.");
    sample("velmaris_dashboard_trades_total", nullptr, static_cast<double>(trade_count_));

    family("velmaris_dashboard_symbol_price", "gauge", "Last price published for the symbol.");
    for (const SymbolStats& stats : symbols_) {
        // A symbol without a price gets no sample, since a 0 would read as a real price. The
        // family's header lines are written even if no symbol has one.
        if (stats.has_price) sample("velmaris_dashboard_symbol_price", &stats.name, stats.last);
    }
    family("velmaris_dashboard_symbol_updates", "gauge",
           "Payloads naming the symbol (other than trades and positions) this session.");
    for (const SymbolStats& stats : symbols_) {
        sample("velmaris_dashboard_symbol_updates", &stats.name,
               static_cast<double>(stats.updates));
    }
    family("velmaris_dashboard_position", "gauge",
           "Signed quantity of the open position in the symbol.");
    // Closed positions keep reporting 0 instead of vanishing from the output.
    for (const Position& position : positions_) {
        sample("velmaris_dashboard_position", &position.symbol, position.qty);
    }
    // Leaves out the whole family until an account has arrived, so a missing account is not
    // mistaken for an equity of 0.
    if (has_account_) {
        family("velmaris_dashboard_equity", "gauge",
               "Account equity from the last account payload.");
        sample("velmaris_dashboard_equity", nullptr, account_.equity);
    }
}

}  // namespace velmaris::stream
