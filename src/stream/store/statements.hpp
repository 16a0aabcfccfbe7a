// What the Store's own files (store, read, write, retention, inherited)
// share; nothing else includes it.
#pragma once

#include "core/sqlite.hpp"
#include "stream/session/record_tables.hpp"
#include "stream/store/row_columns.hpp"
#include "stream/store/store.hpp"

namespace velmaris::stream {

// Every statement a batch may run, prepared once when the store opens.
struct Store::Statements {
    sqlite::Statement insert_event, delete_events_before;
    sqlite::Statement upsert_session, update_message;
    sqlite::Statement upsert_symbol, upsert_candle, upsert_position, upsert_pnl, upsert_daily;
    sqlite::Statement insert_trade, insert_account, insert_log;
    sqlite::Statement delete_series, insert_series;
    sqlite::Statement upsert_meta, update_run;
};

// Where each declared row goes (row_columns.hpp). Keyed rows of a symbol
// keep their ordinal; the session's one row is id 1, the latest message
// in its message_* columns; a candle's symbol and timeframe come from its
// CandleRow.
namespace layouts {
using row_columns::Layout;
using row_columns::Leading;
using row_columns::Write;
inline constexpr Leading kSessionId[] = {{"id", "1"}};
inline constexpr Leading kCandleKey[] = {{"symbol", "?"}, {"tf", "?"}};
inline constexpr Layout kSession{
    .table = "session", .write = Write::upsert, .key = "id", .leading = kSessionId};
inline constexpr Layout kMessage{
    .table = "session", .write = Write::update, .key = "id = 1", .recorded_at = false};
inline constexpr Layout kSymbols{
    .table = "symbols", .write = Write::upsert, .key = "symbol", .ordinal = true};
inline constexpr Layout kPositions{
    .table = "positions", .write = Write::upsert, .key = "symbol", .ordinal = true};
inline constexpr Layout kPnl{
    .table = "pnl", .write = Write::upsert, .key = "symbol", .ordinal = true};
inline constexpr Layout kCandles{.table = "candles", .leading = kCandleKey};
inline constexpr Layout kDaily{.table = "daily"};
inline constexpr Layout kTrades{.table = "trades"};
inline constexpr Layout kAccount{.table = "account"};
inline constexpr Layout kLogs{.table = "logs"};
}  // namespace layouts

// The chart series' points as chart_series.points keeps them: (time, value)
// pairs of little-endian float64. Unpacking fails on a length that is not
// a whole number of pairs.
void pack_points(const std::vector<Point>& points, std::string& out);
bool unpack_points(std::string_view packed, std::vector<Point>& out);

}  // namespace velmaris::stream
