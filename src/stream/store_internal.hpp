// What the files of the Store (store*.cpp) share; nothing else includes it.
#pragma once

#include "core/sqlite.hpp"
#include "stream/store.hpp"

namespace velmaris::stream {

// Every statement a batch may run, prepared once when the store opens.
struct Store::Statements {
    sqlite::Statement insert_event, delete_events_before;
    sqlite::Statement upsert_candle, insert_trade, upsert_position, delete_position;
    sqlite::Statement insert_account, insert_log, upsert_symbol, upsert_pnl, upsert_daily;
    sqlite::Statement upsert_meta, update_run;
};

}  // namespace velmaris::stream
