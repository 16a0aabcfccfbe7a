// Server-side summary of everything a bot published this session: per-symbol
// price statistics, series and candles, positions, trades, the trader's
// figures (P&L by average cost, drawdown, daily P&L), the equity series, log
// lines, runs and the bot's liveness. Every figure the page shows is computed
// here, once; the page only merges the rows it is sent (by key) and renders.
//
// Payload conventions (all optional and additive):
//   tick      {"symbol", "price", "bid"?, "ask"?, "volume"?, "qty"?, "time"?}
//   trade     {"kind": "trade", "symbol", "side": "buy"|"sell", "qty", "price", "id"?,
//              "fee"?, "time"?}
//   position  {"kind": "position", "symbol", "qty", "avg_price", "unrealised_pnl"?, "time"?}
//   account   {"kind": "account", "equity", "balance"?, "realised_pnl"?, "time"?}
//   log       {"kind": "log", "level", "message", "time"?}
// A trade or position whose fields do not fit its convention is treated like
// any other payload: a tick if it has a string "symbol", else a plain message
// (the latest plain message is kept as it is; accounts and log lines count as
// plain messages too, besides feeding their own views).
// "time" is ISO 8601 or epoch seconds; absent or unreadable, the receive time.
// Today's page (page/scripts/model.js) still applies raw events to the original fields
// (symbols, positions, trades, account, equity, logs, message) with these
// rules: the two change together until it follows the summary stream.
//
// Change tracking: each change consumer (the stream's delta builder, the
// session database's writer) has its own marks on keyed rows and its own
// watermark on appended items, so each takes, at its own pace, every row
// changed since its last take exactly once.
//
// Pure C++, no Python objects, not thread-safe: its owner (the core thread)
// serialises calls. Nothing here may block or allocate without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "stream/session/calendar.hpp"
#include "stream/session/rows.hpp"

namespace velmaris {
struct ProcessStats;
}

namespace velmaris::stream {

struct AggregateLimits {
    // Symbols with statistics; positions and P&L likewise. A symbol takes
    // about 2 MiB once all its candles are kept (22,680 of 88 bytes, besides
    // its series and latest prices): docs/dashboard.md, "Payload conventions".
    std::size_t max_symbols = 64;
    std::size_t points_per_symbol = 1024;  // session series, thinned by half when full
    std::size_t trades = 200;              // most recent trades in the summary
    std::size_t equity_points = 1024;      // equity series, thinned like price series
    std::size_t log_lines = 200;           // most recent log lines in the summary
    std::size_t critical_lines = 20;       // newest critical log lines in the summary
    std::size_t recent_points = 600;       // latest prices per symbol, every one kept
    std::size_t trades_kept = 10000;       // kept for export (CSV, candle queries)
    std::size_t log_lines_kept = 5000;
    std::size_t account_points_kept = 100000;
    // Candles kept per symbol: 30 min of 1s, 7 days of 1m, 30 days of 5m, 90 days of 1h.
    std::size_t candles[kTimeframes] = {1800, 10080, 8640, 2160};
    std::size_t candles_shown = 120;  // newest per symbol and timeframe in the documents
    std::size_t days = 90;            // UTC days of daily P&L
};

// What /metrics reports beside the summary: the server's own figures.
struct MetricsContext {
    std::string_view bot_id;
    std::string_view version;  // the package's version
    std::uint64_t published;
    std::size_t clients;
    double last_publish_time;              // epoch seconds, 0 if none
    double now;                            // epoch seconds, when the metrics are written
    double run_started_at;                 // epoch seconds: the start of this run of the server
    std::uint64_t log_records_queue_full;  // the dashboard's own log records dropped...
    std::uint64_t log_records_unwritten;   // ...and those its log file could not take
    const ProcessStats* process;           // the process_* families; none if null
};

// The levels /metrics counts the bot's log lines by (a fixed set, so a bot's
// free-text levels cannot grow the number of series); "warn" counts as
// "warning", "fatal" as "critical" (as the page reads them), any other as "other".
inline constexpr std::string_view kLogLevelNames[] = {"debug", "info",     "warning",
                                                      "error", "critical", "other"};
inline constexpr std::size_t kLogLevelCount = std::size(kLogLevelNames);
// Index in kLogLevelNames of a lower-case level.
std::size_t log_level_index(std::string_view level);
// Whether a lower-case level is one the trader must acknowledge: "critical"
// or "fatal" (the store's read-back asks its logs table the same).
inline bool is_critical_level(std::string_view level) {
    return level == "critical" || level == "fatal";
}

// Longest symbol (in code points) a payload may name; longer ones match no convention.
inline constexpr std::size_t kMaxSymbolLength = 200;
// Longest log message and level kept, in code points (longer ones are cut, ending in "…").
inline constexpr std::size_t kMaxLogMessageLength = 1000;
inline constexpr std::size_t kMaxLogLevelLength = 16;
// Largest tick payload kept as a symbol's "latest", and largest plain message kept.
inline constexpr std::size_t kMaxLatestTickBytes = 4096;
inline constexpr std::size_t kMaxLatestMessageBytes = 16384;
// Dropped symbols told apart (by a hash of the name) for symbols_not_kept;
// past these, the count stops growing.
inline constexpr std::size_t kMaxSymbolsNotKept = 10000;
// The largest max_symbols a server takes.
inline constexpr std::size_t kMaxSymbolsLimit = 100000;
// Publish gaps the liveness rule looks at.
inline constexpr std::size_t kLivenessGaps = 64;

// The column order of a candle written as a JSON array, as a JSON array of names:
// ["start","open","high","low","close","volume","ticks","buys","sells"].
std::string_view candle_columns();

// A bounded series covering the whole session: every `stride`-th value is
// kept; when full, every second point goes and the stride doubles.
class ThinningSeries {
  public:
    explicit ThinningSeries(std::size_t capacity)
        : capacity_(capacity < 2 ? 2 : capacity & ~std::size_t{1}) {}
    void add(Point point);
    void append_json(std::string& out) const;
    const SeriesState& state() const { return state_; }
    void restore(const SeriesState& state) { state_ = state; }
    // Counts the times the series was thinned: its points before are not its points now.
    std::uint64_t thinnings() const { return thinnings_; }

  private:
    std::size_t capacity_;
    SeriesState state_;
    std::uint64_t thinnings_ = 0;
};

enum class ChangeConsumer : std::uint8_t { delta = 0, store = 1 };
inline constexpr std::size_t kChangeConsumers = 2;

enum class LivenessState : std::uint8_t { waiting, live, silent };

struct Liveness {
    LivenessState state = LivenessState::waiting;
    bool has_last = false;
    double last_publish_at = 0;
    double silent_after = 10;
};

enum class Export : std::uint8_t { trades, equity, logs };

// The rows a CSV export keeps: a row's time (a candle's start) in
// [since, until), and for trades one symbol; each bound only when given.
struct ExportFilter {
    bool has_since = false, has_until = false, has_symbol = false;
    double since = 0, until = 0;
    std::string symbol;

    bool admits(double time) const {
        return (!has_since || time >= since) && (!has_until || time < until);
    }
};

class Aggregator {
  public:
    explicit Aggregator(AggregateLimits limits = {});
    const AggregateLimits& limits() const { return limits_; }

    // One accepted payload, in seq order. `json` is exactly what was
    // published, `received_at` its publish time (epoch seconds).
    void add(std::string_view json, std::uint64_t seq, double received_at);

    // -- runs and liveness (liveness.cpp) ---------------------------
    // Opens the next run (number: the last + 1; first_seq: seq + 1). Its
    // liveness starts as "waiting": nothing published this run yet.
    void start_run(double started_at);
    std::uint64_t seq() const { return session_.seq; }
    // Payloads of this run (those with seq >= its first_seq).
    std::uint64_t published_this_run() const;
    // Publish time of the last payload of this run.
    bool last_publish(double& at) const;
    Liveness liveness(double now) const;
    // {"state","last_publish_at","publish_age","silent_after","heartbeat"} as of `now`.
    void append_liveness(std::string& out, double now, double heartbeat) const;

    // -- the trader's figures (pnl.cpp) ------------------------------
    Figures figures() const;

    // -- documents (output.cpp) -----------------------------------
    // The "summary" of /api/state (with per-symbol series), ASCII JSON.
    void append_state(std::string& out) const { append_summary_object(out, true); }
    // The "summary" of the page document: the same without series/recent.
    void append_summary(std::string& out) const { append_summary_object(out, false); }
    // The Prometheus text exposition body for /metrics (metrics.cpp).
    void append_metrics(std::string& out, const MetricsContext& context) const;

    // -- queries (export.cpp) --------------------------------------
    // {"symbol","tf","columns","candles":[...],"trades":[...]}: the candles of
    // one symbol and timeframe (from `since` if given, at most `limit`) and
    // the kept trades whose time falls in their range.
    void append_candles(std::string& out, std::string_view symbol, Timeframe timeframe,
                        bool has_since, double since, std::size_t limit) const;
    // RFC 4180 CSV with a header row and CRLF line ends: the kept rows
    // `filter` admits.
    void append_csv(std::string& out, Export what, const ExportFilter& filter = {}) const;
    void append_candles_csv(std::string& out, std::string_view symbol, Timeframe timeframe,
                            const ExportFilter& filter = {}) const;

    // -- change tracking (changes.cpp, delta.cpp) --------
    // A consumer is tracked from the moment it is switched on (it is
    // expected to hold everything before: a snapshot, a dump); switched off,
    // its marks go and nothing is tracked for it.
    void track(ChangeConsumer consumer, bool on);
    bool tracking(ChangeConsumer consumer) const { return (tracked_ & bit(consumer)) != 0; }
    // Everything changed or appended since the consumer's last take, as plain
    // rows (`out` is cleared first).
    void take_changes(ChangeConsumer consumer, ChangeSet& out);
    // The delta consumer's take as the summary stream sends it: one JSON
    // object of the changed rows (see docs/dashboard.md, "The summary stream").
    void append_delta(std::string& out);
    // Every row, for a full copy (`out` is cleared first).
    void dump(ChangeSet& out) const;
    // Replaces the whole state with a dump's rows (runs included; liveness is
    // this run's own and starts afresh). Every consumer's marks are cleared.
    void restore(const ChangeSet& rows);

  private:
    static constexpr std::uint8_t bit(ChangeConsumer consumer) {
        return static_cast<std::uint8_t>(1u << static_cast<unsigned>(consumer));
    }

    // Keys of the rows of one table each consumer has not taken yet; a row's
    // own `changed` bits keep a key from being listed twice.
    template <typename Key>
    struct ChangeKeys {
        std::vector<Key> keys[kChangeConsumers];
        void mark(std::uint8_t tracked, std::uint8_t& changed, Key key) {
            const std::uint8_t missing = tracked & static_cast<std::uint8_t>(~changed);
            if (missing == 0) return;
            changed |= missing;
            for (std::size_t c = 0; c < kChangeConsumers; ++c)
                if (missing & (1u << c)) keys[c].push_back(key);
        }
    };

    struct TrackedCandle {
        Candle candle;
        std::uint8_t changed = 0;
    };
    // The candles of one symbol in one timeframe, sorted by start.
    struct CandleBook {
        std::deque<TrackedCandle> candles;
        ChangeKeys<std::int64_t> changes;
    };
    struct SymbolState {
        SymbolState(std::string symbol, std::size_t capacity) : series(capacity) {
            row.symbol = std::move(symbol);
        }
        SymbolRow row;  // its series and recent stay empty: they live below
        ThinningSeries series;
        std::deque<Point> recent;
        CandleBook books[kTimeframes];
        std::int32_t position = -1, pnl = -1;
        std::uint8_t changed = 0;
    };
    struct PositionState {
        PositionRow row;
        std::int32_t symbol = -1, pnl = -1;
        std::uint8_t changed = 0;
    };
    struct PnlState {
        PnlRow row;
        std::int32_t symbol = -1, position = -1;
        std::uint8_t changed = 0;
    };
    struct DayState {
        DailyRow row;
        std::uint8_t changed = 0;
    };
    using Mark = stream::Mark;
    using Valuation = stream::Valuation;

    // aggregate.cpp: taking payloads in
    SymbolState* symbol_stats(const std::string& symbol);
    PositionState* position_state(const std::string& symbol);
    PnlState* pnl_state(const std::string& symbol);
    void link(const std::string& symbol);
    // A payload of a symbol no table has room for: counted as a payload, and
    // the symbol once.
    void drop_symbol_payload(const std::string& symbol);
    void note_symbol_not_kept(const std::string& symbol);
    void add_tick(SymbolState& stats, std::string_view json, double time, const double* price,
                  const double* volume);
    void add_trade(TradeRow trade);
    void add_account(const EquityPoint& point);
    void add_log(LogRow line);
    // candles.cpp
    void add_candle_tick(SymbolState& stats, double time, double price, const double* volume);
    void add_candle_trade(SymbolState& stats, double time, bool buy);
    TrackedCandle* find_candle(CandleBook& book, std::int64_t start);
    static const TrackedCandle* find_candle(const CandleBook& book, std::int64_t start);
    // pnl.cpp
    void book_fill(PnlState& state, const TradeRow& trade);
    DayState* day_state(std::int64_t day);
    void book_equity(const EquityPoint& point);
    Mark mark_of(const PnlState* pnl, const SymbolState* symbol) const;
    void mark_moved(SymbolState& stats);
    double day_pnl(std::size_t index) const;
    // output.cpp: the rows as JSON, shared by documents and deltas
    void append_summary_object(std::string& out, bool with_series) const;
    void append_symbol(std::string& out, const SymbolState& stats, bool with_series) const;
    void append_position(std::string& out, const PositionState& position) const;
    Valuation value_of(const PnlState& pnl) const;
    void append_pnl(std::string& out, const PnlState& pnl) const;
    void append_figures(std::string& out) const;
    void append_day(std::string& out, std::size_t index) const;
    void append_runs(std::string& out) const;
    void append_account(std::string& out) const;
    void append_message(std::string& out) const;
    void append_critical(std::string& out) const;
    void append_counters(std::string& out) const;
    void append_shown_candles(std::string& out) const;
    static void append_trade(std::string& out, const TradeRow& trade);
    static void append_log(std::string& out, const LogRow& line);
    static void append_candle(std::string& out, const Candle& candle);
    // changes.cpp
    void clear_marks(ChangeConsumer consumer);
    // Counts an appended item leaving memory as lost for the consumers that did
    // not take it (list: 0 trades, 1 log lines, 2 account points).
    void pop_kept(std::uint64_t seq, int list);
    // Drops the keys of candles no longer kept, once they pile up.
    void compact_candle_keys(CandleBook& book, std::size_t bound);
    const SymbolState* symbol_named(std::string_view symbol) const;

    // The P&L /metrics exports: the core's own figures (realised as the
    // documents' "figures" give it, unrealised valued at the marks), each
    // only once there is something to base it on.
    struct MetricsPnl {
        bool has_realised = false, has_unrealised = false;
        double realised = 0, unrealised = 0;
    };
    MetricsPnl pnl_for_metrics(const Figures& figures) const;

    AggregateLimits limits_;
    std::uint8_t tracked_ = 0;                  // a bit per tracked ChangeConsumer
    SessionRow session_;                        // its equity series lives in equity_
    std::unordered_set<std::size_t> not_kept_;  // hashes of the dropped symbols' names
    std::vector<SymbolState> symbols_;
    std::unordered_map<std::string, std::size_t> symbol_index_;
    ChangeKeys<std::uint32_t> symbol_changes_;
    std::vector<PositionState> positions_;
    std::unordered_map<std::string, std::size_t> position_index_;
    ChangeKeys<std::uint32_t> position_changes_;
    std::vector<PnlState> pnl_;
    std::unordered_map<std::string, std::size_t> pnl_index_;
    ChangeKeys<std::uint32_t> pnl_changes_;
    std::deque<DayState> days_;  // sorted by day
    ChangeKeys<std::int64_t> day_changes_;
    std::deque<TradeRow> trades_;
    std::deque<LogRow> logs_;
    CriticalRow critical_;  // its lines bounded by limits_.critical_lines
    std::deque<EquityPoint> account_points_;
    // Appended items up to this seq were taken, per consumer.
    std::uint64_t taken_seq_[kChangeConsumers] = {};
    std::uint64_t lost_[kChangeConsumers][3] = {};           // trades, logs, equity points
    std::uint64_t log_lines_by_level_[kLogLevelCount] = {};  // every log line, kept or not
    bool has_account_ = false;
    EquityPoint account_;
    ThinningSeries equity_;
    bool has_message_ = false;
    MessageRow message_;
    std::vector<RunRow> runs_;
    // Singletons changed since each consumer's last take (a bit per consumer).
    std::uint8_t session_changed_ = 0, account_changed_ = 0, message_changed_ = 0,
                 runs_changed_ = 0, figures_changed_ = 0, critical_changed_ = 0;
    // What the delta consumer last sent of the equity series.
    std::uint64_t delta_equity_thinnings_ = 0;
    std::size_t delta_equity_points_ = 0;

    // Liveness of this run: the gaps between its last publishes.
    bool run_published_ = false;
    double run_last_publish_ = 0;
    double gaps_[kLivenessGaps] = {};
    std::size_t gap_count_ = 0, gap_next_ = 0;
    mutable bool silent_after_stale_ = true;
    mutable double silent_after_ = 10;
};

}  // namespace velmaris::stream
