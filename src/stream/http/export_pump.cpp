// The export thread (export_pump.hpp): it takes the downloads that asked
// for a piece in turn, reads each one's next piece from the session
// database, and wakes the core thread to send it.
#include "stream/http/export_pump.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "core/background_thread.hpp"
#include "stream/http/server_internal.hpp"

namespace velmaris::stream {

using namespace server_internal;

namespace {

// A piece's rows: the kernel's send buffer holds several, so the next one is
// read while the last drains, and 600 unread downloads hold about 25 MB. A
// piece ends with the row that reaches the figure (rows are short: a log
// line is cut at 1000 characters).
constexpr std::size_t kPieceBytes = 32 * 1024;
constexpr std::size_t kPieceRoom = PiecePool::kBlockBytes;
static_assert(kPieceRoom > kPieceBytes + 4 * 1024, "room for the row that ends a piece");
// HTTP/1.1 chunk framing: the size (eight hex digits, leading zeros being
// allowed) written in once the rows are.
constexpr std::string_view kChunkSize = "00000000\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
// While the writer has not yet committed the rows a download must hold, it
// is looked at this often.
constexpr double kCatchUpPause = 0.005;
// The database is closed after this long without a download.
constexpr double kIdleCloseSeconds = 2.0;
constexpr double kNothingToDo = 3600;
constexpr double kReleaseDelay = 0.2;
// As the core thread: never ahead of the bot's threads for a CPU.
constexpr int kExportNice = 10;

void frame_chunk(std::string& piece, bool last) {
    const std::size_t size = piece.size() - kChunkSize.size();
    if (size == 0) {
        piece.clear();
    } else {
        static constexpr char kHex[] = "0123456789abcdef";
        for (std::size_t i = 0; i < 8; ++i) piece[7 - i] = kHex[(size >> (4 * i)) & 0xF];
        piece.append("\r\n");
    }
    if (last) piece.append(kLastChunk);
}

}  // namespace

// -- the pieces' memory ------------------------------------------------------------

ExportPiece PiecePool::copy(const std::string& built) {
    const std::size_t size = built.size();
    if (size == 0) return {};
    char* block = nullptr;
    if (size <= kBlockBytes) {
        {
            std::lock_guard lock(mutex_);
            keeping_ = true;
            if (!free_.empty()) {
                block = free_.back();
                free_.pop_back();
            }
        }
        if (block == nullptr) {
            void* at = mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (at != MAP_FAILED) block = static_cast<char*>(at);
        }
    }
    if (block == nullptr) {  // a piece past the block (a long last row), or no pages
        auto heap = std::make_shared<const std::string>(built);
        return {std::shared_ptr<const char>(heap, heap->data()), size};
    }
    std::memcpy(block, built.data(), size);
    return {std::shared_ptr<const char>(block,
                                        [pool = shared_from_this()](const char* data) {
                                            pool->give_back(const_cast<char*>(data));
                                        }),
            size};
}

void PiecePool::give_back(char* block) noexcept {
    {
        std::lock_guard lock(mutex_);
        if (keeping_) {
            try {
                free_.push_back(block);
                return;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    munmap(block, kBlockBytes);
}

void PiecePool::release() {
    std::vector<char*> blocks;
    {
        std::lock_guard lock(mutex_);
        keeping_ = false;
        blocks.swap(free_);
    }
    for (char* block : blocks) munmap(block, kBlockBytes);
}

PiecePool::~PiecePool() {
    release();
}

// -- the pump -----------------------------------------------------------------------

ExportPump::ExportPump(std::string path, int wake_fd)
    : path_(std::move(path)), wake_fd_(wake_fd), pieces_(std::make_shared<PiecePool>()) {}

ExportPump::~ExportPump() {
    if (!thread_started_) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
    pthread_join(thread_, nullptr);
}

std::shared_ptr<ExportJob> ExportPump::begin(const ExportQuery& query, bool chunked,
                                             bool count_only, int& failure) {
    failure = 0;
    if (!thread_started_) {
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        failure = pthread_create(&thread_, nullptr, &ExportPump::thread_main, this);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (failure != 0) return nullptr;
        pthread_setname_np(thread_, "velmaris-export");
        thread_started_ = true;
    }
    auto job = std::make_shared<ExportJob>();
    job->query = query;
    job->chunked = chunked;
    job->count_only = count_only;
    job->wanted = true;
    job->wait_until = monotonic() + kWriterWaitSeconds;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(job);
    }
    work_.notify_one();
    return job;
}

void ExportPump::want_more(ExportJob& job) {
    {
        std::lock_guard lock(mutex_);
        if (job.wanted || job.ready || job.cancelled) return;
        job.wanted = true;
    }
    work_.notify_one();
}

void ExportPump::cancel(ExportJob& job) {
    {
        std::lock_guard lock(mutex_);
        job.cancelled = true;
        // Its piece goes now, not when the thread next looks.
        job.piece = {};
    }
    // The thread lets the job go.
    work_.notify_one();
}

void ExportPump::take_ready(std::vector<Ready>& out) {
    out.clear();
    std::lock_guard lock(mutex_);
    news_.store(false, std::memory_order_relaxed);
    for (std::shared_ptr<ExportJob>& job : ready_) {
        if (job->cancelled) continue;
        job->ready = false;
        out.push_back({job, std::move(job->piece), job->last, job->failed, std::move(job->error)});
        job->piece = {};
    }
    ready_.clear();
}

void ExportPump::hold_for_fork() {
    if (thread_started_) turn_.lock();
}

void ExportPump::release_after_fork() {
    if (thread_started_) turn_.unlock();
}

void* ExportPump::thread_main(void* self) {
    become_background_thread(kExportNice);
    static_cast<ExportPump*>(self)->run();
    return nullptr;
}

// The next download that asked for a piece, from where the last turn
// stopped; the cancelled ones go. `earliest`: when one waiting for the
// writer is due.
std::shared_ptr<ExportJob> ExportPump::next_job(double now, double& earliest) {
    std::erase_if(jobs_, [](const std::shared_ptr<ExportJob>& job) { return job->cancelled; });
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
        const std::shared_ptr<ExportJob>& job = jobs_[(next_ + i) % jobs_.size()];
        if (!job->wanted) continue;
        if (job->not_before > now) {
            earliest = std::min(earliest, job->not_before);
            continue;
        }
        next_ = (next_ + i + 1) % jobs_.size();
        return job;
    }
    return nullptr;
}

void ExportPump::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const double now = monotonic();
        double earliest = now + kIdleCloseSeconds;
        std::shared_ptr<ExportJob> job = next_job(now, earliest);
        if (!jobs_.empty()) idle_since_ = 0;
        if (job == nullptr) {
            const double until = jobs_.empty() ? idle(now) : earliest;
            if (until > now) work_.wait_for(lock, std::chrono::duration<double>(until - now));
            continue;
        }
        job->wanted = false;
        lock.unlock();
        std::string error;
        bool failed = false;
        bool made;
        {
            std::lock_guard turn(turn_);
            made = make_piece(*job, build_, error, failed);
        }
        ExportPiece piece = made && !job->count_only ? pieces_->copy(build_) : ExportPiece{};
        const std::size_t built = build_.size();
        lock.lock();
        if (!made) {
            job->wanted = true;  // the writer is still behind: looked at again shortly
            continue;
        }
        if (job->cancelled) continue;
        if (job->count_only && !failed) {
            job->counted += built;
            if (!job->query.done) {
                job->wanted = true;  // counted on, a piece a turn like the others
                continue;
            }
        }
        job->piece = std::move(piece);
        job->error = std::move(error);
        job->failed = failed;
        job->last = failed || job->query.done;
        job->ready = true;
        if (job->last) std::erase(jobs_, job);  // the core thread holds it until it takes the piece
        ready_.push_back(std::move(job));
        signal_core();
    }
}

// With no download: a moment after the last one ends (its connection's
// pieces freed by then), the pieces' pages go back to the system; a while
// later the database is closed. Returns when to look again.
double ExportPump::idle(double now) {
    if (idle_since_ == 0) {
        idle_since_ = now;
        released_ = false;
    }
    if (!released_) {
        if (now < idle_since_ + kReleaseDelay) return idle_since_ + kReleaseDelay;
        pieces_->release();
        released_ = true;
    }
    if (!reader_.is_open()) return now + kNothingToDo;  // until a download (or the stop) wakes it
    if (now < idle_since_ + kIdleCloseSeconds) return idle_since_ + kIdleCloseSeconds;
    std::lock_guard turn(turn_);
    reader_.close();
    return now + kNothingToDo;
}

bool ExportPump::make_piece(ExportJob& job, std::string& piece, std::string& error, bool& failed) {
    int code = SQLITE_OK;
    if (!reader_.is_open()) code = reader_.open(path_);
    const double now = monotonic();
    if (code == SQLITE_OK && !job.caught_up) {
        // Every row up to the download's last seq is in the file once the
        // writer has committed the batch that holds it (asked for at once
        // when the download began); if it takes too long, what is there goes.
        std::uint64_t committed = 0;
        code = reader_.committed_seq(committed);
        if (code == SQLITE_OK && committed < job.query.last_seq && now < job.wait_until) {
            job.not_before = now + kCatchUpPause;
            return false;
        }
        job.caught_up = true;
    }
    if (code == SQLITE_OK) {
        piece.clear();
        piece.reserve(kPieceRoom);
        if (job.chunked) piece.append(kChunkSize);
        code = reader_.read_piece(job.query, piece, kPieceBytes);
    }
    if (code != SQLITE_OK) {
        failed = true;
        error = reader_.error();
        piece.clear();
        reader_.close();
        return true;
    }
    if (job.chunked) frame_chunk(piece, job.query.done);
    return true;
}

void ExportPump::signal_core() {
    if (news_.exchange(true, std::memory_order_acq_rel)) return;  // a wake-up is owed already
    std::uint64_t one = 1;
    ssize_t written = write(wake_fd_, &one, sizeof one);
    (void)written;
}

}  // namespace velmaris::stream
