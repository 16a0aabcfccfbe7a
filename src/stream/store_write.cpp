// Writing one batch into the session database, in one transaction: new
// events (and the ones the history no longer holds deleted), the summary's
// rows, and the run's progress. Runs on the writer thread only.
#include "stream/store.hpp"
#include "stream/store_internal.hpp"

namespace velmaris::stream {

using namespace db;

namespace {

// SQLite integers are signed 64-bit. Values up to 2^63 - 1 keep their value and order; anything
// above turns negative and would sort before every ordinary sequence number, which matters for the
// seq comparison that deletes old events.
std::int64_t as_integer(std::uint64_t value) {
    return static_cast<std::int64_t>(value);
}

}  // namespace

// Only lists count here. A batch with nothing but run_ended or a new last_seq gives false,
// although write would still record it in meta and runs, so a caller that skips batches without
// rows has to look at those fields itself.
bool StoreBatch::has_rows() const {
    return !events.empty() || !candles.empty() || !trades.empty() || !positions.empty() ||
           !positions_removed.empty() || !account.empty() || !logs.empty() || !symbols.empty() ||
           !pnl.empty() || !daily.empty() || !meta.empty();
}

// Makes the batch reusable. The vectors keep their capacity, and the scalars must be reset as
// well: a leftover run_ended would mark the run as ended in the next write, and a leftover
// keep_events_from would repeat the deletion.
void StoreBatch::clear() {
    events.clear();
    event_bytes = 0;
    keep_events_from = 0;
    last_seq = published = 0;
    at = 0;
    run_ended = false;
    candles.clear();
    trades.clear();
    positions.clear();
    positions_removed.clear();
    account.clear();
    logs.clear();
    symbols.clear();
    pnl.clear();
    daily.clear();
    meta.clear();
}

int Store::prepare_statements() {
    // Everything is prepared in a local object that becomes statements_ only once the whole list
    // has succeeded. On an error the member stays as it was and SQLite's code is returned.
    auto statements = std::make_unique<Statements>();
    struct Entry {
        sqlite::Statement* statement;
        const char* sql;
    };
    // The ?N numbers are the indexes that write binds, so a change of columns has to be made in
    // both places. INSERT OR REPLACE drops a row with the same key and inserts a complete new one;
    // a column not listed would fall back to its default, not keep its old value.
    const Entry entries[] = {
        {&statements->insert_event,
         "INSERT OR REPLACE INTO events (seq, published_at, run, payload) VALUES (?1, ?2, ?3, ?4)"},
        {&statements->delete_events_before, "DELETE FROM events WHERE seq < ?1"},
        {&statements->upsert_candle,
         "INSERT OR REPLACE INTO candles (symbol, tf, start, open, high, low, close, open_time, "
         "close_time, volume, has_volume, ticks, buys, sells, recorded_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)"},
        {&statements->insert_trade,
         "INSERT OR REPLACE INTO trades (seq, time, symbol, side, qty, price, fee, trade_id, "
         "recorded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
         "CASE WHEN json_valid(?8) THEN json_extract(?8, '$') ELSE ?8 END, ?9)"},
        {&statements->upsert_position,
         "INSERT OR REPLACE INTO positions (symbol, qty, avg_price, unrealised_pnl, time, seq, "
         "recorded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
        {&statements->delete_position, "DELETE FROM positions WHERE symbol = ?1"},
        {&statements->insert_account,
         "INSERT OR REPLACE INTO account (seq, time, equity, balance, realised_pnl, recorded_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"},
        {&statements->insert_log,
         "INSERT OR REPLACE INTO logs (seq, time, level, message, recorded_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5)"},
        {&statements->upsert_symbol,
         "INSERT OR REPLACE INTO symbols (symbol, updates, updated_at, first, last, min, max, "
         "first_time, last_time, latest, recorded_at, ordinal) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"},
        {&statements->upsert_pnl,
         "INSERT OR REPLACE INTO pnl (symbol, qty, avg_cost, realised, fees, volume, notional, "
         "trades, round_trips, wins, trip_realised, last_fill_price, recorded_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"},
        {&statements->upsert_daily,
         "INSERT OR REPLACE INTO daily (day, realised, equity_close, pnl, recorded_at) "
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

// Needs prepare_statements to have succeeded, and run_ to name a row in runs. Returns SQLITE_OK
// after a commit, otherwise the code of the first step that failed; each early return leaves
// before the commit.
int Store::write(const StoreBatch& batch) {
    Statements& s = *statements_;
    // One timestamp serves the whole batch, so all its rows share the same recorded_at, which also
    // equals the run's last_seen_at.
    const double now = batch.at;
    sqlite::Transaction transaction(db_);
    int code = transaction.begin();
    // Each step's code decides whether the next one runs.
    auto ok = [&code](int result) {
        // Storing the result in the outer variable is what lets the callers simply return code.
        // SQLITE_DONE counts as success because a statement that yields no rows finishes with it.
        code = result;
        return code == SQLITE_OK || code == SQLITE_DONE;
    };
    if (code != SQLITE_OK) return code;

    for (const EventRef& event : batch.events) {
        s.insert_event.bind(1, as_integer(event->seq));
        s.insert_event.bind(2, event->published_at);
        s.insert_event.bind(3, run_);
        s.insert_event.bind(4, event->json());
        if (!ok(s.insert_event.run())) return code;
    }
    // Zero means that nothing is to be deleted. With 120, events up to 119 go and 120 stays. This
    // runs after the inserts, so events of this very batch that are below the limit are removed
    // too.
    if (batch.keep_events_from > 0) {
        s.delete_events_before.bind(1, as_integer(batch.keep_events_from));
        if (!ok(s.delete_events_before.run())) return code;
    }
    for (const CandleRow& c : batch.candles) {
        sqlite::Statement& q = s.upsert_candle;
        q.bind(1, c.symbol);
        q.bind(2, c.tf);
        q.bind(3, c.start);
        q.bind(4, c.open);
        q.bind(5, c.high);
        q.bind(6, c.low);
        q.bind(7, c.close);
        q.bind(8, c.open_time);
        q.bind(9, c.close_time);
        // Without real volume the tick count takes its place: 12 ticks are stored as 12.0. The
        // has_volume column next to it tells such a count from a traded volume of 12.
        q.bind(10, c.has_volume ? c.volume_sum : static_cast<double>(c.ticks));
        q.bind(11, std::int64_t{c.has_volume});
        q.bind(12, c.ticks);
        q.bind(13, c.buys);
        q.bind(14, c.sells);
        q.bind(15, now);
        if (!ok(q.run())) return code;
    }
    for (const TradeRow& t : batch.trades) {
        sqlite::Statement& q = s.insert_trade;
        q.bind(1, as_integer(t.seq));
        q.bind(2, t.time);
        q.bind(3, t.symbol);
        q.bind(4, t.side);
        q.bind(5, t.qty);
        q.bind(6, t.price);
        q.bind_optional(7, t.has_fee, t.fee);
        // An absent id is stored as NULL. Otherwise the statement unwraps valid JSON, so "abc" in
        // quotes is stored as plain abc and 17 as an integer, while text that is not valid JSON is
        // stored as it stands.
        if (t.id_json.empty()) {
            q.bind_null(8);
        } else {
            q.bind(8, t.id_json);
        }
        q.bind(9, now);
        if (!ok(q.run())) return code;
    }
    // Removals come before the upserts, so a symbol that is in both lists ends up with its new
    // position instead of being deleted.
    for (const std::string& symbol : batch.positions_removed) {
        s.delete_position.bind(1, symbol);
        if (!ok(s.delete_position.run())) return code;
    }
    for (const PositionRow& p : batch.positions) {
        sqlite::Statement& q = s.upsert_position;
        q.bind(1, p.symbol);
        q.bind(2, p.qty);
        q.bind(3, p.avg_price);
        q.bind_optional(4, p.has_unrealised_pnl, p.unrealised_pnl);
        q.bind(5, p.time);
        q.bind(6, as_integer(p.seq));
        q.bind(7, now);
        if (!ok(q.run())) return code;
    }
    for (const AccountRow& a : batch.account) {
        sqlite::Statement& q = s.insert_account;
        q.bind(1, as_integer(a.seq));
        q.bind(2, a.time);
        q.bind(3, a.equity);
        q.bind_optional(4, a.has_balance, a.balance);
        q.bind_optional(5, a.has_realised_pnl, a.realised_pnl);
        q.bind(6, now);
        if (!ok(q.run())) return code;
    }
    for (const LogRow& l : batch.logs) {
        sqlite::Statement& q = s.insert_log;
        q.bind(1, as_integer(l.seq));
        q.bind(2, l.time);
        q.bind(3, l.level);
        q.bind(4, l.message);
        q.bind(5, now);
        if (!ok(q.run())) return code;
    }
    for (const SymbolRow& y : batch.symbols) {
        sqlite::Statement& q = s.upsert_symbol;
        q.bind(1, y.symbol);
        q.bind(2, as_integer(y.updates));
        q.bind(3, y.updated_at);
        q.bind_optional(4, y.has_price, y.first);
        q.bind_optional(5, y.has_price, y.last);
        q.bind_optional(6, y.has_price, y.min);
        q.bind_optional(7, y.has_price, y.max);
        q.bind_optional(8, y.has_price, y.first_time);
        q.bind_optional(9, y.has_price, y.last_time);
        if (y.latest_json.empty()) {
            q.bind_null(10);
        } else {
            q.bind(10, y.latest_json);
        }
        q.bind(11, now);
        // ordinal is bound after recorded_at because the statement lists it last, not where it
        // stands in the row's field table.
        q.bind(12, y.ordinal);
        if (!ok(q.run())) return code;
    }
    for (const PnlRow& p : batch.pnl) {
        sqlite::Statement& q = s.upsert_pnl;
        q.bind(1, p.symbol);
        q.bind(2, p.qty);
        q.bind(3, p.avg_cost);
        q.bind(4, p.realised);
        q.bind(5, p.fees);
        q.bind(6, p.volume);
        q.bind(7, p.notional);
        q.bind(8, as_integer(p.trades));
        q.bind(9, as_integer(p.round_trips));
        q.bind(10, as_integer(p.wins));
        q.bind(11, p.trip_realised);
        q.bind_optional(12, p.has_last_fill, p.last_fill_price);
        q.bind(13, now);
        if (!ok(q.run())) return code;
    }
    for (const DailyRow& d : batch.daily) {
        sqlite::Statement& q = s.upsert_daily;
        q.bind(1, d.day);
        q.bind(2, d.realised);
        q.bind_optional(3, d.has_equity_close, d.equity_close);
        q.bind(4, d.pnl);
        q.bind(5, now);
        if (!ok(q.run())) return code;
    }
    for (const MetaRow& m : batch.meta) {
        s.upsert_meta.bind(1, m.key);
        s.upsert_meta.bind(2, m.value);
        if (!ok(s.upsert_meta.run())) return code;
    }
    // The last sequence number outlives the runs and events retention deletes.
    s.upsert_meta.bind(1, std::string_view("last_seq"));
    // meta values are text, so 41 is stored as "41". Coming after the loop, this entry replaces a
    // "last_seq" that batch.meta may have contained.
    s.upsert_meta.bind(2, std::to_string(batch.last_seq));
    if (!ok(s.upsert_meta.run())) return code;
    // Parameter 2 is used twice, for last_seen_at and, if parameter 5 is true, for ended_at. With
    // run_ended false the CASE has no other branch and yields NULL, and clean becomes 0, so a run
    // whose final batch never arrives stays recorded as not ended.
    sqlite::Statement& run = s.update_run;
    run.bind(1, run_);
    run.bind(2, now);
    run.bind(3, as_integer(batch.last_seq));
    run.bind(4, as_integer(batch.published));
    run.bind(5, std::int64_t{batch.run_ended});
    if (!ok(run.run())) return code;
    // Nothing above is permanent until this succeeds, so the result of the commit is the result of
    // the whole write.
    return transaction.commit();
}

}  // namespace velmaris::stream
