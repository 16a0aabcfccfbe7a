// The session database of one dashboard: a SQLite file in the log directory
// (`dashboard-<encoded bot_id>.sqlite3`) that keeps the event history and the
// session summary across restarts of the bot, with a lock file beside it.
//
// The rows it stores are plain structs (below); batches of them are written
// by the store's writer thread (store_writer.hpp), one transaction each, and
// read back once when a core is made. Opening checks the file first and
// never writes into one that is corrupt, foreign, of a newer schema, locked
// by another live dashboard, or read-only: each gives one warning instead.
//
// No Python object is ever touched here; a Store is used by one thread at a
// time (the constructing thread, then the writer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/file_lock.hpp"
#include "core/sqlite.hpp"
#include "stream/event.hpp"

namespace velmaris::stream {

// The schema version this build writes (PRAGMA user_version) and the
// application id that marks a file as a dashboard's (PRAGMA application_id).
inline constexpr int kSchemaVersion = 1;
inline constexpr std::int32_t kApplicationId = 0x564D4442;  // "VMDB"

// -- rows ------------------------------------------------------------------------
// One struct per table; times are epoch seconds, `recorded_at` the wall time
// the row was last written (what retention by age goes by).

struct StoredRun {
    std::int64_t run = 0;
    double started_at = 0;
    bool has_ended_at = false;
    double ended_at = 0;
    double last_seen_at = 0;  // last batch written during the run
    std::uint64_t first_seq = 0, last_seq = 0, published = 0;
    bool clean = false;  // closed by its dashboard (else it ended without closing)
};

struct StoredEvent {
    std::uint64_t seq = 0;
    double published_at = 0;
    std::string json;
};

namespace db {

// Timeframes: "1s", "1m", "5m", "1h".
struct CandleRow {
    std::string symbol, tf;
    std::int64_t start = 0;
    double open = 0, high = 0, low = 0, close = 0, open_time = 0, close_time = 0;
    double volume_sum = 0;
    bool has_volume = false;
    std::int64_t ticks = 0, buys = 0, sells = 0;
};

struct TradeRow {
    std::uint64_t seq = 0;
    double time = 0;
    std::string symbol, side;
    double qty = 0, price = 0;
    bool has_fee = false;
    double fee = 0;
    std::string id_json;  // the trade's id as JSON (a string or a number), empty if none
};

struct PositionRow {
    std::string symbol;
    double qty = 0, avg_price = 0;
    bool has_unrealised_pnl = false;
    double unrealised_pnl = 0;  // as the bot reported it
    double time = 0;
    std::uint64_t seq = 0;
};

struct AccountRow {
    std::uint64_t seq = 0;
    double time = 0, equity = 0;
    bool has_balance = false;
    double balance = 0;
    bool has_realised_pnl = false;
    double realised_pnl = 0;
};

struct LogRow {
    std::uint64_t seq = 0;
    double time = 0;
    std::string level, message;
};

struct SymbolRow {
    std::string symbol;
    std::int64_t ordinal = 0;  // the symbol's place in the summary (order of first appearance)
    std::uint64_t updates = 0;
    double updated_at = 0;
    bool has_price = false;
    double first = 0, last = 0, min = 0, max = 0, first_time = 0, last_time = 0;
    std::string latest_json;  // the latest tick as JSON, empty if none kept
};

// Average-cost state of one symbol, from its fills in seq order.
struct PnlRow {
    std::string symbol;
    double qty = 0, avg_cost = 0, realised = 0, fees = 0, volume = 0, notional = 0;
    std::uint64_t trades = 0, round_trips = 0, wins = 0;
    double trip_realised = 0;  // realised P&L booked in the round trip still open
    bool has_last_fill = false;
    double last_fill_price = 0;
};

struct DailyRow {
    std::string day;  // "YYYY-MM-DD", UTC
    double realised = 0;
    bool has_equity_close = false;
    double equity_close = 0;
    double pnl = 0;
};

// Anything else a summary keeps between runs (counters, first equity seen).
struct MetaRow {
    std::string key, value;
};

}  // namespace db

// One transaction's worth of changes. Appended rows (events, trades,
// account points, log lines) come in seq order; keyed rows replace the row
// of the same key.
struct StoreBatch {
    std::vector<EventRef> events;
    std::size_t event_bytes = 0;
    std::uint64_t keep_events_from = 0;  // stored events older than this seq go
    // This run's progress as of the batch.
    std::uint64_t last_seq = 0, published = 0;
    double at = 0;
    bool run_ended = false;

    std::vector<db::CandleRow> candles;
    std::vector<db::TradeRow> trades;
    std::vector<db::PositionRow> positions;
    std::vector<std::string> positions_removed;
    std::vector<db::AccountRow> account;
    std::vector<db::LogRow> logs;
    std::vector<db::SymbolRow> symbols;
    std::vector<db::PnlRow> pnl;
    std::vector<db::DailyRow> daily;
    std::vector<db::MetaRow> meta;

    bool has_rows() const;
    void clear();  // keeps the vectors' capacity
};

// What a core reads back when it is made: earlier runs' history and summary.
struct StoredSession {
    std::uint64_t last_seq = 0;
    std::vector<StoredRun> runs;  // earlier runs, oldest first
    std::vector<StoredEvent> events;
    std::vector<db::CandleRow> candles;
    std::vector<db::TradeRow> trades;
    std::vector<db::PositionRow> positions;
    std::vector<db::AccountRow> account;
    std::vector<db::LogRow> logs;
    std::vector<db::SymbolRow> symbols;
    std::vector<db::PnlRow> pnl;
    std::vector<db::DailyRow> daily;
    std::vector<db::MetaRow> meta;
};

// The newest rows read back (older ones stay in the file).
struct ReadLimits {
    std::size_t events = 1000;
    std::size_t event_bytes = 8 * 1024 * 1024;
    std::size_t trades = 10000;
    std::size_t logs = 5000;
    std::size_t account = 100000;
    std::size_t daily = 90;
};

struct StoreSettings {
    std::string path;  // empty: no database
    double retention_seconds = 30 * 86400.0;
    std::uint64_t retention_bytes = std::uint64_t{1} << 30;
};

class Store {
  public:
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    // Locks, checks and migrates the file (`check_integrity`: with SQLite's
    // quick_check, for the first opening). Null with `warning` set (one
    // sentence saying what and that the dashboard keeps its session in
    // memory) when it cannot be used; the file is then left as it was.
    static std::unique_ptr<Store> open(const StoreSettings& settings, bool check_integrity,
                                       std::string& warning);

    // store_read.cpp. Reads earlier runs back; SQLite's code.
    int read_session(const ReadLimits& limits, StoredSession& out);
    // Records this run as the one writing the file: `run` (a new run, or
    // this one again when `again`: a server started after a stop) from
    // `first_seq`, provided the file is still as this run left it (its last
    // sequence number `expected_seq`, no later run). Otherwise `refusal`
    // says why and nothing is written. Runs still open ended without
    // closing; the charts' series of the last clean close go.
    int claim_run(std::int64_t run, double started_at, std::uint64_t first_seq, bool again,
                  std::uint64_t expected_seq, std::string& refusal);
    std::int64_t run() const { return run_; }

    // store_write.cpp. Writes one batch in one transaction; SQLite's code.
    int write(const StoreBatch& batch);

    // store_retention.cpp. Deletes what is older than the retention age
    // (when `by_age`) and the oldest rows while the file is over its byte
    // limit, and gives the freed pages back to the file system.
    int enforce_retention(double now, bool by_age);
    // Bytes of the database in use (pages in use times page size).
    std::uint64_t used_bytes();

    // Descriptors this store holds open (the lock file, the database and
    // its WAL and shared-memory files): a forked child must close these.
    const std::vector<int>& descriptors() const { return descriptors_; }
    const std::string& path() const { return settings_.path; }
    const StoreSettings& settings() const { return settings_; }
    std::string error() const { return db_.error(); }
    // What a failure with `code` means for the file, as a warning says it:
    // "cannot be written: the disk is full (SQLITE_FULL)".
    std::string failure(int code) const;
    int extended_code() const { return db_.extended_code(); }

  private:
    explicit Store(const StoreSettings& settings);
    // store_schema.cpp
    int migrate(std::string& warning);
    int prepare_statements();
    void find_descriptors();

    StoreSettings settings_;
    FileLock lock_;
    sqlite::Connection db_;
    std::vector<int> descriptors_;
    std::int64_t run_ = 0;

    struct Statements;
    std::unique_ptr<Statements> statements_;
};

}  // namespace velmaris::stream
