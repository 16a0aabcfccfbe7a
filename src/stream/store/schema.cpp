// The session database's schema, as forward migrations: migration N turns a
// file of version N-1 into version N (PRAGMA user_version), all in one
// transaction, so a file is always at one version. A released migration is
// never edited; a change of schema is a new migration appended here.
//
// Columns are plain SQL types a user can read with the sqlite3 shell or
// pandas while the bot runs: times are epoch seconds (REAL), prices and
// quantities REAL, JSON as TEXT, an absent value NULL. `recorded_at` is the
// wall time a row was last written; retention by age goes by it (or by
// events.published_at). `ordinal` is a row's place in the summary (the order
// of first appearance). chart_series holds the page's thinned chart series
// from a clean close to the next start only: `points` is (time, value)
// pairs of little-endian float64.
#include <iterator>

#include "stream/store/store.hpp"

namespace velmaris::stream {
namespace {

constexpr const char* kVersion1 = R"sql(
CREATE TABLE meta (
    key TEXT PRIMARY KEY,
    value TEXT
) WITHOUT ROWID;

CREATE TABLE runs (
    run INTEGER PRIMARY KEY,
    started_at REAL NOT NULL,
    ended_at REAL,
    last_seen_at REAL NOT NULL,
    first_seq INTEGER NOT NULL,
    last_seq INTEGER NOT NULL,
    published INTEGER NOT NULL,
    clean INTEGER NOT NULL
);

CREATE TABLE events (
    seq INTEGER PRIMARY KEY,
    published_at REAL NOT NULL,
    run INTEGER NOT NULL,
    payload TEXT NOT NULL
);

CREATE TABLE session (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    seq INTEGER NOT NULL,
    payloads INTEGER NOT NULL,
    unreadable INTEGER NOT NULL,
    symbols_dropped INTEGER NOT NULL,
    trade_count INTEGER NOT NULL,
    late_dropped INTEGER NOT NULL,
    account_realised REAL,
    opening_equity REAL,
    equity_peak REAL,
    max_drawdown REAL,
    max_drawdown_pct REAL,
    message_seq INTEGER,
    message_time REAL,
    message_bytes INTEGER,
    message_payload TEXT,
    recorded_at REAL NOT NULL
);

CREATE TABLE symbols (
    symbol TEXT PRIMARY KEY,
    ordinal INTEGER NOT NULL,
    updates INTEGER NOT NULL,
    updated_at REAL NOT NULL,
    first REAL,
    last REAL,
    min REAL,
    max REAL,
    first_time REAL,
    last_time REAL,
    latest TEXT,
    recorded_at REAL NOT NULL
) WITHOUT ROWID;

CREATE TABLE candles (
    symbol TEXT NOT NULL,
    tf TEXT NOT NULL,
    start INTEGER NOT NULL,
    open REAL NOT NULL,
    high REAL NOT NULL,
    low REAL NOT NULL,
    close REAL NOT NULL,
    open_time REAL NOT NULL,
    close_time REAL NOT NULL,
    volume REAL NOT NULL,
    has_volume INTEGER NOT NULL,
    ticks INTEGER NOT NULL,
    buys INTEGER NOT NULL,
    sells INTEGER NOT NULL,
    recorded_at REAL NOT NULL,
    PRIMARY KEY (symbol, tf, start)
) WITHOUT ROWID;
CREATE INDEX candles_by_age ON candles (recorded_at);

CREATE TABLE trades (
    seq INTEGER PRIMARY KEY,
    time REAL NOT NULL,
    symbol TEXT NOT NULL,
    side TEXT NOT NULL,
    qty REAL NOT NULL,
    price REAL NOT NULL,
    fee REAL,
    trade_id TEXT,
    trade_id_is_number INTEGER NOT NULL,
    recorded_at REAL NOT NULL
);

CREATE TABLE positions (
    symbol TEXT PRIMARY KEY,
    ordinal INTEGER NOT NULL,
    qty REAL NOT NULL,
    avg_price REAL NOT NULL,
    unrealised_pnl REAL,
    time REAL NOT NULL,
    seq INTEGER NOT NULL,
    recorded_at REAL NOT NULL
) WITHOUT ROWID;

CREATE TABLE account (
    seq INTEGER PRIMARY KEY,
    time REAL NOT NULL,
    equity REAL NOT NULL,
    balance REAL,
    realised_pnl REAL,
    recorded_at REAL NOT NULL
);

CREATE TABLE logs (
    seq INTEGER PRIMARY KEY,
    time REAL NOT NULL,
    level TEXT NOT NULL,
    message TEXT NOT NULL,
    recorded_at REAL NOT NULL
);

CREATE TABLE pnl (
    symbol TEXT PRIMARY KEY,
    ordinal INTEGER NOT NULL,
    trades INTEGER NOT NULL,
    volume REAL NOT NULL,
    notional REAL NOT NULL,
    fees REAL NOT NULL,
    qty REAL NOT NULL,
    avg_cost REAL NOT NULL,
    realised REAL NOT NULL,
    round_trips INTEGER NOT NULL,
    wins INTEGER NOT NULL,
    trip_pnl REAL NOT NULL,
    last_fill_price REAL,
    recorded_at REAL NOT NULL
) WITHOUT ROWID;

CREATE TABLE daily (
    day TEXT PRIMARY KEY,
    realised REAL NOT NULL,
    equity_close REAL,
    equity_close_time REAL,
    recorded_at REAL NOT NULL
) WITHOUT ROWID;

CREATE TABLE chart_series (
    symbol TEXT NOT NULL,
    kind TEXT NOT NULL,
    stride INTEGER NOT NULL,
    skipped INTEGER NOT NULL,
    points BLOB NOT NULL,
    PRIMARY KEY (symbol, kind)
) WITHOUT ROWID;
)sql";

struct Migration {
    int version;
    const char* sql;
};

constexpr Migration kMigrations[] = {
    {1, kVersion1},
};
static_assert(std::size(kMigrations) == kSchemaVersion, "one migration per schema version");

}  // namespace

int Store::migrate(std::string& warning) {
    sqlite::Transaction transaction(db_);
    int code = transaction.begin();
    if (code != SQLITE_OK) return code;
    // Read again inside the transaction: the version cannot change under it.
    std::int64_t version = db_.query_integer("PRAGMA user_version", code);
    if (code != SQLITE_OK) return code;
    if (version > kSchemaVersion) {
        warning = "was written by a newer velmaris-dashboard (schema version " +
                  std::to_string(version) + "; this one knows versions up to " +
                  std::to_string(kSchemaVersion) + ")";
        return SQLITE_OK;
    }
    if (version == kSchemaVersion) return SQLITE_OK;
    for (const Migration& migration : kMigrations) {
        if (migration.version <= version) continue;
        code = db_.exec(migration.sql);
        if (code != SQLITE_OK) return code;
    }
    std::string stamp = "PRAGMA user_version = " + std::to_string(kSchemaVersion) +
                        "; PRAGMA application_id = " + std::to_string(kApplicationId);
    code = db_.exec(stamp.c_str());
    if (code != SQLITE_OK) return code;
    return transaction.commit();
}

}  // namespace velmaris::stream
