// Retention of the session database, run by its writer: rows older than the
// retention age go, and while the file holds more than its byte limit the
// oldest tenth of the time it covers goes, round by round. Freed pages are
// given back to the file system (incremental vacuum, then a checkpoint that
// truncates the write-ahead log), so the file really shrinks.
//
// Only the growing tables are trimmed: events, candles, trades, account
// points, log lines and ended runs. The per-symbol tables (symbols,
// positions, pnl), daily rows and meta are one row per key and stay.
#include <algorithm>
#include <cmath>

#include "stream/store.hpp"
#include "stream/store_internal.hpp"

namespace velmaris::stream {

namespace {

// A growing table and the column its age is read from. Tables keyed by seq
// are appended in time order, so their old rows are found by walking from
// the oldest seq up to the first recent one; candles have an index on age.
struct Series {
    const char* oldest;  // SQL: the oldest age, or NULL when empty
    const char* trim;    // SQL: deletes rows older than ?1 (and ?2 = the current run)
};

constexpr Series kSeries[] = {
    {"SELECT published_at FROM events ORDER BY seq LIMIT 1",
     "DELETE FROM events WHERE seq < coalesce((SELECT seq FROM events WHERE published_at >= ?1 "
     "ORDER BY seq LIMIT 1), (SELECT max(seq) + 1 FROM events))"},
    {"SELECT recorded_at FROM trades ORDER BY seq LIMIT 1",
     "DELETE FROM trades WHERE seq < coalesce((SELECT seq FROM trades WHERE recorded_at >= ?1 "
     "ORDER BY seq LIMIT 1), (SELECT max(seq) + 1 FROM trades))"},
    {"SELECT recorded_at FROM account ORDER BY seq LIMIT 1",
     "DELETE FROM account WHERE seq < coalesce((SELECT seq FROM account WHERE recorded_at >= ?1 "
     "ORDER BY seq LIMIT 1), (SELECT max(seq) + 1 FROM account))"},
    {"SELECT recorded_at FROM logs ORDER BY seq LIMIT 1",
     "DELETE FROM logs WHERE seq < coalesce((SELECT seq FROM logs WHERE recorded_at >= ?1 "
     "ORDER BY seq LIMIT 1), (SELECT max(seq) + 1 FROM logs))"},
    {"SELECT min(recorded_at) FROM candles", "DELETE FROM candles WHERE recorded_at < ?1"},
    {"SELECT min(ended_at) FROM runs WHERE run != ?2",
     "DELETE FROM runs WHERE ended_at < ?1 AND run != ?2"},
};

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
    // Deletes everything older than `cutoff` from every series; `deleted`
    // tells whether any row went.
    auto trim = [this](double cutoff, bool& deleted) {
        sqlite::Transaction transaction(db_);
        int code = transaction.begin();
        if (code != SQLITE_OK) return code;
        const int before = sqlite3_total_changes(db_.get());
        for (const Series& series : kSeries) {
            sqlite::Statement statement;
            code = db_.prepare(series.trim, statement);
            if (code != SQLITE_OK) return code;
            statement.bind(1, cutoff);
            statement.bind(2, run_);
            code = statement.run();
            if (code != SQLITE_DONE) return code;
        }
        deleted = sqlite3_total_changes(db_.get()) != before;
        return transaction.commit();
    };
    bool freed = false;
    int code = SQLITE_OK;
    if (by_age && std::isfinite(settings_.retention_seconds)) {
        bool deleted = false;
        code = trim(now - settings_.retention_seconds, deleted);
        if (code != SQLITE_OK) return code;
        freed = deleted;
    }
    for (int round = 0; round < kMaxSizeRounds && used_bytes() > settings_.retention_bytes;
         ++round) {
        double oldest = now;
        for (const Series& series : kSeries) {
            sqlite::Statement statement;
            code = db_.prepare(series.oldest, statement);
            if (code != SQLITE_OK) return code;
            statement.bind(2, run_);
            if (statement.step() == SQLITE_ROW && !statement.is_null(0))
                oldest = std::min(oldest, statement.real(0));
        }
        bool deleted = false;
        code = trim(oldest + std::max(1e-3, (now - oldest) / 10), deleted);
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
