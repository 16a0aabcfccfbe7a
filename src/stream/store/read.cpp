// Reading the session database back when a core is made: the earlier runs,
// the newest events within the history's bounds, and the summary's rows
// within the aggregator's, as one complete set for its restore(); and
// claiming the file for a run that writes it. Runs on the constructing or
// starting thread, before the writer exists.
#include <algorithm>

#include "stream/store/statements.hpp"
#include "stream/store/store.hpp"

namespace velmaris::stream {

namespace {

std::uint64_t as_count(std::int64_t value) {
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

std::int64_t as_limit(std::size_t limit) {
    return static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX));
}

// The keyed rows of a symbol in the summary's order, and the newest of the
// appended ones.
constexpr std::string_view kByOrdinal = "ORDER BY ordinal LIMIT ?1";
constexpr std::string_view kNewest = "ORDER BY seq DESC LIMIT ?1";

// The last sequence number the file has seen: its events and run progress
// are a snapshot's, a few seconds old after a crash, while the trader's
// record is appended with every batch. Numbering goes on after the newest.
// read_session() and claim_run() both read it so, and so never disagree
// about a file nobody else wrote; a meta.last_seq that is not plain digits
// below 10^18 is damaged and counts for nothing.
constexpr const char* kLastSeq =
    "SELECT max(coalesce((SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'last_seq' AND "
    "value GLOB '[0-9]*' AND value NOT GLOB '*[^0-9]*' AND length(value) <= 18), 0), "
    "coalesce((SELECT max(last_seq) FROM runs), 0), coalesce((SELECT max(seq) FROM events), 0), "
    "coalesce((SELECT max(seq) FROM trades), 0), coalesce((SELECT max(seq) FROM logs), 0), "
    "coalesce((SELECT max(seq) FROM account), 0))";

// Runs `sql` (with `limit` bound to ?1 when given) and hands every row to `row`.
template <typename Row>
int each_row(sqlite::Connection& db, std::string_view sql, std::size_t limit, Row row) {
    sqlite::Statement statement;
    int code = db.prepare(sql, statement);
    if (code != SQLITE_OK) return code;
    if (limit != 0) statement.bind(1, as_limit(limit));
    while ((code = statement.step()) == SQLITE_ROW) row(statement);
    return code == SQLITE_DONE ? SQLITE_OK : code;
}

// The newest `limit` rows come newest first (so the limit applies there):
// put them back in order.
template <typename Rows>
void oldest_first(Rows& rows) {
    std::reverse(rows.begin(), rows.end());
}

// The rows of a declared table `tail` picks, in its order.
template <typename Row, typename Context, std::size_t N>
int read_rows(sqlite::Connection& db, std::string_view sql_table,
              const fields::Field<Row, Context> (&table)[N], std::string_view tail,
              std::size_t limit, std::vector<Row>& out) {
    return each_row(db, row_columns::select_sql(sql_table, table, tail), limit,
                    [&](const sqlite::Statement& q) {
                        row_columns::read_row(q, 0, table, out.emplace_back());
                    });
}

int read_runs(sqlite::Connection& db, StoredSession& out) {
    return each_row(db,
                    "SELECT run, started_at, ended_at, last_seen_at, first_seq, last_seq, "
                    "published, clean FROM runs ORDER BY run",
                    0, [&](const sqlite::Statement& q) {
                        StoredRun& r = out.runs.emplace_back();
                        r.run = q.integer(0);
                        r.started_at = q.real(1);
                        r.has_ended_at = !q.is_null(2);
                        r.ended_at = q.real(2);
                        r.last_seen_at = q.real(3);
                        r.first_seq = as_count(q.integer(4));
                        r.last_seq = as_count(q.integer(5));
                        r.published = as_count(q.integer(6));
                        r.clean = q.integer(7) != 0;
                        out.last_seq = std::max(out.last_seq, r.last_seq);
                    });
}

int read_events(sqlite::Connection& db, const ReadLimits& limits, StoredSession& out) {
    std::size_t event_bytes = 0;
    bool full = false;
    int code = each_row(
        db, "SELECT seq, published_at, payload FROM events ORDER BY seq DESC LIMIT ?1",
        limits.events, [&](const sqlite::Statement& q) {
            std::string_view json = q.text(2);
            // As the history does: the newest event stays whatever its size.
            if (full || (!out.events.empty() && event_bytes + json.size() > limits.event_bytes)) {
                full = true;
                return;
            }
            event_bytes += json.size();
            out.events.push_back({as_count(q.integer(0)), q.real(1), std::string(json)});
        });
    if (code != SQLITE_OK) return code;
    oldest_first(out.events);
    if (!out.events.empty()) out.last_seq = std::max(out.last_seq, out.events.back().seq);
    return each_row(db, kLastSeq, 0, [&](const sqlite::Statement& q) {
        out.last_seq = std::max(out.last_seq, as_count(q.integer(0)));
    });
}

int read_session_row(sqlite::Connection& db, ChangeSet& rows) {
    namespace t = tables;
    using row_columns::read_row;
    using row_columns::select_sql;
    rows.has_session = true;
    int code =
        each_row(db, select_sql("session", t::kSession, "WHERE id = 1"), 0,
                 [&](const sqlite::Statement& q) { read_row(q, 0, t::kSession, rows.session); });
    if (code != SQLITE_OK) return code;
    // The latest message, once one came.
    return each_row(db, select_sql("session", t::kMessage, "WHERE id = 1"), 0,
                    [&](const sqlite::Statement& q) {
                        if (!q.is_null(0)) read_row(q, 0, t::kMessage, rows.message.emplace());
                    });
}

int read_symbols(sqlite::Connection& db, const AggregateLimits& limits, ChangeSet& rows) {
    int code =
        read_rows(db, "symbols", tables::kSymbol, kByOrdinal, limits.max_symbols, rows.symbols);
    if (code != SQLITE_OK) return code;
    // The chart series, as the last clean close left them (none after a crash).
    return each_row(db, "SELECT symbol, kind, stride, skipped, points FROM chart_series", 0,
                    [&](const sqlite::Statement& q) {
                        const std::string_view symbol = q.text(0), kind = q.text(1);
                        auto row =
                            std::find_if(rows.symbols.begin(), rows.symbols.end(),
                                         [&](const SymbolRow& y) { return y.symbol == symbol; });
                        if (row == rows.symbols.end()) return;
                        if (kind == "price") {
                            if (!unpack_points(q.blob(4), row->series.points)) return;
                            row->series.stride = std::max<std::uint64_t>(1, as_count(q.integer(2)));
                            row->series.skipped = as_count(q.integer(3));
                            row->has_series = true;
                        } else if (kind == "recent") {
                            unpack_points(q.blob(4), row->recent);
                        }
                    });
}

int read_candles(sqlite::Connection& db, const AggregateLimits& limits, ChangeSet& rows) {
    sqlite::Statement q;
    int code = db.prepare(
        row_columns::select_sql("candles", tables::kCandle,
                                "WHERE symbol = ?1 AND tf = ?2 ORDER BY start DESC LIMIT ?3"),
        q);
    if (code != SQLITE_OK) return code;
    for (const SymbolRow& symbol : rows.symbols) {
        for (std::size_t tf = 0; tf < kTimeframes; ++tf) {
            q.reset();
            q.bind(1, symbol.symbol);
            q.bind(2, kTimeframeInfo[tf].name);
            q.bind(3, as_limit(limits.candles[tf]));
            const std::size_t first = rows.candles.size();
            while ((code = q.step()) == SQLITE_ROW) {
                CandleRow& row = rows.candles.emplace_back();
                row.symbol = symbol.symbol;
                row.timeframe = static_cast<Timeframe>(tf);
                Candle& c = row.candle;
                row_columns::read_row(q, 0, tables::kCandle, c);
                // The volume column holds the tick count when no tick gave a volume.
                if (!c.has_volume) c.volume_sum = 0;
            }
            if (code != SQLITE_DONE) return code;
            std::reverse(rows.candles.begin() + static_cast<std::ptrdiff_t>(first),
                         rows.candles.end());
        }
    }
    return SQLITE_OK;
}

int read_keyed(sqlite::Connection& db, const AggregateLimits& limits, ChangeSet& rows) {
    namespace t = tables;
    int code =
        read_rows(db, "positions", t::kPosition, kByOrdinal, limits.max_symbols, rows.positions);
    if (code == SQLITE_OK)
        code = read_rows(db, "pnl", t::kPnl, kByOrdinal, limits.max_symbols, rows.pnl);
    if (code == SQLITE_OK)
        code = read_rows(db, "daily", t::kDaily, "ORDER BY day DESC LIMIT ?1", limits.days,
                         rows.daily);
    oldest_first(rows.daily);
    return code;
}

// The session's critical lines, counted over every log line the file holds
// (the levels is_critical_level() names), not only the newest it reads back.
constexpr std::string_view kCriticalLines = "WHERE level IN ('critical', 'fatal')";

int read_critical(sqlite::Connection& db, const AggregateLimits& limits, ChangeSet& rows) {
    CriticalRow& critical = rows.critical.emplace();
    int code =
        each_row(db, "SELECT count(*) FROM logs " + std::string(kCriticalLines), 0,
                 [&](const sqlite::Statement& q) { critical.count = as_count(q.integer(0)); });
    if (code != SQLITE_OK || limits.critical_lines == 0) return code;
    code = read_rows(db, "logs", tables::kLog,
                     std::string(kCriticalLines) + " " + std::string(kNewest),
                     limits.critical_lines, critical.lines);
    oldest_first(critical.lines);
    return code;
}

int read_appended(sqlite::Connection& db, const AggregateLimits& limits, ChangeSet& rows) {
    namespace t = tables;
    int code = read_rows(db, "trades", t::kTrade, kNewest, limits.trades_kept, rows.trades);
    oldest_first(rows.trades);
    if (code == SQLITE_OK)
        code = read_rows(db, "logs", t::kLog, kNewest, limits.log_lines_kept, rows.logs);
    oldest_first(rows.logs);
    if (code == SQLITE_OK) code = read_critical(db, limits, rows);
    if (code == SQLITE_OK)
        code =
            read_rows(db, "account", t::kAccount, kNewest, limits.account_points_kept, rows.equity);
    if (code != SQLITE_OK) return code;
    oldest_first(rows.equity);
    // The account row is the latest account payload.
    if (!rows.equity.empty()) rows.account = rows.equity.back();
    return SQLITE_OK;
}

}  // namespace

int Store::read_session(const ReadLimits& limits, StoredSession& out) {
    out = StoredSession{};
    ChangeSet& rows = out.summary;
    int code = read_runs(db_, out);
    if (code == SQLITE_OK) code = read_events(db_, limits, out);
    if (code == SQLITE_OK) code = read_session_row(db_, rows);
    if (code == SQLITE_OK) code = read_symbols(db_, limits.summary, rows);
    if (code == SQLITE_OK) code = read_candles(db_, limits.summary, rows);
    if (code == SQLITE_OK) code = read_keyed(db_, limits.summary, rows);
    if (code == SQLITE_OK) code = read_appended(db_, limits.summary, rows);
    if (code != SQLITE_OK) return code;
    // The summary goes on from the last stored sequence number, whatever
    // retention left of its rows.
    rows.session.seq = std::max(rows.session.seq, out.last_seq);
    // Every earlier run has ended: this process holds the lock.
    std::vector<RunRow>& runs = rows.runs.emplace();
    for (const StoredRun& stored : out.runs) {
        RunRow& run = runs.emplace_back();
        run.run = as_count(stored.run);
        run.started_at = stored.started_at;
        run.has_ended = true;
        run.ended_at = stored.has_ended_at ? stored.ended_at : stored.last_seen_at;
        run.first_seq = stored.first_seq;
    }
    return SQLITE_OK;
}

int Store::claim_run(std::int64_t run, double started_at, std::uint64_t first_seq, bool again,
                     std::uint64_t expected_seq, std::string& refusal) {
    refusal.clear();
    sqlite::Transaction transaction(db_);
    int code = transaction.begin();
    if (code != SQLITE_OK) return code;
    // As read_session() finds it: the last stored sequence number, and the
    // last run.
    const std::int64_t stored_seq = db_.query_integer(kLastSeq, code);
    if (code != SQLITE_OK) return code;
    const std::int64_t last_run = db_.query_integer("SELECT coalesce(max(run), 0) FROM runs", code);
    if (code != SQLITE_OK) return code;
    const bool as_left = static_cast<std::uint64_t>(stored_seq) == expected_seq &&
                         (again ? last_run == run : last_run < run);
    if (!as_left) {
        refusal =
            "was written by another dashboard of this bot since this one read it (its last "
            "sequence number is " +
            std::to_string(stored_seq) + ", this one's " + std::to_string(expected_seq) + ")";
        return SQLITE_OK;
    }
    // Runs still open ended without closing (this process holds the lock
    // now); the charts' series are the last clean close's, read back already.
    code = db_.exec(
        "UPDATE runs SET ended_at = last_seen_at WHERE ended_at IS NULL;"
        "DELETE FROM chart_series");
    if (code != SQLITE_OK) return code;
    sqlite::Statement statement;
    code = db_.prepare(again ? "UPDATE runs SET ended_at = NULL, clean = 0 WHERE run = ?1"
                             : "INSERT INTO runs (run, started_at, last_seen_at, first_seq, "
                               "last_seq, published, clean) VALUES (?1, ?2, ?2, ?3, ?4, 0, 0)",
                       statement);
    if (code != SQLITE_OK) return code;
    statement.bind(1, run);
    if (!again) {
        statement.bind(2, started_at);
        statement.bind(3, static_cast<std::int64_t>(first_seq));
        statement.bind(4, static_cast<std::int64_t>(first_seq - 1));
    }
    code = statement.run();
    if (code != SQLITE_DONE) return code;
    run_ = run;
    return transaction.commit();
}

}  // namespace velmaris::stream
