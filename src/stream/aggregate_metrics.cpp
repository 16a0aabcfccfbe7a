// The /metrics body: the session summary and the server's own figures in the
// Prometheus text exposition format 0.0.4, named by the Prometheus conventions
// (counters end in _total, units are part of the name) so that
// `promtool check metrics` finds nothing to say.
//
// Every sample carries the bot's id as `bot_id`, so fleets can group and join
// on it directly; label sets stay bounded (per symbol, or a fixed set of
// values). Writing never fails but for memory, never reads the clock (the
// caller passes the time) and never touches a Python object.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "stream/aggregate.hpp"

namespace velmaris::stream {

namespace {

// Writes families one after the other: their HELP and TYPE lines, then samples.
class Exposition {
  public:
    Exposition(std::string& out, std::string_view bot_id) : out_(out), bot_id_(bot_id) {}

    void family(std::string_view name, std::string_view type, std::string_view help) {
        name_ = name;
        out_.append("# HELP ").append(name).append(" ").append(help);
        out_.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
    }

    // A sample of the current family, labelled bot_id and, if given, `label`.
    void sample(double value, std::string_view label = {}, std::string_view label_value = {}) {
        out_.append(name_).append("{bot_id=");
        append_label_value(bot_id_);
        if (!label.empty()) {
            out_.append(",").append(label).append("=");
            append_label_value(label_value);
        }
        out_.append("} ");
        append_sample_value(value);
        out_ += '\n';
    }

  private:
    // Label values escape backslash, quote and newline; the rest is UTF-8 as it is.
    void append_label_value(std::string_view text) {
        out_ += '"';
        for (const char c : text) {
            if (c == '\\') {
                out_ += "\\\\";
            } else if (c == '"') {
                out_ += "\\\"";
            } else if (c == '\n') {
                out_ += "\\n";
            } else {
                out_ += c;
            }
        }
        out_ += '"';
    }

    void append_sample_value(double value) {
        if (std::isnan(value)) {
            out_ += "NaN";
        } else if (std::isinf(value)) {
            out_ += value > 0 ? "+Inf" : "-Inf";
        } else {
            char buffer[32];
            const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
            out_.append(buffer, result.ptr);
        }
    }

    std::string& out_;
    std::string_view bot_id_;
    std::string_view name_;
};

double count(std::uint64_t value) {
    return static_cast<double>(value);
}

}  // namespace

std::size_t log_level_index(std::string_view level) {
    if (level == "warn") return 2;
    if (level == "fatal") return 4;
    for (std::size_t i = 0; i + 1 < kLogLevelCount; ++i)
        if (kLogLevelNames[i] == level) return i;
    return kLogLevelCount - 1;
}

Aggregator::ReportedPnl Aggregator::pnl_for_metrics() const {
    ReportedPnl pnl;
    if (has_account_ && account_.has_realised_pnl) {
        pnl.has_realised = true;
        pnl.realised = account_.realised_pnl;
    }
    for (const PositionState& position : positions_) {
        if (!position.row.has_unrealised_pnl) continue;
        pnl.has_unrealised = true;
        pnl.unrealised += position.row.unrealised_pnl;
    }
    return pnl;
}

void Aggregator::append_metrics(std::string& out, const MetricsContext& context) const {
    Exposition metrics(out, context.bot_id);

    metrics.family("velmaris_dashboard_info", "gauge",
                   "Always 1; its labels name the bot and the dashboard's version.");
    metrics.sample(1, "version", context.version);

    metrics.family("velmaris_dashboard_published_total", "counter",
                   "Payloads published since the dashboard server was created.");
    metrics.sample(count(context.published));
    metrics.family("velmaris_dashboard_last_publish_timestamp_seconds", "gauge",
                   "When the last payload was published, in seconds since the epoch (0 if none).");
    metrics.sample(context.last_publish_time);
    // Computed here, at scrape time, so an alert on it needs no clock arithmetic.
    const double since =
        context.last_publish_time > 0 ? context.last_publish_time : context.run_started_at;
    metrics.family("velmaris_dashboard_publish_age_seconds", "gauge",
                   "Seconds since the last payload was published (since the server started "
                   "if none was).");
    metrics.sample(std::max(0.0, context.now - since));
    metrics.family("velmaris_dashboard_clients", "gauge",
                   "Open event streams (dashboard pages connected).");
    metrics.sample(count(context.clients));

    metrics.family("velmaris_dashboard_trades_total", "counter", "Trade payloads received.");
    metrics.sample(count(session_.trade_count));
    if (has_account_) {
        metrics.family("velmaris_dashboard_equity", "gauge",
                       "Account equity from the last account payload.");
        metrics.sample(account_.equity);
        if (account_.has_balance) {
            metrics.family("velmaris_dashboard_balance", "gauge",
                           "Account balance from the last account payload.");
            metrics.sample(account_.balance);
        }
    }
    const ReportedPnl pnl = pnl_for_metrics();
    if (pnl.has_realised) {
        metrics.family("velmaris_dashboard_realised_pnl", "gauge",
                       "Realised profit and loss, from the last account payload.");
        metrics.sample(pnl.realised);
    }
    if (pnl.has_unrealised) {
        metrics.family("velmaris_dashboard_unrealised_pnl", "gauge",
                       "Unrealised profit and loss: the sum of the positions' unrealised_pnl.");
        metrics.sample(pnl.unrealised);
    }

    metrics.family("velmaris_dashboard_log_lines_total", "counter",
                   "Log lines the bot published (kind \"log\"), by level.");
    for (std::size_t i = 0; i < kLogLevelCount; ++i)
        metrics.sample(count(log_lines_by_level_[i]), "level", kLogLevelNames[i]);
    metrics.family("velmaris_dashboard_log_records_dropped_total", "counter",
                   "Records of the dashboard's own log dropped: queue_full when the server "
                   "core made them faster than they were written, write_failed when the log "
                   "file could not take them.");
    metrics.sample(count(context.log_records_queue_full), "reason", "queue_full");
    metrics.sample(count(context.log_records_unwritten), "reason", "write_failed");

    metrics.family("velmaris_dashboard_symbol_price", "gauge",
                   "Last price published for the symbol.");
    for (const SymbolState& stats : symbols_) {
        if (stats.row.has_price) metrics.sample(stats.row.last, "symbol", stats.row.symbol);
    }
    metrics.family("velmaris_dashboard_symbol_updates_total", "counter",
                   "Payloads naming the symbol (other than trades and positions).");
    for (const SymbolState& stats : symbols_)
        metrics.sample(count(stats.row.updates), "symbol", stats.row.symbol);
    metrics.family("velmaris_dashboard_position", "gauge",
                   "Signed quantity of the open position in the symbol.");
    for (const PositionState& position : positions_)
        metrics.sample(position.row.qty, "symbol", position.row.symbol);
}

}  // namespace velmaris::stream
