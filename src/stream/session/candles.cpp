// Candles of the session summary: per symbol and timeframe, built from ticks
// in the bucket of their payload time (late ticks update or insert the
// candle they belong to), bounded per timeframe, with the trades that fell in
// each. Never writes JSON.
#include <algorithm>
#include <cmath>
#include <utility>

#include "stream/session/aggregate.hpp"

namespace velmaris::stream {

namespace {

std::int64_t bucket_start(double time, std::int64_t seconds) {
    return static_cast<std::int64_t>(std::floor(time / static_cast<double>(seconds))) * seconds;
}

}  // namespace

bool timeframe_named(std::string_view name, Timeframe& out) {
    for (std::size_t i = 0; i < kTimeframes; ++i) {
        if (kTimeframeInfo[i].name == name) {
            out = static_cast<Timeframe>(i);
            return true;
        }
    }
    return false;
}

const Aggregator::TrackedCandle* Aggregator::find_candle(const CandleBook& book,
                                                         std::int64_t start) {
    const auto& candles = book.candles;
    // Nearly every look-up is for the newest candle.
    if (candles.empty()) return nullptr;
    if (candles.back().candle.start == start) return &candles.back();
    const auto at = std::lower_bound(
        candles.begin(), candles.end(), start,
        [](const TrackedCandle& item, std::int64_t key) { return item.candle.start < key; });
    return at != candles.end() && at->candle.start == start ? &*at : nullptr;
}

Aggregator::TrackedCandle* Aggregator::find_candle(CandleBook& book, std::int64_t start) {
    return const_cast<TrackedCandle*>(find_candle(std::as_const(book), start));
}

void Aggregator::add_candle_tick(SymbolState& stats, double time, double price,
                                 const double* volume) {
    for (std::size_t tf = 0; tf < kTimeframes; ++tf) {
        const std::size_t bound = limits_.candles[tf];
        if (bound == 0) continue;
        CandleBook& book = stats.books[tf];
        auto& candles = book.candles;
        const std::int64_t start = bucket_start(time, kTimeframeInfo[tf].seconds);
        TrackedCandle* tracked = nullptr;
        if (candles.empty() || start > candles.back().candle.start) {
            tracked = &candles.emplace_back();
        } else if (start == candles.back().candle.start) {
            tracked = &candles.back();
        } else {
            const auto at = std::lower_bound(candles.begin(), candles.end(), start,
                                             [](const TrackedCandle& item, std::int64_t key) {
                                                 return item.candle.start < key;
                                             });
            if (at->candle.start == start) {
                tracked = &*at;
            } else if (at == candles.begin() && candles.size() >= bound) {
                // Older than everything a full book keeps.
                ++session_.late_dropped;
                continue;
            } else {
                tracked = &*candles.emplace(at);
            }
        }
        Candle& candle = tracked->candle;
        if (candle.ticks == 0) {
            candle.start = start;
            candle.open = candle.high = candle.low = candle.close = price;
            candle.open_time = candle.close_time = time;
        } else {
            candle.high = std::max(candle.high, price);
            candle.low = std::min(candle.low, price);
            if (time < candle.open_time) candle.open = price, candle.open_time = time;
            if (time >= candle.close_time) candle.close = price, candle.close_time = time;
        }
        if (candle.ticks != UINT32_MAX) ++candle.ticks;
        if (volume != nullptr) {
            // Read back from the database, a candle without volumes holds its tick count.
            if (!candle.has_volume) candle.volume_sum = 0;
            candle.volume_sum += *volume;
            candle.has_volume = true;
        }
        book.changes.mark(tracked_, tracked->changed, start);
        // The oldest goes once the book is over its bound (its marks are
        // skipped when taken: the candle is no longer found).
        if (candles.size() > bound) {
            const bool marked = candles.front().changed != 0;
            candles.pop_front();
            if (marked) compact_candle_keys(book, bound);
        }
    }
}

void Aggregator::add_candle_trade(SymbolState& stats, double time, bool buy) {
    for (std::size_t tf = 0; tf < kTimeframes; ++tf) {
        CandleBook& book = stats.books[tf];
        const std::int64_t start = bucket_start(time, kTimeframeInfo[tf].seconds);
        TrackedCandle* tracked = find_candle(book, start);
        if (tracked == nullptr) continue;  // a trade never makes a candle
        std::uint32_t& count = buy ? tracked->candle.buys : tracked->candle.sells;
        if (count != UINT32_MAX) ++count;
        book.changes.mark(tracked_, tracked->changed, start);
    }
}

}  // namespace velmaris::stream
