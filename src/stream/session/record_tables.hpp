// The declarations of the session's record: trades, log lines, account
// points, the latest other payload, the runs, the session's counters and the
// trader's totals. See fields.hpp for what a field says, row_tables.hpp for
// the market rows.
#pragma once

#include "stream/session/row_tables.hpp"

namespace velmaris::stream::tables {

using TradeField = Field<TradeRow>;
// `qty` carries no sign: the direction is in `side`, and book_fill turns a sell of 2 into -2
// before adding it to the position. `has_fee` is a field of its own so that a fee of 0 stays
// distinct from no fee; book_fill counts a missing fee as 0 in the sums, while the row leaves it
// absent. `id` needs no such flag, since or_absent names none, and its column is called trade_id.
inline constexpr TradeField kTrade[] = {
    TradeField::of("seq", Type::integer, kEverywhere, &TradeRow::seq, "",
                   "the trade payload's sequence number"),
    TradeField::of("time", Type::time, kEverywhere, &TradeRow::time, "s", "the fill's time"),
    TradeField::of("symbol", Type::text, kEverywhere, &TradeRow::symbol, "", "the symbol"),
    TradeField::of("side", Type::text, kEverywhere, &TradeRow::side, "", "buy or sell")
        .one_of("buy|sell"),
    TradeField::of("qty", Type::real, kEverywhere, &TradeRow::qty, "quantity", "the fill's size"),
    TradeField::of("price", Type::real, kEverywhere, &TradeRow::price, "price", "the fill's price"),
    TradeField::of("fee", Type::real, kEverywhere, &TradeRow::fee, "money",
                   "the fill's fee, if the bot gave one")
        .absent_unless(&TradeRow::has_fee),
    TradeField::of("has_fee", Type::flag, kFlag, &TradeRow::has_fee, "", "whether it did"),
    TradeField::of("id", Type::trade_id, kEverywhere, &TradeRow::id, "",
                   "the bot's id of the fill: text, or a number as written")
        .or_absent()
        .in_column("trade_id"),
};

using LogField = Field<LogRow>;
// append_log writes a row from this table both for a log line by itself and for each entry of the
// critical object's `lines`, so a field added, renamed or dropped here changes both. No field has
// an absence rule, unlike the trade and account tables.
inline constexpr LogField kLog[] = {
    LogField::of("seq", Type::integer, kEverywhere, &LogRow::seq, "",
                 "the log payload's sequence number"),
    LogField::of("time", Type::time, kEverywhere, &LogRow::time, "s", "the line's time"),
    LogField::of("level", Type::text, kEverywhere, &LogRow::level, "",
                 "the level as the bot wrote it (lower case)"),
    LogField::of("message", Type::text, kEverywhere, &LogRow::message, "",
                 "the message, cut at 1000 characters"),
};

// The summary's `critical` object: its count here, its `lines` (log rows,
// the newest limits.critical_lines) written beside it.
using CriticalField = Field<CriticalRow>;
// `count` covers the whole session while `lines` keeps only the newest, so the count may exceed
// the length of the list: with a limit of 50, the 51st critical line raises count to 51 and leaves
// 50 lines. At least one member must stay in the JSON here, because append_critical writes `lines`
// after it with a leading comma.
inline constexpr CriticalField kCritical[] = {
    CriticalField::of("count", Type::integer, kJson, &CriticalRow::count, "count",
                      "log lines of level critical or fatal since the session began"),
};

// An account payload: a point of the equity CSV and table, and the summary's
// `account` object (the latest of them).
using AccountField = Field<EquityPoint>;
// The optional amounts each have a flag, so a balance or realised P&L of 0 is told apart from one
// the bot did not give. has_realised_pnl matters beyond this row: the first point that carries it
// makes book_equity set has_account_realised, and from then on figures() reports the account's
// realised P&L instead of the sum over trades. Later points without it leave the last value
// standing.
inline constexpr AccountField kAccount[] = {
    AccountField::of("seq", Type::integer, kEverywhere, &EquityPoint::seq, "",
                     "the account payload's sequence number"),
    AccountField::of("time", Type::time, kEverywhere, &EquityPoint::time, "s", "its time"),
    AccountField::of("equity", Type::real, kEverywhere, &EquityPoint::equity, "money",
                     "the account's equity"),
    AccountField::of("balance", Type::real, kEverywhere, &EquityPoint::balance, "money",
                     "its balance, if the bot gave one")
        .absent_unless(&EquityPoint::has_balance),
    AccountField::of("realised_pnl", Type::real, kEverywhere, &EquityPoint::realised_pnl, "money",
                     "the bot's realised P&L, if it gave one")
        .absent_unless(&EquityPoint::has_realised_pnl),
    AccountField::of("has_balance", Type::flag, kFlag, &EquityPoint::has_balance, "",
                     "whether it gave a balance"),
    AccountField::of("has_realised_pnl", Type::flag, kFlag, &EquityPoint::has_realised_pnl, "",
                     "whether it gave realised_pnl"),
};

// The latest payload about no symbol; kept in the session table's message_* columns.
using MessageField = Field<MessageRow>;
// The columns need their message_ prefix because these fields share a table with the session's
// counters, which have a `seq` of their own; the JSON can keep the short names since
// append_message writes a separate object. That object is null until a message has come. `payload`
// is declared as JSON rather than text, and its absence is decided without a flag field.
inline constexpr MessageField kMessage[] = {
    MessageField::of("seq", Type::integer, kShown, &MessageRow::seq, "", "its sequence number")
        .in_column("message_seq"),
    MessageField::of("time", Type::time, kShown, &MessageRow::time, "s", "its time")
        .in_column("message_time"),
    MessageField::of("bytes", Type::integer, kShown, &MessageRow::bytes, "bytes",
                     "its size as published")
        .in_column("message_bytes"),
    MessageField::of("payload", Type::json, kShown, &MessageRow::payload, "",
                     "the payload (null if over 16 KiB or unreadable)")
        .or_absent()
        .in_column("message_payload"),
};

// The runs as the summary lists them (the database's runs table is the
// store's own record of each run).
using RunField = Field<RunRow>;
// `has_ended` is declared for kDict without kJson, so in the JSON a run still going is recognised
// by its absent `ended_at`. The flag must be right before the row is written, because it alone
// decides whether `ended_at` counts as a value.
inline constexpr RunField kRun[] = {
    RunField::of("run", Type::integer, kJson | kDict, &RunRow::run, "", "the run's number, from 1"),
    RunField::of("started_at", Type::time, kJson | kDict, &RunRow::started_at, "s",
                 "when its dashboard was made"),
    RunField::of("has_ended", Type::flag, kDict, &RunRow::has_ended, "", "whether it has ended"),
    RunField::of("ended_at", Type::time, kJson | kDict, &RunRow::ended_at, "s",
                 "when it ended (its last sign of life if it did not stop cleanly)")
        .absent_unless(&RunRow::has_ended),
    RunField::of("first_seq", Type::integer, kJson | kDict, &RunRow::first_seq, "",
                 "the sequence number of its first payload"),
};

// The session's counters (written into the summary object itself) and the
// state of the equity figures.
using SessionField = Field<SessionRow>;
// The kStored fields are running state that book_equity and day_state keep, and the kept days
// cannot give it back: when the oldest day is dropped, opening_equity moves to that day's close,
// and the peak may lie in a day already gone. The two deepest drawdowns are tracked apart and can
// come from different moments. Equity of 1000, 900, 2000, 1850 falls by 100 (10%) and then by 150
// (7.5%), so max_drawdown is 150 and max_drawdown_pct is 10.
inline constexpr SessionField kSession[] = {
    SessionField::of("seq", Type::integer, kShown, &SessionRow::seq, "",
                     "the last payload's sequence number"),
    SessionField::of("payloads", Type::integer, kShown, &SessionRow::payloads, "count",
                     "payloads the summary took"),
    SessionField::of("unreadable", Type::integer, kShown, &SessionRow::unreadable, "count",
                     "payloads that were not JSON"),
    SessionField::of("symbols_dropped", Type::integer, kShown, &SessionRow::symbols_dropped,
                     "payloads",
                     "payloads of symbols past a table's limit (payloads, not symbols)"),
    SessionField::of("symbols_not_kept", Type::integer, kJson, &SessionRow::symbols_not_kept,
                     "count",
                     "symbols with payloads dropped past a table's limit, each once (at most "
                     "10,000 are told apart), since the server was made"),
    SessionField::of("trade_count", Type::integer, kShown, &SessionRow::trade_count, "count",
                     "trades of the session"),
    SessionField::of("late_dropped", Type::integer, kShown, &SessionRow::late_dropped, "count",
                     "ticks older than a full timeframe keeps, once per timeframe"),
    SessionField::of("has_account_realised", Type::flag, kFlag, &SessionRow::has_account_realised,
                     "", "whether an account payload ever carried realised_pnl"),
    SessionField::of("account_realised", Type::real, kStored, &SessionRow::account_realised,
                     "money", "the last such realised_pnl")
        .absent_unless(&SessionRow::has_account_realised),
    SessionField::of("has_equity", Type::flag, kFlag, &SessionRow::has_equity, "",
                     "whether an account payload came"),
    SessionField::of("opening_equity", Type::real, kStored, &SessionRow::opening_equity, "money",
                     "the equity the first kept day's P&L starts from")
        .absent_unless(&SessionRow::has_equity),
    SessionField::of("equity_peak", Type::real, kStored, &SessionRow::equity_peak, "money",
                     "the highest equity")
        .absent_unless(&SessionRow::has_equity),
    SessionField::of("max_drawdown", Type::real, kStored, &SessionRow::max_drawdown, "money",
                     "the deepest drawdown")
        .absent_unless(&SessionRow::has_equity),
    SessionField::of("has_max_drawdown_pct", Type::flag, kFlag, &SessionRow::has_max_drawdown_pct,
                     "", "whether a peak was above 0"),
    SessionField::of("max_drawdown_pct", Type::real, kStored, &SessionRow::max_drawdown_pct, "%",
                     "the deepest drawdown as a percentage of its peak")
        .absent_unless(&SessionRow::has_max_drawdown_pct),
    SessionField::of("has_equity_series", Type::flag, kFlag, &SessionRow::has_equity_series, "",
                     "whether the row carries the series"),
};

using FiguresField = Field<Figures>;
// The row is the struct figures() computes afresh on each call, so these fields are declared for
// the JSON alone. The equity group is absent until there is both a booked equity and an account
// row. The percentages have their own flags because a peak of 0 or below gives no meaningful
// ratio: the money drawdown is then still written, but drawdown_pct is not. With a peak of 2000
// and equity of 1850, drawdown is 150 and drawdown_pct 7.5.
inline constexpr FiguresField kFigures[] = {
    FiguresField::of("realised", Type::real, kJson, &Figures::realised, "money",
                     "the account's realised_pnl if one ever came, else realised_trades"),
    FiguresField::derived(
        "realised_source", Type::label, kJson,
        [](const Figures& f, const NoContext&) {
            // The text is the third member; the 0 before it only fills the number's place. Both
            // strings must match the one_of list below.
            return Derived{true, 0, f.realised_from_account ? "account" : "trades"};
        },
        "", "where `realised` comes from")
        .one_of("account|trades"),
    FiguresField::of("realised_trades", Type::real, kJson, &Figures::realised_trades, "money",
                     "the symbols' realised P&L by average cost"),
    FiguresField::of("unrealised", Type::real, kJson, &Figures::unrealised, "money",
                     "the open positions at their marks"),
    FiguresField::derived(
        "total", Type::real, kJson,
        [](const Figures& f, const NoContext&) {
            // Adds to `realised`, not `realised_trades`, so the total follows the account's figure
            // once one has come. With 120 from the account, 100 from trades and -20 unrealised, it
            // is 100, not 80.
            return Derived{true, f.realised + f.unrealised};
        },
        "money", "realised + unrealised"),
    FiguresField::of("fees", Type::real, kJson, &Figures::fees, "money", "the fills' fees"),
    FiguresField::of("trades", Type::integer, kJson, &Figures::trades, "count", "the fills"),
    FiguresField::of("round_trips", Type::integer, kJson, &Figures::round_trips, "count",
                     "round trips closed"),
    FiguresField::of("wins", Type::integer, kJson, &Figures::wins, "count",
                     "round trips closed above 0"),
    FiguresField::derived(
        "win_rate", Type::real, kJson,
        [](const Figures& f, const NoContext&) {
            // The first member says whether the value is present. With no round trip closed the
            // quotient is 0/0, and the false flag together with or_absent keeps it from being
            // shown; 3 wins in 4 trips give 0.75. The cast avoids integer division, which would
            // give 0 there. Wins are counted net of fees: a trip that gains 5 on price and pays 3
            // on each of its two fills ends at -1 and is no win.
            return Derived{f.round_trips > 0,
                           static_cast<double>(f.wins) / static_cast<double>(f.round_trips)};
        },
        "ratio", "wins / round_trips")
        .or_absent(),
    FiguresField::of("equity", Type::real, kJson, &Figures::equity, "money",
                     "the last account payload's equity")
        .absent_unless(&Figures::has_equity),
    FiguresField::of("equity_peak", Type::real, kJson, &Figures::equity_peak, "money",
                     "the highest equity")
        .absent_unless(&Figures::has_equity),
    FiguresField::of("drawdown", Type::real, kJson, &Figures::drawdown, "money",
                     "equity_peak − equity")
        .absent_unless(&Figures::has_equity),
    FiguresField::of("drawdown_pct", Type::real, kJson, &Figures::drawdown_pct, "%",
                     "the drawdown as a percentage of a positive peak")
        .absent_unless(&Figures::has_drawdown_pct),
    FiguresField::of("max_drawdown", Type::real, kJson, &Figures::max_drawdown, "money",
                     "the deepest drawdown")
        .absent_unless(&Figures::has_equity),
    FiguresField::of("max_drawdown_pct", Type::real, kJson, &Figures::max_drawdown_pct, "%",
                     "the deepest drawdown's percentage")
        .absent_unless(&Figures::has_max_drawdown_pct),
};

}  // namespace velmaris::stream::tables
