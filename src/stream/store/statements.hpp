// What the Store's own files (store, read, write, retention, inherited)
// share; nothing else includes it.
#pragma once

#include "core/sqlite.hpp"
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

// The chart series' points as chart_series.points keeps them: (time, value)
// pairs of little-endian float64. Unpacking fails on a length that is not
// a whole number of pairs.
void pack_points(const std::vector<Point>& points, std::string& out);
bool unpack_points(std::string_view packed, std::vector<Point>& out);

}  // namespace velmaris::stream
