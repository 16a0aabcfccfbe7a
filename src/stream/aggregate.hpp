// Server-side summary of everything a bot published this session: per-symbol
// price statistics and series, positions, recent trades, the equity series and
// recent log lines. The page's "summary" and the /metrics body come from here,
// so every tab shows the same numbers however late it was opened.
//
// Payload conventions (all optional and additive):
//   tick      {"symbol", "price", "bid"?, "ask"?, "volume"?, "time"?}
//   trade     {"kind": "trade", "symbol", "side": "buy"|"sell", "qty", "price", "id"?, "fee"?,
//   "time"?} position  {"kind": "position", "symbol", "qty", "avg_price", "unrealised_pnl"?,
//   "time"?} account   {"kind": "account", "equity", "balance"?, "realised_pnl"?, "time"?} log
//   {"kind": "log", "level", "message", "time"?}
// A trade or position whose fields do not fit its convention is treated like
// any other payload: a tick if it has a string "symbol", else a plain message
// (the latest plain message is kept as it is; accounts and log lines count as
// plain messages too, besides feeding their own views).
// "time" is ISO 8601 or epoch seconds; absent or unreadable, the receive time.
//
// The page applies live events with the same rules (see _page.html); the two
// must change together.
//
// Pure C++, no Python objects, not thread-safe: its owner serialises calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmaris::stream {

struct AggregateLimits {
    std::size_t max_symbols = 64;          // symbols with statistics; positions likewise
    std::size_t points_per_symbol = 1024;  // session series, thinned by half when full
    std::size_t trades = 200;              // most recent trades kept
    std::size_t equity_points = 1024;      // equity series, thinned like price series
    std::size_t log_lines = 200;           // most recent log lines kept
    std::size_t recent_points = 600;       // latest prices per symbol, every one kept
};

struct MetricsContext {
    std::string_view bot_id;
    std::uint64_t published;
    std::size_t clients;
    double last_publish_time;  // epoch seconds, 0 if none
    std::uint64_t log_records_dropped = 0;
};

// Longest symbol (in code points) a payload may name; longer ones match no convention.
inline constexpr std::size_t kMaxSymbolLength = 200;
// Longest log message and level kept, in code points (longer ones are cut, ending in "…").
inline constexpr std::size_t kMaxLogMessageLength = 1000;
inline constexpr std::size_t kMaxLogLevelLength = 16;
// Largest tick payload kept as a symbol's "latest", and largest plain message kept.
inline constexpr std::size_t kMaxLatestTickBytes = 4096;
inline constexpr std::size_t kMaxLatestMessageBytes = 16384;

// Reads a "time" value: ISO 8601 text ("2024-05-01T12:00:00.250Z", offsets
// "+02:00" or "+0200", none meaning UTC) or epoch seconds in [0, 1e11).
// Returns false for anything else.
bool parse_time_text(std::string_view text, double& seconds);

struct Point {
    double time;
    double value;
};

// A bounded series covering the whole session: every `stride`-th value is
// kept; when full, every second point goes and the stride doubles.
class ThinningSeries {
  public:
    explicit ThinningSeries(std::size_t capacity)
        : capacity_(capacity < 2 ? 2 : capacity & ~std::size_t{1}) {}
    void add(Point point);
    void append_json(std::string& out) const;

  private:
    std::size_t capacity_;
    std::uint64_t stride_ = 1;
    std::uint64_t skipped_ = 0;
    std::vector<Point> points_;
};

class Aggregator {
  public:
    explicit Aggregator(AggregateLimits limits = {});

    // One accepted payload, in seq order. `json` is exactly what was published.
    void add(std::string_view json, std::uint64_t seq, double received_at);
    // Appends one JSON object (the "summary" value of /api/state), ASCII only.
    void append_state(std::string& out) const;
    // Appends the whole Prometheus text exposition body for /metrics.
    void append_metrics(std::string& out, const MetricsContext& context) const;

  private:
    struct SymbolStats {
        explicit SymbolStats(std::string symbol, std::size_t capacity)
            : name(std::move(symbol)), series(capacity) {}
        std::string name;
        std::uint64_t updates = 0;
        double updated_at = 0;
        bool has_price = false;
        double first = 0, last = 0, min = 0, max = 0, first_time = 0, last_time = 0;
        std::string latest;  // the latest tick as ASCII JSON, empty if too large
        ThinningSeries series;
        std::deque<Point> recent;
    };
    struct Position {
        std::string symbol;
        double qty = 0, avg_price = 0, unrealised_pnl = 0, time = 0;
        bool has_unrealised_pnl = false;
        std::uint64_t seq = 0;
    };
    struct Trade {
        std::uint64_t seq;
        double time;
        std::string symbol, side;
        double qty, price, fee;
        bool has_fee;
        std::string id;  // ASCII JSON of the id (string or number), empty if none
    };
    struct LogLine {
        std::uint64_t seq;
        double time;
        std::string level, message;
    };
    struct Account {
        double equity = 0, balance = 0, realised_pnl = 0, time = 0;
        bool has_balance = false, has_realised_pnl = false;
        std::uint64_t seq = 0;
    };
    struct Message {
        std::uint64_t seq = 0;
        double time = 0;
        std::size_t bytes = 0;
        std::string payload;  // ASCII JSON, empty if too large
    };

    SymbolStats* symbol_stats(const std::string& symbol);

    AggregateLimits limits_;
    std::uint64_t seq_ = 0;
    std::uint64_t payloads_ = 0;
    std::uint64_t unreadable_ = 0;
    std::uint64_t symbols_dropped_ = 0;
    std::uint64_t trade_count_ = 0;
    std::vector<SymbolStats> symbols_;
    std::unordered_map<std::string, std::size_t> symbol_index_;
    std::vector<Position> positions_;
    std::unordered_map<std::string, std::size_t> position_index_;
    std::deque<Trade> trades_;
    std::deque<LogLine> logs_;
    bool has_account_ = false;
    Account account_;
    ThinningSeries equity_;
    bool has_message_ = false;
    Message message_;
};

}  // namespace velmaris::stream
