// Change tracking of the session summary for its plain-row consumers:
// switching a consumer on and off, taking what changed since its last take
// (take_changes), a full copy (dump) and putting a copy back (restore). The
// stream's delta builder takes its changes in delta.cpp. Plain
// structs only: nothing here writes or reads JSON.
#include <algorithm>

#include "stream/session/aggregate.hpp"

namespace velmaris::stream {

namespace {

// Binary search, so items must lie in ascending seq order. It returns the first item strictly
// newer than seq: with items at 3, 5, 5 and 8, a seq of 5 gives the item at 8.
template <typename Item>
auto first_after(const std::deque<Item>& items, std::uint64_t seq) {
    return std::upper_bound(items.begin(), items.end(), seq,
                            [](std::uint64_t key, const Item& item) { return key < item.seq; });
}

// Replaces whatever out held, and leaves it empty when nothing is newer than seq.
template <typename Item>
void copy_after(const std::deque<Item>& items, std::uint64_t seq, std::vector<Item>& out) {
    out.assign(first_after(items, seq), items.end());
}

}  // namespace

// Asking for the state already in effect returns early, so switching on twice does not move the
// consumer's baseline or reset its lost counts.
void Aggregator::track(ChangeConsumer consumer, bool on) {
    const std::uint8_t b = bit(consumer);
    const auto c = static_cast<std::size_t>(consumer);
    if (on == tracking(consumer)) return;
    if (!on) {
        // Marks go when the consumer does, so a later switch on starts without leftover flags or
        // keys.
        clear_marks(consumer);
        tracked_ &= static_cast<std::uint8_t>(~b);
        return;
    }
    tracked_ |= b;
    // The consumer starts from the present: trades, logs and account points up to this seq count
    // as taken, and earlier state has to come from dump.
    taken_seq_[c] = session_.seq;
    std::fill(std::begin(lost_[c]), std::end(lost_[c]), 0);
    if (consumer == ChangeConsumer::delta) {
        // This consumer also measures the equity series from here, by its thinning count and its
        // number of points.
        delta_equity_thinnings_ = equity_.thinnings();
        delta_equity_points_ = equity_.state().points.size();
    }
}

// Removes one consumer's bit from each flag byte and empties its key lists. The mask keeps the
// other bits, so what other consumers have yet to take is untouched.
void Aggregator::clear_marks(ChangeConsumer consumer) {
    const auto keep = static_cast<std::uint8_t>(~bit(consumer));
    const auto c = static_cast<std::size_t>(consumer);
    for (const std::uint32_t i : symbol_changes_.keys[c]) symbols_[i].changed &= keep;
    for (const std::uint32_t i : position_changes_.keys[c]) positions_[i].changed &= keep;
    for (const std::uint32_t i : pnl_changes_.keys[c]) pnl_[i].changed &= keep;
    symbol_changes_.keys[c].clear();
    position_changes_.keys[c].clear();
    pnl_changes_.keys[c].clear();
    for (DayState& day : days_) day.changed &= keep;
    day_changes_.keys[c].clear();
    for (SymbolState& stats : symbols_) {
        for (CandleBook& book : stats.books) {
            // Candle keys are bucket start times, not positions, because inserting a late candle
            // or dropping the oldest shifts positions. A key whose candle has been dropped finds
            // nothing and is passed over.
            for (const std::int64_t start : book.changes.keys[c])
                if (TrackedCandle* candle = find_candle(book, start)) candle->changed &= keep;
            book.changes.keys[c].clear();
        }
    }
    for (std::uint8_t* flags : {&session_changed_, &account_changed_, &message_changed_,
                                &runs_changed_, &figures_changed_, &critical_changed_})
        *flags &= keep;
}

// Counts an item as lost for each tracked consumer whose last take came before it. For a consumer
// that has taken up to seq 40, item 42 counts and item 40 does not. The list number is 0 for
// trades, 1 for logs and 2 for account points, as take_changes reads them.
void Aggregator::pop_kept(std::uint64_t seq, int list) {
    for (std::size_t c = 0; c < kChangeConsumers; ++c)
        if ((tracked_ & (1u << c)) && seq > taken_seq_[c]) ++lost_[c][list];
}

// Keys of dropped candles would pile up for a consumer that seldom takes its changes. The slack
// avoids a search of the whole list on each drop: with a bound of 100, lists of up to 216 keys are
// left alone, and the 217th triggers removal of those without a candle.
void Aggregator::compact_candle_keys(CandleBook& book, std::size_t bound) {
    for (auto& keys : book.changes.keys) {
        if (keys.size() <= 2 * bound + 16) continue;
        std::erase_if(keys,
                      [&](std::int64_t start) { return find_candle(book, start) == nullptr; });
    }
}

// Rows are copied as they stand at the time of the call, so a consumer sees the latest values and
// not the steps between takes. Taking also clears this consumer's marks and moves its baseline; an
// untracked consumer gets an empty set.
void Aggregator::take_changes(ChangeConsumer consumer, ChangeSet& out) {
    out.clear();
    if (!tracking(consumer)) return;
    const auto keep = static_cast<std::uint8_t>(~bit(consumer));
    const auto c = static_cast<std::size_t>(consumer);
    // Tests and clears this consumer's bit in one step, reporting whether it was set.
    const auto taken = [&](std::uint8_t& flags) {
        const bool was = (flags & bit(consumer)) != 0;
        flags &= keep;
        return was;
    };
    if (taken(session_changed_)) {
        out.has_session = true;
        out.session = session_;
    }
    for (const std::uint32_t i : symbol_changes_.keys[c]) {
        symbols_[i].changed &= keep;
        out.symbols.push_back(symbols_[i].row);
    }
    symbol_changes_.keys[c].clear();
    for (const std::uint32_t i : position_changes_.keys[c]) {
        positions_[i].changed &= keep;
        out.positions.push_back(positions_[i].row);
    }
    position_changes_.keys[c].clear();
    for (const std::uint32_t i : pnl_changes_.keys[c]) {
        pnl_[i].changed &= keep;
        out.pnl.push_back(pnl_[i].row);
    }
    pnl_changes_.keys[c].clear();
    for (DayState& day : days_)
        if (taken(day.changed)) out.daily.push_back(day.row);
    day_changes_.keys[c].clear();
    for (SymbolState& stats : symbols_) {
        for (std::size_t tf = 0; tf < kTimeframes; ++tf) {
            CandleBook& book = stats.books[tf];
            for (const std::int64_t start : book.changes.keys[c]) {
                TrackedCandle* candle = find_candle(book, start);
                // The candle may have left a full book since it was marked. Testing the flag also
                // means that a start listed twice yields one row, as the first visit clears the
                // bit.
                if (candle == nullptr || !taken(candle->changed)) continue;
                out.candles.push_back(
                    {stats.row.symbol, static_cast<Timeframe>(tf), candle->candle});
            }
            book.changes.keys[c].clear();
        }
    }
    // These copies must come before taken_seq_ moves on below. With a last take at 40 and the
    // session at 45, items 41 to 45 are copied; with the baseline moved first, they would be
    // skipped.
    copy_after(trades_, taken_seq_[c], out.trades);
    copy_after(logs_, taken_seq_[c], out.logs);
    copy_after(account_points_, taken_seq_[c], out.equity);
    out.lost_trades = lost_[c][0];
    out.lost_logs = lost_[c][1];
    out.lost_equity = lost_[c][2];
    std::fill(std::begin(lost_[c]), std::end(lost_[c]), 0);
    taken_seq_[c] = session_.seq;
    // The mark is tested first, so it is cleared even when there is no account to copy.
    if (taken(account_changed_) && has_account_) out.account = account_;
    if (taken(message_changed_) && has_message_) out.message = message_;
    if (taken(runs_changed_)) out.runs = runs_;
    figures_changed_ &= keep;  // derived from the rows above
}

// Leaves marks, baselines and lost counts alone, so a dump does not disturb any consumer's next
// take. It adds the series states and recent points that are held outside the rows.
void Aggregator::dump(ChangeSet& out) const {
    out.clear();
    out.has_session = true;
    out.session = session_;
    out.session.has_equity_series = true;
    out.session.equity_series = equity_.state();
    for (const SymbolState& stats : symbols_) {
        SymbolRow& row = out.symbols.emplace_back(stats.row);
        row.has_series = true;
        row.series = stats.series.state();
        row.recent.assign(stats.recent.begin(), stats.recent.end());
        for (std::size_t tf = 0; tf < kTimeframes; ++tf)
            for (const TrackedCandle& candle : stats.books[tf].candles)
                out.candles.push_back({row.symbol, static_cast<Timeframe>(tf), candle.candle});
    }
    for (const PositionState& position : positions_) out.positions.push_back(position.row);
    for (const PnlState& pnl : pnl_) out.pnl.push_back(pnl.row);
    for (const DayState& day : days_) out.daily.push_back(day.row);
    out.trades.assign(trades_.begin(), trades_.end());
    out.logs.assign(logs_.begin(), logs_.end());
    out.critical = critical_;
    out.equity.assign(account_points_.begin(), account_points_.end());
    if (has_account_) out.account = account_;
    if (has_message_) out.message = message_;
    out.runs = runs_;
}

// Rebuilds everything under this aggregator's own limits, so a copy made with larger ones is cut
// down. Of several rows for one symbol, the first wins.
void Aggregator::restore(const ChangeSet& rows) {
    // Built aside and moved in at the end: a failure leaves this one as it was.
    Aggregator fresh(limits_);
    fresh.session_ = rows.session;
    // The live series is held in equity_, so the session row must not claim to carry one.
    fresh.session_.has_equity_series = false;
    // Counted afresh: the names behind the count are not part of the rows.
    fresh.session_.symbols_not_kept = 0;
    fresh.session_.equity_series = {};
    if (rows.session.has_equity_series) {
        fresh.equity_.restore(rows.session.equity_series);
    } else {
        for (const EquityPoint& point : rows.equity) fresh.equity_.add({point.time, point.equity});
    }
    for (const SymbolRow& row : rows.symbols) {
        // The limit is tested before the index is touched, so no symbol is indexed without a row.
        // The value stored is the size before the row is added, which is the row's position: the
        // third symbol maps to 2.
        if (fresh.symbols_.size() >= limits_.max_symbols ||
            !fresh.symbol_index_.emplace(row.symbol, fresh.symbols_.size()).second)
            continue;
        SymbolState& stats = fresh.symbols_.emplace_back(row.symbol, limits_.points_per_symbol);
        stats.row = row;
        stats.row.has_series = false;
        stats.row.series = {};
        stats.row.recent.clear();
        if (row.has_series) {
            stats.series.restore(row.series);
            // Keeps the newest points: 500 saved points under a limit of 200 skip the first 300.
            const std::size_t skip = row.recent.size() > limits_.recent_points
                                         ? row.recent.size() - limits_.recent_points
                                         : 0;
            stats.recent.assign(row.recent.begin() + static_cast<std::ptrdiff_t>(skip),
                                row.recent.end());
        } else if (row.has_price && limits_.recent_points > 0) {
            // Without a saved series, the last known price becomes the single starting point of
            // both lists.
            stats.series.add({row.last_time, row.last});
            stats.recent.push_back({row.last_time, row.last});
        }
    }
    for (const PositionRow& row : rows.positions) {
        if (fresh.positions_.size() >= limits_.max_symbols ||
            !fresh.position_index_.emplace(row.symbol, fresh.positions_.size()).second)
            continue;
        fresh.positions_.emplace_back().row = row;
    }
    for (const PnlRow& row : rows.pnl) {
        if (fresh.pnl_.size() >= limits_.max_symbols ||
            !fresh.pnl_index_.emplace(row.symbol, fresh.pnl_.size()).second)
            continue;
        fresh.pnl_.emplace_back().row = row;
    }
    // Linking waits until all three tables are filled. A symbol present in several of them is
    // passed more than once.
    for (const SymbolState& stats : fresh.symbols_) fresh.link(stats.row.symbol);
    for (const PositionState& position : fresh.positions_) fresh.link(position.row.symbol);
    for (const PnlState& pnl : fresh.pnl_) fresh.link(pnl.row.symbol);
    for (const DailyRow& row : rows.daily) fresh.days_.push_back({row, 0});
    // Sorting first makes the trim below drop the oldest days.
    std::sort(fresh.days_.begin(), fresh.days_.end(),
              [](const DayState& a, const DayState& b) { return a.row.day < b.row.day; });
    while (fresh.days_.size() > limits_.days) fresh.days_.pop_front();
    for (const CandleRow& row : rows.candles) {
        const auto found = fresh.symbol_index_.find(row.symbol);
        // Candles of a symbol that was not kept are dropped; they never create one.
        if (found == fresh.symbol_index_.end()) continue;
        fresh.symbols_[found->second]
            .books[static_cast<std::size_t>(row.timeframe)]
            .candles.push_back({row.candle, 0});
    }
    for (SymbolState& stats : fresh.symbols_) {
        for (std::size_t tf = 0; tf < kTimeframes; ++tf) {
            auto& candles = stats.books[tf].candles;
            // find_candle and add_candle_tick rely on ascending starts with the newest candle at
            // the back. The trim after the sort removes the oldest, and a bound of 0 empties the
            // timeframe.
            std::stable_sort(candles.begin(), candles.end(),
                             [](const TrackedCandle& a, const TrackedCandle& b) {
                                 return a.candle.start < b.candle.start;
                             });
            while (candles.size() > limits_.candles[tf]) candles.pop_front();
        }
    }
    // Expects the newest items at the end of source: five items with a bound of 3 skip the first
    // two.
    const auto keep_last = [](auto& target, const auto& source, std::size_t bound) {
        const std::size_t skip = source.size() > bound ? source.size() - bound : 0;
        target.assign(source.begin() + static_cast<std::ptrdiff_t>(skip), source.end());
    };
    keep_last(fresh.trades_, rows.trades, limits_.trades_kept);
    keep_last(fresh.logs_, rows.logs, limits_.log_lines_kept);
    // The critical lines as read back, else those of the logs given.
    if (rows.critical) {
        fresh.critical_.count = rows.critical->count;
        keep_last(fresh.critical_.lines, rows.critical->lines, limits_.critical_lines);
    } else {
        // Reads the given logs rather than the trimmed copy, so the count includes critical lines
        // that are not kept.
        for (const LogRow& line : rows.logs) {
            if (!is_critical_level(line.level)) continue;
            ++fresh.critical_.count;
            fresh.critical_.lines.push_back(line);
        }
        // Moved aside because keep_last assigns from source to target, which must not be the same
        // vector.
        std::vector<LogRow> all = std::move(fresh.critical_.lines);
        keep_last(fresh.critical_.lines, all, limits_.critical_lines);
    }
    keep_last(fresh.account_points_, rows.equity, limits_.account_points_kept);
    fresh.has_account_ = rows.account.has_value();
    if (rows.account) fresh.account_ = *rows.account;
    fresh.has_message_ = rows.message.has_value();
    if (rows.message) fresh.message_ = *rows.message;
    if (rows.runs) fresh.runs_ = *rows.runs;
    // Tracked consumers stay tracked, from the restored state on.
    const std::uint8_t tracked = tracked_;
    *this = std::move(fresh);
    // Cleared so that track does not return early for consumers that were on. Each then gets a
    // baseline at the restored seq with no losses, so the restored rows are not reported to it as
    // changes.
    tracked_ = 0;
    for (std::size_t c = 0; c < kChangeConsumers; ++c)
        if (tracked & (1u << c)) track(static_cast<ChangeConsumer>(c), true);
}

// Returns null for a symbol that is not kept.
const Aggregator::SymbolState* Aggregator::symbol_named(std::string_view symbol) const {
    const auto found = symbol_index_.find(std::string(symbol));
    return found == symbol_index_.end() ? nullptr : &symbols_[found->second];
}

}  // namespace velmaris::stream
