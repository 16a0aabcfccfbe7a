// The declarations of the session's market rows: candles, symbols,
// positions, P&L per symbol and UTC days (the record's rows are in
// record_tables.hpp). Each row's fields in the order its JSON object, dict,
// columns and CSV cells take. See fields.hpp for what a field says.
#pragma once

#include "stream/session/fields.hpp"
#include "stream/session/rows.hpp"

namespace velmaris::stream::tables {

using fields::Derived;
using fields::Field;
using fields::kColumn;
using fields::kCsv;
using fields::kDict;
using fields::kEverywhere;
using fields::kJson;
using fields::kStored;
using fields::NoContext;
using fields::Type;

inline constexpr std::uint8_t kShown = kJson | kDict | kColumn;  // everywhere but CSV
inline constexpr std::uint8_t kFlag = kDict;                     // a presence flag

// A candle's JSON is an array of its JSON fields, in this order.
inline constexpr Field<Candle> kCandle[] = {
    {.name = "start", .type = Type::time, .places = kEverywhere, .member = &Candle::start,
     .unit = "s", .doc = "the bucket's start, in whole epoch seconds"},
    {.name = "open", .type = Type::real, .places = kEverywhere, .member = &Candle::open,
     .unit = "price", .doc = "the price of the tick with the earliest time"},
    {.name = "high", .type = Type::real, .places = kEverywhere, .member = &Candle::high,
     .unit = "price", .doc = "the highest price"},
    {.name = "low", .type = Type::real, .places = kEverywhere, .member = &Candle::low,
     .unit = "price", .doc = "the lowest price"},
    {.name = "close", .type = Type::real, .places = kEverywhere, .member = &Candle::close,
     .unit = "price", .doc = "the price of the tick with the latest time"},
    {.name = "open_time", .type = Type::time, .places = kStored, .member = &Candle::open_time,
     .unit = "s", .doc = "the time of the open's tick"},
    {.name = "close_time", .type = Type::time, .places = kStored, .member = &Candle::close_time,
     .unit = "s", .doc = "the time of the close's tick"},
    {.name = "volume_sum", .type = Type::real, .places = kDict, .member = &Candle::volume_sum,
     .doc = "the sum of the ticks' volumes"},
    {.name = "volume", .type = Type::real, .places = kJson | kColumn | kCsv,
     .member = &Candle::volume_sum,
     .derive = [](const Candle& c, const NoContext&) { return Derived{true, c.volume()}; },
     .unit = "quantity", .doc = "the sum of the ticks' volumes, else the number of ticks"},
    {.name = "has_volume", .type = Type::flag, .places = kStored, .member = &Candle::has_volume,
     .doc = "whether a tick gave a volume"},
    {.name = "ticks", .type = Type::integer, .places = kEverywhere, .member = &Candle::ticks,
     .unit = "count", .doc = "the ticks in the candle"},
    {.name = "buys", .type = Type::integer, .places = kEverywhere, .member = &Candle::buys,
     .unit = "count", .doc = "the buy fills in the candle's bucket"},
    {.name = "sells", .type = Type::integer, .places = kEverywhere, .member = &Candle::sells,
     .unit = "count", .doc = "the sell fills in the candle's bucket"},
};

inline constexpr Field<SymbolRow> kSymbol[] = {
    {.name = "symbol", .type = Type::text, .places = kShown, .member = &SymbolRow::symbol,
     .doc = "the symbol, as the bot wrote it"},
    {.name = "updates", .type = Type::integer, .places = kShown, .member = &SymbolRow::updates,
     .unit = "count", .doc = "the payloads of the symbol (ticks and others)"},
    {.name = "updated_at", .type = Type::time, .places = kShown,
     .member = &SymbolRow::updated_at, .unit = "s", .doc = "the time of the last of them"},
    {.name = "has_price", .type = Type::flag, .places = kFlag, .member = &SymbolRow::has_price,
     .doc = "whether a tick gave a price"},
    {.name = "first", .type = Type::real, .places = kShown, .member = &SymbolRow::first,
     .present = &SymbolRow::has_price, .optional = true, .unit = "price",
     .doc = "the session's first price"},
    {.name = "last", .type = Type::real, .places = kShown, .member = &SymbolRow::last,
     .present = &SymbolRow::has_price, .optional = true, .unit = "price",
     .doc = "the last price"},
    {.name = "min", .type = Type::real, .places = kShown, .member = &SymbolRow::min,
     .present = &SymbolRow::has_price, .optional = true, .unit = "price",
     .doc = "the lowest price"},
    {.name = "max", .type = Type::real, .places = kShown, .member = &SymbolRow::max,
     .present = &SymbolRow::has_price, .optional = true, .unit = "price",
     .doc = "the highest price"},
    {.name = "first_time", .type = Type::time, .places = kShown,
     .member = &SymbolRow::first_time, .present = &SymbolRow::has_price, .optional = true,
     .unit = "s", .doc = "the time of the first price"},
    {.name = "last_time", .type = Type::time, .places = kShown, .member = &SymbolRow::last_time,
     .present = &SymbolRow::has_price, .optional = true, .unit = "s",
     .doc = "the time of the last price"},
    {.name = "change", .type = Type::real, .places = kJson,
     .derive = [](const SymbolRow& r,
                  const NoContext&) { return Derived{r.has_price, r.last - r.first}; },
     .optional = true, .unit = "price", .doc = "last − first"},
    {.name = "change_pct", .type = Type::real, .places = kJson,
     .derive =
         [](const SymbolRow& r, const NoContext&) {
             return Derived{r.has_price && r.first != 0, (r.last / r.first - 1.0) * 100.0};
         },
     .optional = true, .unit = "%", .doc = "the change as a percentage of first"},
    {.name = "latest", .type = Type::json, .places = kShown, .member = &SymbolRow::latest,
     .optional = true, .doc = "the latest tick as published (null if over 4 KiB)"},
    {.name = "has_series", .type = Type::flag, .places = kFlag, .member = &SymbolRow::has_series,
     .doc = "whether the row carries its chart series"},
};

inline constexpr Field<PositionRow, Mark> kPosition[] = {
    {.name = "symbol", .type = Type::text, .places = kShown, .member = &PositionRow::symbol,
     .doc = "the symbol"},
    {.name = "qty", .type = Type::real, .places = kShown, .member = &PositionRow::qty,
     .unit = "quantity", .doc = "the bot's position, signed (short below 0)"},
    {.name = "avg_price", .type = Type::real, .places = kShown, .member = &PositionRow::avg_price,
     .unit = "price", .doc = "the bot's average entry price"},
    {.name = "unrealised_pnl", .type = Type::real, .places = kShown,
     .member = &PositionRow::unrealised_pnl, .present = &PositionRow::has_unrealised_pnl,
     .optional = true, .unit = "money", .doc = "the bot's own figure, as of `time`"},
    {.name = "has_unrealised_pnl", .type = Type::flag, .places = kFlag,
     .member = &PositionRow::has_unrealised_pnl, .doc = "whether the bot gave one"},
    {.name = "time", .type = Type::time, .places = kShown, .member = &PositionRow::time,
     .unit = "s", .doc = "the position payload's time"},
    {.name = "seq", .type = Type::integer, .places = kShown, .member = &PositionRow::seq,
     .doc = "the position payload's sequence number"},
    {.name = "mark", .type = Type::real, .places = kJson,
     .derive = [](const PositionRow&, const Mark& m) { return Derived{m.present, m.price}; },
     .optional = true, .unit = "price", .doc = "the last tick price, else the last fill price"},
    {.name = "unrealised", .type = Type::real, .places = kJson,
     .derive =
         [](const PositionRow& r, const Mark& m) {
             return Derived{m.present, r.qty * (m.price - r.avg_price)};
         },
     .optional = true, .unit = "money", .doc = "qty × (mark − avg_price), live"},
};

inline constexpr Field<PnlRow, Valuation> kPnl[] = {
    {.name = "symbol", .type = Type::text, .places = kShown, .member = &PnlRow::symbol,
     .doc = "the symbol"},
    {.name = "trades", .type = Type::integer, .places = kShown, .member = &PnlRow::trades,
     .unit = "count", .doc = "its fills"},
    {.name = "volume", .type = Type::real, .places = kShown, .member = &PnlRow::volume,
     .unit = "quantity", .doc = "the sum of the fills' qty"},
    {.name = "notional", .type = Type::real, .places = kShown, .member = &PnlRow::notional,
     .unit = "money", .doc = "the sum of qty × price"},
    {.name = "fees", .type = Type::real, .places = kShown, .member = &PnlRow::fees,
     .unit = "money", .doc = "the sum of the fills' fees"},
    {.name = "qty", .type = Type::real, .places = kShown, .member = &PnlRow::qty,
     .unit = "quantity", .doc = "the position the fills leave, signed"},
    {.name = "avg_cost", .type = Type::real, .places = kShown, .member = &PnlRow::avg_cost,
     .unit = "price", .doc = "its average cost"},
    {.name = "realised", .type = Type::real, .places = kShown, .member = &PnlRow::realised,
     .unit = "money", .doc = "realised P&L by average cost, net of fees"},
    {.name = "unrealised", .type = Type::real, .places = kJson,
     .derive = [](const PnlRow&,
                  const Valuation& v) { return Derived{v.present, v.unrealised}; },
     .optional = true, .unit = "money", .doc = "the open position at the mark"},
    {.name = "mark", .type = Type::real, .places = kJson,
     .derive = [](const PnlRow&,
                  const Valuation& v) { return Derived{v.mark.present, v.mark.price}; },
     .optional = true, .unit = "price", .doc = "the last tick price, else the last fill price"},
    {.name = "unrealised_source", .type = Type::label, .places = kJson,
     .derive =
         [](const PnlRow&, const Valuation& v) {
             return Derived{v.present, 0, v.from_position ? "position" : "trades"};
         },
     .optional = true, .doc = "whose position `unrealised` values", .choices = "position|trades"},
    {.name = "round_trips", .type = Type::integer, .places = kShown,
     .member = &PnlRow::round_trips, .unit = "count", .doc = "round trips closed"},
    {.name = "wins", .type = Type::integer, .places = kShown, .member = &PnlRow::wins,
     .unit = "count", .doc = "round trips closed above 0"},
    {.name = "win_rate", .type = Type::real, .places = kJson,
     .derive =
         [](const PnlRow& r, const Valuation&) {
             return Derived{r.round_trips > 0, static_cast<double>(r.wins) /
                                                   static_cast<double>(r.round_trips)};
         },
     .optional = true, .unit = "ratio", .doc = "wins / round_trips"},
    {.name = "trip_pnl", .type = Type::real, .places = kStored, .member = &PnlRow::trip_pnl,
     .unit = "money", .doc = "P&L booked since the open round trip began"},
    {.name = "has_fill", .type = Type::flag, .places = kFlag, .member = &PnlRow::has_fill,
     .doc = "whether a fill had a price"},
    {.name = "last_fill_price", .type = Type::real, .places = kStored,
     .member = &PnlRow::last_fill_price, .present = &PnlRow::has_fill, .optional = true,
     .unit = "price", .doc = "the last fill's price"},
};

// A day's P&L needs the day before it, so the aggregator hands it in.
struct DayContext {
    double pnl = 0;
};

inline constexpr Field<DailyRow, DayContext> kDaily[] = {
    {.name = "day", .type = Type::day, .places = kShown, .member = &DailyRow::day,
     .doc = "the UTC day, YYYY-MM-DD"},
    {.name = "realised", .type = Type::real, .places = kShown, .member = &DailyRow::realised,
     .unit = "money", .doc = "realised P&L of the day's fills"},
    {.name = "has_equity", .type = Type::flag, .places = kFlag, .member = &DailyRow::has_equity,
     .doc = "whether an account payload came that day"},
    {.name = "equity_close", .type = Type::real, .places = kShown,
     .member = &DailyRow::equity_close, .present = &DailyRow::has_equity, .optional = true,
     .unit = "money", .doc = "the day's last equity"},
    {.name = "equity_close_time", .type = Type::time, .places = kStored,
     .member = &DailyRow::equity_close_time, .present = &DailyRow::has_equity,
     .optional = true, .unit = "s", .doc = "the time of the day's last equity"},
    {.name = "pnl", .type = Type::real, .places = kJson,
     .derive = [](const DailyRow&, const DayContext& d) { return Derived{true, d.pnl}; },
     .unit = "money",
     .doc = "equity_close − the previous close (the opening equity first), else realised"},
};

}  // namespace velmaris::stream::tables
