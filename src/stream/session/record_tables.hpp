// The declarations of the session's record: trades, log lines, account
// points, the latest other payload, the runs, the session's counters and the
// trader's totals. See fields.hpp for what a field says, row_tables.hpp for
// the market rows.
#pragma once

#include "stream/session/row_tables.hpp"

namespace velmaris::stream::tables {

inline constexpr Field<TradeRow> kTrade[] = {
    {.name = "seq", .type = Type::integer, .places = kEverywhere, .member = &TradeRow::seq,
     .doc = "the trade payload's sequence number"},
    {.name = "time", .type = Type::time, .places = kEverywhere, .member = &TradeRow::time,
     .unit = "s", .doc = "the fill's time"},
    {.name = "symbol", .type = Type::text, .places = kEverywhere, .member = &TradeRow::symbol,
     .doc = "the symbol"},
    {.name = "side", .type = Type::text, .places = kEverywhere, .member = &TradeRow::side,
     .doc = "buy or sell", .choices = "buy|sell"},
    {.name = "qty", .type = Type::real, .places = kEverywhere, .member = &TradeRow::qty,
     .unit = "quantity", .doc = "the fill's size"},
    {.name = "price", .type = Type::real, .places = kEverywhere, .member = &TradeRow::price,
     .unit = "price", .doc = "the fill's price"},
    {.name = "fee", .type = Type::real, .places = kEverywhere, .member = &TradeRow::fee,
     .present = &TradeRow::has_fee, .optional = true, .unit = "money",
     .doc = "the fill's fee, if the bot gave one"},
    {.name = "has_fee", .type = Type::flag, .places = kFlag, .member = &TradeRow::has_fee,
     .doc = "whether it did"},
    {.name = "id", .type = Type::trade_id, .places = kEverywhere, .member = &TradeRow::id,
     .optional = true, .doc = "the bot's id of the fill: text, or a number as written",
     .column = "trade_id"},
};

inline constexpr Field<LogRow> kLog[] = {
    {.name = "seq", .type = Type::integer, .places = kEverywhere, .member = &LogRow::seq,
     .doc = "the log payload's sequence number"},
    {.name = "time", .type = Type::time, .places = kEverywhere, .member = &LogRow::time,
     .unit = "s", .doc = "the line's time"},
    {.name = "level", .type = Type::text, .places = kEverywhere, .member = &LogRow::level,
     .doc = "the level as the bot wrote it (lower case)"},
    {.name = "message", .type = Type::text, .places = kEverywhere, .member = &LogRow::message,
     .doc = "the message, cut at 1000 characters"},
};

// An account payload: a point of the equity CSV and table, and the summary's
// `account` object (the latest of them).
inline constexpr Field<EquityPoint> kAccount[] = {
    {.name = "seq", .type = Type::integer, .places = kEverywhere, .member = &EquityPoint::seq,
     .doc = "the account payload's sequence number"},
    {.name = "time", .type = Type::time, .places = kEverywhere, .member = &EquityPoint::time,
     .unit = "s", .doc = "its time"},
    {.name = "equity", .type = Type::real, .places = kEverywhere, .member = &EquityPoint::equity,
     .unit = "money", .doc = "the account's equity"},
    {.name = "balance", .type = Type::real, .places = kEverywhere,
     .member = &EquityPoint::balance, .present = &EquityPoint::has_balance, .optional = true,
     .unit = "money", .doc = "its balance, if the bot gave one"},
    {.name = "realised_pnl", .type = Type::real, .places = kEverywhere,
     .member = &EquityPoint::realised_pnl, .present = &EquityPoint::has_realised_pnl,
     .optional = true, .unit = "money", .doc = "the bot's realised P&L, if it gave one"},
    {.name = "has_balance", .type = Type::flag, .places = kFlag,
     .member = &EquityPoint::has_balance, .doc = "whether it gave a balance"},
    {.name = "has_realised_pnl", .type = Type::flag, .places = kFlag,
     .member = &EquityPoint::has_realised_pnl, .doc = "whether it gave realised_pnl"},
};

// The latest payload about no symbol; kept in the session table's message_* columns.
inline constexpr Field<MessageRow> kMessage[] = {
    {.name = "seq", .type = Type::integer, .places = kShown, .member = &MessageRow::seq,
     .doc = "its sequence number", .column = "message_seq"},
    {.name = "time", .type = Type::time, .places = kShown, .member = &MessageRow::time,
     .unit = "s", .doc = "its time", .column = "message_time"},
    {.name = "bytes", .type = Type::integer, .places = kShown, .member = &MessageRow::bytes,
     .unit = "bytes", .doc = "its size as published", .column = "message_bytes"},
    {.name = "payload", .type = Type::json, .places = kShown, .member = &MessageRow::payload,
     .optional = true, .doc = "the payload (null if over 16 KiB or unreadable)",
     .column = "message_payload"},
};

// The runs as the summary lists them (the database's runs table is the
// store's own record of each run).
inline constexpr Field<RunRow> kRun[] = {
    {.name = "run", .type = Type::integer, .places = kJson | kDict, .member = &RunRow::run,
     .doc = "the run's number, from 1"},
    {.name = "started_at", .type = Type::time, .places = kJson | kDict,
     .member = &RunRow::started_at, .unit = "s", .doc = "when its dashboard was made"},
    {.name = "has_ended", .type = Type::flag, .places = kDict, .member = &RunRow::has_ended,
     .doc = "whether it has ended"},
    {.name = "ended_at", .type = Type::time, .places = kJson | kDict, .member = &RunRow::ended_at,
     .present = &RunRow::has_ended, .optional = true, .unit = "s",
     .doc = "when it ended (its last sign of life if it did not stop cleanly)"},
    {.name = "first_seq", .type = Type::integer, .places = kJson | kDict,
     .member = &RunRow::first_seq, .doc = "the sequence number of its first payload"},
};

// The session's counters (written into the summary object itself) and the
// state of the equity figures.
inline constexpr Field<SessionRow> kSession[] = {
    {.name = "seq", .type = Type::integer, .places = kShown, .member = &SessionRow::seq,
     .doc = "the last payload's sequence number"},
    {.name = "payloads", .type = Type::integer, .places = kShown,
     .member = &SessionRow::payloads, .unit = "count", .doc = "payloads the summary took"},
    {.name = "unreadable", .type = Type::integer, .places = kShown,
     .member = &SessionRow::unreadable, .unit = "count", .doc = "payloads that were not JSON"},
    {.name = "symbols_dropped", .type = Type::integer, .places = kShown,
     .member = &SessionRow::symbols_dropped, .unit = "payloads",
     .doc = "payloads of symbols past a table's limit (payloads, not symbols)"},
    {.name = "symbols_not_kept", .type = Type::integer, .places = kJson,
     .member = &SessionRow::symbols_not_kept, .unit = "count",
     .doc = "symbols with payloads dropped past a table's limit, each once (at most 10,000 "
            "are told apart), since the server was made"},
    {.name = "trade_count", .type = Type::integer, .places = kShown,
     .member = &SessionRow::trade_count, .unit = "count", .doc = "trades of the session"},
    {.name = "late_dropped", .type = Type::integer, .places = kShown,
     .member = &SessionRow::late_dropped, .unit = "count",
     .doc = "ticks older than a full timeframe keeps, once per timeframe"},
    {.name = "has_account_realised", .type = Type::flag, .places = kFlag,
     .member = &SessionRow::has_account_realised,
     .doc = "whether an account payload ever carried realised_pnl"},
    {.name = "account_realised", .type = Type::real, .places = kStored,
     .member = &SessionRow::account_realised, .present = &SessionRow::has_account_realised,
     .optional = true, .unit = "money", .doc = "the last such realised_pnl"},
    {.name = "has_equity", .type = Type::flag, .places = kFlag, .member = &SessionRow::has_equity,
     .doc = "whether an account payload came"},
    {.name = "opening_equity", .type = Type::real, .places = kStored,
     .member = &SessionRow::opening_equity, .present = &SessionRow::has_equity,
     .optional = true, .unit = "money", .doc = "the equity the first kept day's P&L starts from"},
    {.name = "equity_peak", .type = Type::real, .places = kStored,
     .member = &SessionRow::equity_peak, .present = &SessionRow::has_equity, .optional = true,
     .unit = "money", .doc = "the highest equity"},
    {.name = "max_drawdown", .type = Type::real, .places = kStored,
     .member = &SessionRow::max_drawdown, .present = &SessionRow::has_equity, .optional = true,
     .unit = "money", .doc = "the deepest drawdown"},
    {.name = "has_max_drawdown_pct", .type = Type::flag, .places = kFlag,
     .member = &SessionRow::has_max_drawdown_pct, .doc = "whether a peak was above 0"},
    {.name = "max_drawdown_pct", .type = Type::real, .places = kStored,
     .member = &SessionRow::max_drawdown_pct, .present = &SessionRow::has_max_drawdown_pct,
     .optional = true, .unit = "%", .doc = "the deepest drawdown as a percentage of its peak"},
    {.name = "has_equity_series", .type = Type::flag, .places = kFlag,
     .member = &SessionRow::has_equity_series, .doc = "whether the row carries the series"},
};

inline constexpr Field<Figures> kFigures[] = {
    {.name = "realised", .type = Type::real, .places = kJson, .member = &Figures::realised,
     .unit = "money", .doc = "the account's realised_pnl if one ever came, else realised_trades"},
    {.name = "realised_source", .type = Type::label, .places = kJson,
     .derive =
         [](const Figures& f, const NoContext&) {
             return Derived{true, 0, f.realised_from_account ? "account" : "trades"};
         },
     .doc = "where `realised` comes from", .choices = "account|trades"},
    {.name = "realised_trades", .type = Type::real, .places = kJson,
     .member = &Figures::realised_trades, .unit = "money",
     .doc = "the symbols' realised P&L by average cost"},
    {.name = "unrealised", .type = Type::real, .places = kJson, .member = &Figures::unrealised,
     .unit = "money", .doc = "the open positions at their marks"},
    {.name = "total", .type = Type::real, .places = kJson,
     .derive = [](const Figures& f,
                  const NoContext&) { return Derived{true, f.realised + f.unrealised}; },
     .unit = "money", .doc = "realised + unrealised"},
    {.name = "fees", .type = Type::real, .places = kJson, .member = &Figures::fees,
     .unit = "money", .doc = "the fills' fees"},
    {.name = "trades", .type = Type::integer, .places = kJson, .member = &Figures::trades,
     .unit = "count", .doc = "the fills"},
    {.name = "round_trips", .type = Type::integer, .places = kJson,
     .member = &Figures::round_trips, .unit = "count", .doc = "round trips closed"},
    {.name = "wins", .type = Type::integer, .places = kJson, .member = &Figures::wins,
     .unit = "count", .doc = "round trips closed above 0"},
    {.name = "win_rate", .type = Type::real, .places = kJson,
     .derive =
         [](const Figures& f, const NoContext&) {
             return Derived{f.round_trips > 0, static_cast<double>(f.wins) /
                                                   static_cast<double>(f.round_trips)};
         },
     .optional = true, .unit = "ratio", .doc = "wins / round_trips"},
    {.name = "equity", .type = Type::real, .places = kJson, .member = &Figures::equity,
     .present = &Figures::has_equity, .optional = true, .unit = "money",
     .doc = "the last account payload's equity"},
    {.name = "equity_peak", .type = Type::real, .places = kJson, .member = &Figures::equity_peak,
     .present = &Figures::has_equity, .optional = true, .unit = "money",
     .doc = "the highest equity"},
    {.name = "drawdown", .type = Type::real, .places = kJson, .member = &Figures::drawdown,
     .present = &Figures::has_equity, .optional = true, .unit = "money",
     .doc = "equity_peak − equity"},
    {.name = "drawdown_pct", .type = Type::real, .places = kJson,
     .member = &Figures::drawdown_pct, .present = &Figures::has_drawdown_pct, .optional = true,
     .unit = "%", .doc = "the drawdown as a percentage of a positive peak"},
    {.name = "max_drawdown", .type = Type::real, .places = kJson,
     .member = &Figures::max_drawdown, .present = &Figures::has_equity, .optional = true,
     .unit = "money", .doc = "the deepest drawdown"},
    {.name = "max_drawdown_pct", .type = Type::real, .places = kJson,
     .member = &Figures::max_drawdown_pct, .present = &Figures::has_max_drawdown_pct,
     .optional = true, .unit = "%", .doc = "the deepest drawdown's percentage"},
};

}  // namespace velmaris::stream::tables
