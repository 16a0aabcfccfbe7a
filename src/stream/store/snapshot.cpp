// Gathering the snapshot's rows between two writes (snapshot.hpp): the
// latest row of every key in its first place, the events in seq order
// within the history's bounds, the last batch's progress.
#include "stream/store/snapshot.hpp"

#include <algorithm>

namespace velmaris::stream {

namespace {

// Puts `row` where its key's row is, or after the others.
template <typename Row, typename Key>
void keep_latest(std::vector<Row>& rows, std::unordered_map<Key, std::size_t>& at, Key key,
                 const Row& row) {
    auto [place, added] = at.try_emplace(std::move(key), rows.size());
    if (added) {
        rows.push_back(row);
    } else {
        rows[place->second] = row;
    }
}

std::string candle_key(const CandleRow& row) {
    return row.symbol + '\0' + std::to_string(static_cast<int>(row.timeframe)) + '\0' +
           std::to_string(row.candle.start);
}

}  // namespace

void PendingSnapshot::take(const StoreBatch& batch) {
    taken_ = true;
    const ChangeSet& in = batch.summary;
    ChangeSet& out = rows_.summary;
    // Events after the last one taken (a retried batch brings the same ones).
    const std::uint64_t after = rows_.events.empty() ? 0 : rows_.events.back()->seq;
    for (const EventRef& event : batch.events) {
        if (event->seq <= after) continue;
        rows_.events.push_back(event);
        rows_.event_bytes += event->json_size;
    }
    rows_.keep_events_from = std::max(rows_.keep_events_from, batch.keep_events_from);
    const auto kept = std::find_if(
        rows_.events.begin(), rows_.events.end(),
        [this](const EventRef& event) { return event->seq >= rows_.keep_events_from; });
    for (auto it = rows_.events.begin(); it != kept; ++it) rows_.event_bytes -= (*it)->json_size;
    rows_.events.erase(rows_.events.begin(), kept);

    rows_.last_seq = batch.last_seq;
    rows_.published = batch.published;
    rows_.at = batch.at;
    rows_.run_ended = batch.run_ended;
    if (!batch.series.empty()) rows_.series = batch.series;
    if (in.has_session) {
        out.has_session = true;
        out.session = in.session;
    }
    if (in.message) out.message = in.message;
    for (const SymbolRow& row : in.symbols) keep_latest(out.symbols, symbols_, row.symbol, row);
    for (const PositionRow& row : in.positions)
        keep_latest(out.positions, positions_, row.symbol, row);
    for (const PnlRow& row : in.pnl) keep_latest(out.pnl, pnl_, row.symbol, row);
    for (const DailyRow& row : in.daily) keep_latest(out.daily, days_, row.day, row);
    for (const CandleRow& row : in.candles)
        keep_latest(out.candles, candles_, candle_key(row), row);
}

void PendingSnapshot::clear() {
    rows_.clear();
    taken_ = false;
    symbols_.clear();
    positions_.clear();
    pnl_.clear();
    candles_.clear();
    days_.clear();
}

}  // namespace velmaris::stream
