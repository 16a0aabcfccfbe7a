// The export thread of one run of the server: it reads the CSV downloads
// from the session database (store/export_reader.hpp) a piece at a time,
// one piece per download at a time, and only when the core thread asks for
// it, that is when the connection's queue has gone to the kernel. So a
// download holds one piece however large it is and however slowly it is
// read, and the core thread's part is a hand-off and a send per piece.
//
// Never touches a Python object nor takes the interpreter lock, never
// touches a connection (the core thread's), and never writes the file.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stream/store/export_reader.hpp"

namespace velmaris::stream {

struct Connection;

// A piece of a download as it is sent: its bytes, owned.
struct ExportPiece {
    std::shared_ptr<const char> data;
    std::size_t size = 0;
};

// One download as the core thread and the export thread share it.
struct ExportJob {
    // Set before the hand-off, then the export thread's alone (and the core
    // thread's again once it has taken the last piece).
    ExportQuery query;
    bool chunked = true;        // HTTP/1.1 chunked framing (else the body ends at the close)
    bool count_only = false;    // a HEAD: the pieces are counted, not sent
    std::uint64_t counted = 0;  // their bytes so far (the core's once the last is taken)
    double wait_until = 0;      // monotonic: the writer is waited for until then at most
    double not_before = 0;      // monotonic: the next look at the writer's progress
    bool caught_up = false;     // the file holds every row up to query.last_seq
    // The core thread's alone: its connection, the head's headers (besides
    // the usual ones and the framing) and whether the connection closes after.
    Connection* connection = nullptr;
    std::string headers;
    bool close = false;
    bool began = false;  // the head is queued

    // Guarded by the pump's mutex.
    bool wanted = false;     // the core thread asks for the next piece
    bool ready = false;      // `piece` is the next one, waiting to be taken
    bool last = false;       // `piece` ends the body
    bool failed = false;     // reading failed; `error` says why
    bool cancelled = false;  // the connection closed
    ExportPiece piece;
    std::string error;
};

// Pages for pieces, mapped once and used again while downloads run:
// mapping and unmapping one per piece would interrupt every CPU the process
// runs on (an unmapping flushes their address translations), the bot's
// among them. Those not in use go back to the system when no download
// runs, and from then on each as soon as it is let go. Any thread.
class PiecePool : public std::enable_shared_from_this<PiecePool> {
  public:
    // A piece's room (the export thread writes 32 KiB and the row that
    // reaches it); a larger piece is copied to the heap.
    static constexpr std::size_t kBlockBytes = 40 * 1024;
    ~PiecePool();
    ExportPiece copy(const std::string& built);
    void release();

  private:
    void give_back(char* block) noexcept;
    std::mutex mutex_;
    std::vector<char*> free_;  // guarded by mutex_
    bool keeping_ = false;     // guarded by mutex_: downloads run (else blocks are unmapped)
};

class ExportPump {
  public:
    // `wake_fd`: an eventfd the core thread waits on, written when a piece
    // is ready.
    ExportPump(std::string path, int wake_fd);
    ~ExportPump();  // stops and joins the thread
    ExportPump(const ExportPump&) = delete;
    ExportPump& operator=(const ExportPump&) = delete;

    // Core thread. A new download, asking for its first piece; null if the
    // thread cannot be started (errno in `failure`).
    std::shared_ptr<ExportJob> begin(const ExportQuery& query, bool chunked, bool count_only,
                                     int& failure);
    void want_more(ExportJob& job);
    void cancel(ExportJob& job);
    // Whether pieces are ready (one load: the core's every turn asks).
    bool has_news() const { return news_.load(std::memory_order_acquire); }
    // The downloads with a piece ready (each taken out with its flags).
    struct Ready {
        std::shared_ptr<ExportJob> job;
        ExportPiece piece;
        bool last = false, failed = false;
        std::string error;
    };
    void take_ready(std::vector<Ready>& out);

    // fork(): the export thread is held between two pieces, so SQLite's own
    // locks are free for the child. (In the child, where the thread is the
    // parent's, the pump is let go unfreed.)
    void hold_for_fork();
    void release_after_fork();

    // How long a download waits for the writer to commit the rows it must
    // hold, at most; then it has what the file holds.
    static constexpr double kWriterWaitSeconds = 3.0;

  private:
    static void* thread_main(void* self);
    void run();
    std::shared_ptr<ExportJob> next_job(double now, double& earliest);
    double idle(double now);
    // Reads the job's next piece (or finds the writer still behind: then
    // false); the export thread, without the mutex.
    bool make_piece(ExportJob& job, std::string& piece, std::string& error, bool& failed);
    void signal_core();

    const std::string path_;
    const int wake_fd_;
    ExportReader reader_;    // the export thread's
    double idle_since_ = 0;  // guarded by mutex_: when the last download ended (0: one runs)
    std::string build_;      // the export thread's: where a piece is written
    bool released_ = true;  // guarded by mutex_: the pool's pages went back since the last download
    std::shared_ptr<PiecePool> pieces_;

    std::mutex turn_;  // held by the export thread while it reads a piece
    std::mutex mutex_;
    std::condition_variable work_;
    std::vector<std::shared_ptr<ExportJob>> jobs_;   // guarded by mutex_
    std::vector<std::shared_ptr<ExportJob>> ready_;  // guarded by mutex_
    std::size_t next_ = 0;                           // guarded by mutex_: round robin
    bool stopping_ = false;                          // guarded by mutex_
    std::atomic<bool> news_{false};
    pthread_t thread_{};
    bool thread_started_ = false;  // core thread
};

}  // namespace velmaris::stream
