// The writer thread of the session database: one batch per transaction,
// retention by age on a timer and by size after each batch, one warning and
// an end to persisting when a write fails for good.
#include "stream/store/writer.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/background_thread.hpp"

namespace velmaris::stream {

namespace {

constexpr int kWriterNice = 10;
// A database another program holds locked (a write transaction open in a
// user's shell) is waited for this long, then gets one more try.
constexpr double kBusySeconds = 5.0;
constexpr int kBusyRetries = 1;

double monotonic() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

StoreWriter::StoreWriter(std::unique_ptr<Store> store, StoreWarnings& warnings)
    : store_(std::move(store)),
      warnings_(warnings),
      path_(store_->path()),
      descriptors_(store_->descriptors()) {}

StoreWriter::~StoreWriter() {
    finish();
}

int StoreWriter::start() {
    store_->set_busy_handler(&StoreWriter::busy, this);
    // Retention by age is checked often enough for short retention times too.
    age_interval_ = std::clamp(store_->settings().retention_seconds / 4, 0.25, 60.0);
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    int failure = pthread_create(&thread_, nullptr, &StoreWriter::thread_main, this);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (failure != 0) return failure;
    // Named from here, like the core's thread: it has its name once start() returns.
    pthread_setname_np(thread_, "velmaris-store");
    thread_started_ = true;
    return 0;
}

bool StoreWriter::ready() {
    std::lock_guard lock(mutex_);
    if (slot_full_ || stopping_) {
        ++stats_.refused;
        return false;
    }
    return true;
}

bool StoreWriter::offer(StoreBatch& batch) {
    {
        std::lock_guard lock(mutex_);
        if (slot_full_ || stopping_) {
            ++stats_.refused;
            return false;
        }
        std::swap(slot_, batch);
        slot_full_ = true;
    }
    changed_.notify_one();
    return true;
}

void StoreWriter::hold_for_fork() {
    turn_.lock();
}

void StoreWriter::release_after_fork() {
    turn_.unlock();
}

// SQLite's busy handler while the writer waits for a lock another program
// holds: the wait is spent outside the writer's turn, so a fork meanwhile
// does not wait with it. Gives up (SQLITE_BUSY) after kBusySeconds.
int StoreWriter::busy(void* self, int count) {
    auto* writer = static_cast<StoreWriter*>(self);
    const double now = monotonic();
    if (count == 0) writer->busy_since_ = now;
    if (now - writer->busy_since_ >= kBusySeconds) return 0;
    const auto pause = std::chrono::milliseconds(std::min(100, 1 << std::min(count, 7)));
    writer->waiting_ = true;
    writer->turn_.unlock();
    std::this_thread::sleep_for(pause);
    writer->turn_.lock();
    writer->waiting_ = false;
    return 1;
}

std::unique_ptr<Store> StoreWriter::take_store_in_forked_child() {
    // No store: the thread closed it at a finish(), which a fork waits for.
    if (!store_ || !waiting_) return std::move(store_);
    for (int fd : descriptors_) close(fd);
    (void)store_.release();
    return nullptr;
}

void StoreWriter::hand(StoreBatch& batch) {
    if (!thread_started_) return;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !slot_full_ || stopping_; });
        if (stopping_) return;
        std::swap(slot_, batch);
        slot_full_ = true;
    }
    changed_.notify_all();
}

void StoreWriter::finish(StoreBatch& batch) {
    hand(batch);
    finish();
}

void StoreWriter::finish() {
    if (!thread_started_) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    pthread_join(thread_, nullptr);
    thread_started_ = false;
}

StoreStats StoreWriter::stats() const {
    std::lock_guard lock(mutex_);
    StoreStats stats = stats_;
    stats.failed = failed();
    return stats;
}

void* StoreWriter::thread_main(void* self) {
    become_background_thread(kWriterNice);
    static_cast<StoreWriter*>(self)->run();
    return nullptr;
}

void StoreWriter::run() {
    StoreBatch batch;
    double next_age_check = monotonic();
    // When the gathered snapshot is written if no batch comes meanwhile.
    double quiet_at = 0;
    std::unique_lock lock(mutex_);
    while (true) {
        const double next = quiet_at > 0 ? std::min(quiet_at, next_age_check) : next_age_check;
        const double wait = std::max(0.0, next - monotonic());
        changed_.wait_for(lock, std::chrono::duration<double>(wait),
                          [this] { return slot_full_ || stopping_; });
        if (slot_full_) {
            std::swap(slot_, batch);
            slot_full_ = false;
            writing_ = true;
            lock.unlock();
            changed_.notify_all();  // the core may hand the next one meanwhile
            write(batch);
            batch.clear();  // the events' memory goes here, off the core's thread
            quiet_at = store_->snapshot_pending() ? monotonic() + kQuietSeconds : 0;
            lock.lock();
            writing_ = false;
            continue;
        }
        if (stopping_) break;
        if (quiet_at > 0 && monotonic() >= quiet_at) {
            quiet_at = 0;
            lock.unlock();
            flush();
            lock.lock();
        }
        if (monotonic() >= next_age_check) {
            lock.unlock();
            if (!failed()) {
                std::lock_guard turn(turn_);
                int code = store_->enforce_retention(wall_clock(), true);
                if (code != SQLITE_OK) fail(store_->failure(code));
            }
            next_age_check = monotonic() + age_interval_;
            lock.lock();
        }
    }
    lock.unlock();
    // A stop without a last batch still writes what the snapshot gathered.
    flush();
    // Closed on this thread, which has used it last.
    std::lock_guard turn(turn_);
    store_.reset();
}

void StoreWriter::write(StoreBatch& batch) {
    if (failed()) return;
    const double started = monotonic();
    {
        std::lock_guard turn(turn_);
        if (!file_still_there()) return;
        int code = store_->write(batch);
        for (int attempt = 0; attempt < kBusyRetries &&
                              ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED);
             ++attempt)
            code = store_->write(batch);
        if (code != SQLITE_OK && code != SQLITE_DONE) {
            fail(store_->failure(code));
            return;
        }
        keep_within_size(batch.at);
    }
    const double took = monotonic() - started;
    std::lock_guard lock(mutex_);
    count_written();
    stats_.write_seconds += took;
    stats_.slowest_batch = std::max(stats_.slowest_batch, took);
}

void StoreWriter::keep_within_size(double now) {
    if (store_->used_bytes() <= store_->settings().retention_bytes) return;
    if (int code = store_->enforce_retention(now, false); code != SQLITE_OK)
        fail(store_->failure(code));
}

void StoreWriter::flush() {
    if (failed()) return;
    const double started = monotonic();
    {
        std::lock_guard turn(turn_);
        if (!store_->snapshot_pending() || !file_still_there()) return;
        const double now = wall_clock();
        if (int code = store_->flush(now); code != SQLITE_OK && code != SQLITE_DONE) {
            fail(store_->failure(code));
            return;
        }
        keep_within_size(now);
    }
    const double took = monotonic() - started;
    std::lock_guard lock(mutex_);
    count_written();
    stats_.write_seconds += took;
    stats_.slowest_batch = std::max(stats_.slowest_batch, took);
}

// A file deleted or replaced under the bot is not written into (its rows
// would be lost, or land in another file's log). In the writer's turn.
bool StoreWriter::file_still_there() {
    std::string gone = store_->moved_away();
    if (gone.empty()) return true;
    store_->let_go();
    fail(gone);
    return false;
}

void StoreWriter::count_written() {
    stats_.batches = store_->transactions();
    stats_.events = store_->events_written();
    stats_.written_seq = store_->saved_seq();
}

std::string StoreWriter::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

void StoreWriter::fail(const std::string& what) {
    if (failed_.exchange(true)) return;
    std::string warning = "the session database " + path_ + " " + what +
                          "; the dashboard stops saving this session and keeps it in memory only";
    {
        std::lock_guard lock(mutex_);
        failure_ = warning;
    }
    warnings_.warn(std::move(warning));
}

}  // namespace velmaris::stream
