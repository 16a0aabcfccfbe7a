// The Server's lifecycle and its loop: start and stop of the core thread,
// the epoll loop that drives everything else, the deadlines sweep, and the
// log. Connections, requests, streams and documents have their own files.
#include "stream/http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/background_thread.hpp"
#include "stream/http/server_internal.hpp"

namespace velmaris::stream {

using namespace server_internal;

namespace {

// epoll user data of the two descriptors that are not connections.
char listener_tag, wake_tag;

// While events keep coming (one within kActiveSeconds), the core looks for
// new ones after a short pause instead of asking publishers to wake it: a
// steady publisher never pays for a system call, nor is its CPU taken by a
// wake-up. A publish after a quiet spell wakes the core at once through the
// eventfd. A fan-out costs a system call per client (10 to 20 microseconds
// on loopback, where it also runs the reader's side), so the pause after one
// is half as long as it took (kFanOutPause at least, kMaxFanOutPause at
// most): with a few hundred streams an event is out within a display frame,
// and with thousands (a fan-out of tens of milliseconds) the core writes at
// most two thirds of the time, each write carrying what came meanwhile (the
// pauses are in server_internal.hpp).
constexpr double kActiveSeconds = 0.5;
constexpr int kCoreNice = 10;
constexpr double kSweepSeconds = 0.05;

const Bytes& heartbeat_bytes() {
    static const Bytes bytes = make_bytes(": heartbeat\n\n");
    return bytes;
}

// Connections may use at most this share of the process's descriptors, so a
// flood never takes the bot's own.
std::size_t descriptor_share() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
    return std::max<std::size_t>(8, static_cast<std::size_t>(limit.rlim_cur) / 4);
}

}  // namespace

Server::Server(Engine& engine, int listen_fd, RunSettings settings)
    : engine_(engine),
      identity_(engine.identity()),
      settings_(std::move(settings)),
      listen_fd_(listen_fd) {
    connection_cap_ =
        std::max<std::size_t>(1, std::min(settings_.max_connections, descriptor_share()));
    // A quarter of the cap (one connection at least) is kept for requests,
    // so that however many streams are open the page and its reads get in.
    stream_cap_ = connection_cap_ - std::max<std::size_t>(1, connection_cap_ / 4);
    stall_check_seconds_ = std::clamp(settings_.stall_timeout / 4, kSweepSeconds, 1.0);
    // Two looks at the kernel's queue without progress, a second at least.
    unread_after_ = std::min(settings_.stall_timeout, std::max(1.0, 2 * stall_check_seconds_));
    // Every event must fit a client's queue, however large it was allowed to be.
    settings_.queue_bytes =
        std::max(settings_.queue_bytes, 2 * identity_.max_payload_bytes + 64 * 1024);
    settings_.queue_events = std::max<std::size_t>(settings_.queue_events, 1);
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    int port = 0;
    if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                                 : reinterpret_cast<sockaddr_in&>(local).sin_port);
    }
    // Cookies ignore ports: one name per dashboard on this host.
    cookie_name_ = "velmaris_dashboard_" + std::to_string(port);
}

Server::~Server() {
    if (thread_started_) stop();
    // The delta consumer is this server's summary streams': it ends with them,
    // also in a forked child, whose copy of the loop never reached its end.
    engine_.aggregator.track(ChangeConsumer::delta, false);
    for (auto& [raw, connection] : connections_)
        if (connection->fd >= 0) close(connection->fd);
    connections_.clear();
    if (listen_fd_ >= 0) close(listen_fd_);
    if (epoll_fd_ >= 0) close(epoll_fd_);
}

int Server::start() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return errno;
    int flags = fcntl(listen_fd_, F_GETFL);
    if (flags < 0 || fcntl(listen_fd_, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    epoll_event listener{};
    listener.events = EPOLLIN;
    listener.data.ptr = &listener_tag;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &listener) != 0) return errno;
    listener_registered_ = true;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.ptr = &wake_tag;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, engine_.wake_fd(), &wake) != 0) return errno;
    // The core thread takes no signals: they belong to the interpreter's main thread.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    int failure = pthread_create(&thread_, nullptr, &Server::thread_main, this);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (failure != 0) return failure;
    // Named from here, so that the thread has its name once start() returns
    // (in ps, top, gdb and /proc), however late it is first scheduled.
    pthread_setname_np(thread_, "velmaris-core");
    thread_started_ = true;
    return 0;
}

void Server::stop() {
    if (!thread_started_) return;
    stopping_.store(true);
    std::uint64_t one = 1;
    ssize_t written = write(engine_.wake_fd(), &one, sizeof one);
    (void)written;
    pthread_join(thread_, nullptr);
    thread_started_ = false;
}

void* Server::thread_main(void* self) {
    become_background_thread(kCoreNice);
    static_cast<Server*>(self)->run();
    return nullptr;
}

void Server::run() {
    epoll_event events[256];
    now_ = monotonic();
    next_sweep_ = now_ + kSweepSeconds;
    std::unique_lock turn(engine_.core_turn());
    while (!stopping_.load()) {
        int timeout_ms;
        if (!streams_.empty() && now_ - last_fed_at_ < kActiveSeconds) {
            timeout_ms = static_cast<int>(std::ceil(std::max(0.0, next_fan_out_ - now_) * 1000));
        } else {
            // With no connection the loop still turns often enough for the
            // database to be at most about a second behind.
            double idle = engine_.persisting() ? Engine::kPersistSeconds : 1.0;
            double until_sweep = connections_.empty() ? idle : std::max(0.0, next_sweep_ - now_);
            timeout_ms = static_cast<int>(std::ceil(until_sweep * 1000));
            // Only streams need prompt news of events; the state is read on demand.
            if (!streams_.empty() && !engine_.request_wake(engine_.last_seq())) timeout_ms = 0;
        }
        if (summary_owed()) {  // a delta held back by its interval is sent when due
            const double until = std::max(0.0, next_summary_at_ - now_);
            timeout_ms = std::min(timeout_ms, static_cast<int>(std::ceil(until * 1000)));
        }
        turn.unlock();
        int ready = epoll_wait(epoll_fd_, events, static_cast<int>(std::size(events)), timeout_ms);
        turn.lock();
        engine_.cancel_wake();
        now_ = monotonic();
        if (ready < 0) {
            if (errno == EINTR) continue;
            log(kError,
                std::string("the server core stopped: epoll_wait failed: ") + std::strerror(errno));
            break;
        }
        if (stopping_.load()) break;
        bool woken = false;
        for (int i = 0; i < ready; ++i) {
            void* tag = events[i].data.ptr;
            if (tag == &wake_tag) {
                std::uint64_t count;
                while (read(engine_.wake_fd(), &count, sizeof count) > 0) {
                }
                woken = true;
            } else if (tag == &listener_tag) {
                on_listener();
            } else {
                auto* connection = static_cast<Connection*>(tag);
                if (!connection->closed) on_connection(*connection, events[i].events);
            }
        }
        if (exports_ && exports_->has_news()) deliver_exports();
        closed_.clear();
        if (now_ >= next_fan_out_) {
            fan_out();
        } else if (woken) {
            // A publisher filling the queue woke the core in the pause after
            // a fan-out: the events are taken now (the streams get them when
            // the pause ends). Sleeping on would let the queue overflow, as
            // the publisher wakes the core once per filling only.
            take_events();
        }
        engine_.persist(now_);
        if (now_ >= next_sweep_) {
            sweep();
            next_sweep_ = now_ + kSweepSeconds;
        }
        closed_.clear();
    }
    // Shut down before closing: a copy of a descriptor held elsewhere (a
    // forked child that kept it) must not keep a stream open or the port
    // listening.
    for (auto& [raw, connection] : connections_) {
        shutdown(connection->fd, SHUT_RDWR);
        close(connection->fd);
        connection->fd = -1;
    }
    connections_.clear();
    streams_.clear();
    summary_streams_.clear();
    exports_.reset();  // joins the export thread
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    listen_fd_ = -1;
    engine_.reset_stream_clients();
}

void Server::close_descriptors_in_forked_child() {
    for (auto& [raw, connection] : connections_) {
        if (connection->fd >= 0) close(connection->fd);
        connection->fd = -1;
    }
    for (const auto& connection : closed_) connection->fd = -1;
    // The export thread is the parent's: its pump is let go, never freed here.
    (void)exports_.release();
    if (listen_fd_ >= 0) close(listen_fd_);
    if (epoll_fd_ >= 0) close(epoll_fd_);
    listen_fd_ = epoll_fd_ = -1;
    thread_started_ = false;
}

// -- timers ---------------------------------------------------------------------

void Server::sweep() {
    if (!listener_registered_ && now_ >= accept_paused_until_) {
        epoll_event listener{};
        listener.events = EPOLLIN;
        listener.data.ptr = &listener_tag;
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &listener) == 0)
            listener_registered_ = true;
    }
    const double heartbeat = engine_.heartbeat();
    announce_liveness();
    std::vector<Connection*> due, stalled;
    for (auto& [raw, connection] : connections_) {
        if (output_stalled(*connection)) {
            stalled.push_back(raw);
            continue;
        }
        // A deadline waits while the kernel still holds bytes the peer has
        // not taken: they are the stall rule's (a slow reader keeps its
        // connection as long as it reads).
        const bool drained = connection->bytes_taken == connection->bytes_written;
        if ((connection->phase == Phase::request && connection->output.empty() && drained) ||
            (connection->phase == Phase::linger && drained))
            if (now_ >= connection->deadline) due.push_back(raw);
    }
    for (Connection* connection : stalled)
        if (!connection->closed) drop(*connection, "it stopped reading");
    for (Connection* connection : due) {
        if (connection->closed) continue;
        if (connection->phase == Phase::request && connection->request_started && logs_at(kDebug))
            log(kDebug, connection->peer + " closed: its request did not arrive in time");
        close_connection(*connection);
    }
    Bytes beat;  // one summary beat for every summary stream that is due
    for (Connection* connection : streams_) {
        if (connection->output.empty() && now_ - connection->last_write >= heartbeat) {
            if (connection->stream_kind == StreamKind::summary && !beat) beat = beat_frame();
            const Bytes& bytes =
                connection->stream_kind == StreamKind::summary ? beat : heartbeat_bytes();
            push(*connection, {bytes, bytes->data(), bytes->size(), 0});
        }
    }
    std::vector<Connection*> streams = streams_;
    for (Connection* connection : streams)
        if (!connection->closed && !connection->output.empty()) flush(*connection);
}

bool Server::output_stalled(Connection& connection) {
    // Nothing unsent, here or (at the last look) in the kernel: no progress is owed.
    if (connection.output.empty() && connection.bytes_taken == connection.bytes_written)
        return false;
    if (now_ < connection.next_stall_check) return false;
    connection.next_stall_check = now_ + stall_check_seconds_;
    // Bytes written but not yet acknowledged by the peer; what it has taken
    // is the rest, however the unsent bytes are split between the kernel
    // and this queue. (sendmsg succeeding is no measure: with a large send
    // buffer the socket turns writable only after a third of it drains.)
    int in_kernel = 0;
    if (ioctl(connection.fd, SIOCOUTQ, &in_kernel) != 0 || in_kernel < 0) in_kernel = 0;
    std::uint64_t taken = connection.bytes_written - static_cast<std::uint64_t>(in_kernel);
    if (taken != connection.bytes_taken || (in_kernel == 0 && connection.output.empty())) {
        connection.bytes_taken = taken;
        connection.last_progress = now_;
        // An idle or lingering connection's time counts from the last byte taken.
        if (connection.output.empty() && connection.phase == Phase::linger)
            connection.deadline = std::max(connection.deadline, now_ + kLingerCloseSeconds);
        else if (connection.output.empty() && connection.phase == Phase::request &&
                 !connection.request_started)
            connection.deadline = std::max(connection.deadline, now_ + settings_.idle_timeout);
        return false;
    }
    return now_ - connection.last_progress > settings_.stall_timeout;
}

// -- the log --------------------------------------------------------------------

std::string Server::without_token(std::string line) const {
    // The token is a credential: it never reaches the log, even where a
    // client put it somewhere unexpected.
    if (!settings_.token.empty())
        for (std::size_t at = line.find(settings_.token); at != std::string::npos;
             at = line.find(settings_.token, at))
            line.replace(at, settings_.token.size(), "<token>");
    return line;
}

void Server::log_request(const Connection& connection, const http::Request& request, int status) {
    log(kDebug, connection.peer + " \"" + without_token(http::loggable_request_line(request)) +
                    "\" " + std::to_string(status));
}

void Server::log(int level, std::string message) {
    if (logs_at(level)) engine_.logs().push(level, std::move(message));
}

}  // namespace velmaris::stream
