// The process's engines as a whole: the registry of every engine, the stop
// of every core at exit (a stopped one saves what was published meanwhile),
// and fork().
//
// A child made by fork() has copies of every descriptor the engines own
// (listening sockets, connections, epoll and eventfd descriptors) but none
// of their threads. Left open there, the copies would keep the parent's port
// listening and its connections up after the parent closes them. So the
// engines are held still across fork() (pthread_atfork): no start or stop
// under way, each core thread between two turns of its loop (its state
// whole), the history and log locks free. The parent then carries on
// as before; in the child each engine closes its copies, forgets its run
// and keeps a stopped engine, with a wake-up descriptor of its own, that can
// start again. Nothing here may touch the parent's state: the child only
// closes its copies, never shuts a socket down or writes to one.
#include <pthread.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "stream/engine/engine.hpp"

namespace velmaris::stream {
namespace {

std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}

Engine* g_first_engine = nullptr;  // guarded by registry_mutex()

}  // namespace

void Engine::register_engine(Engine* engine) {
    std::lock_guard lock(registry_mutex());
    engine->registry_next_ = g_first_engine;
    if (g_first_engine != nullptr) g_first_engine->registry_previous_ = engine;
    g_first_engine = engine;
}

void Engine::unregister_engine(Engine* engine) {
    std::lock_guard lock(registry_mutex());
    if (engine->registry_previous_ != nullptr)
        engine->registry_previous_->registry_next_ = engine->registry_next_;
    else
        g_first_engine = engine->registry_next_;
    if (engine->registry_next_ != nullptr)
        engine->registry_next_->registry_previous_ = engine->registry_previous_;
    engine->registry_next_ = engine->registry_previous_ = nullptr;
}

void Engine::stop_all() {
    std::vector<Engine*> engines;
    try {
        std::lock_guard lock(registry_mutex());
        for (Engine* engine = g_first_engine; engine != nullptr; engine = engine->registry_next_)
            engines.push_back(engine);
    } catch (const std::bad_alloc&) {
        return;  // at exit: the threads end with the process
    }
    for (Engine* engine : engines) {
        engine->stop();
        engine->logs().interrupt();
    }
}

// -- one engine across fork() ---------------------------------------------------

void Engine::prepare_fork() {
    // Waits for a start or stop under way (a stop joins the core thread,
    // which never needs the interpreter lock the forking thread may hold).
    lifecycle_mutex_.lock();
    // Free at once if the core waits for events; else when its turn ends.
    core_turn_mutex_.lock();
    // The session database's writer and the run's export thread, between
    // two calls into SQLite (whose own locks are then free for the child).
    if (store_) store_->hold_for_fork();
    if (server_) server_->hold_for_fork();
    // The core thread holds neither now; publishers and the log thread hold
    // them only briefly.
    history_mutex_.lock();
    logs_.lock_for_fork();
}

void Engine::resume_after_fork() {
    logs_.unlock_after_fork();
    history_mutex_.unlock();
    if (server_) server_->release_after_fork();
    if (store_) store_->release_after_fork();
    core_turn_mutex_.unlock();
    lifecycle_mutex_.unlock();
}

// Descriptors a forked child must close. The child has copies of all the
// engine's descriptors while the parent keeps using its own, so each copy is
// closed and nothing else: never shut down, read or written, which would
// reach the parent's socket. A descriptor the engine comes to own is closed
// here too, as a raw descriptor if its library's own close would write,
// unlock or flush anything. A session database's lock is; SQLite's own are
// made copies of /dev/null, for SQLite, which records their numbers, to close
// when the child's own open forgets them (Store::inherit_in_forked_child).
void Engine::close_descriptors_in_forked_child() {
    if (server_) server_->close_descriptors_in_forked_child();  // listener, epoll, connections
    if (wake_fd_ >= 0) close(wake_fd_);
    wake_fd_ = -1;
    abandon_store_in_forked_child();
}

void Engine::reset_in_forked_child() {
    // Only this thread exists in the child. The locks prepare_fork() took
    // are made afresh rather than unlocked, as is the log queue's condition
    // variable, which the log thread may have been waiting on (storage
    // reuse: destroying it would wait for a thread that is gone).
    new (&lifecycle_mutex_) std::mutex();
    new (&core_turn_mutex_) std::mutex();
    new (&history_mutex_) std::mutex();
    logs_.reset_in_forked_child();
    close_descriptors_in_forked_child();
    // Its state is whole (its thread was between two turns), so it is freed
    // as usual.
    server_.reset();
    running_.store(false, std::memory_order_release);
    wake_wanted_.store(false);
    reset_stream_clients();
    // A wake-up descriptor of its own: sharing the parent's would let each
    // process's publishers wake, or steal the wake-ups of, the other's core.
    error_ = open_wake_fd();
}

void LogQueue::reset_in_forked_child() {
    new (&mutex_) std::mutex();
    new (&ready_) std::condition_variable();
    records_.clear();
    dropped_ = 0;
    interrupted_ = false;
}

// -- every engine across fork() ---------------------------------------------------

void Engine::prepare_fork_of_all() {
    registry_mutex().lock();
    for (Engine* engine = g_first_engine; engine != nullptr; engine = engine->registry_next_)
        engine->prepare_fork();
    // Last: an open under way, which holds its engine's lifecycle lock,
    // may hold it for a moment.
    Store::hold_inherited_for_fork();
}

void Engine::resume_all_after_fork() {
    Store::release_inherited_after_fork();
    for (Engine* engine = g_first_engine; engine != nullptr; engine = engine->registry_next_)
        engine->resume_after_fork();
    registry_mutex().unlock();
}

void Engine::reset_all_in_forked_child() {
    new (&registry_mutex()) std::mutex();
    Store::reset_inherited_in_forked_child();
    for (Engine* engine = g_first_engine; engine != nullptr; engine = engine->registry_next_)
        engine->reset_in_forked_child();
}

int Engine::register_fork_handlers() {
    static const int failure =
        pthread_atfork(&prepare_fork_of_all, &resume_all_after_fork, &reset_all_in_forked_child);
    return failure;
}

}  // namespace velmaris::stream
