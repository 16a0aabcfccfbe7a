// What the session database writes only every few seconds, gathered on the
// writer thread between two writes: the events the history still holds and
// the summary's keyed rows (session, symbols, positions, P&L, days, candles,
// the latest message) with the run's progress. A row changed in many
// batches is written once, as the last batch left it; the trader's record
// (trades, log lines, account points) never waits here.
//
// Plain structs on the writer's thread only: no SQLite, no Python.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "stream/store/store.hpp"

namespace velmaris::stream {

class PendingSnapshot {
  public:
    // Takes `batch`'s events and keyed rows (a batch taken again, as a
    // retried write does, changes nothing). The events the history no
    // longer holds (older than its keep_events_from) go.
    void take(const StoreBatch& batch);
    // Written: the next rows start afresh.
    void clear();

    // The gathered rows as one batch (no appended rows in it).
    const StoreBatch& rows() const { return rows_; }
    bool empty() const { return !taken_; }

  private:
    StoreBatch rows_;
    bool taken_ = false;
    // Where a key's row is in rows_.summary, so that a later one replaces it
    // in place (its first appearance keeps its place: ordinals follow it).
    std::unordered_map<std::string, std::size_t> symbols_, positions_, pnl_, candles_;
    std::unordered_map<std::int64_t, std::size_t> days_;
};

}  // namespace velmaris::stream
