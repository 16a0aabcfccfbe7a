// The trader's figures of the session summary: fills booked by average cost
// per symbol (realised P&L net of fees, round trips), the marks that value
// open positions, P&L per UTC day and the equity's drawdown. The rules are
// docs/dashboard.md's "The trader's figures"; the two must change together. Never
// writes JSON.
#include <algorithm>
#include <cmath>

#include "stream/session/aggregate.hpp"

namespace velmaris::stream {

namespace {

// A position this close to zero, relative to the sizes traded, is flat:
// 0.1 + 0.2 - 0.3 closes a round trip.
constexpr double kFlatTolerance = 1e-9;
constexpr double kSecondsPerDay = 86400;

std::int64_t day_of(double time) {
    return static_cast<std::int64_t>(std::floor(time / kSecondsPerDay));
}

}  // namespace

void Aggregator::book_fill(PnlState& state, const TradeRow& trade) {
    PnlRow& pnl = state.row;
    const double fee = trade.has_fee ? trade.fee : 0.0;
    ++pnl.trades;
    pnl.volume += trade.qty;
    pnl.notional += trade.qty * trade.price;
    pnl.fees += fee;
    pnl.has_fill = true;
    pnl.last_fill_price = trade.price;
    double booked = -fee;
    bool trip_ends = false;
    // A fill of no size changes no position (its fee still counts).
    if (trade.qty > 0) {
        const double size = std::fabs(pnl.qty);
        const double fill = trade.side == "buy" ? trade.qty : -trade.qty;
        if (pnl.qty == 0 || (pnl.qty > 0) == (fill > 0)) {
            if (pnl.qty == 0) pnl.trip_pnl = 0;  // a round trip begins
            pnl.avg_cost = (size * pnl.avg_cost + trade.qty * trade.price) / (size + trade.qty);
            pnl.qty += fill;
        } else {
            const double direction = pnl.qty > 0 ? 1.0 : -1.0;
            booked += std::min(size, trade.qty) * (trade.price - pnl.avg_cost) * direction;
            double next = pnl.qty + fill;
            if (std::fabs(next) <= kFlatTolerance * std::max(size, trade.qty)) next = 0;
            if (next == 0) {
                pnl.avg_cost = 0;
                trip_ends = true;
            } else if ((next > 0) != (pnl.qty > 0)) {
                pnl.avg_cost = trade.price;  // the rest opens the next round trip
                trip_ends = true;
            }
            pnl.qty = next;
        }
    }
    pnl.realised += booked;
    pnl.trip_pnl += booked;
    if (trip_ends) {
        ++pnl.round_trips;
        if (pnl.trip_pnl > 0) ++pnl.wins;
        pnl.trip_pnl = 0;
    }
    pnl_changes_.mark(tracked_, state.changed, static_cast<std::uint32_t>(&state - pnl_.data()));
    figures_changed_ |= tracked_;
    // Without a tick price, the fill's price is the position's mark.
    if (state.position >= 0)
        position_changes_.mark(tracked_, positions_[state.position].changed,
                               static_cast<std::uint32_t>(state.position));
    if (DayState* day = day_state(day_of(trade.time)); day != nullptr) {
        day->row.realised += booked;
        day_changes_.mark(tracked_, day->changed, day->row.day);
    }
}

Aggregator::DayState* Aggregator::day_state(std::int64_t day) {
    if (limits_.days == 0) return nullptr;
    if (days_.empty() || day > days_.back().row.day) {
        days_.emplace_back().row.day = day;
        if (days_.size() > limits_.days) {
            // The next day's P&L is measured from the close of the one that goes.
            const DailyRow& gone = days_.front().row;
            if (gone.has_equity) session_.opening_equity = gone.equity_close;
            days_.pop_front();
            for (DayState& kept : days_) {
                if (!kept.row.has_equity) continue;
                day_changes_.mark(tracked_, kept.changed, kept.row.day);
                break;
            }
        }
        return &days_.back();
    }
    if (day == days_.back().row.day) return &days_.back();
    const auto at =
        std::lower_bound(days_.begin(), days_.end(), day,
                         [](const DayState& item, std::int64_t key) { return item.row.day < key; });
    if (at->row.day == day) return &*at;
    if (at == days_.begin() && days_.size() >= limits_.days) return nullptr;
    DayState& inserted = *days_.emplace(at);
    inserted.row.day = day;
    return &inserted;
}

void Aggregator::book_equity(const EquityPoint& point) {
    SessionRow& session = session_;
    if (!session.has_equity) {
        session.has_equity = true;
        session.opening_equity = session.equity_peak = point.equity;
    }
    session.equity_peak = std::max(session.equity_peak, point.equity);
    const double drawdown = session.equity_peak - point.equity;
    session.max_drawdown = std::max(session.max_drawdown, drawdown);
    if (session.equity_peak > 0) {
        const double percent = drawdown / session.equity_peak * 100.0;
        if (!session.has_max_drawdown_pct || percent > session.max_drawdown_pct) {
            session.has_max_drawdown_pct = true;
            session.max_drawdown_pct = percent;
        }
    }
    if (point.has_realised_pnl) {
        session.has_account_realised = true;
        session.account_realised = point.realised_pnl;
    }
    DayState* day = day_state(day_of(point.time));
    if (day == nullptr) return;
    DailyRow& row = day->row;
    if (row.has_equity && point.time < row.equity_close_time) return;
    row.has_equity = true;
    row.equity_close = point.equity;
    row.equity_close_time = point.time;
    day_changes_.mark(tracked_, day->changed, row.day);
    // The next day with equity measures its P&L from this close.
    for (DayState& later : days_) {
        if (later.row.day <= row.day || !later.row.has_equity) continue;
        day_changes_.mark(tracked_, later.changed, later.row.day);
        break;
    }
}

Figures Aggregator::figures() const {
    Figures figures;
    for (const PnlState& pnl : pnl_) {
        figures.realised_trades += pnl.row.realised;
        figures.fees += pnl.row.fees;
        figures.trades += pnl.row.trades;
        figures.round_trips += pnl.row.round_trips;
        figures.wins += pnl.row.wins;
        if (const Valuation value = value_of(pnl); value.present) {
            figures.has_unrealised = true;
            figures.unrealised += value.unrealised;
        }
    }
    // Positions of symbols without fills are valued too.
    for (const PositionState& position : positions_) {
        if (position.pnl >= 0) continue;
        const Mark mark =
            mark_of(nullptr, position.symbol >= 0 ? &symbols_[position.symbol] : nullptr);
        if (!mark.present) continue;
        figures.has_unrealised = true;
        figures.unrealised += position.row.qty * (mark.price - position.row.avg_price);
    }
    figures.realised_from_account = session_.has_account_realised;
    figures.realised =
        figures.realised_from_account ? session_.account_realised : figures.realised_trades;
    figures.has_equity = session_.has_equity && has_account_;
    if (figures.has_equity) {
        figures.equity = account_.equity;
        figures.equity_peak = session_.equity_peak;
        figures.drawdown = session_.equity_peak - account_.equity;
        figures.max_drawdown = session_.max_drawdown;
        figures.has_drawdown_pct = session_.equity_peak > 0;
        if (figures.has_drawdown_pct)
            figures.drawdown_pct = figures.drawdown / session_.equity_peak * 100.0;
        figures.has_max_drawdown_pct = session_.has_max_drawdown_pct;
        figures.max_drawdown_pct = session_.max_drawdown_pct;
    }
    return figures;
}

Aggregator::Mark Aggregator::mark_of(const PnlState* pnl, const SymbolState* symbol) const {
    if (symbol != nullptr && symbol->row.has_price) return {true, symbol->row.last};
    if (pnl != nullptr && pnl->row.has_fill) return {true, pnl->row.last_fill_price};
    return {};
}

// A tick moved the symbol's mark: its position and P&L rows are worth
// something else now, and so are the totals.
void Aggregator::mark_moved(SymbolState& stats) {
    if (stats.position >= 0)
        position_changes_.mark(tracked_, positions_[stats.position].changed,
                               static_cast<std::uint32_t>(stats.position));
    if (stats.pnl >= 0)
        pnl_changes_.mark(tracked_, pnl_[stats.pnl].changed, static_cast<std::uint32_t>(stats.pnl));
    if (stats.position >= 0 || stats.pnl >= 0) figures_changed_ |= tracked_;
}

double Aggregator::day_pnl(std::size_t index) const {
    const DailyRow& row = days_[index].row;
    if (!row.has_equity) return row.realised;
    for (std::size_t i = index; i-- > 0;)
        if (days_[i].row.has_equity) return row.equity_close - days_[i].row.equity_close;
    return row.equity_close - session_.opening_equity;
}

}  // namespace velmaris::stream
