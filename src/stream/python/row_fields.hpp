// The fields of each plain row of the session summary (session/rows.hpp)
// by name, for turning rows into Python dicts and back
// (row_dicts.cpp). A field added to a row belongs in its table.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "stream/session/rows.hpp"

namespace velmaris::stream::row_fields {

// Pairs a name with a pointer to a member for the scalar and text fields of each row type, so that
// code can walk a row without naming its members. A reader takes a table through fields_of, visits
// each entry's variant and applies the pointer to a row of the matching type. The tables are
// compile-time constants that hold no row data. Members whose types the variant does not cover,
// such as the point series, are not listed and need handling of their own.
template <typename Row>
struct Field {
    // A NUL-terminated literal, so it can go directly to Python calls that expect a C string.
    const char* name;
    // The alternative held tells a visitor the member's type and thereby which conversion to use.
    // A member of any other type does not compile in a table until its pointer type is added here
    // and visitors can handle it.
    std::variant<std::uint64_t Row::*, std::int64_t Row::*, std::uint32_t Row::*, double Row::*,
                 bool Row::*, std::string Row::*>
        member;
};

// Describes the bare Candle. The symbol and timeframe belong to the CandleRow around it and have
// to be carried separately.
inline constexpr Field<Candle> kCandleFields[] = {
    {"start", &Candle::start},
    {"open", &Candle::open},
    {"high", &Candle::high},
    {"low", &Candle::low},
    {"close", &Candle::close},
    {"open_time", &Candle::open_time},
    {"close_time", &Candle::close_time},
    {"volume_sum", &Candle::volume_sum},
    {"has_volume", &Candle::has_volume},
    {"ticks", &Candle::ticks},
    {"buys", &Candle::buys},
    {"sells", &Candle::sells},
};
// The has_series flag is listed, but the series and recent points it goes with are not, so copying
// by this table alone loses them.
inline constexpr Field<SymbolRow> kSymbolFields[] = {
    {"symbol", &SymbolRow::symbol},
    {"updates", &SymbolRow::updates},
    {"updated_at", &SymbolRow::updated_at},
    {"has_price", &SymbolRow::has_price},
    {"first", &SymbolRow::first},
    {"last", &SymbolRow::last},
    {"min", &SymbolRow::min},
    {"max", &SymbolRow::max},
    {"first_time", &SymbolRow::first_time},
    {"last_time", &SymbolRow::last_time},
    {"latest", &SymbolRow::latest},
    {"has_series", &SymbolRow::has_series},
};
// A value and its has_ flag are separate entries here as in the other tables; both must be carried
// for a row to come back unchanged.
inline constexpr Field<PositionRow> kPositionFields[] = {
    {"symbol", &PositionRow::symbol},
    {"qty", &PositionRow::qty},
    {"avg_price", &PositionRow::avg_price},
    {"unrealised_pnl", &PositionRow::unrealised_pnl},
    {"has_unrealised_pnl", &PositionRow::has_unrealised_pnl},
    {"time", &PositionRow::time},
    {"seq", &PositionRow::seq},
};
inline constexpr Field<PnlRow> kPnlFields[] = {
    {"symbol", &PnlRow::symbol},
    {"trades", &PnlRow::trades},
    {"volume", &PnlRow::volume},
    {"notional", &PnlRow::notional},
    {"fees", &PnlRow::fees},
    {"qty", &PnlRow::qty},
    {"avg_cost", &PnlRow::avg_cost},
    {"realised", &PnlRow::realised},
    {"round_trips", &PnlRow::round_trips},
    {"wins", &PnlRow::wins},
    {"trip_pnl", &PnlRow::trip_pnl},
    {"has_fill", &PnlRow::has_fill},
    {"last_fill_price", &PnlRow::last_fill_price},
};
inline constexpr Field<DailyRow> kDailyFields[] = {
    {"day", &DailyRow::day},
    {"realised", &DailyRow::realised},
    {"has_equity", &DailyRow::has_equity},
    {"equity_close", &DailyRow::equity_close},
    {"equity_close_time", &DailyRow::equity_close_time},
};
// The row's id_kind is an enum and is not listed, so the id travels here without its kind.
inline constexpr Field<TradeRow> kTradeFields[] = {
    {"seq", &TradeRow::seq},   {"time", &TradeRow::time},       {"symbol", &TradeRow::symbol},
    {"side", &TradeRow::side}, {"qty", &TradeRow::qty},         {"price", &TradeRow::price},
    {"fee", &TradeRow::fee},   {"has_fee", &TradeRow::has_fee}, {"id", &TradeRow::id},
};
inline constexpr Field<LogRow> kLogFields[] = {
    {"seq", &LogRow::seq},
    {"time", &LogRow::time},
    {"level", &LogRow::level},
    {"message", &LogRow::message},
};
inline constexpr Field<EquityPoint> kEquityFields[] = {
    {"seq", &EquityPoint::seq},
    {"time", &EquityPoint::time},
    {"equity", &EquityPoint::equity},
    {"balance", &EquityPoint::balance},
    {"realised_pnl", &EquityPoint::realised_pnl},
    {"has_balance", &EquityPoint::has_balance},
    {"has_realised_pnl", &EquityPoint::has_realised_pnl},
};
inline constexpr Field<MessageRow> kMessageFields[] = {
    {"seq", &MessageRow::seq},
    {"time", &MessageRow::time},
    {"bytes", &MessageRow::bytes},
    {"payload", &MessageRow::payload},
};
inline constexpr Field<RunRow> kRunFields[] = {
    {"run", &RunRow::run},
    {"started_at", &RunRow::started_at},
    {"has_ended", &RunRow::has_ended},
    {"ended_at", &RunRow::ended_at},
    {"first_seq", &RunRow::first_seq},
};
// As with symbols, has_equity_series is listed while the equity_series itself is not.
inline constexpr Field<SessionRow> kSessionFields[] = {
    {"seq", &SessionRow::seq},
    {"payloads", &SessionRow::payloads},
    {"unreadable", &SessionRow::unreadable},
    {"symbols_dropped", &SessionRow::symbols_dropped},
    {"trade_count", &SessionRow::trade_count},
    {"late_dropped", &SessionRow::late_dropped},
    {"has_account_realised", &SessionRow::has_account_realised},
    {"account_realised", &SessionRow::account_realised},
    {"has_equity", &SessionRow::has_equity},
    {"opening_equity", &SessionRow::opening_equity},
    {"equity_peak", &SessionRow::equity_peak},
    {"max_drawdown", &SessionRow::max_drawdown},
    {"has_max_drawdown_pct", &SessionRow::has_max_drawdown_pct},
    {"max_drawdown_pct", &SessionRow::max_drawdown_pct},
    {"has_equity_series", &SessionRow::has_equity_series},
};

// Deduces the length from the array, so a table can grow without a count to update. The span
// refers to the table and copies nothing, which is fine for the tables above because they live as
// long as the program.
template <typename Row, std::size_t N>
std::span<const Field<Row>> fields_of(const Field<Row> (&table)[N]) {
    return table;
}

}  // namespace velmaris::stream::row_fields
