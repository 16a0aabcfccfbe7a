// Writing one batch into the session database, in one transaction: new
// events (and the ones the history no longer holds deleted), the summary's
// changed rows as the aggregator's store consumer took them, and the run's
// progress. Runs on the writer thread only.
#include <bit>

#include "stream/store/statements.hpp"
#include "stream/store/store.hpp"

namespace velmaris::stream {

namespace {

std::int64_t as_integer(std::uint64_t value) {
    return static_cast<std::int64_t>(value);
}

bool summary_empty(const ChangeSet& c) {
    return !c.has_session && c.symbols.empty() && c.positions.empty() && c.pnl.empty() &&
           c.daily.empty() && c.candles.empty() && c.trades.empty() && c.logs.empty() &&
           c.equity.empty() && !c.account && !c.message && !c.runs;
}

}  // namespace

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

bool unpack_points(std::string_view packed, std::vector<Point>& out) {
    out.clear();
    if (packed.size() % 16 != 0) return false;
    out.reserve(packed.size() / 16);
    for (std::size_t at = 0; at < packed.size(); at += 16) {
        double values[2];
        for (int i = 0; i < 2; ++i) {
            std::uint64_t bits = 0;
            for (int byte = 0; byte < 8; ++byte)
                bits |= std::uint64_t{static_cast<unsigned char>(packed[at + 8 * i + byte])}
                        << (8 * byte);
            values[i] = std::bit_cast<double>(bits);
        }
        out.push_back({values[0], values[1]});
    }
    return true;
}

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

int Store::prepare_statements() {
    auto statements = std::make_unique<Statements>();
    struct Entry {
        sqlite::Statement* statement;
        const char* sql;
    };
    // A keyed row's ordinal is given when it first comes (the next one) and
    // kept when it changes.
    const Entry entries[] = {
        {&statements->insert_event,
         "INSERT OR REPLACE INTO events (seq, published_at, run, payload) VALUES (?1, ?2, ?3, ?4)"},
        {&statements->delete_events_before, "DELETE FROM events WHERE seq < ?1"},
        {&statements->upsert_session,
         "INSERT INTO session (id, seq, payloads, unreadable, symbols_dropped, trade_count, "
         "late_dropped, account_realised, opening_equity, equity_peak, max_drawdown, "
         "max_drawdown_pct, recorded_at) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
         "?12) ON CONFLICT (id) DO UPDATE SET seq = excluded.seq, payloads = excluded.payloads, "
         "unreadable = excluded.unreadable, symbols_dropped = excluded.symbols_dropped, "
         "trade_count = excluded.trade_count, late_dropped = excluded.late_dropped, "
         "account_realised = excluded.account_realised, opening_equity = "
         "excluded.opening_equity, equity_peak = excluded.equity_peak, max_drawdown = "
         "excluded.max_drawdown, max_drawdown_pct = excluded.max_drawdown_pct, recorded_at = "
         "excluded.recorded_at"},
        {&statements->update_message,
         "UPDATE session SET message_seq = ?1, message_time = ?2, message_bytes = ?3, "
         "message_payload = ?4 WHERE id = 1"},
        {&statements->upsert_symbol,
         "INSERT INTO symbols (symbol, ordinal, updates, updated_at, first, last, min, max, "
         "first_time, last_time, latest, recorded_at) VALUES (?1, (SELECT coalesce(max(ordinal), "
         "-1) + 1 FROM symbols), ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT (symbol) DO "
         "UPDATE SET updates = excluded.updates, updated_at = excluded.updated_at, first = "
         "excluded.first, last = excluded.last, min = excluded.min, max = excluded.max, "
         "first_time = excluded.first_time, last_time = excluded.last_time, latest = "
         "excluded.latest, recorded_at = excluded.recorded_at"},
        {&statements->upsert_candle,
         "INSERT OR REPLACE INTO candles (symbol, tf, start, open, high, low, close, open_time, "
         "close_time, volume, has_volume, ticks, buys, sells, recorded_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)"},
        {&statements->upsert_position,
         "INSERT INTO positions (symbol, ordinal, qty, avg_price, unrealised_pnl, time, seq, "
         "recorded_at) VALUES (?1, (SELECT coalesce(max(ordinal), -1) + 1 FROM positions), ?2, "
         "?3, ?4, ?5, ?6, ?7) ON CONFLICT (symbol) DO UPDATE SET qty = excluded.qty, avg_price = "
         "excluded.avg_price, unrealised_pnl = excluded.unrealised_pnl, time = excluded.time, "
         "seq = excluded.seq, recorded_at = excluded.recorded_at"},
        {&statements->upsert_pnl,
         "INSERT INTO pnl (symbol, ordinal, trades, volume, notional, fees, qty, avg_cost, "
         "realised, round_trips, wins, trip_pnl, last_fill_price, recorded_at) VALUES (?1, "
         "(SELECT coalesce(max(ordinal), -1) + 1 FROM pnl), ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
         "?11, ?12, ?13) ON CONFLICT (symbol) DO UPDATE SET trades = excluded.trades, volume = "
         "excluded.volume, notional = excluded.notional, fees = excluded.fees, qty = "
         "excluded.qty, avg_cost = excluded.avg_cost, realised = excluded.realised, round_trips "
         "= excluded.round_trips, wins = excluded.wins, trip_pnl = excluded.trip_pnl, "
         "last_fill_price = excluded.last_fill_price, recorded_at = excluded.recorded_at"},
        {&statements->upsert_daily,
         "INSERT OR REPLACE INTO daily (day, realised, equity_close, equity_close_time, "
         "recorded_at) VALUES (date(?1 * 86400, 'unixepoch'), ?2, ?3, ?4, ?5)"},
        {&statements->insert_trade,
         "INSERT OR REPLACE INTO trades (seq, time, symbol, side, qty, price, fee, trade_id, "
         "trade_id_is_number, recorded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"},
        {&statements->insert_account,
         "INSERT OR REPLACE INTO account (seq, time, equity, balance, realised_pnl, recorded_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"},
        {&statements->insert_log,
         "INSERT OR REPLACE INTO logs (seq, time, level, message, recorded_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5)"},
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

int Store::write(const StoreBatch& batch) {
    Statements& s = *statements_;
    const ChangeSet& rows = batch.summary;
    const double now = batch.at;
    sqlite::Transaction transaction(db_);
    int code = transaction.begin();
    // Each step's code decides whether the next one runs.
    auto ok = [&code](int result) {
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
    if (batch.keep_events_from > 0) {
        s.delete_events_before.bind(1, as_integer(batch.keep_events_from));
        if (!ok(s.delete_events_before.run())) return code;
    }
    if (rows.has_session) {
        const SessionRow& x = rows.session;
        sqlite::Statement& q = s.upsert_session;
        q.bind(1, as_integer(x.seq));
        q.bind(2, as_integer(x.payloads));
        q.bind(3, as_integer(x.unreadable));
        q.bind(4, as_integer(x.symbols_dropped));
        q.bind(5, as_integer(x.trade_count));
        q.bind(6, as_integer(x.late_dropped));
        q.bind_optional(7, x.has_account_realised, x.account_realised);
        q.bind_optional(8, x.has_equity, x.opening_equity);
        q.bind_optional(9, x.has_equity, x.equity_peak);
        q.bind_optional(10, x.has_equity, x.max_drawdown);
        q.bind_optional(11, x.has_max_drawdown_pct, x.max_drawdown_pct);
        q.bind(12, now);
        if (!ok(q.run())) return code;
    }
    if (rows.message) {
        sqlite::Statement& q = s.update_message;
        q.bind(1, as_integer(rows.message->seq));
        q.bind(2, rows.message->time);
        q.bind(3, as_integer(rows.message->bytes));
        q.bind(4, rows.message->payload);
        if (!ok(q.run())) return code;
    }
    for (const SymbolRow& y : rows.symbols) {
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
        if (y.latest.empty()) {
            q.bind_null(10);
        } else {
            q.bind(10, y.latest);
        }
        q.bind(11, now);
        if (!ok(q.run())) return code;
    }
    for (const CandleRow& row : rows.candles) {
        const Candle& c = row.candle;
        sqlite::Statement& q = s.upsert_candle;
        q.bind(1, row.symbol);
        q.bind(2, kTimeframeInfo[static_cast<std::size_t>(row.timeframe)].name);
        q.bind(3, c.start);
        q.bind(4, c.open);
        q.bind(5, c.high);
        q.bind(6, c.low);
        q.bind(7, c.close);
        q.bind(8, c.open_time);
        q.bind(9, c.close_time);
        q.bind(10, c.volume());
        q.bind(11, std::int64_t{c.has_volume});
        q.bind(12, std::int64_t{c.ticks});
        q.bind(13, std::int64_t{c.buys});
        q.bind(14, std::int64_t{c.sells});
        q.bind(15, now);
        if (!ok(q.run())) return code;
    }
    for (const PositionRow& p : rows.positions) {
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
    for (const PnlRow& p : rows.pnl) {
        sqlite::Statement& q = s.upsert_pnl;
        q.bind(1, p.symbol);
        q.bind(2, as_integer(p.trades));
        q.bind(3, p.volume);
        q.bind(4, p.notional);
        q.bind(5, p.fees);
        q.bind(6, p.qty);
        q.bind(7, p.avg_cost);
        q.bind(8, p.realised);
        q.bind(9, as_integer(p.round_trips));
        q.bind(10, as_integer(p.wins));
        q.bind(11, p.trip_pnl);
        q.bind_optional(12, p.has_fill, p.last_fill_price);
        q.bind(13, now);
        if (!ok(q.run())) return code;
    }
    for (const DailyRow& d : rows.daily) {
        sqlite::Statement& q = s.upsert_daily;
        q.bind(1, d.day);
        q.bind(2, d.realised);
        q.bind_optional(3, d.has_equity, d.equity_close);
        q.bind_optional(4, d.has_equity, d.equity_close_time);
        q.bind(5, now);
        if (!ok(q.run())) return code;
    }
    for (const TradeRow& t : rows.trades) {
        sqlite::Statement& q = s.insert_trade;
        q.bind(1, as_integer(t.seq));
        q.bind(2, t.time);
        q.bind(3, t.symbol);
        q.bind(4, t.side);
        q.bind(5, t.qty);
        q.bind(6, t.price);
        q.bind_optional(7, t.has_fee, t.fee);
        if (t.id_kind == TradeRow::Id::none) {
            q.bind_null(8);
        } else {
            q.bind(8, t.id);
        }
        q.bind(9, std::int64_t{t.id_kind == TradeRow::Id::number});
        q.bind(10, now);
        if (!ok(q.run())) return code;
    }
    for (const EquityPoint& a : rows.equity) {
        sqlite::Statement& q = s.insert_account;
        q.bind(1, as_integer(a.seq));
        q.bind(2, a.time);
        q.bind(3, a.equity);
        q.bind_optional(4, a.has_balance, a.balance);
        q.bind_optional(5, a.has_realised_pnl, a.realised_pnl);
        q.bind(6, now);
        if (!ok(q.run())) return code;
    }
    for (const LogRow& l : rows.logs) {
        sqlite::Statement& q = s.insert_log;
        q.bind(1, as_integer(l.seq));
        q.bind(2, l.time);
        q.bind(3, l.level);
        q.bind(4, l.message);
        q.bind(5, now);
        if (!ok(q.run())) return code;
    }
    if (!batch.series.empty()) {
        if (!ok(s.delete_series.run())) return code;
        std::string packed;
        for (const SymbolRow& y : batch.series) {
            if (!y.has_series) continue;
            sqlite::Statement& q = s.insert_series;
            pack_points(y.series.points, packed);
            q.bind(1, y.symbol);
            q.bind(2, std::string_view("price"));
            q.bind(3, as_integer(y.series.stride));
            q.bind(4, as_integer(y.series.skipped));
            q.bind_blob(5, packed.data(), packed.size());
            if (!ok(q.run())) return code;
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
    s.upsert_meta.bind(2, std::to_string(batch.last_seq));
    if (!ok(s.upsert_meta.run())) return code;
    sqlite::Statement& run = s.update_run;
    run.bind(1, run_);
    run.bind(2, now);
    run.bind(3, as_integer(batch.last_seq));
    run.bind(4, as_integer(batch.published));
    run.bind(5, std::int64_t{batch.run_ended});
    if (!ok(run.run())) return code;
    return transaction.commit();
}

}  // namespace velmaris::stream
