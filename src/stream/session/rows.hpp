// The session summary's rows as plain structs: what the Aggregator keeps,
// what it hands to a change consumer (take_changes, dump) and what it takes
// back (restore). Plain values only: no JSON, no Python, no pointer into the
// aggregator, so a consumer on another thread (the session database's writer)
// may hold them as long as it likes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmaris::stream {

struct Point {
    double time;
    double value;
};

// Candle timeframes. A candle's bucket starts at floor(time / seconds) * seconds.
enum class Timeframe : std::uint8_t { s1, m1, m5, h1 };
inline constexpr std::size_t kTimeframes = 4;
struct TimeframeInfo {
    std::string_view name;
    std::int64_t seconds;
};
inline constexpr TimeframeInfo kTimeframeInfo[kTimeframes] = {
    {"1s", 1}, {"1m", 60}, {"5m", 300}, {"1h", 3600}};
// Reads "1s", "1m", "5m" or "1h"; false for anything else.
bool timeframe_named(std::string_view name, Timeframe& out);

// One candle. open/close are the prices of the ticks with the earliest and
// latest payload time in the bucket (open_time/close_time); volume is the
// sum of the ticks' volumes if any tick gave one, else the tick count.
struct Candle {
    std::int64_t start = 0;
    double open = 0, high = 0, low = 0, close = 0;
    double open_time = 0, close_time = 0;
    double volume_sum = 0;
    std::uint32_t ticks = 0, buys = 0, sells = 0;
    bool has_volume = false;

    double volume() const { return has_volume ? volume_sum : static_cast<double>(ticks); }
};

struct CandleRow {
    std::string symbol;
    Timeframe timeframe = Timeframe::s1;
    Candle candle;
};

// A series thinned to stay bounded over the whole session (ThinningSeries).
struct SeriesState {
    std::uint64_t stride = 1;
    std::uint64_t skipped = 0;
    std::vector<Point> points;
};

// Per-symbol price statistics of ticks (payloads naming the symbol that are
// not trades or positions).
struct SymbolRow {
    std::string symbol;
    std::uint64_t updates = 0;
    double updated_at = 0;
    bool has_price = false;
    double first = 0, last = 0, min = 0, max = 0, first_time = 0, last_time = 0;
    std::string latest;  // the latest tick as ASCII JSON, empty if too large
    // The chart series; a consumer may leave them out (has_series false):
    // restore() then starts them afresh from the last price.
    bool has_series = false;
    SeriesState series;
    std::vector<Point> recent;
};

// The latest position payload of a symbol.
struct PositionRow {
    std::string symbol;
    double qty = 0, avg_price = 0, unrealised_pnl = 0, time = 0;
    bool has_unrealised_pnl = false;
    std::uint64_t seq = 0;
};

// Per-symbol figures of the fills by average cost, and the state the next
// fill continues from.
struct PnlRow {
    std::string symbol;
    std::uint64_t trades = 0;
    double volume = 0, notional = 0, fees = 0;
    double qty = 0, avg_cost = 0;  // signed position from the fills, its average cost
    double realised = 0;           // net of fees
    std::uint64_t round_trips = 0, wins = 0;
    double trip_pnl = 0;  // realised P&L booked since the open round trip began
    bool has_fill = false;
    double last_fill_price = 0;
};

// One UTC day: realised P&L of its fills and its last equity.
struct DailyRow {
    std::int64_t day = 0;  // days since 1970-01-01
    double realised = 0;
    bool has_equity = false;
    double equity_close = 0, equity_close_time = 0;
};

struct TradeRow {
    enum class Id : std::uint8_t { none, text, number };
    std::uint64_t seq = 0;
    double time = 0;
    std::string symbol, side;  // side "buy" or "sell"
    double qty = 0, price = 0, fee = 0;
    bool has_fee = false;
    Id id_kind = Id::none;
    std::string id;  // UTF-8 text, or the number as written
};

struct LogRow {
    std::uint64_t seq = 0;
    double time = 0;
    std::string level, message;
};

// The session's critical log lines, apart from the log's window: their count
// since the session began and the newest of them (the summary's `critical`).
struct CriticalRow {
    std::uint64_t count = 0;
    std::vector<LogRow> lines;  // oldest first
};

// One account payload (the account row is the latest of them).
struct EquityPoint {
    std::uint64_t seq = 0;
    double time = 0, equity = 0, balance = 0, realised_pnl = 0;
    bool has_balance = false, has_realised_pnl = false;
};

// The latest payload about no symbol.
struct MessageRow {
    std::uint64_t seq = 0;
    double time = 0;
    std::uint64_t bytes = 0;
    std::string payload;  // ASCII JSON, empty if too large or unreadable
};

// One run of the bot: from the dashboard's creation to its end.
struct RunRow {
    std::uint64_t run = 0;
    double started_at = 0;
    bool has_ended = false;
    double ended_at = 0;
    std::uint64_t first_seq = 0;  // the sequence number of the run's first payload
};

// Session-wide counters and the state of the equity figures.
struct SessionRow {
    std::uint64_t seq = 0, payloads = 0, unreadable = 0, symbols_dropped = 0, trade_count = 0;
    std::uint64_t late_dropped = 0;
    // symbols_dropped counts payloads, not symbols: each tick, position or trade
    // of a symbol past the limit of its table adds one. symbols_not_kept counts
    // the symbols themselves, each once (up to kMaxSymbolsNotKept), since this
    // summary was made or restored: it is not kept in the session database.
    std::uint64_t symbols_not_kept = 0;
    bool has_account_realised = false;  // an account payload ever carried realised_pnl
    double account_realised = 0;        // the last such value
    bool has_equity = false;
    // The equity the first kept day's P&L is measured from: the first equity
    // seen, then the close of the last day that left the daily rows.
    double opening_equity = 0, equity_peak = 0, max_drawdown = 0;
    bool has_max_drawdown_pct = false;
    double max_drawdown_pct = 0;
    // The equity chart series; if left out, restore() rebuilds it from `equity`.
    bool has_equity_series = false;
    SeriesState equity_series;
};

// The trader's totals ("figures"), as the documents and /metrics show them.
struct Figures {
    bool realised_from_account = false;  // an account payload ever carried realised_pnl
    double realised = 0;                 // then the last such value, else realised_trades
    double realised_trades = 0;          // the fills' own, by average cost, net of fees
    bool has_unrealised = false;         // some open position or fill has a mark to value it at
    double unrealised = 0, fees = 0;
    std::uint64_t trades = 0, round_trips = 0, wins = 0;
    bool has_equity = false;  // from account payloads; the rest of these need it
    double equity = 0, equity_peak = 0, drawdown = 0, max_drawdown = 0;
    bool has_drawdown_pct = false, has_max_drawdown_pct = false;  // a positive peak
    double drawdown_pct = 0, max_drawdown_pct = 0;                // percent of the peak
};

// The price an open position is valued at: the symbol's last tick price,
// else its last fill price.
struct Mark {
    bool present = false;
    double price = 0;
};
// What an open position of a P&L row is worth at its mark.
struct Valuation {
    Mark mark;
    bool present = false;
    bool from_position = false;  // the bot's position, else the fills' own
    double unrealised = 0;
};

// What a consumer takes: rows changed since its last take (keyed rows at
// most once, with their values as of the take), items appended since (in seq
// order), and the singletons that changed. dump() fills it with everything;
// restore() takes such a complete set back.
struct ChangeSet {
    bool has_session = false;
    SessionRow session;
    std::vector<SymbolRow> symbols;      // key: symbol
    std::vector<PositionRow> positions;  // key: symbol
    std::vector<PnlRow> pnl;             // key: symbol
    std::vector<DailyRow> daily;         // key: day
    std::vector<CandleRow> candles;      // key: symbol, timeframe, start
    std::vector<TradeRow> trades;        // appended, seq order
    std::vector<LogRow> logs;            // appended, seq order
    std::vector<EquityPoint> equity;     // appended account payloads, seq order
    std::optional<EquityPoint> account;
    std::optional<MessageRow> message;
    std::optional<std::vector<RunRow>> runs;  // the whole list when it changed
    // Read back from the database; without it restore() counts the logs it is given.
    std::optional<CriticalRow> critical;
    // Appended items that left memory before this consumer took them.
    std::uint64_t lost_trades = 0, lost_logs = 0, lost_equity = 0;

    void clear() { *this = ChangeSet{}; }
};

}  // namespace velmaris::stream
