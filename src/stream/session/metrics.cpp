// The /metrics body: the session summary and the server's own figures in the
// Prometheus text exposition format 0.0.4, named by the Prometheus conventions
// (counters end in _total, units are part of the name) so that
// `promtool check metrics` finds nothing to say.
//
// Every sample carries the bot's id as `bot_id`, so fleets can group and join
// on it directly; label sets stay bounded (per symbol, or a fixed set of
// values). The process_* families are the client libraries' process
// collector's, names, types and units alike, with bot_id too. Writing never fails but for memory,
// never reads the clock (the caller passes the time) and never touches a Python object.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/process_stats.hpp"
#include "stream/session/aggregate.hpp"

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

// The bot's process, as a Prometheus client library's process collector
// names it: what its figures are needs no explaining to a fleet's operator.
void append_process(Exposition& metrics, const ProcessStats& process) {
    if (process.has_stat) {
        metrics.family("process_cpu_seconds_total", "counter",
                       "Total user and system CPU time spent in seconds.");
        metrics.sample(process.cpu_seconds);
        metrics.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
        metrics.sample(count(process.virtual_bytes));
        metrics.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
        metrics.sample(count(process.resident_bytes));
    }
    if (process.has_start_time) {
        metrics.family("process_start_time_seconds", "gauge",
                       "Start time of the process since unix epoch in seconds.");
        metrics.sample(process.start_time);
    }
    if (process.has_open_fds) {
        metrics.family("process_open_fds", "gauge", "Number of open file descriptors.");
        metrics.sample(count(process.open_fds));
    }
    if (process.has_max_fds) {
        metrics.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
        metrics.sample(process.max_fds_unlimited ? HUGE_VAL : count(process.max_fds));
    }
}

}  // namespace

std::size_t log_level_index(std::string_view level) {
    if (level == "warn") return 2;
    if (is_critical_level(level)) return 4;
    for (std::size_t i = 0; i + 1 < kLogLevelCount; ++i)
        if (kLogLevelNames[i] == level) return i;
    return kLogLevelCount - 1;
}

Aggregator::MetricsPnl Aggregator::pnl_for_metrics(const Figures& figures) const {
    MetricsPnl pnl;
    // Realised P&L exists once the bot reported one or made a fill; the
    // unrealised once an open position or a fill has a mark to value it at.
    pnl.has_realised = figures.realised_from_account || !pnl_.empty();
    pnl.realised = figures.realised;
    pnl.has_unrealised = figures.has_unrealised;
    pnl.unrealised = figures.unrealised;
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
    // The page's liveness rule, so that an alert compares the age above with
    // the same threshold the page goes "silent" at.
    metrics.family("velmaris_dashboard_silent_after_seconds", "gauge",
                   "Seconds without a publish after which the bot counts as silent: three "
                   "times the 90th percentile of its recent publish gaps, 10 to 3600.");
    metrics.sample(liveness(context.now).silent_after);
    metrics.family("velmaris_dashboard_clients", "gauge",
                   "Open event streams (dashboard pages connected).");
    metrics.sample(count(context.clients));

    metrics.family("velmaris_dashboard_trades_total", "counter", "Trade payloads received.");
    metrics.sample(count(session_.trade_count));
    const Figures figures = this->figures();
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
    if (figures.has_drawdown_pct) {
        metrics.family("velmaris_dashboard_drawdown_ratio", "gauge",
                       "Equity below its highest value this session, as a fraction of that "
                       "peak (0 at the peak).");
        metrics.sample(figures.drawdown_pct / 100.0);
    }
    if (figures.has_max_drawdown_pct) {
        metrics.family("velmaris_dashboard_max_drawdown_ratio", "gauge",
                       "The largest drawdown_ratio this session.");
        metrics.sample(figures.max_drawdown_pct / 100.0);
    }
    const MetricsPnl pnl = pnl_for_metrics(figures);
    if (pnl.has_realised) {
        metrics.family("velmaris_dashboard_realised_pnl", "gauge",
                       "Realised profit and loss: the last account payload's realised_pnl if "
                       "the bot ever sent one, else its fills' own by average cost, net of fees.");
        metrics.sample(pnl.realised);
    }
    if (pnl.has_unrealised) {
        metrics.family("velmaris_dashboard_unrealised_pnl", "gauge",
                       "Unrealised profit and loss of the open positions at the symbols' last "
                       "prices (else their last fill prices).");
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

    if (context.process != nullptr) append_process(metrics, *context.process);
}

}  // namespace velmaris::stream
