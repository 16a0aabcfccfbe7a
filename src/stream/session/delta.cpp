// The summary stream's delta: what the delta consumer has not taken yet,
// written as one JSON object with the same row writers as the documents, so
// upserting it into the page's copy gives the next document exactly. Keyed
// rows at most once each, appended items in seq order (no more than the
// summary shows), singletons only when they changed.
#include <algorithm>

#include "core/json_writer.hpp"
#include "stream/session/aggregate.hpp"

namespace velmaris::stream {

// Appends one object to `out` and, while doing so, marks everything written as taken by the delta
// consumer. A second call straight after therefore holds little beyond the counters, and a caller
// that drops the text can't get the same rows from the next call.
void Aggregator::append_delta(std::string& out) {
    constexpr ChangeConsumer consumer = ChangeConsumer::delta;
    constexpr auto c = static_cast<std::size_t>(consumer);
    // The mask has every bit set but this consumer's, so clearing a flag here leaves the other
    // consumers' marks in place.
    constexpr auto keep = static_cast<std::uint8_t>(~bit(consumer));
    // Tests and clears in one step, so a flag can be asked only once per delta; a second call for
    // the same flag returns false.
    const auto taken = [&](std::uint8_t& flags) {
        const bool was = (flags & bit(consumer)) != 0;
        flags &= keep;
        return was;
    };
    // Writes `,"name":[...]` for the keyed rows of a table, if any changed.
    const auto rows = [&](std::string_view name, auto& keys, auto& table, auto&& write) {
        if (keys.empty()) return;
        out += ",\"";
        out += name;
        out += "\":[";
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (i) out += ',';
            // The row's flag and its entry in `keys` have to go together: the flag is cleared
            // here, the list after the loop.
            table[keys[i]].changed &= keep;
            write(table[keys[i]]);
        }
        out += ']';
        keys.clear();
    };

    out += '{';
    // The counters come first and without a leading comma; each later member brings its own comma,
    // so this call must write at least one member. They go out whether or not the session changed,
    // which is why the next line only clears the flag and ignores its result.
    append_counters(out);
    taken(session_changed_);
    rows("symbols", symbol_changes_.keys[c], symbols_,
         [&](const SymbolState& stats) { append_symbol(out, stats, false); });
    rows("positions", position_changes_.keys[c], positions_,
         [&](const PositionState& position) { append_position(out, position); });
    rows("pnl", pnl_changes_.keys[c], pnl_, [&](const PnlState& pnl) { append_pnl(out, pnl); });

    // The key list only tells whether any day changed. The flags pick the rows, so days go out in
    // table order, not in the order they changed.
    if (!day_changes_.keys[c].empty()) {
        out += ",\"daily\":[";
        bool first = true;
        for (std::size_t i = 0; i < days_.size(); ++i) {
            if (!taken(days_[i].changed)) continue;
            if (!first) out += ',';
            first = false;
            append_day(out, i);
        }
        out += ']';
        day_changes_.keys[c].clear();
    }

    bool any_candles = false;
    for (SymbolState& stats : symbols_) {
        bool symbol_open = false;
        for (std::size_t tf = 0; tf < kTimeframes; ++tf) {
            CandleBook& book = stats.books[tf];
            auto& keys = book.changes.keys[c];
            if (keys.empty()) continue;
            // The keys are candle start times; sorting them sends the candles oldest first.
            std::sort(keys.begin(), keys.end());
            // The symbol's object is opened at its first timeframe with changes, so symbols
            // without any leave no trace. The first such symbol also opens `candles`, later ones
            // add a comma.
            if (!symbol_open) {
                out += any_candles ? "," : ",\"candles\":{";
                json::append_string(out, stats.row.symbol);
                out += ":{";
                any_candles = symbol_open = true;
            } else {
                out += ',';
            }
            out += '"';
            out += kTimeframeInfo[tf].name;
            out += "\":[";
            bool first = true;
            for (const std::int64_t start : keys) {
                TrackedCandle* candle = find_candle(book, start);
                // A key whose candle is no longer found is skipped, and so is a repeated key,
                // since the first pass cleared the flag. The array may then end up empty.
                if (candle == nullptr || !taken(candle->changed)) continue;
                if (!first) out += ',';
                first = false;
                append_candle(out, candle->candle);
            }
            out += ']';
            keys.clear();
        }
        if (symbol_open) out += '}';
    }
    if (any_candles) out += '}';

    // Appended items: only the newest the summary shows (the page keeps no more).
    const auto appended = [&](std::string_view name, const auto& items, std::size_t shown,
                              auto&& write) {
        // Needs `items` sorted by seq. With 40 taken and items 38, 40, 41, 43, this lands on 41;
        // if `shown` is 1, the next step moves it on to 43.
        auto from =
            std::upper_bound(items.begin(), items.end(), taken_seq_[c],
                             [](std::uint64_t key, const auto& item) { return key < item.seq; });
        if (from == items.end()) return;
        if (static_cast<std::size_t>(items.end() - from) > shown) from = items.end() - shown;
        out += ",\"";
        out += name;
        out += "\":[";
        for (auto it = from; it != items.end(); ++it) {
            if (it != from) out += ',';
            write(out, *it);
        }
        out += ']';
    };
    appended("trades", trades_, limits_.trades, append_trade);
    appended("logs", logs_, limits_.log_lines, append_log);
    // Moved only after both lists, as trades and logs compare with the same value. Items left out
    // by the limit count as taken too and are not sent later.
    taken_seq_[c] = session_.seq;
    std::fill(std::begin(lost_[c]), std::end(lost_[c]), 0);

    if (taken(account_changed_)) {
        // The equity series grew by a few points, or was thinned: then it is sent whole.
        const SeriesState& series = equity_.state();
        // The size alone is not enough: 100 points sent, thinned to 50 and grown to 110 would look
        // like ten appended points, though the earlier ones had changed. The thinning count
        // catches that.
        const bool reset = equity_.thinnings() != delta_equity_thinnings_ ||
                           series.points.size() < delta_equity_points_;
        out += ",\"equity\":{";
        if (reset) out += "\"reset\":true,";
        out += "\"stride\":";
        json::append_integer(out, series.stride);
        out += ",\"skipped\":";
        json::append_integer(out, series.skipped);
        out += ",\"points\":[";
        // Without a reset, 120 points sent and 123 now held gives indexes 120 to 122; the comma
        // test compares with the same starting index. If no point was added, the array is empty
        // but stride and skipped are still written.
        for (std::size_t i = reset ? 0 : delta_equity_points_; i < series.points.size(); ++i) {
            if (i != (reset ? 0 : delta_equity_points_)) out += ',';
            out += '[';
            json::append_number(out, series.points[i].time);
            out += ',';
            json::append_number(out, series.points[i].value);
            out += ']';
        }
        out += "]}";
        // Remembered only when the series is written, so the next delta continues from what this
        // one sent.
        delta_equity_thinnings_ = equity_.thinnings();
        delta_equity_points_ = series.points.size();
        out += ",\"account\":";
        append_account(out);
    }
    // This and the three below are written whole whenever their flag is set, not as differences.
    if (taken(critical_changed_)) {
        out += ",\"critical\":";
        append_critical(out);
    }
    if (taken(message_changed_)) {
        out += ",\"message\":";
        append_message(out);
    }
    if (taken(figures_changed_)) {
        out += ",\"figures\":";
        append_figures(out);
    }
    if (taken(runs_changed_)) {
        out += ",\"runs\":";
        append_runs(out);
    }
    out += '}';
}

}  // namespace velmaris::stream
