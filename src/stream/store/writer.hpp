// The session database's writer: a native thread (`velmaris-store`) that
// takes one batch at a time from the core and writes it in one transaction
// (the trader's record each time, a snapshot of the rest every
// kSnapshotSeconds and once the bot has gone quiet), and enforces retention. The core hands a batch
// over by swapping it into the writer's slot under a short lock, and only when the slot is empty:
// it never waits for a write. A write that fails for good (a full disk, an
// I/O error) gives one warning and the writer stops persisting; the
// dashboard goes on in memory. So does a file deleted or replaced under the
// bot: before each batch the writer stat()s the path against the file it
// opened (a microsecond or two a batch, on its own thread).
//
// Never touches a Python object or takes the interpreter lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "stream/store/store.hpp"

namespace velmaris::stream {

// Where the writer's warnings go: its owner implements it (the engine's log
// queue), so that the store never includes the engine. warn() is called on
// the writer's thread and must neither block for long nor call back.
class StoreWarnings {
  public:
    virtual void warn(std::string message) = 0;

  protected:
    ~StoreWarnings() = default;
};

struct StoreStats {
    std::uint64_t batches = 0;      // transactions written
    std::uint64_t events = 0;       // events written
    std::uint64_t written_seq = 0;  // last seq of the last snapshot written
    std::uint64_t refused = 0;      // batches offered while the writer was busy
    double write_seconds = 0;       // time spent writing (wall clock)
    double slowest_batch = 0;       // seconds
    bool failed = false;            // stopped persisting after an error
};

class StoreWriter {
  public:
    StoreWriter(std::unique_ptr<Store> store, StoreWarnings& warnings);
    ~StoreWriter();  // finish()
    StoreWriter(const StoreWriter&) = delete;
    StoreWriter& operator=(const StoreWriter&) = delete;

    int start();  // 0 or an errno value

    // Core thread: whether the writer took the last batch (a refusal is
    // counted if not), so that the next one may be built and offered.
    bool ready();
    // Hands `batch` over if the writer took the last one (the writer's
    // emptied slot comes back in `batch`); false if it is busy.
    bool offer(StoreBatch& batch);
    // Waits for the slot to empty (a batch being written at most), then
    // hands `batch` over. For stopping, where a short wait is fine.
    void hand(StoreBatch& batch);
    // Hands `batch` over (as hand()) and waits until the writer has written
    // it and stopped; the store is closed then.
    void finish(StoreBatch& batch);
    void finish();

    // fork(): the writer holds its turn while it is inside SQLite (writing
    // a batch, enforcing retention, closing); holding it across fork() keeps
    // SQLite's own locks free in the child. A wait for another program's
    // lock is spent outside the turn.
    void hold_for_fork();
    void release_after_fork();
    // In a forked child, where the thread does not exist: the store, for
    // Store::inherit_in_forked_child(), with no SQLite call made. Null if
    // there is none, or if the fork came while the writer waited inside
    // SQLite for another program's lock: SQLite's state is then mid-call,
    // never to be closed, and the child's copies of its descriptors are
    // closed by hand (the store leaked). The writer itself cannot be
    // destroyed here (that joins its thread): its owner leaks it.
    std::unique_ptr<Store> take_store_in_forked_child();

    bool failed() const { return failed_.load(std::memory_order_acquire); }
    StoreStats stats() const;
    std::string failure() const;  // the warning it gave, if it failed
    const std::string& path() const { return path_; }
    const std::vector<int>& descriptors() const { return descriptors_; }

  private:
    static void* thread_main(void* self);
    static int busy(void* self, int count);
    void run();
    void write(StoreBatch& batch);
    void flush();                       // the gathered snapshot, once the bot has gone quiet
    void keep_within_size(double now);  // in the writer's turn, after a write
    bool file_still_there();            // else one warning, and the writer stops
    void count_written();               // the store's counters into stats_ (mutex_ held)
    void fail(const std::string& what);

    std::unique_ptr<Store> store_;  // the writer thread's while it runs
    StoreWarnings& warnings_;
    const std::string path_;
    const std::vector<int> descriptors_;
    double age_interval_ = 60;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    StoreBatch slot_;         // guarded by mutex_
    bool slot_full_ = false;  // guarded by mutex_
    bool writing_ = false;    // guarded by mutex_
    bool stopping_ = false;   // guarded by mutex_
    StoreStats stats_;        // guarded by mutex_
    std::string failure_;     // guarded by mutex_
    std::atomic<bool> failed_{false};

    std::mutex turn_;        // held by the writer thread inside SQLite
    double busy_since_ = 0;  // writer thread: when the current wait for a lock began
    bool waiting_ = false;   // guarded by turn_: in busy(), its turn let go
    pthread_t thread_{};
    bool thread_started_ = false;
};

}  // namespace velmaris::stream
