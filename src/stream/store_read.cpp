// Reading the session database back when a core is made, and recording the
// new run. Runs on the constructing thread, before the writer starts.
#include <algorithm>
#include <charconv>

#include "stream/store.hpp"
#include "stream/store_internal.hpp"

namespace velmaris::stream {

using namespace db;

namespace {

// SQLite integers are signed, so a negative value is read as 0: a plain cast would turn -1 into
// 18446744073709551615, which would then win every max() taken over sequence numbers.
std::uint64_t as_count(std::int64_t value) {
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Runs `sql` (with `limit` bound to ?1 when given) and hands every row to `row`.
template <typename Row>
int each_row(sqlite::Connection& db, const char* sql, std::size_t limit, Row row) {
    sqlite::Statement statement;
    int code = db.prepare(sql, statement);
    if (code != SQLITE_OK) return code;
    // Zero stands for "no parameter": the queries without ?1 pass it.
    if (limit != 0) statement.bind(1, static_cast<std::int64_t>(limit));
    while ((code = statement.step()) == SQLITE_ROW) row(statement);
    // SQLITE_DONE is how stepping ends normally, so it becomes SQLITE_OK and callers test for one
    // value. After an error partway, the rows already handed to `row` stay with the caller.
    return code == SQLITE_DONE ? SQLITE_OK : code;
}

// The newest `limit` rows come newest first (so the limit applies there):
// put them back in order.
template <typename Rows>
void oldest_first(Rows& rows) {
    std::reverse(rows.begin(), rows.end());
}

}  // namespace

// Reads table by table and returns the first SQLite error at once, so `out` is complete only on
// SQLITE_OK. No transaction is opened around the queries; claim_run() later checks that the stored
// sequence number and the last run are still the expected ones.
int Store::read_session(const ReadLimits& limits, StoredSession& out) {
    // Rows are appended below and last_seq is only ever raised, so a reused `out` has to start
    // empty.
    out = StoredSession{};
    int code = each_row(db_,
                        "SELECT run, started_at, ended_at, last_seen_at, first_seq, last_seq, "
                        "published, clean FROM runs ORDER BY run",
                        0, [&](const sqlite::Statement& q) {
                            StoredRun& r = out.runs.emplace_back();
                            r.run = q.integer(0);
                            r.started_at = q.real(1);
                            // NULL marks a run that has not been closed, so the flag has to be
                            // tested before ended_at means anything.
                            r.has_ended_at = !q.is_null(2);
                            r.ended_at = q.real(2);
                            r.last_seen_at = q.real(3);
                            r.first_seq = as_count(q.integer(4));
                            r.last_seq = as_count(q.integer(5));
                            r.published = as_count(q.integer(6));
                            r.clean = q.integer(7) != 0;
                            // last_seq ends as the highest number found in runs, events and meta:
                            // with 120, 135 and 130 it is 135. A run row alone can lag behind the
                            // events.
                            out.last_seq = std::max(out.last_seq, r.last_seq);
                        });
    if (code != SQLITE_OK) return code;
    std::size_t event_bytes = 0;
    bool full = false;
    code = each_row(
        db_, "SELECT seq, published_at, payload FROM events ORDER BY seq DESC LIMIT ?1",
        limits.events, [&](const sqlite::Statement& q) {
            std::string_view json = q.text(2);
            // As the history does: the newest event stays whatever its size.
            if (full || (!out.events.empty() && event_bytes + json.size() > limits.event_bytes)) {
                // Once one event does not fit, all older ones are dropped too, so what stays is an
                // unbroken stretch up to the newest. With a limit of 100 bytes and sizes 60, 50,
                // 10 from the newest, only the 60 is kept, though the 10 would still fit.
                full = true;
                // each_row() has no early exit: the remaining rows are still stepped through and
                // end here.
                return;
            }
            event_bytes += json.size();
            // The payload is copied because SQLite's text lasts only until the statement's next
            // step.
            out.events.push_back({as_count(q.integer(0)), q.real(1), std::string(json)});
        });
    if (code != SQLITE_OK) return code;
    // After this the newest event is at the back, where the next line looks for the highest seq.
    oldest_first(out.events);
    if (!out.events.empty()) out.last_seq = std::max(out.last_seq, out.events.back().seq);

    // Candles are read without a limit. The order keeps each symbol and timeframe together, oldest
    // candle first.
    code =
        each_row(db_,
                 "SELECT symbol, tf, start, open, high, low, close, open_time, close_time, volume, "
                 "has_volume, ticks, buys, sells FROM candles ORDER BY symbol, tf, start",
                 0, [&](const sqlite::Statement& q) {
                     CandleRow& c = out.candles.emplace_back();
                     c.symbol = q.text(0);
                     c.tf = q.text(1);
                     c.start = q.integer(2);
                     c.open = q.real(3);
                     c.high = q.real(4);
                     c.low = q.real(5);
                     c.close = q.real(6);
                     c.open_time = q.real(7);
                     c.close_time = q.real(8);
                     // Column 10 is read before column 9, as the flag decides whether the stored
                     // volume counts; without it the sum is 0.
                     c.has_volume = q.integer(10) != 0;
                     c.volume_sum = c.has_volume ? q.real(9) : 0;
                     c.ticks = q.integer(11);
                     c.buys = q.integer(12);
                     c.sells = q.integer(13);
                 });
    if (code != SQLITE_OK) return code;
    // json_quote() turns the id into JSON text and keeps its type: the number 42 gives 42, the
    // text a1 gives "a1" with its quotes. The CASE keeps a missing id as an SQL NULL, which
    // json_quote() would turn into the word null.
    code = each_row(db_,
                    "SELECT seq, time, symbol, side, qty, price, fee, "
                    "CASE WHEN trade_id IS NULL THEN NULL ELSE json_quote(trade_id) END "
                    "FROM trades ORDER BY seq DESC LIMIT ?1",
                    limits.trades, [&](const sqlite::Statement& q) {
                        TradeRow& t = out.trades.emplace_back();
                        t.seq = as_count(q.integer(0));
                        t.time = q.real(1);
                        t.symbol = q.text(2);
                        t.side = q.text(3);
                        t.qty = q.real(4);
                        t.price = q.real(5);
                        // A missing fee is kept apart from a fee of zero.
                        t.has_fee = !q.is_null(6);
                        t.fee = q.real(6);
                        t.id_json = q.text(7);
                    });
    if (code != SQLITE_OK) return code;
    oldest_first(out.trades);
    code = each_row(db_,
                    "SELECT symbol, qty, avg_price, unrealised_pnl, time, seq FROM positions "
                    "ORDER BY seq",
                    0, [&](const sqlite::Statement& q) {
                        PositionRow& p = out.positions.emplace_back();
                        p.symbol = q.text(0);
                        p.qty = q.real(1);
                        p.avg_price = q.real(2);
                        p.has_unrealised_pnl = !q.is_null(3);
                        p.unrealised_pnl = q.real(3);
                        p.time = q.real(4);
                        p.seq = as_count(q.integer(5));
                    });
    if (code != SQLITE_OK) return code;
    code = each_row(db_,
                    "SELECT seq, time, equity, balance, realised_pnl FROM account "
                    "ORDER BY seq DESC LIMIT ?1",
                    limits.account, [&](const sqlite::Statement& q) {
                        AccountRow& a = out.account.emplace_back();
                        a.seq = as_count(q.integer(0));
                        a.time = q.real(1);
                        a.equity = q.real(2);
                        // Balance and realised P&L may each be missing on their own, so each has
                        // its flag; equity has none.
                        a.has_balance = !q.is_null(3);
                        a.balance = q.real(3);
                        a.has_realised_pnl = !q.is_null(4);
                        a.realised_pnl = q.real(4);
                    });
    if (code != SQLITE_OK) return code;
    oldest_first(out.account);
    code = each_row(db_, "SELECT seq, time, level, message FROM logs ORDER BY seq DESC LIMIT ?1",
                    limits.logs, [&](const sqlite::Statement& q) {
                        LogRow& l = out.logs.emplace_back();
                        l.seq = as_count(q.integer(0));
                        l.time = q.real(1);
                        l.level = q.text(2);
                        l.message = q.text(3);
                    });
    if (code != SQLITE_OK) return code;
    oldest_first(out.logs);
    // Sorting by the stored ordinal brings the symbols back in their saved order, not
    // alphabetically.
    code = each_row(db_,
                    "SELECT symbol, updates, updated_at, first, last, min, max, first_time, "
                    "last_time, latest, ordinal FROM symbols ORDER BY ordinal",
                    0, [&](const sqlite::Statement& q) {
                        SymbolRow& y = out.symbols.emplace_back();
                        y.symbol = q.text(0);
                        y.updates = as_count(q.integer(1));
                        y.updated_at = q.real(2);
                        // The `first` column alone decides whether there is a price; the other
                        // price columns are not tested.
                        y.has_price = !q.is_null(3);
                        y.first = q.real(3);
                        y.last = q.real(4);
                        y.min = q.real(5);
                        y.max = q.real(6);
                        y.first_time = q.real(7);
                        y.last_time = q.real(8);
                        y.latest_json = q.text(9);
                        y.ordinal = q.integer(10);
                    });
    if (code != SQLITE_OK) return code;
    code = each_row(db_,
                    "SELECT symbol, qty, avg_cost, realised, fees, volume, notional, trades, "
                    "round_trips, wins, trip_realised, last_fill_price FROM pnl ORDER BY symbol",
                    0, [&](const sqlite::Statement& q) {
                        PnlRow& p = out.pnl.emplace_back();
                        p.symbol = q.text(0);
                        p.qty = q.real(1);
                        p.avg_cost = q.real(2);
                        p.realised = q.real(3);
                        p.fees = q.real(4);
                        p.volume = q.real(5);
                        p.notional = q.real(6);
                        p.trades = as_count(q.integer(7));
                        p.round_trips = as_count(q.integer(8));
                        p.wins = as_count(q.integer(9));
                        p.trip_realised = q.real(10);
                        p.has_last_fill = !q.is_null(11);
                        p.last_fill_price = q.real(11);
                    });
    if (code != SQLITE_OK) return code;
    // The limit picks the newest days by the order of the day key, and the reversal below puts
    // them oldest first.
    code = each_row(db_,
                    "SELECT day, realised, equity_close, pnl FROM daily ORDER BY day DESC LIMIT ?1",
                    limits.daily, [&](const sqlite::Statement& q) {
                        DailyRow& d = out.daily.emplace_back();
                        d.day = q.text(0);
                        d.realised = q.real(1);
                        d.has_equity_close = !q.is_null(2);
                        d.equity_close = q.real(2);
                        d.pnl = q.real(3);
                    });
    if (code != SQLITE_OK) return code;
    oldest_first(out.daily);
    return each_row(db_, "SELECT key, value FROM meta ORDER BY key", 0,
                    [&](const sqlite::Statement& q) {
                        MetaRow& m = out.meta.emplace_back();
                        m.key = q.text(0);
                        m.value = q.text(1);
                        // Every meta row is kept as text; only this key is also read as a number.
                        if (m.key != "last_seq") return;
                        std::uint64_t seq = 0;
                        // Text that does not start with a digit, or a number too large for 64
                        // bits, leaves seq at 0, so the max() below changes nothing.
                        std::from_chars(m.value.data(), m.value.data() + m.value.size(), seq);
                        out.last_seq = std::max(out.last_seq, seq);
                    });
}

// Checks that the database is still as it was read, closes runs left open, then adds `run` or,
// with `again`, reopens it. The caller must look at both results: SQLITE_OK with a non-empty
// `refusal` means the run was not claimed.
int Store::claim_run(std::int64_t run, double started_at, std::uint64_t first_seq, bool again,
                     std::uint64_t expected_seq, std::string& refusal) {
    refusal.clear();
    // The check and the writes share one transaction, so no other program's write can slip in
    // between them.
    sqlite::Transaction transaction(db_);
    int code = transaction.begin();
    if (code != SQLITE_OK) return code;
    // As read_session() finds it: the last stored sequence number, and the
    // last run.
    const std::int64_t stored_seq = db_.query_integer(
        "SELECT max(coalesce((SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'last_seq'), 0), "
        "coalesce((SELECT max(last_seq) FROM runs), 0), coalesce((SELECT max(seq) FROM events), "
        "0))",
        code);
    // query_integer() reports failure through `code`, so stored_seq means nothing before this
    // test.
    if (code != SQLITE_OK) return code;
    // An empty table gives 0, so the first run must have a number above 0 to pass the check below.
    const std::int64_t last_run = db_.query_integer("SELECT coalesce(max(run), 0) FROM runs", code);
    if (code != SQLITE_OK) return code;
    // With 500 stored and run 3 the last, a caller expecting 500 may add run 4 or reopen run 3. If
    // another dashboard has added run 4 meanwhile, both are refused, even when the sequence number
    // has not moved.
    const bool as_left = static_cast<std::uint64_t>(stored_seq) == expected_seq &&
                         (again ? last_run == run : last_run < run);
    if (!as_left) {
        refusal =
            "was written by another dashboard of this bot since this one read it (its last "
            "sequence number is " +
            std::to_string(stored_seq) + ", this one's " + std::to_string(expected_seq) + ")";
        // Nothing has been written at this point, and run_ keeps its old value.
        return SQLITE_OK;
    }
    // Runs still open ended without closing (this process holds the lock now).
    code = db_.exec("UPDATE runs SET ended_at = last_seen_at WHERE ended_at IS NULL");
    if (code != SQLITE_OK) return code;
    sqlite::Statement statement;
    // Reopening has to follow the UPDATE above, which also gives `run` an end time if it was still
    // open; in the other order the run would be closed again. A reopened run keeps its started_at
    // and first_seq.
    code = db_.prepare(again ? "UPDATE runs SET ended_at = NULL, clean = 0 WHERE run = ?1"
                             : "INSERT INTO runs (run, started_at, last_seen_at, first_seq, "
                               "last_seq, published, clean) VALUES (?1, ?2, ?2, ?3, ?4, 0, 0)",
                       statement);
    if (code != SQLITE_OK) return code;
    statement.bind(1, run);
    // The UPDATE has only ?1; the other three parameters exist in the INSERT alone.
    if (!again) {
        statement.bind(2, started_at);
        statement.bind(3, static_cast<std::int64_t>(first_seq));
        // A new run has no events yet, so its last_seq is the number before its first: 501 gives
        // 500, and the stored maximum does not move.
        statement.bind(4, static_cast<std::int64_t>(first_seq - 1));
    }
    code = statement.run();
    // A statement run to its end reports SQLITE_DONE, not SQLITE_OK.
    if (code != SQLITE_DONE) return code;
    // enforce_retention() binds run_ to spare the current run when it deletes old ones.
    run_ = run;
    return transaction.commit();
}

}  // namespace velmaris::stream
