// The server core's state shared between the publishing threads and the
// core's own thread: the bounded history of events, the wake-up protocol,
// the queue of log records, the lifecycle of one run of the server, the
// session database (read back when the engine is made, written by its
// writer thread from batches the core thread hands over), and what fork()
// must do with all of it (engines.cpp).
//
// No Python object is ever touched here; the type in python/core_type.cpp is the
// only bridge to the interpreter.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stream/session/aggregate.hpp"
#include "stream/session/event.hpp"
#include "stream/store/store.hpp"
#include "stream/store/writer.hpp"

namespace velmaris::stream {

// Fixed for the life of a core (it survives stop/start, as its state does).
struct Identity {
    std::string bot_id;
    std::string state_fields;  // JSON members opening /api/state: "bot_id":...,"symbols":[...],...
    Bytes page;
    std::string page_policy;  // Content-Security-Policy of the page
    std::string host_alias;   // the configured host, lower case: also a name of this machine
    std::size_t history_events = 1000;
    std::size_t history_bytes = 8 * 1024 * 1024;
    std::size_t max_payload_bytes = 4 * 1024 * 1024;
    std::string version;      // the package's version, for /metrics
    AggregateLimits summary;  // the session summary's bounds (max_symbols is a setting)
};

// Chosen at each start().
struct RunSettings {
    bool loopback_only = true;  // the Host check applies
    std::string token;          // required credential when not empty
    int log_level = 30;         // Python logging levels
    double header_timeout = 5.0;
    double idle_timeout = 15.0;
    double stall_timeout = 20.0;
    std::size_t max_connections = 4096;
    std::size_t queue_events = 1000;
    std::size_t queue_bytes = 4 * 1024 * 1024;
};

struct LogRecord {
    int level;
    std::string message;
    bool database = false;  // a warning about the session database
};

// Log records from the core thread, taken by Python in batches; the
// session database's writer warns through it (StoreWarnings), and so does
// the engine's side of the database: those records are marked, so that
// Python can still show them when its log cannot be written.
class LogQueue final : public StoreWarnings {
  public:
    static constexpr std::size_t capacity = 1000;

    void push(int level, std::string message, bool database = false);
    void warn(std::string message) override { push(30, std::move(message), true); }
    // Waits until records are queued (then a little longer, so they come in
    // batches) or until interrupt(); returns what is queued.
    std::vector<LogRecord> take(bool wait);
    void interrupt();
    // Takes back a database warning still queued with this text.
    void retract(const std::string& message);
    // Records dropped because the queue was full, since the queue was made.
    std::uint64_t dropped_total() const { return dropped_total_.load(std::memory_order_relaxed); }

    // fork(): held across it, then released in the parent; in the child,
    // where no thread waits any more, made afresh and emptied (its records
    // are the parent's to write).
    void lock_for_fork() { mutex_.lock(); }
    void unlock_after_fork() { mutex_.unlock(); }
    void reset_in_forked_child();

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<LogRecord> records_;
    std::size_t dropped_ = 0;  // since the last take(), which reports them
    bool interrupted_ = false;
    std::atomic<std::uint64_t> dropped_total_{0};
};

class Engine;

// One run of the server core as the engine starts, stops and forks it. The
// server (http/server.hpp) implements it; start() makes one with the factory
// its caller gives, so the engine never includes the server.
class ServerRun {
  public:
    virtual ~ServerRun() = default;
    virtual int start() = 0;  // 0 or an errno value
    virtual void stop() = 0;  // closes everything and joins
    // In a child made by fork() (the thread is the parent's): closes this
    // process's copies of the run's descriptors.
    virtual void close_descriptors_in_forked_child() = 0;
    // fork(): holds the run's other threads (beside the core's) still
    // between two calls into a library, and lets them go in the parent.
    virtual void hold_for_fork() {}
    virtual void release_after_fork() {}
};
using MakeServerRun = std::unique_ptr<ServerRun> (*)(Engine& engine, int listen_fd,
                                                     RunSettings settings);

// Where the session is kept, as Core.store_status() reports it.
struct StoreStatus {
    std::string path;     // empty when persistence is off
    const char* state;    // "off", "closed", "persisting" or "failed"
    std::string warning;  // why it failed (or is off in a forked child), if it did
    StoreStats stats;     // the writers' counters, over every run of the server
};

class Engine {
  public:
    // With a database path in `store`, reads the session database back
    // (the history, the sequence numbers and the earlier runs), then closes
    // it: the file is open, locked and written only while the server runs.
    // A failure gives one warning in the log queue; the engine then keeps
    // its session in memory.
    explicit Engine(Identity identity, const StoreSettings& store = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Whether construction got its wake-up descriptor (errno otherwise).
    int error() const { return error_; }

    // Any thread. Records one payload and wakes the core if it waits for
    // events. Returns the payload's sequence number.
    std::uint64_t publish(std::string_view json);

    // Sequence numbers continue from earlier runs' (read back from the
    // database); `published` counts this run's payloads only.
    std::uint64_t last_seq() const { return last_seq_.load(std::memory_order_acquire); }
    std::uint64_t base_seq() const { return base_seq_; }
    std::uint64_t published() const { return last_seq() - base_seq_; }
    std::size_t stream_clients() const { return stream_clients_.load(std::memory_order_relaxed); }
    bool running() const;

    // Serves on `listen_fd` (a listening socket this call takes over, even
    // on failure) on a new thread, a run made by `make_run`. Returns 0 or an
    // errno value.
    int start(int listen_fd, RunSettings settings, MakeServerRun make_run);
    // Closes every connection and the listener and joins the thread, then
    // writes the last batch. Stopped already, it writes to the session
    // database what was published since the last stop (or ever, if the
    // server never ran), as a run of its own.
    void stop();

    double heartbeat() const { return heartbeat_.load(std::memory_order_relaxed); }
    void set_heartbeat(double seconds) { heartbeat_.store(seconds, std::memory_order_relaxed); }

    LogQueue& logs() { return logs_; }
    // Records of the dashboard's own log that its handler could not write
    // (counted on the Python side, which writes them); any thread.
    void count_unwritten_log_records(std::uint64_t count) {
        unwritten_log_records_.fetch_add(count, std::memory_order_relaxed);
    }
    std::uint64_t unwritten_log_records() const {
        return unwritten_log_records_.load(std::memory_order_relaxed);
    }
    // Wall-clock time the current (or last) run started, 0 before the first.
    double run_started_at() const { return run_started_at_.load(std::memory_order_relaxed); }
    const Identity& identity() const { return identity_; }

    // -- used by the core thread --------------------------------------
    // Events newer than `seq` in order, and the oldest sequence number the
    // history still holds (0 if empty).
    void events_after(std::uint64_t seq, std::vector<EventRef>& out, std::uint64_t& oldest) const;
    // Every event published since the last call, in order (bounded: if the
    // core falls that far behind, the oldest are skipped and show as a gap),
    // and the events the history let go meanwhile, for the core to release:
    // so a publisher never touches an old event's memory again.
    void take_pending(std::deque<EventRef>& out, std::vector<EventRef>& retired);
    int wake_fd() const { return wake_fd_; }
    // Asks publishers to signal the wake-up descriptor from now on; false if
    // events arrived since `seen` (then the caller must not sleep).
    bool request_wake(std::uint64_t seen);
    void cancel_wake() { wake_wanted_.store(false); }
    void count_stream_client(int delta) {
        stream_clients_.fetch_add(static_cast<std::size_t>(delta));
    }
    void reset_stream_clients() { stream_clients_.store(0); }
    // Sequence number of the last event the core has taken; lives across runs.
    std::uint64_t fed_seq = 0;
    // The session summary (/api/state's "summary", /metrics), fed every event
    // once in order; touched by the core thread only.
    Aggregator aggregator;

    // engine_store.cpp. Hands taken events to the summary and to the next
    // batch for the database; core thread (or start/stop, with no server
    // thread running).
    void feed(const std::deque<EventRef>& events);
    // Core thread, every turn of its loop: hands the batch to the writer at
    // most every kPersistSeconds, if the writer took the last one.
    void persist(double now);
    bool persisting() const { return store_ != nullptr; }
    // Core thread: whether the writer is writing the file (it has not failed).
    bool writing() const { return store_ != nullptr && !store_->failed(); }
    // Core thread: the next persist() hands the batch over without waiting
    // for its interval (a download from the file wants what came last).
    void persist_soon(double now) { next_persist_ = std::min(next_persist_, now); }
    // The session database's path (empty when persistence is off); fixed
    // when the engine is made.
    const std::string& store_path() const { return store_settings_.path; }
    static constexpr double kPersistSeconds = 0.5;

    // Any thread.
    StoreStatus store_status() const;
    // Earlier runs (from the database) and this one, oldest first.
    std::vector<StoredRun> runs() const;
    // A stopped engine whose file was refused it at construction because a
    // dashboard of this process held it, and that has published nothing
    // since: reads the file back again, as construction does, for a
    // dashboard that takes it over once the other has let it go. Its first
    // refusal's warning is taken back (unless the log took it already).
    // Whether the file is now this engine's (false, with nothing changed,
    // where the engine is not such a one; a new refusal warns as ever).
    bool take_store_over();
    // Descriptors the engine owns (the wake-up eventfd and, while the server
    // runs with a database, its lock file, the database and its WAL and
    // shared-memory files); all are O_CLOEXEC. A child forked without exec
    // must close them.
    void descriptors(std::vector<int>& out) const;

    // Stops every core (at process exit): each writes its last batch, the
    // stopped ones what was published while they were stopped.
    static void stop_all();

    // -- fork() (engines.cpp) ---------------------------------------------
    // The process's engines are held still across fork(): no start or stop
    // under way, the core thread between two turns of its loop, the history
    // and the log queue unlocked by everyone else. The parent then carries
    // on; the child, where no thread of the engine exists, closes its copies
    // of the engine's descriptors and keeps a stopped engine that can start
    // again (see close_descriptors_in_forked_child). Once per process; 0 or
    // an errno value.
    static int register_fork_handlers();
    // Held by the core thread through each turn of its loop, released only
    // while it waits for events: fork() takes it to hold the core still with
    // its state whole, without waking an idle core.
    std::mutex& core_turn() { return core_turn_mutex_; }

  private:
    // engine_store.cpp; lifecycle_mutex_ held for all of them.
    // Construction: reads the file back and closes it.
    void read_store(const StoreSettings& settings);
    // start(): opens the file for writing (if it is still this engine's to
    // write: nobody wrote it since) and starts the writer; stop(): takes what
    // is left, writes the last batch, records the run as ended and closes it.
    void attach_store();
    void detach_store();
    void take_remaining();  // no server running
    // stop() with no server running: writes what the file has not had yet
    // (one warning on standard error, with the count, if it cannot).
    void save_while_stopped();
    void fail_store(std::string warning);
    // In a forked child: leaves the writer (whose thread is the parent's)
    // alone, never to be touched, freed or closed, and sets its store aside
    // as inherited (Store::inherit_in_forked_child: no SQLite call); the
    // file stays the parent's.
    void abandon_store_in_forked_child();
    void fill_progress(StoreBatch& batch);
    void trim_batch();
    void cut_batch_to_history_bounds();
    void note_lost_rows(const ChangeSet& rows);

    Identity identity_;
    int error_ = 0;
    int wake_fd_ = -1;

    mutable std::mutex history_mutex_;
    // An event's size is kept beside it, so dropping an old one never reads
    // its (long cold) memory on the publisher's thread.
    struct HistoryEntry {
        EventRef event;
        std::size_t json_size;
    };
    std::deque<HistoryEntry> history_;  // guarded by history_mutex_
    std::size_t history_bytes_ = 0;     // guarded by history_mutex_
    std::deque<EventRef> pending_;      // guarded by history_mutex_: not yet taken by the core
    std::size_t pending_bytes_ = 0;     // guarded by history_mutex_
    std::vector<EventRef> retired_;     // guarded by history_mutex_: for the core to release
    std::size_t pending_events_limit_ = 0;
    std::size_t pending_bytes_limit_ = 0;
    std::atomic<std::uint64_t> last_seq_{0};
    std::uint64_t base_seq_ = 0;  // the last seq of earlier runs

    std::atomic<bool> wake_wanted_{false};
    std::atomic<std::size_t> stream_clients_{0};
    std::atomic<double> heartbeat_{4.0};
    std::atomic<std::uint64_t> unwritten_log_records_{0};
    std::atomic<double> run_started_at_{0.0};

    mutable std::mutex lifecycle_mutex_;
    std::unique_ptr<ServerRun> server_;  // guarded by lifecycle_mutex_
    std::atomic<bool> running_{false};
    LogQueue logs_;

    // The session database. The writer exists while the server runs;
    // store_ changes only under lifecycle_mutex_ with no server thread
    // running, and the batch being built is the core thread's while one runs
    // (like the aggregator).
    enum class StoreState : std::uint8_t { off, closed, persisting, failed };
    StoreSettings store_settings_;
    StoreState store_state_ = StoreState::off;  // guarded by lifecycle_mutex_
    std::string store_warning_;                 // guarded by lifecycle_mutex_
    bool store_held_here_ = false;  // guarded by lifecycle_mutex_: refused for this process's lock
    StoreStats earlier_stats_;      // guarded by lifecycle_mutex_: of the runs before
    std::unique_ptr<StoreWriter> store_;
    bool store_claimed_ = false;  // this engine's run is recorded in the file
    StoreBatch batch_;
    std::uint64_t handed_seq_ = 0;  // last seq handed to the writer
    double next_persist_ = 0;
    double refused_since_ = 0;  // when the writer first refused the current batch
    bool lag_warned_ = false;
    bool lost_warned_ = false;
    // The last seq the last run took (or the file held, before the first
    // run): what follows was published while stopped.
    std::uint64_t stopped_seq_ = 0;
    bool unsaved_warned_ = false;  // said on standard error that some were not saved
    // A server ran since the file was refused: its log had the warning, which
    // said the session stays in memory; nothing to add at a later stop.
    bool ran_ = false;
    std::vector<StoredRun> earlier_runs_;
    std::int64_t run_ = 1;
    double started_at_ = 0;

    std::mutex core_turn_mutex_;

    // Every engine of the process, for stop_all() and fork() (engines.cpp).
    Engine* registry_next_ = nullptr;
    Engine* registry_previous_ = nullptr;
    static void register_engine(Engine* engine);
    static void unregister_engine(Engine* engine);

    void prepare_fork();
    void resume_after_fork();
    void reset_in_forked_child();
    void close_descriptors_in_forked_child();
    int open_wake_fd();
    static void prepare_fork_of_all();
    static void resume_all_after_fork();
    static void reset_all_in_forked_child();
};

}  // namespace velmaris::stream
