// Retention of the session database, run by its writer: rows older than the
// retention age go, and while the file holds more than its byte limit the
// oldest tenth of each growing table goes, round by round. Freed pages are
// given back to the file system (incremental vacuum, then a checkpoint that
// truncates the write-ahead log), so the file really shrinks.
//
// Only the growing tables are trimmed: events, candles, trades, account
// points, log lines and ended runs. The per-symbol tables (symbols,
// positions, pnl), daily rows and meta are one row per key and stay.
#include <algorithm>
#include <cmath>

#include "stream/store/statements.hpp"
#include "stream/store/store.hpp"

namespace velmaris::stream {

namespace {

// A growing table: what deletes its rows older than ?1, and its oldest
// tenth (the current run, ?2, is never deleted). Tables keyed by seq are
// appended in time order, so their old rows are found by walking from the
// oldest seq up to the first recent one; candles have an index on age.
struct Series {
    const char* older_than;
    const char* oldest_tenth;
};

#define VELMARIS_BY_SEQ(table, age)                                                        \
    {                                                                                      \
        "DELETE FROM " table " WHERE seq < coalesce((SELECT seq FROM " table " WHERE " age \
        " >= ?1 ORDER BY seq LIMIT 1), (SELECT max(seq) + 1 FROM " table "))",             \
            "DELETE FROM " table " WHERE seq < (SELECT seq FROM " table                    \
            " ORDER BY seq LIMIT 1 OFFSET (SELECT count(*) / 10 FROM " table "))"          \
    }

constexpr Series kSeries[] = {
    VELMARIS_BY_SEQ("events", "published_at"),
    VELMARIS_BY_SEQ("trades", "recorded_at"),
    VELMARIS_BY_SEQ("account", "recorded_at"),
    VELMARIS_BY_SEQ("logs", "recorded_at"),
    {"DELETE FROM candles WHERE recorded_at < ?1",
     "DELETE FROM candles WHERE recorded_at < (SELECT recorded_at FROM candles ORDER BY "
     "recorded_at LIMIT 1 OFFSET (SELECT count(*) / 10 FROM candles))"},
    {"DELETE FROM runs WHERE ended_at < ?1 AND run != ?2",
     "DELETE FROM runs WHERE run != ?2 AND run < (SELECT run FROM runs ORDER BY run LIMIT 1 "
     "OFFSET (SELECT count(*) / 10 FROM runs))"},
};

#undef VELMARIS_BY_SEQ

constexpr int kMaxSizeRounds = 20;

}  // namespace

std::uint64_t Store::used_bytes() {
    int code = SQLITE_OK;
    std::int64_t pages = db_.query_integer("PRAGMA page_count", code);
    std::int64_t free_pages = db_.query_integer("PRAGMA freelist_count", code);
    std::int64_t page_size = db_.query_integer("PRAGMA page_size", code, 4096);
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, pages - free_pages) * page_size);
}

int Store::enforce_retention(double now, bool by_age) {
    // Runs one statement of every series in one transaction; `deleted`
    // tells whether any row went.
    auto trim = [this](const char* Series::*which, double cutoff, bool& deleted) {
        sqlite::Transaction transaction(db_);
        int code = transaction.begin();
        if (code != SQLITE_OK) return code;
        const int before = sqlite3_total_changes(db_.get());
        for (const Series& series : kSeries) {
            sqlite::Statement statement;
            code = db_.prepare(series.*which, statement);
            if (code != SQLITE_OK) return code;
            if (sqlite3_bind_parameter_count(statement.get()) >= 1) statement.bind(1, cutoff);
            if (sqlite3_bind_parameter_count(statement.get()) >= 2) statement.bind(2, run_);
            code = statement.run();
            if (code != SQLITE_DONE) return code;
        }
        deleted = sqlite3_total_changes(db_.get()) != before;
        return transaction.commit();
    };
    bool freed = false;
    int code = SQLITE_OK;
    if (by_age && std::isfinite(settings_.retention_seconds)) {
        code = trim(&Series::older_than, now - settings_.retention_seconds, freed);
        if (code != SQLITE_OK) return code;
    }
    for (int round = 0; round < kMaxSizeRounds && used_bytes() > settings_.retention_bytes;
         ++round) {
        bool deleted = false;
        code = trim(&Series::oldest_tenth, 0, deleted);
        if (code != SQLITE_OK) return code;
        if (!deleted) break;
        freed = true;
    }
    if (!freed) return SQLITE_OK;
    code = db_.exec("PRAGMA incremental_vacuum");
    if (code != SQLITE_OK) return code;
    // Readers may keep the log from being reset; the next checkpoint does it then.
    db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return SQLITE_OK;
}

}  // namespace velmaris::stream
