// The session database of one dashboard: a SQLite file in the log directory
// (`dashboard-<encoded bot_id>.sqlite3`) that keeps the event history and the
// session summary across restarts of the bot, with a lock file beside it.
//
// The summary's rows are the aggregator's plain structs (session/rows.hpp);
// batches of them are written by the store's writer thread
// (writer.hpp), one transaction each, and read back once when a core
// is made, for the aggregator's restore(). Opening checks the file first and
// never writes into one that is corrupt, foreign, of a newer schema, locked
// by another live dashboard, or read-only: each gives one warning instead.
//
// No Python object is ever touched here; a Store is used by one thread at a
// time (the constructing thread, then the writer).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/file_lock.hpp"
#include "core/sqlite.hpp"
#include "stream/session/aggregate.hpp"
#include "stream/session/event.hpp"

namespace velmaris::stream {

class PendingSnapshot;

// The schema version this build writes (PRAGMA user_version) and the
// application id that marks a file as a dashboard's (PRAGMA application_id).
inline constexpr int kSchemaVersion = 1;
inline constexpr std::int32_t kApplicationId = 0x564D4442;  // "VMDB"
// The trader's record (trades, log lines, account points) is written with
// every batch; the events and the summary's keyed rows this often, at the
// run's end, and once the bot has been quiet for kQuietSeconds: a crash may
// lose the last kSnapshotSeconds of them. (At 1,000 payloads/s the event
// table is the writes' bulk: 10 s write half of what 5 s write.)
inline constexpr double kSnapshotSeconds = 10.0;
inline constexpr double kQuietSeconds = 1.0;

// -- what is written and read back -----------------------------------------------
// The summary's rows are the aggregator's own (session/rows.hpp); a store
// adds the event history and its runs.

// One run of the dashboard as the file records it.
struct StoredRun {
    std::int64_t run = 0;
    double started_at = 0;
    bool has_ended_at = false;
    double ended_at = 0;
    double last_seen_at = 0;  // last batch written during the run
    std::uint64_t first_seq = 0, last_seq = 0, published = 0;
    bool clean = false;  // closed by its dashboard (else it ended without closing)
};

struct StoredEvent {
    std::uint64_t seq = 0;
    double published_at = 0;
    std::string json;
};

// One transaction's worth of changes. Events come in seq order; the
// summary's rows are what the aggregator's store consumer took (keyed rows
// replace the row of the same key, appended ones are added).
struct StoreBatch {
    std::vector<EventRef> events;
    std::size_t event_bytes = 0;
    std::uint64_t keep_events_from = 0;  // stored events older than this seq go
    // This run's progress as of the batch.
    std::uint64_t last_seq = 0, published = 0;
    double at = 0;
    bool run_ended = false;

    ChangeSet summary;
    // The run's last batch only: the symbols' chart series, which the next
    // run takes up if it starts from that clean close.
    std::vector<SymbolRow> series;

    bool has_rows() const;
    void clear();
};

// What a core reads back when it is made: earlier runs' history, and their
// summary as one complete set for Aggregator::restore() (runs included).
struct StoredSession {
    std::uint64_t last_seq = 0;
    std::vector<StoredRun> runs;  // earlier runs, oldest first
    std::vector<StoredEvent> events;
    ChangeSet summary;
};

// The newest rows read back (older ones stay in the file): the bounds of the
// history and of the aggregator that takes them.
struct ReadLimits {
    std::size_t events = 1000;
    std::size_t event_bytes = 8 * 1024 * 1024;
    AggregateLimits summary;
};

struct StoreSettings {
    std::string path;  // empty: no database
    double retention_seconds = 30 * 86400.0;
    std::uint64_t retention_bytes = std::uint64_t{1} << 30;
};

class Store {
  public:
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    // Locks, checks and migrates the file (`check_integrity`: with SQLite's
    // quick_check, for the first opening, when the last run did not end
    // cleanly or left its write-ahead log behind). Null with `warning` set (one
    // sentence saying what and that the dashboard keeps its session in
    // memory) when it cannot be used; the file is then left as it was.
    // `held_here`, if given, says whether it was refused because another
    // store of this process holds the file's lock.
    static std::unique_ptr<Store> open(const StoreSettings& settings, bool check_integrity,
                                       std::string& warning, bool* held_here = nullptr);

    // read.cpp. Reads earlier runs back; SQLite's code.
    int read_session(const ReadLimits& limits, StoredSession& out);
    // Records this run as the one writing the file: `run` (a new run, or
    // this one again when `again`: a server started after a stop) from
    // `first_seq`, provided the file is still as this run left it (its last
    // sequence number `expected_seq`, no later run). Otherwise `refusal`
    // says why and nothing is written. Runs still open ended without
    // closing; the charts' series of the last clean close go.
    int claim_run(std::int64_t run, double started_at, std::uint64_t first_seq, bool again,
                  std::uint64_t expected_seq, std::string& refusal);
    std::int64_t run() const { return run_; }

    // write.cpp. Writes one batch's trader's record in one transaction,
    // and, when a snapshot is due, the events and keyed rows gathered since
    // the last one in the same transaction; SQLite's code. A batch written
    // again after a failure changes nothing more.
    int write(const StoreBatch& batch);
    // Writes the gathered snapshot now (the run's progress as of `now`), if
    // there is one: when the bot has gone quiet.
    int flush(double now);
    bool snapshot_pending() const;
    // The last sequence number of the last snapshot: the file holds
    // everything up to it.
    std::uint64_t saved_seq() const { return saved_seq_; }
    // Transactions committed, and events written, since the store opened.
    std::uint64_t transactions() const { return transactions_; }
    std::uint64_t events_written() const { return events_written_; }

    // retention.cpp. Deletes what is older than the retention age
    // (when `by_age`) and the oldest rows while the file is over its byte
    // limit, and gives the freed pages back to the file system.
    int enforce_retention(double now, bool by_age);
    // Bytes of the database in use (pages in use times page size).
    std::uint64_t used_bytes();

    // What became of the file at its path since it was opened, as a warning
    // says it ("was deleted ..."), or empty while the path is still this
    // file (or cannot be looked at). One stat() of the path.
    std::string moved_away() const;
    // After moved_away(): copies the write-ahead log into this store's own
    // (unlinked or renamed) file and empties it, so that whatever now
    // lies at the path is not read with this file's log. Best effort.
    void let_go();

    // Descriptors this store holds open (the lock file, the database and
    // its WAL and shared-memory files): a forked child must close these.
    const std::vector<int>& descriptors() const { return descriptors_; }

    // inherited.cpp. In a forked child's fork handler, for the parent's
    // store (between two calls into SQLite): kept aside as inherited, its
    // copy of the lock's descriptor closed (the flock stays the parent's),
    // SQLite's made copies of /dev/null, and no SQLite call made (another
    // thread of the parent may have held one of SQLite's mutexes at the
    // fork). The child's own open of the same file forgets it first
    // (forget_inherited()). Without /dev/null, the copies are closed and the
    // store leaked: SQLite never sees it again.
    static void inherit_in_forked_child(std::unique_ptr<Store> store);
    // fork(): the list of inherited stores is held still across it (taken
    // after every engine is held: it is only ever held for a few pointers).
    static void hold_inherited_for_fork();
    static void release_inherited_after_fork();
    static void reset_inherited_in_forked_child();
    const std::string& path() const { return settings_.path; }
    const StoreSettings& settings() const { return settings_; }
    std::string error() const { return db_.error(); }
    // What a failure with `code` means for the file, as a warning says it:
    // "cannot be written: the disk is full (SQLITE_FULL)".
    std::string failure(int code) const;
    int extended_code() const { return db_.extended_code(); }
    // Replaces SQLite's busy timeout with `handler` (sqlite3_busy_handler).
    void set_busy_handler(int (*handler)(void*, int), void* context) {
        sqlite3_busy_handler(db_.get(), handler, context);
    }

  private:
    explicit Store(const StoreSettings& settings);
    // schema.cpp
    int migrate(std::string& warning);
    int prepare_statements();
    // write.cpp: the trader's record appended, then the snapshot when `due`.
    int write_rows(const ChangeSet& appended, bool due, double now);
    void find_descriptors();
    // inherited.cpp. Lets this process's SQLite forget the inherited stores
    // of the file at `path` (`file`: its lstat(), null if there is none)
    // without touching the file or its locks, so that the open that follows
    // makes a record of the file's own; called once the lock is ours.
    static void forget_inherited(const std::string& path, const struct stat* file);
    // Closes this inherited store's connection inertly; false (the store to
    // be leaked) if SQLite could not be kept off the files.
    bool forget();

    StoreSettings settings_;
    FileLock lock_;
    sqlite::Connection db_;
    std::vector<int> descriptors_;
    struct stat opened_ {};  // the database file as opened (st_dev, st_ino)
    std::int64_t run_ = 0;
    Store* next_inherited_ = nullptr;  // inherited.cpp's list

    struct Statements;
    std::unique_ptr<Statements> statements_;
    std::unique_ptr<PendingSnapshot> pending_;
    double snapshot_at_ = 0;  // the batch time of the last snapshot written
    std::uint64_t saved_seq_ = 0;
    std::uint64_t transactions_ = 0, events_written_ = 0;
};

}  // namespace velmaris::stream
