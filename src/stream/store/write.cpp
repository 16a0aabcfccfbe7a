// Writing one batch into the session database: the trader's record (trades,
// log lines, account points) in every batch, in one transaction; the rest
// (the events the history holds, the summary's keyed rows, the run's
// progress) gathered in the store's PendingSnapshot and written with the
// batch that comes kSnapshotSeconds after the last snapshot, and with the
// run's last one. Runs on the writer thread only.
#include <bit>

#include "stream/store/snapshot.hpp"
#include "stream/store/statements.hpp"
#include "stream/store/store.hpp"

namespace velmaris::stream {

namespace {

// Keeps the same 64 bits, since SQLite's integers are signed. Values up to 2^63 - 1 come out
// unchanged; a larger one would be stored as a negative number and sort before the others.
std::int64_t as_integer(std::uint64_t value) {
    return static_cast<std::int64_t>(value);
}

// Checks the appended lists as well as the keyed rows and the optional parts, so a new member of
// ChangeSet has to be added here too, or a batch holding only that would count as empty.
bool summary_empty(const ChangeSet& c) {
    return !c.has_session && c.symbols.empty() && c.positions.empty() && c.pnl.empty() &&
           c.daily.empty() && c.candles.empty() && c.trades.empty() && c.logs.empty() &&
           c.equity.empty() && !c.account && !c.message && !c.runs;
}

}  // namespace

// Each point takes 16 bytes, time then value, each double's bits with the lowest byte first
// whatever the host's byte order. 1.0, whose bits are 0x3FF0000000000000, becomes six zero bytes,
// then F0 and 3F. What `out` held before is dropped, so one buffer can serve several calls.
void pack_points(const std::vector<Point>& points, std::string& out) {
    out.clear();
    out.reserve(points.size() * 16);
    for (const Point& point : points) {
        for (double value : {point.time, point.value}) {
            auto bits = std::bit_cast<std::uint64_t>(value);
            for (int byte = 0; byte < 8; ++byte)
                out.push_back(static_cast<char>(bits >> (8 * byte)));
        }
    }
}

// The inverse of pack_points(). A length that is not a whole number of points is refused with
// `out` left empty: 32 bytes give two points, 40 give false. Empty input is valid and gives no
// points.
bool unpack_points(std::string_view packed, std::vector<Point>& out) {
    out.clear();
    if (packed.size() % 16 != 0) return false;
    out.reserve(packed.size() / 16);
    for (std::size_t at = 0; at < packed.size(); at += 16) {
        double values[2];
        for (int i = 0; i < 2; ++i) {
            std::uint64_t bits = 0;
            // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended
            // over the higher bits.
            for (int byte = 0; byte < 8; ++byte)
                bits |= std::uint64_t{static_cast<unsigned char>(packed[at + 8 * i + byte])}
                        << (8 * byte);
            values[i] = std::bit_cast<double>(bits);
        }
        out.push_back({values[0], values[1]});
    }
    return true;
}

// Progress alone (last_seq, published, at, run_ended) does not count as rows, nor does
// keep_events_from.
bool StoreBatch::has_rows() const {
    return !events.empty() || !summary_empty(summary) || !series.empty();
}

void StoreBatch::clear() {
    events.clear();
    event_bytes = 0;
    keep_events_from = 0;
    last_seq = published = 0;
    at = 0;
    run_ended = false;
    summary.clear();
    series.clear();
}

// The statements are prepared in a local object and moved into the store only once all of them
// succeeded, so a failure returns SQLite's code and leaves statements_ as it was.
int Store::prepare_statements() {
    namespace t = tables;
    using row_columns::write_sql;
    auto statements = std::make_unique<Statements>();
    struct Entry {
        sqlite::Statement* statement;
        std::string sql;
    };
    // The row statements get their SQL from the same layouts and tables that write_rows() binds
    // with, which keeps the parameter numbers in step. In update_run the CASE has no ELSE, so
    // ended_at stays NULL until ?5, the run's end, is true.
    const Entry entries[] = {
        {&statements->insert_event,
         "INSERT OR REPLACE INTO events (seq, published_at, run, payload) VALUES (?1, ?2, ?3, ?4)"},
        {&statements->delete_events_before, "DELETE FROM events WHERE seq < ?1"},
        {&statements->upsert_session, write_sql(layouts::kSession, t::kSession)},
        {&statements->update_message, write_sql(layouts::kMessage, t::kMessage)},
        {&statements->upsert_symbol, write_sql(layouts::kSymbols, t::kSymbol)},
        {&statements->upsert_candle, write_sql(layouts::kCandles, t::kCandle)},
        {&statements->upsert_position, write_sql(layouts::kPositions, t::kPosition)},
        {&statements->upsert_pnl, write_sql(layouts::kPnl, t::kPnl)},
        {&statements->upsert_daily, write_sql(layouts::kDaily, t::kDaily)},
        {&statements->insert_trade, write_sql(layouts::kTrades, t::kTrade)},
        {&statements->insert_account, write_sql(layouts::kAccount, t::kAccount)},
        {&statements->insert_log, write_sql(layouts::kLogs, t::kLog)},
        {&statements->delete_series, "DELETE FROM chart_series"},
        {&statements->insert_series,
         "INSERT OR REPLACE INTO chart_series (symbol, kind, stride, skipped, points) "
         "VALUES (?1, ?2, ?3, ?4, ?5)"},
        {&statements->upsert_meta, "INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)"},
        {&statements->update_run,
         "UPDATE runs SET last_seen_at = ?2, last_seq = ?3, published = ?4, "
         "ended_at = CASE WHEN ?5 THEN ?2 END, clean = ?5 WHERE run = ?1"},
    };
    for (const Entry& entry : entries) {
        int code = db_.prepare(entry.sql, *entry.statement);
        if (code != SQLITE_OK) return code;
    }
    statements_ = std::move(statements);
    return SQLITE_OK;
}

// The batch is gathered before any SQL runs, so its events and keyed rows wait in pending_ if the
// transaction fails or no snapshot is due. With the last snapshot at 100, a batch at 109 appends
// only its trades, log lines and account points, while one at 110 or at 99 also writes the
// snapshot.
int Store::write(const StoreBatch& batch) {
    pending_->take(batch);
    // A wall clock set back makes the next batch a snapshot too.
    const bool due = batch.run_ended || !batch.series.empty() ||
                     batch.at >= snapshot_at_ + kSnapshotSeconds || batch.at < snapshot_at_;
    return write_rows(batch.summary, due, batch.at);
}

// Passes an empty ChangeSet because write() hands over the appended rows with their own batch;
// only the gathered rows are written here.
int Store::flush(double now) {
    if (pending_->empty()) return SQLITE_OK;
    static const ChangeSet kNothingAppended;
    return write_rows(kNothingAppended, true, now);
}

bool Store::snapshot_pending() const {
    return !pending_->empty();
}

int Store::write_rows(const ChangeSet& appended, bool due, double now) {
    namespace t = tables;
    Statements& s = *statements_;
    // No transaction is opened for a batch that only adds to the pending snapshot.
    if (!due && appended.trades.empty() && appended.logs.empty() && appended.equity.empty())
        return SQLITE_OK;
    const StoreBatch& snapshot = pending_->rows();
    const ChangeSet& rows = snapshot.summary;
    sqlite::Transaction transaction(db_);
    int code = transaction.begin();
    // Each step's code decides whether the next one runs.
    auto ok = [&code](int result) {
        // Stored in the outer `code`, so that the early returns below hand back the result of the
        // step that failed. A statement that ran to its end may report SQLITE_DONE, which is
        // success too.
        code = result;
        return code == SQLITE_OK || code == SQLITE_DONE;
    };
    if (code != SQLITE_OK) return code;
    // One declared row after its leading parameters (bound already), then
    // recorded_at when its table has one.
    auto put = [&](sqlite::Statement& q, const row_columns::Layout& layout, const auto& table,
                   const auto& row) {
        // bind_row() returns the number of the parameter after the last one it bound, which is
        // where recorded_at goes.
        const int next = row_columns::bind_row(q, layout.first_parameter(), table, row);
        if (layout.recorded_at) q.bind(next, now);
        return ok(q.run());
    };
    auto put_all = [&](sqlite::Statement& q, const row_columns::Layout& layout, const auto& table,
                       const auto& list) {
        for (const auto& row : list)
            if (!put(q, layout, table, row)) return false;
        return true;
    };

    if (!put_all(s.insert_trade, layouts::kTrades, t::kTrade, appended.trades) ||
        !put_all(s.insert_account, layouts::kAccount, t::kAccount, appended.equity) ||
        !put_all(s.insert_log, layouts::kLogs, t::kLog, appended.logs))
        return code;
    // The gathered rows stay in pending_ and snapshot_at_ does not move, so the wait for the next
    // snapshot is not prolonged.
    if (!due) {
        code = transaction.commit();
        if (code == SQLITE_OK) ++transactions_;
        return code;
    }

    for (const EventRef& event : snapshot.events) {
        s.insert_event.bind(1, as_integer(event->seq));
        s.insert_event.bind(2, event->published_at);
        s.insert_event.bind(3, run_);
        s.insert_event.bind(4, event->json());
        if (!ok(s.insert_event.run())) return code;
    }
    // Runs after the inserts, so events of this same snapshot that are already too old go as well.
    // With 500, event 499 is deleted and 500 stays; 0 deletes nothing.
    if (snapshot.keep_events_from > 0) {
        s.delete_events_before.bind(1, as_integer(snapshot.keep_events_from));
        if (!ok(s.delete_events_before.run())) return code;
    }
    if (rows.has_session && !put(s.upsert_session, layouts::kSession, t::kSession, rows.session))
        return code;
    if (rows.message && !put(s.update_message, layouts::kMessage, t::kMessage, *rows.message))
        return code;
    if (!put_all(s.upsert_symbol, layouts::kSymbols, t::kSymbol, rows.symbols)) return code;
    // The symbol and timeframe are outside row.candle, so put() cannot bind them; they must be
    // bound as the leading parameters first.
    for (const CandleRow& row : rows.candles) {
        s.upsert_candle.bind(1, row.symbol);
        s.upsert_candle.bind(2, kTimeframeInfo[static_cast<std::size_t>(row.timeframe)].name);
        if (!put(s.upsert_candle, layouts::kCandles, t::kCandle, row.candle)) return code;
    }
    if (!put_all(s.upsert_position, layouts::kPositions, t::kPosition, rows.positions) ||
        !put_all(s.upsert_pnl, layouts::kPnl, t::kPnl, rows.pnl) ||
        !put_all(s.upsert_daily, layouts::kDaily, t::kDaily, rows.daily))
        return code;
    // The old series are deleted as a whole, so a symbol missing from the new set, or without a
    // series, leaves no stale one behind. An empty list leaves the stored ones alone.
    if (!snapshot.series.empty()) {
        if (!ok(s.delete_series.run())) return code;
        std::string packed;
        for (const SymbolRow& y : snapshot.series) {
            if (!y.has_series) continue;
            sqlite::Statement& q = s.insert_series;
            pack_points(y.series.points, packed);
            q.bind(1, y.symbol);
            q.bind(2, std::string_view("price"));
            q.bind(3, as_integer(y.series.stride));
            q.bind(4, as_integer(y.series.skipped));
            q.bind_blob(5, packed.data(), packed.size());
            if (!ok(q.run())) return code;
            // The buffer is refilled only after the "price" row has run. The recent points have no
            // stride or skipped count of their own, so 1 and 0 are stored.
            pack_points(y.recent, packed);
            q.bind(1, y.symbol);
            q.bind(2, std::string_view("recent"));
            q.bind(3, std::int64_t{1});
            q.bind(4, std::int64_t{0});
            q.bind_blob(5, packed.data(), packed.size());
            if (!ok(q.run())) return code;
        }
    }
    // The last sequence number outlives the runs and events retention deletes.
    s.upsert_meta.bind(1, std::string_view("last_seq"));
    // Stored as decimal text, which holds the full unsigned range.
    s.upsert_meta.bind(2, std::to_string(snapshot.last_seq));
    if (!ok(s.upsert_meta.run())) return code;
    sqlite::Statement& run = s.update_run;
    run.bind(1, run_);
    run.bind(2, now);
    run.bind(3, as_integer(snapshot.last_seq));
    run.bind(4, as_integer(snapshot.published));
    run.bind(5, std::int64_t{snapshot.run_ended});
    if (!ok(run.run())) return code;
    code = transaction.commit();
    // The store's own state changes only after the commit, so after a failure the rows are still
    // pending and the next attempt writes them again. `snapshot` refers to pending_'s rows: its
    // event count and last_seq must be read before clear().
    if (code == SQLITE_OK || code == SQLITE_DONE) {
        ++transactions_;
        events_written_ += snapshot.events.size();
        saved_seq_ = snapshot.last_seq;
        pending_->clear();
        // A flush moves this too: after one at 103, the next timed snapshot is due at 113.
        snapshot_at_ = now;
    }
    return code;
}

}  // namespace velmaris::stream
