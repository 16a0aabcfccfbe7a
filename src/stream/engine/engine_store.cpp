// The Engine's side of the session database: reading the earlier runs back
// into the history when the engine is made, opening the file for writing
// while the server runs (if it is still this engine's to write), building
// the batches the writer thread takes (events as the core takes them, the
// run's progress), handing them over without ever waiting on the core
// thread, the last batch at the stop, and leaving the file to the parent in
// a forked child.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "stream/engine/engine.hpp"

namespace velmaris::stream {

namespace {

// The core retries a refused hand-over this soon, and says once that the
// writer falls behind when a batch has waited this long.
constexpr double kRetrySeconds = 0.05;
constexpr double kLagWarningSeconds = 10.0;

const char* const kMemoryOnly = "; this dashboard keeps its session in memory only";

}  // namespace

void Engine::fail_store(std::string warning) {
    store_state_ = StoreState::failed;
    aggregator.track(ChangeConsumer::store, false);
    batch_.clear();
    store_warning_ = warning;
    logs_.warn(std::move(warning));
}

void Engine::read_store(const StoreSettings& settings) {
    store_settings_ = settings;
    std::string warning;
    std::unique_ptr<Store> store = Store::open(settings, true, warning, &store_held_here_);
    if (!store) return fail_store(std::move(warning));
    StoredSession session;
    ReadLimits limits;
    limits.events = identity_.history_events;
    limits.event_bytes = identity_.history_bytes;
    limits.summary = aggregator.limits();
    if (int code = store->read_session(limits, session); code != SQLITE_OK) {
        return fail_store("the session database " + settings.path + " " + store->failure(code) +
                          kMemoryOnly + " and leaves the file as it is");
    }
    // Closed (and unlocked) until the server starts.
    store.reset();
    // The history the stream resumes from, as the last run left it; its
    // sequence numbers go on from there.
    for (StoredEvent& stored : session.events) {
        history_bytes_ += stored.json.size();
        history_.push_back(
            {make_event(stored.seq, stored.published_at, stored.json), stored.json.size()});
    }
    base_seq_ = session.last_seq;
    last_seq_.store(base_seq_, std::memory_order_release);
    fed_seq = handed_seq_ = base_seq_;
    earlier_runs_ = std::move(session.runs);
    // The summary as the last run left it, and this run after the earlier
    // ones (numbered as the aggregator numbers it: the last one + 1).
    aggregator.restore(session.summary);
    aggregator.start_run(started_at_);
    run_ = 1;
    for (const StoredRun& run : earlier_runs_) run_ = std::max(run_, run.run + 1);
    // From here on, every change is the database's to take.
    aggregator.track(ChangeConsumer::store, true);
    store_state_ = StoreState::closed;
}

bool Engine::take_store_over() {
    std::lock_guard lock(lifecycle_mutex_);
    if (running() || store_state_ != StoreState::failed || !store_held_here_ ||
        last_seq() != base_seq_ || store_)
        return false;
    // Nothing was published, so the history and the summary are still as
    // construction left them: the file's read back replaces them whole.
    logs_.retract(store_warning_);
    store_warning_.clear();
    store_held_here_ = false;
    store_state_ = StoreState::off;
    read_store(store_settings_);
    return store_state_ == StoreState::closed;
}

void Engine::attach_store() {
    if (store_state_ != StoreState::closed) return;
    std::string warning;
    std::unique_ptr<Store> store = Store::open(store_settings_, false, warning);
    if (!store) return fail_store(std::move(warning));
    std::string refusal;
    int code =
        store->claim_run(run_, started_at_, base_seq_ + 1, store_claimed_, handed_seq_, refusal);
    if (code != SQLITE_OK || !refusal.empty()) {
        return fail_store("the session database " + store_settings_.path + " " +
                          (refusal.empty() ? store->failure(code) : refusal) + kMemoryOnly +
                          " and leaves the file as it is");
    }
    store_claimed_ = true;
    auto writer = std::make_unique<StoreWriter>(std::move(store), logs_);
    if (int failure = writer->start(); failure != 0) {
        return fail_store("the session database " + store_settings_.path +
                          " has no writer (its thread did not start: " + std::strerror(failure) +
                          ")" + kMemoryOnly);
    }
    store_ = std::move(writer);
    store_state_ = StoreState::persisting;
    next_persist_ = 0;
    refused_since_ = 0;
}

void Engine::detach_store() {
    if (!store_) return;
    // With no server running, only this thread touches the batch and the
    // summary now. The last batch carries the charts' series too, for a
    // next run that starts from this clean close.
    take_remaining();
    aggregator.take_changes(ChangeConsumer::store, batch_.summary);
    note_lost_rows(batch_.summary);
    {
        ChangeSet everything;
        aggregator.dump(everything);
        batch_.series = std::move(everything.symbols);
    }
    trim_batch();
    fill_progress(batch_);
    batch_.run_ended = true;
    store_->finish(batch_);
    batch_.clear();
    if (!store_->failed()) handed_seq_ = fed_seq;
    const StoreStats stats = store_->stats();
    earlier_stats_.batches += stats.batches;
    earlier_stats_.events += stats.events;
    earlier_stats_.written_seq = std::max(earlier_stats_.written_seq, stats.written_seq);
    earlier_stats_.refused += stats.refused;
    earlier_stats_.write_seconds += stats.write_seconds;
    earlier_stats_.slowest_batch = std::max(earlier_stats_.slowest_batch, stats.slowest_batch);
    if (stats.failed) {
        store_state_ = StoreState::failed;
        store_warning_ = store_->failure();
        aggregator.track(ChangeConsumer::store, false);
    } else {
        store_state_ = StoreState::closed;
    }
    store_.reset();
}

// Payloads the file has not had while no server runs (published before the
// first start, after a start that failed, or since the last stop) are
// written as a run of their own, opened, claimed and ended as a start and a
// stop would. When they cannot be (the file is another dashboard's now, or
// failed already), one line on standard error says how many were not
// saved: no log thread runs to show a warning, and the process may be
// exiting.
void Engine::save_while_stopped() {
    const std::uint64_t last = last_seq();
    std::uint64_t saved = stopped_seq_;
    if (store_state_ == StoreState::closed) {
        if (last == handed_seq_) return;
        saved = handed_seq_;
        attach_store();
        if (store_state_ == StoreState::persisting) detach_store();
        if (store_state_ != StoreState::failed) {
            stopped_seq_ = fed_seq;
            return;
        }
        saved = std::max(saved, earlier_stats_.written_seq);
    } else if (store_state_ != StoreState::failed || ran_) {
        return;
    }
    if (last <= saved || unsaved_warned_) return;
    unsaved_warned_ = true;
    const std::string line = "velmaris dashboard: warning: " + std::to_string(last - saved) +
                             " payloads published while the dashboard was stopped were not "
                             "saved: " +
                             store_warning_ + "\n";
    ssize_t written = write(STDERR_FILENO, line.data(), line.size());
    (void)written;  // nowhere else to say it
}

void Engine::abandon_store_in_forked_child() {
    if (store_) {
        // No SQLite call here: the store is set aside, for the child's own
        // open of the file to forget (without touching the parent's file)
        // before it opens it afresh, once the parent has let it go.
        Store::inherit_in_forked_child(store_->take_store_in_forked_child());
        (void)store_.release();  // leaked on purpose: its thread does not exist here
        batch_.clear();
    }
    aggregator.track(ChangeConsumer::store, false);
    if (store_state_ != StoreState::off) {
        store_state_ = StoreState::off;
        store_warning_ = "the session database " + store_settings_.path +
                         " is this process's parent's: a forked child" + kMemoryOnly;
    }
}

void Engine::feed(const std::deque<EventRef>& events) {
    if (events.empty()) return;
    for (const EventRef& event : events)
        aggregator.add(event->json(), event->seq, event->published_at);
    fed_seq = events.back()->seq;
    if (!store_ || store_->failed()) return;
    for (const EventRef& event : events) {
        batch_.events.push_back(event);
        batch_.event_bytes += event->json_size;
    }
    // Bounded at any publish rate, not only when the next hand-over trims
    // it: past twice the history's bounds (so a cut is rare and takes many
    // events at once), what the history cannot hold any more goes.
    if (batch_.events.size() > 2 * identity_.history_events ||
        batch_.event_bytes > 2 * identity_.history_bytes)
        cut_batch_to_history_bounds();
}

// The history holds every sequence number from its oldest to the last one
// published, at most history_events of them and history_bytes of JSON (one
// at least). So an event of the batch older than its newest history_events,
// or than the newest events within history_bytes, has left the history
// already: dropping it is what trim_batch() would do at the hand-over.
// Needs no history lock.
void Engine::cut_batch_to_history_bounds() {
    std::size_t kept = 0, bytes = 0;
    for (auto it = batch_.events.rbegin(); it != batch_.events.rend(); ++it) {
        if (kept == identity_.history_events ||
            (kept > 0 && bytes + (*it)->json_size > identity_.history_bytes))
            break;
        ++kept;
        bytes += (*it)->json_size;
    }
    batch_.events.erase(batch_.events.begin(),
                        batch_.events.end() - static_cast<std::ptrdiff_t>(kept));
    batch_.event_bytes = bytes;
}

void Engine::fill_progress(StoreBatch& batch) {
    batch.last_seq = fed_seq;
    batch.published = fed_seq - base_seq_;
    batch.at = wall_clock();
}

// Events the history no longer holds are not written (or are deleted).
void Engine::trim_batch() {
    std::uint64_t oldest;
    {
        std::lock_guard lock(history_mutex_);
        oldest = history_.empty() ? last_seq_.load(std::memory_order_relaxed) + 1
                                  : history_.front().event->seq;
    }
    batch_.keep_events_from = oldest;
    auto kept = std::find_if(batch_.events.begin(), batch_.events.end(),
                             [oldest](const EventRef& event) { return event->seq >= oldest; });
    for (auto it = batch_.events.begin(); it != kept; ++it) batch_.event_bytes -= (*it)->json_size;
    batch_.events.erase(batch_.events.begin(), kept);
}

void Engine::persist(double now) {
    if (!store_ || now < next_persist_) return;
    if (store_->failed()) {
        aggregator.track(ChangeConsumer::store, false);
        batch_.clear();
        next_persist_ = now + kPersistSeconds;
        return;
    }
    // The summary's changes are taken only when the writer can have them:
    // until then its marks coalesce them (a row changed many times is
    // written once).
    if (!store_->ready()) {
        // The writer is still on the last batch: the events pile up
        // meanwhile, within the history's bounds.
        trim_batch();
        if (refused_since_ == 0) refused_since_ = now;
        if (!lag_warned_ && now - refused_since_ > kLagWarningSeconds) {
            lag_warned_ = true;
            logs_.warn("the session database " + store_settings_.path +
                       " is written more slowly than the bot publishes (a batch has "
                       "waited " +
                       std::to_string(static_cast<int>(now - refused_since_)) +
                       " s); its writes go on, in larger batches");
        }
        next_persist_ = now + kRetrySeconds;
        return;
    }
    refused_since_ = 0;
    next_persist_ = now + kPersistSeconds;
    if (fed_seq == handed_seq_ && batch_.events.empty()) return;
    aggregator.take_changes(ChangeConsumer::store, batch_.summary);
    note_lost_rows(batch_.summary);
    trim_batch();
    fill_progress(batch_);
    // Only this thread fills the slot: the writer stays ready until then.
    if (store_->offer(batch_)) {
        handed_seq_ = fed_seq;
        batch_.clear();
    }
}

// Appended rows (trades, log lines, account points) the aggregator let go
// before the writer could take them: said once, and counted.
void Engine::note_lost_rows(const ChangeSet& rows) {
    const std::uint64_t lost = rows.lost_trades + rows.lost_logs + rows.lost_equity;
    if (lost == 0 || lost_warned_) return;
    lost_warned_ = true;
    logs_.warn("the session database " + store_settings_.path + " missed " +
               std::to_string(rows.lost_trades) + " trades, " + std::to_string(rows.lost_logs) +
               " log lines and " + std::to_string(rows.lost_equity) +
               " account points that left memory before the writer could take them "
               "(it fell that far behind)");
}

void Engine::take_remaining() {
    std::deque<EventRef> pending;
    std::vector<EventRef> retired;
    take_pending(pending, retired);
    feed(pending);
}

StoreStatus Engine::store_status() const {
    std::lock_guard lock(lifecycle_mutex_);
    StoreStatus status{store_settings_.path, "off", store_warning_, earlier_stats_};
    switch (store_state_) {
        case StoreState::off:
            break;
        case StoreState::closed:
            status.state = "closed";
            break;
        case StoreState::persisting:
            status.state = "persisting";
            break;
        case StoreState::failed:
            status.state = "failed";
            break;
    }
    if (store_) {
        const StoreStats now = store_->stats();
        status.stats.batches += now.batches;
        status.stats.events += now.events;
        status.stats.written_seq = std::max(status.stats.written_seq, now.written_seq);
        status.stats.refused += now.refused;
        status.stats.write_seconds += now.write_seconds;
        status.stats.slowest_batch = std::max(status.stats.slowest_batch, now.slowest_batch);
        if (now.failed) {
            status.state = "failed";
            status.warning = store_->failure();
        }
    }
    return status;
}

std::vector<StoredRun> Engine::runs() const {
    std::vector<StoredRun> runs;
    {
        std::lock_guard lock(lifecycle_mutex_);
        runs = earlier_runs_;
    }
    StoredRun& current = runs.emplace_back();
    current.run = run_;
    current.started_at = started_at_;
    current.first_seq = base_seq_ + 1;
    current.last_seq = last_seq();
    current.published = published();
    current.last_seen_at = wall_clock();
    return runs;
}

void Engine::descriptors(std::vector<int>& out) const {
    out.clear();
    if (wake_fd_ >= 0) out.push_back(wake_fd_);
    std::lock_guard lock(lifecycle_mutex_);
    if (store_) out.insert(out.end(), store_->descriptors().begin(), store_->descriptors().end());
}

}  // namespace velmaris::stream
