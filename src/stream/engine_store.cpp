// The Engine's side of the session database: opening it and reading the
// earlier runs back into the history, building the batches the writer
// thread takes (events as the core takes them, the run's progress), handing
// them over without ever waiting on the core thread, and closing it.
#include <time.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "stream/engine.hpp"

namespace velmaris::stream {

namespace {

// The core retries a refused hand-over this soon, and says once that the
// writer falls behind when a batch has waited this long.
constexpr double kRetrySeconds = 0.05;
constexpr double kLagWarningSeconds = 10.0;

// The engines of this process with an open database, by its path. Never
// locked while an engine's lifecycle mutex is wanted (only the other way).
std::mutex& holders_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::map<std::string, Engine*>& holders() {
    static std::map<std::string, Engine*> engines;
    return engines;
}

double monotonic() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

void Engine::release_stopped_holder(const std::string& path) {
    Engine* holder = nullptr;
    {
        std::lock_guard lock(holders_mutex());
        auto found = holders().find(path);
        if (found != holders().end()) holder = found->second;
    }
    if (holder == nullptr) return;
    std::lock_guard lock(holder->lifecycle_mutex_);
    if (!holder->server_) holder->close_store_locked();
}

void Engine::close_all_stores() {
    std::vector<Engine*> engines;
    {
        std::lock_guard lock(holders_mutex());
        for (const auto& [path, engine] : holders()) engines.push_back(engine);
    }
    for (Engine* engine : engines) engine->close_store();
}

void Engine::open_store(const StoreSettings& settings) {
    store_path_ = settings.path;
    std::string warning;
    std::unique_ptr<Store> store = Store::open(settings, warning);
    StoredSession session;
    if (store) {
        ReadLimits limits;
        limits.events = identity_.history_events;
        limits.event_bytes = identity_.history_bytes;
        int code = store->read_session(limits, session);
        if (code == SQLITE_OK) code = store->begin_run(started_at_, session.last_seq + 1);
        if (code != SQLITE_OK) {
            warning = "the session database " + settings.path + " " + store->failure(code) +
                      "; this dashboard keeps its session in memory only and leaves the file as "
                      "it is";
            store.reset();
        }
    }
    if (!store) {
        store_warning_ = warning;
        logs_.push(30, warning);
        return;
    }
    // Everything the writer's thread may touch is in place before it starts.
    std::lock_guard lifecycle(lifecycle_mutex_);
    run_ = store->run();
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
    store_ = std::make_unique<StoreWriter>(std::move(store), logs_);
    if (int failure = store_->start([this] { persist_while_stopped(); }, kPersistSeconds);
        failure != 0) {
        store_.reset();
        store_warning_ = "the session database " + settings.path +
                         " has no writer (its thread did not start: " + std::strerror(failure) +
                         "); this dashboard keeps its session in memory only";
        logs_.push(30, store_warning_);
        return;
    }
    std::lock_guard lock(holders_mutex());
    holders()[store_path_] = this;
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
        batch_.clear();
        next_persist_ = now + kPersistSeconds;
        return;
    }
    if (fed_seq == handed_seq_ && !batch_.has_rows()) {
        next_persist_ = now + kPersistSeconds;
        return;
    }
    trim_batch();
    fill_progress(batch_);
    if (store_->offer(batch_)) {
        handed_seq_ = fed_seq;
        batch_.clear();
        refused_since_ = 0;
        next_persist_ = now + kPersistSeconds;
        return;
    }
    // The writer is still on the last batch: this one grows meanwhile.
    if (refused_since_ == 0) refused_since_ = now;
    if (!lag_warned_ && now - refused_since_ > kLagWarningSeconds) {
        lag_warned_ = true;
        logs_.push(30, "the session database " + store_path_ + " is written more slowly than " +
                           "the bot publishes (a batch has waited " +
                           std::to_string(static_cast<int>(now - refused_since_)) +
                           " s); its writes go on, in larger batches");
    }
    next_persist_ = now + kRetrySeconds;
}

// The writer thread, every kPersistSeconds: while no server runs, nothing
// else takes what bots publish, so the database stays as current as with one.
void Engine::persist_while_stopped() {
    std::unique_lock lock(lifecycle_mutex_, std::try_to_lock);
    // Busy starting or stopping: the next call will do.
    if (!lock.owns_lock() || server_ || !store_) return;
    take_remaining();
    persist(monotonic());
}

void Engine::take_remaining() {
    std::deque<EventRef> pending;
    std::vector<EventRef> retired;
    take_pending(pending, retired);
    feed(pending);
}

void Engine::close_store() {
    stop();
    std::lock_guard lock(lifecycle_mutex_);
    close_store_locked();
}

void Engine::close_store_locked() {
    if (!store_) return;
    // With no server running, only this thread touches the batch and the
    // summary now.
    take_remaining();
    trim_batch();
    fill_progress(batch_);
    batch_.run_ended = true;
    store_->finish(batch_);
    batch_.clear();
    store_.reset();
    store_closed_ = true;
    std::lock_guard lock(holders_mutex());
    auto found = holders().find(store_path_);
    if (found != holders().end() && found->second == this) holders().erase(found);
}

StoreStatus Engine::store_status() const {
    std::lock_guard lock(lifecycle_mutex_);
    StoreStatus status{store_path_, "off", store_warning_, {}};
    if (store_) {
        status.stats = store_->stats();
        status.state = status.stats.failed ? "failed" : "persisting";
        if (status.stats.failed) status.warning = store_->failure();
    } else if (store_closed_) {
        status.state = "closed";
    } else if (!store_path_.empty()) {
        status.state = "failed";
    }
    return status;
}

std::vector<RunRow> Engine::runs() const {
    std::vector<RunRow> runs;
    {
        std::lock_guard lock(lifecycle_mutex_);
        runs = earlier_runs_;
    }
    RunRow& current = runs.emplace_back();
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
