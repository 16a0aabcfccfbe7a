// Reading the CSV exports from the session database, a piece at a time
// (export_reader.hpp): one query per batch of rows, from where the last one
// stopped, written by the same row_csv walker as the in-memory exports.
#include "stream/store/export_reader.hpp"

#include <charconv>

#include "stream/session/record_tables.hpp"
#include "stream/session/row_csv.hpp"
#include "stream/store/row_columns.hpp"

namespace velmaris::stream {

namespace {

// Rows per query at most: enough that a query's cost is small beside its
// rows' (a piece stops at its budget, mid-query if need be).
constexpr std::int64_t kRowsPerQuery = 512;

// Every query binds ?1 the key it continues after, ?2 the last seq, ?3 and
// ?4 since and until (NULL: none), ?5 the symbol (NULL: any), ?6 the row
// count and, for candles, ?7 the timeframe.
constexpr std::string_view kTradeTail =
    "WHERE seq > ?1 AND seq <= ?2 AND (?3 IS NULL OR time >= ?3) AND (?4 IS NULL OR time < ?4) "
    "AND (?5 IS NULL OR symbol = ?5) ORDER BY seq LIMIT ?6";
// Account points and log lines have no symbol: ?5 is always NULL there.
constexpr std::string_view kAppendedTail =
    "WHERE seq > ?1 AND seq <= ?2 AND (?3 IS NULL OR time >= ?3) AND (?4 IS NULL OR time < ?4) "
    "AND ?5 IS NULL ORDER BY seq LIMIT ?6";
// The key (symbol, tf, start) orders a symbol's candles; a candle belongs to
// no payload, so ?2 only keeps the numbering.
constexpr std::string_view kCandleTail =
    "WHERE symbol = ?5 AND tf = ?7 AND start > ?1 AND ?2 >= 0 AND (?3 IS NULL OR start >= ?3) "
    "AND (?4 IS NULL OR start < ?4) ORDER BY start LIMIT ?6";

std::string statement_text(ExportQuery::Kind kind) {
    namespace t = tables;
    using row_columns::select_sql;
    switch (kind) {
        case ExportQuery::Kind::trades:
            return select_sql("trades", t::kTrade, kTradeTail);
        case ExportQuery::Kind::equity:
            return select_sql("account", t::kAccount, kAppendedTail);
        case ExportQuery::Kind::logs:
            return select_sql("logs", t::kLog, kAppendedTail);
        case ExportQuery::Kind::candles:
            break;
    }
    return select_sql("candles", t::kCandle, kCandleTail);
}

std::int64_t as_integer(std::uint64_t value) {
    return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                         : static_cast<std::int64_t>(value);
}

void bind_query(sqlite::Statement& q, const ExportQuery& query) {
    q.bind(1, query.after);
    q.bind(2, as_integer(query.last_seq));
    const ExportFilter& filter = query.filter;
    q.bind_optional(3, filter.has_since, filter.since);
    q.bind_optional(4, filter.has_until, filter.until);
    if (query.kind == ExportQuery::Kind::candles) {
        q.bind(5, std::string_view(query.candle_symbol));
        q.bind(7, std::string_view(kTimeframeInfo[static_cast<int>(query.timeframe)].name));
    } else if (filter.has_symbol) {
        q.bind(5, std::string_view(filter.symbol));
    } else {
        q.bind_null(5);
    }
    q.bind(6, kRowsPerQuery);
}

// One query's rows of `table` into `out`, until it holds `budget` bytes;
// the last key read in `after`. Returns SQLite's code; `ended` when the
// query ran out of rows before the budget did.
template <typename Row, std::size_t N>
int read_rows(sqlite::Statement& q, const fields::Field<Row, fields::NoContext> (&table)[N],
              std::int64_t& after, std::string& out, std::size_t budget, bool& ended) {
    const fields::Table<Row> csv(table);
    Row row;
    int code = SQLITE_DONE;
    std::int64_t rows = 0;
    while (out.size() < budget && (code = q.step()) == SQLITE_ROW) {
        row_columns::read_row(q, 0, table, row);
        if constexpr (std::is_same_v<Row, Candle>) {
            // The volume column holds the tick count when no tick gave a volume.
            if (!row.has_volume) row.volume_sum = 0;
            after = row.start;
        } else {
            after = as_integer(row.seq);
        }
        row_csv::append_row(out, csv, row);
        ++rows;
    }
    // Fewer rows than asked for: there are no more. Stopped by the budget
    // instead, the next piece goes on after the last row written.
    ended = code == SQLITE_DONE && rows < kRowsPerQuery;
    if (code == SQLITE_ROW) code = SQLITE_DONE;
    q.reset();
    return code == SQLITE_DONE ? SQLITE_OK : code;
}

// The header (the first time), then queries until the piece holds `budget`
// bytes or the rows end.
template <typename Row, std::size_t N>
int read_piece_of(const fields::Field<Row, fields::NoContext> (&table)[N], sqlite::Statement& q,
                  ExportQuery& query, std::string& out, std::size_t budget) {
    if (!query.header_written) {
        row_csv::append_header(out, fields::Table<Row>(table));
        query.header_written = true;
    }
    while (!query.done && out.size() < budget) {
        bind_query(q, query);
        bool ended = false;
        if (int code = read_rows(q, table, query.after, out, budget, ended); code != SQLITE_OK)
            return code;
        query.done = ended;
    }
    return SQLITE_OK;
}

}  // namespace

int ExportReader::open(const std::string& path) {
    close();
    int code = db_.open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (code != SQLITE_OK) return code;
    // A reader waits out the moments the writer holds the file exclusively
    // (a checkpoint's truncation, a recovery), never the writer for it.
    sqlite3_busy_timeout(db_.get(), 2000);
    return db_.prepare("SELECT value FROM meta WHERE key = 'last_seq'", last_seq_);
}

void ExportReader::close() {
    last_seq_ = sqlite::Statement();
    for (sqlite::Statement& statement : rows_) statement = sqlite::Statement();
    db_.close();
}

int ExportReader::committed_seq(std::uint64_t& out) {
    out = 0;
    int code = last_seq_.step();
    if (code == SQLITE_ROW) {
        const std::string_view value = last_seq_.text(0);
        std::from_chars(value.data(), value.data() + value.size(), out);
        code = SQLITE_DONE;
    }
    last_seq_.reset();
    return code == SQLITE_DONE ? SQLITE_OK : code;
}

int ExportReader::read_piece(ExportQuery& query, std::string& out, std::size_t budget) {
    namespace t = tables;
    sqlite::Statement& q = rows_[static_cast<int>(query.kind)];
    if (!q) {
        int code = db_.prepare(statement_text(query.kind), q);
        if (code != SQLITE_OK) return code;
    }
    switch (query.kind) {
        case ExportQuery::Kind::trades:
            return read_piece_of(t::kTrade, q, query, out, budget);
        case ExportQuery::Kind::equity:
            return read_piece_of(t::kAccount, q, query, out, budget);
        case ExportQuery::Kind::logs:
            return read_piece_of(t::kLog, q, query, out, budget);
        case ExportQuery::Kind::candles:
            break;
    }
    return read_piece_of(t::kCandle, q, query, out, budget);
}

}  // namespace velmaris::stream
