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

// Declares, as constant arrays, what each market row consists of: a field's name, type, places,
// member, unit and doc, or a function that derives its value. The writers walk an array in order
// and pick the fields whose places include their format, so the order here is the output order.
// Values a row can't give by itself reach the derive functions through the table's context type:
// Mark, Valuation or DayContext. row_json.hpp takes a table as a template argument and reads it at
// compile time, so the arrays must stay constexpr with static storage.
inline constexpr std::uint8_t kShown = kJson | kDict | kColumn;  // everywhere but CSV
// JSON needs no such flag, since the writer puts null for a guarded field whose flag is false.
inline constexpr std::uint8_t kFlag = kDict;                     // a presence flag

// A candle's JSON is an array of its JSON fields, in this order.
using CandleField = Field<Candle>;
// A reader of the JSON array knows a value only by its position, so inserting or moving a JSON
// field shifts the ones after it. The CandleColumns names and the array schema are built from this
// table and follow by themselves. `volume_sum` goes to the dict alone; JSON, columns and CSV carry
// the derived `volume` instead.
inline constexpr CandleField kCandle[] = {
    CandleField::of("start", Type::time, kEverywhere, &Candle::start, "s",
                    "the bucket's start, in whole epoch seconds"),
    CandleField::of("open", Type::real, kEverywhere, &Candle::open, "price",
                    "the price of the tick with the earliest time"),
    CandleField::of("high", Type::real, kEverywhere, &Candle::high, "price", "the highest price"),
    CandleField::of("low", Type::real, kEverywhere, &Candle::low, "price", "the lowest price"),
    CandleField::of("close", Type::real, kEverywhere, &Candle::close, "price",
                    "the price of the tick with the latest time"),
    CandleField::of("open_time", Type::time, kStored, &Candle::open_time, "s",
                    "the time of the open's tick"),
    CandleField::of("close_time", Type::time, kStored, &Candle::close_time, "s",
                    "the time of the close's tick"),
    CandleField::of("volume_sum", Type::real, kDict, &Candle::volume_sum, "",
                    "the sum of the ticks' volumes"),
    CandleField::derived(
        "volume", Type::real, kJson | kColumn | kCsv,
        [](const Candle& c, const NoContext&) {
            // Presence is constantly true, so a candle's volume is never null in JSON nor an empty
            // CSV cell, and the field has no or_absent.
            return Derived{true, c.volume()};
        },
        "quantity", "the sum of the ticks' volumes, else the number of ticks")
        .reading_into(&Candle::volume_sum),
    CandleField::of("has_volume", Type::flag, kStored, &Candle::has_volume, "",
                    "whether a tick gave a volume"),
    CandleField::of("ticks", Type::integer, kEverywhere, &Candle::ticks, "count",
                    "the ticks in the candle"),
    CandleField::of("buys", Type::integer, kEverywhere, &Candle::buys, "count",
                    "the buy fills in the candle's bucket"),
    CandleField::of("sells", Type::integer, kEverywhere, &Candle::sells, "count",
                    "the sell fills in the candle's bucket"),
};

using SymbolField = Field<SymbolRow>;
// has_price guards the four prices and their two times together: until it is set, JSON shows all
// six as null rather than as their member values. `latest` has no flag; its text is written into
// the JSON unquoted, and an empty string becomes null, hence its or_absent.
inline constexpr SymbolField kSymbol[] = {
    SymbolField::of("symbol", Type::text, kShown, &SymbolRow::symbol, "",
                    "the symbol, as the bot wrote it"),
    SymbolField::of("updates", Type::integer, kShown, &SymbolRow::updates, "count",
                    "the payloads of the symbol (ticks and others)"),
    SymbolField::of("updated_at", Type::time, kShown, &SymbolRow::updated_at, "s",
                    "the time of the last of them"),
    SymbolField::of("has_price", Type::flag, kFlag, &SymbolRow::has_price, "",
                    "whether a tick gave a price"),
    SymbolField::of("first", Type::real, kShown, &SymbolRow::first, "price",
                    "the session's first price")
        .absent_unless(&SymbolRow::has_price),
    SymbolField::of("last", Type::real, kShown, &SymbolRow::last, "price", "the last price")
        .absent_unless(&SymbolRow::has_price),
    SymbolField::of("min", Type::real, kShown, &SymbolRow::min, "price", "the lowest price")
        .absent_unless(&SymbolRow::has_price),
    SymbolField::of("max", Type::real, kShown, &SymbolRow::max, "price", "the highest price")
        .absent_unless(&SymbolRow::has_price),
    SymbolField::of("first_time", Type::time, kShown, &SymbolRow::first_time, "s",
                    "the time of the first price")
        .absent_unless(&SymbolRow::has_price),
    SymbolField::of("last_time", Type::time, kShown, &SymbolRow::last_time, "s",
                    "the time of the last price")
        .absent_unless(&SymbolRow::has_price),
    SymbolField::derived(
        "change", Type::real, kJson,
        [](const SymbolRow& r, const NoContext&) {
            // The difference is computed even without a price, but the writers test presence first
            // and then drop the number. A derived field whose presence can be false is also marked
            // or_absent in these tables.
            return Derived{r.has_price, r.last - r.first};
        },
        "price", "last − first")
        .or_absent(),
    SymbolField::derived(
        "change_pct", Type::real, kJson,
        [](const SymbolRow& r, const NoContext&) {
            // A first price of 0 has no percentage, so this is null while `change` still has a
            // value. With first 200 and last 210 the ratio is 1.05 and the result 5, beside a
            // change of 10.
            return Derived{r.has_price && r.first != 0, (r.last / r.first - 1.0) * 100.0};
        },
        "%", "the change as a percentage of first")
        .or_absent(),
    SymbolField::of("latest", Type::json, kShown, &SymbolRow::latest, "",
                    "the latest tick as published (null if over 4 KiB)")
        .or_absent(),
    SymbolField::of("has_series", Type::flag, kFlag, &SymbolRow::has_series, "",
                    "whether the row carries its chart series"),
};

using PositionField = Field<PositionRow, Mark>;
// Two open P&L figures stand side by side and can differ: `unrealised_pnl` is the bot's own and
// depends on has_unrealised_pnl, while `unrealised` is worked out from the Mark given at write
// time. Either can be null without the other.
inline constexpr PositionField kPosition[] = {
    PositionField::of("symbol", Type::text, kShown, &PositionRow::symbol, "", "the symbol"),
    PositionField::of("qty", Type::real, kShown, &PositionRow::qty, "quantity",
                      "the bot's position, signed (short below 0)"),
    PositionField::of("avg_price", Type::real, kShown, &PositionRow::avg_price, "price",
                      "the bot's average entry price"),
    PositionField::of("unrealised_pnl", Type::real, kShown, &PositionRow::unrealised_pnl, "money",
                      "the bot's own figure, as of `time`")
        .absent_unless(&PositionRow::has_unrealised_pnl),
    PositionField::of("has_unrealised_pnl", Type::flag, kFlag, &PositionRow::has_unrealised_pnl, "",
                      "whether the bot gave one"),
    PositionField::of("time", Type::time, kShown, &PositionRow::time, "s",
                      "the position payload's time"),
    PositionField::of("seq", Type::integer, kShown, &PositionRow::seq, "",
                      "the position payload's sequence number"),
    PositionField::derived(
        "mark", Type::real, kJson,
        [](const PositionRow&, const Mark& m) {
            // Taken from the context alone, so the caller must pass the mark that belongs to this
            // row's symbol.
            return Derived{m.present, m.price};
        },
        "price", "the last tick price, else the last fill price")
        .or_absent(),
    PositionField::derived(
        "unrealised", Type::real, kJson,
        [](const PositionRow& r, const Mark& m) {
            // The sign of qty makes one formula serve both sides: a short of -2 entered at 100 and
            // marked at 90 gives -2 × (90 − 100) = 20, a gain. No fees are taken off.
            return Derived{m.present, r.qty * (m.price - r.avg_price)};
        },
        "money", "qty × (mark − avg_price), live")
        .or_absent(),
};

using PnlField = Field<PnlRow, Valuation>;
// The members are totals kept on the row, while the Valuation context supplies the figures that
// depend on a current price. `win_rate` is the one derived field here that needs only the row.
// `last_fill_price` counts only once has_fill is set.
inline constexpr PnlField kPnl[] = {
    PnlField::of("symbol", Type::text, kShown, &PnlRow::symbol, "", "the symbol"),
    PnlField::of("trades", Type::integer, kShown, &PnlRow::trades, "count", "its fills"),
    PnlField::of("volume", Type::real, kShown, &PnlRow::volume, "quantity",
                 "the sum of the fills' qty"),
    PnlField::of("notional", Type::real, kShown, &PnlRow::notional, "money",
                 "the sum of qty × price"),
    PnlField::of("fees", Type::real, kShown, &PnlRow::fees, "money", "the sum of the fills' fees"),
    PnlField::of("qty", Type::real, kShown, &PnlRow::qty, "quantity",
                 "the position the fills leave, signed"),
    PnlField::of("avg_cost", Type::real, kShown, &PnlRow::avg_cost, "price", "its average cost"),
    PnlField::of("realised", Type::real, kShown, &PnlRow::realised, "money",
                 "realised P&L by average cost, net of fees"),
    PnlField::derived(
        "unrealised", Type::real, kJson,
        [](const PnlRow&, const Valuation& v) {
            // The valuation is worked out by the caller; this only passes on the result and
            // whether there is one.
            return Derived{v.present, v.unrealised};
        },
        "money", "the open position at the mark")
        .or_absent(),
    PnlField::derived(
        "mark", Type::real, kJson,
        [](const PnlRow&, const Valuation& v) {
            // Uses the mark's own presence flag, not the valuation's, so a mark can be shown while
            // `unrealised` is null.
            return Derived{v.mark.present, v.mark.price};
        },
        "price", "the last tick price, else the last fill price")
        .or_absent(),
    PnlField::derived(
        "unrealised_source", Type::label, kJson,
        [](const PnlRow&, const Valuation& v) {
            // The 0 only fills the number's place, as a label field is written from the third
            // value. row_json.hpp puts the label between quotes without escaping, so it must hold
            // plain characters. Both words must also stay in the one_of list below, from which the
            // schema takes its enum.
            return Derived{v.present, 0, v.from_position ? "position" : "trades"};
        },
        "", "whose position `unrealised` values")
        .or_absent()
        .one_of("position|trades"),
    PnlField::of("round_trips", Type::integer, kShown, &PnlRow::round_trips, "count",
                 "round trips closed"),
    PnlField::of("wins", Type::integer, kShown, &PnlRow::wins, "count",
                 "round trips closed above 0"),
    PnlField::derived(
        "win_rate", Type::real, kJson,
        [](const PnlRow& r, const Valuation&) {
            // With no closed round trip the rate is null, not 0. Both counts are cast because an
            // integer division would cut 3 / 4 down to 0; as doubles it gives 0.75, a ratio and
            // not a percentage like `change_pct`. A trip closed at exactly 0 counts in the divisor
            // but not as a win.
            return Derived{r.round_trips > 0,
                           static_cast<double>(r.wins) / static_cast<double>(r.round_trips)};
        },
        "ratio", "wins / round_trips")
        .or_absent(),
    PnlField::of("trip_pnl", Type::real, kStored, &PnlRow::trip_pnl, "money",
                 "P&L booked since the open round trip began"),
    PnlField::of("has_fill", Type::flag, kFlag, &PnlRow::has_fill, "",
                 "whether a fill had a price"),
    PnlField::of("last_fill_price", Type::real, kStored, &PnlRow::last_fill_price, "price",
                 "the last fill's price")
        .absent_unless(&PnlRow::has_fill),
};

// A day's P&L needs the day before it, so the aggregator hands it in.
struct DayContext {
    // A context left at this default is written as a P&L of 0, not as null, because the derive
    // function below always reports a value.
    double pnl = 0;
};

using DailyField = Field<DailyRow, DayContext>;
// The day is held as an integer and turned into a quoted date only when written. has_equity guards
// both the closing equity and its time, so a day without an account payload shows its close as
// null.
inline constexpr DailyField kDaily[] = {
    DailyField::of("day", Type::day, kShown, &DailyRow::day, "", "the UTC day, YYYY-MM-DD"),
    DailyField::of("realised", Type::real, kShown, &DailyRow::realised, "money",
                   "realised P&L of the day's fills"),
    DailyField::of("has_equity", Type::flag, kFlag, &DailyRow::has_equity, "",
                   "whether an account payload came that day"),
    DailyField::of("equity_close", Type::real, kShown, &DailyRow::equity_close, "money",
                   "the day's last equity")
        .absent_unless(&DailyRow::has_equity),
    DailyField::of("equity_close_time", Type::time, kStored, &DailyRow::equity_close_time, "s",
                   "the time of the day's last equity")
        .absent_unless(&DailyRow::has_equity),
    DailyField::derived(
        "pnl", Type::real, kJson,
        [](const DailyRow&, const DayContext& d) {
            // Present even on a day without equity, so a row can pair a null `equity_close` with a
            // number here. The choice between equity and realised P&L is made before the context
            // is passed in.
            return Derived{true, d.pnl};
        },
        "money", "equity_close − the previous close (the opening equity first), else realised"),
};

}  // namespace velmaris::stream::tables
