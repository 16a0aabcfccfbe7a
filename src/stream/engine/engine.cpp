#include "stream/engine/engine.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace velmaris::stream {

// -- log queue ------------------------------------------------------------

void LogQueue::push(int level, std::string message, bool database) {
    {
        std::lock_guard lock(mutex_);
        if (records_.size() >= capacity) {
            ++dropped_;
            dropped_total_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        records_.push_back({level, std::move(message), database});
    }
    ready_.notify_one();
}

std::vector<LogRecord> LogQueue::take(bool wait) {
    std::unique_lock lock(mutex_);
    if (wait) {
        ready_.wait(lock, [this] { return interrupted_ || !records_.empty(); });
        // Let a burst gather so Python wakes once for many records.
        ready_.wait_for(lock, std::chrono::milliseconds(250), [this] { return interrupted_; });
    }
    interrupted_ = false;
    std::vector<LogRecord> taken;
    taken.swap(records_);
    if (dropped_ != 0) {
        taken.push_back(
            {30, std::to_string(dropped_) +
                     " log records of the server core were dropped (too many at once)"});
        dropped_ = 0;
    }
    return taken;
}

void LogQueue::retract(const std::string& message) {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(records_.begin(), records_.end(), [&](const LogRecord& record) {
        return record.database && record.message == message;
    });
    if (found != records_.end()) records_.erase(found);
}

void LogQueue::interrupt() {
    {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
    }
    ready_.notify_all();
}

namespace {

// Most events the history hands to the core for release between two takes.
constexpr std::size_t kRetiredLimit = 8192;

// Events dropped under the history lock, released once it is unlocked;
// past a few, the rest are released on the spot.
class EvictedEvents {
  public:
    void add(EventRef event) {
        if (count_ < kSlots) slots_[count_++] = std::move(event);
    }

  private:
    static constexpr int kSlots = 4;
    EventRef slots_[kSlots];
    int count_ = 0;
};

}  // namespace

// -- engine -----------------------------------------------------------------

Engine::Engine(Identity identity, const StoreSettings& store)
    : aggregator(identity.summary), identity_(std::move(identity)), started_at_(wall_clock()) {
    // Room for the core to take events late (while stopped, or busy) without
    // skipping any: a few histories' worth.
    pending_events_limit_ = std::max<std::size_t>(4096, 4 * identity_.history_events);
    pending_bytes_limit_ = 2 * identity_.history_bytes + identity_.max_payload_bytes;
    error_ = open_wake_fd();
    register_engine(this);
    if (error_ != 0) return;
    // A run is this core's life: the session database, when there is one,
    // restores the earlier ones and opens this one after them.
    if (!store.path.empty()) {
        // A fork meanwhile waits for the file to be read and closed.
        std::lock_guard lifecycle(lifecycle_mutex_);
        read_store(store);
    }
    if (store_state_ != StoreState::closed) aggregator.start_run(started_at_);
    stopped_seq_ = fed_seq;
}

Engine::~Engine() {
    stop();
    unregister_engine(this);
    if (wake_fd_ >= 0) close(wake_fd_);
}

int Engine::open_wake_fd() {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return wake_fd_ < 0 ? errno : 0;
}

std::uint64_t Engine::publish(std::string_view json) {
    double now = wall_clock();
    // Freed after the lock is released (two at most in the steady state).
    EvictedEvents evicted;
    std::uint64_t seq;
    bool pending_is_filling = false;
    {
        std::lock_guard lock(history_mutex_);
        seq = last_seq_.load(std::memory_order_relaxed) + 1;
        EventRef event = make_event(seq, now, json);
        pending_.push_back(event);
        pending_bytes_ += json.size();
        while (pending_.size() > 1 &&
               (pending_.size() > pending_events_limit_ || pending_bytes_ > pending_bytes_limit_)) {
            pending_bytes_ -= pending_.front()->json_size;
            evicted.add(std::move(pending_.front()));
            pending_.pop_front();
        }
        // A core that is not waiting for events still takes them in time.
        pending_is_filling = pending_.size() == pending_events_limit_ / 4;
        history_.push_back({std::move(event), json.size()});
        history_bytes_ += json.size();
        while (history_.size() > 1 && (history_.size() > identity_.history_events ||
                                       history_bytes_ > identity_.history_bytes)) {
            history_bytes_ -= history_.front().json_size;
            // Left to a running core, unless it has fallen far behind.
            if (running_.load(std::memory_order_relaxed) && retired_.size() < kRetiredLimit)
                retired_.push_back(std::move(history_.front().event));
            else
                evicted.add(std::move(history_.front().event));
            history_.pop_front();
        }
        last_seq_.store(seq, std::memory_order_seq_cst);
    }
    // Paired with request_wake(): either the core sees the new sequence
    // number before it sleeps, or this sees its request and wakes it.
    if ((wake_wanted_.load(std::memory_order_seq_cst) && wake_wanted_.exchange(false)) ||
        pending_is_filling) {
        std::uint64_t one = 1;
        ssize_t written = write(wake_fd_, &one, sizeof one);
        (void)written;  // EAGAIN: the counter is saturated, a wake-up is pending anyway
    }
    return seq;
}

bool Engine::request_wake(std::uint64_t seen) {
    wake_wanted_.store(true, std::memory_order_seq_cst);
    if (last_seq_.load(std::memory_order_seq_cst) != seen) {
        wake_wanted_.store(false);
        return false;
    }
    return true;
}

void Engine::events_after(std::uint64_t seq, std::vector<EventRef>& out,
                          std::uint64_t& oldest) const {
    out.clear();
    std::lock_guard lock(history_mutex_);
    oldest = history_.empty() ? 0 : history_.front().event->seq;
    if (history_.empty() || history_.back().event->seq <= seq) return;
    std::size_t start = seq + 1 <= oldest ? 0 : static_cast<std::size_t>(seq + 1 - oldest);
    out.reserve(history_.size() - start);
    for (std::size_t i = start; i < history_.size(); ++i) out.push_back(history_[i].event);
}

void Engine::take_pending(std::deque<EventRef>& out, std::vector<EventRef>& retired) {
    out.clear();
    retired.clear();
    std::lock_guard lock(history_mutex_);
    out.swap(pending_);
    pending_bytes_ = 0;
    // The two vectors trade places, so neither side allocates in the steady state.
    retired.swap(retired_);
}

bool Engine::running() const {
    return running_.load(std::memory_order_acquire);
}

int Engine::start(int listen_fd, RunSettings settings, MakeServerRun make_run) {
    std::lock_guard lock(lifecycle_mutex_);
    if (server_ || wake_fd_ < 0) {
        close(listen_fd);
        return server_ ? EALREADY : error_;
    }
    // Wake-ups counted while no server ran mean nothing now.
    std::uint64_t stale;
    while (read(wake_fd_, &stale, sizeof stale) > 0) {
    }
    run_started_at_.store(wall_clock(), std::memory_order_relaxed);
    // The database is written while the server runs: opened before its thread starts.
    attach_store();
    std::unique_ptr<ServerRun> server = make_run(*this, listen_fd, std::move(settings));
    int failure = server->start();
    if (failure != 0) {
        detach_store();
        return failure;
    }
    server_ = std::move(server);
    ran_ = true;
    running_.store(true, std::memory_order_release);
    return 0;
}

void Engine::stop() {
    std::lock_guard lock(lifecycle_mutex_);
    if (!server_) return save_while_stopped();
    server_->stop();
    server_.reset();
    wake_wanted_.store(false);
    reset_stream_clients();
    running_.store(false, std::memory_order_release);
    {
        // Publishers release what the history lets go from now on.
        std::vector<EventRef> retired;
        std::lock_guard history(history_mutex_);
        retired.swap(retired_);
    }
    // What was published up to the stop reaches the database, which closes.
    detach_store();
    stopped_seq_ = fed_seq;
}

}  // namespace velmaris::stream
