/*
 * Serves the dashboard over HTTP from one thread built around an epoll loop. Received bytes gather
 * in a connection's input, are parsed one request at a time, and either queue a response or turn
 * the connection into an event stream; everything sent is queued as segments and written by
 * flush(). In each turn the loop handles sockets first, then takes new events from the engine,
 * hands them to the aggregator and the streams, and runs the timers. Connections, streams and
 * caches belong to that thread while it runs, so nothing here locks them; stop() reaches it
 * through an atomic flag and the wake descriptor. start() comes first, and stop() or the
 * destructor joins the thread.
 */
#include "stream/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

namespace velmaris::stream {
namespace {

// The numbers equal the levels of Python's logging module, so a level can be compared with one set
// there.
constexpr int kDebug = 10, kInfo = 20, kWarning = 30, kError = 40;

// epoll user data of the two descriptors that are not connections.
char listener_tag, wake_tag;

// While events keep coming (one within kActiveSeconds), the core looks for
// new ones every few dozen milliseconds instead of asking publishers to wake
// it: a steady publisher never pays for a system call, nor is its CPU taken
// by a wake-up. A publish after a quiet spell wakes the core at once through
// the eventfd. A fan-out costs a system call per client (several
// microseconds on loopback), so each one carries what came meanwhile, and
// with many streams the core looks less often: from 50 times a second to 10
// with thousands of streams, still live to a reader's eye.
constexpr double kPollSeconds = 0.02;
// With 500 streams the wait is 0.02 + 500 * 0.00004 = 0.04 seconds; the cap of 0.1 is reached at
// 2000 streams.
constexpr double kPollSecondsPerStream = 0.00004;
constexpr double kMaxPollSeconds = 0.1;
constexpr double kActiveSeconds = 0.5;
constexpr int kCoreNice = 10;
// Deadlines are checked only this often, so a timeout can fire a little late but not early.
constexpr double kSweepSeconds = 0.05;
// How long a peer may take to close its side once its last response has been written.
constexpr double kLingerCloseSeconds = 2.0;
// A read that returns less than this is taken to have emptied the socket; see read_input().
constexpr std::size_t kReadChunk = 16 * 1024;
// Segments handed to one sendmsg(); a longer queue takes further rounds of the loop in flush().
constexpr int kMaxIov = 64;

// Seconds on a clock that ignores changes of the wall time, so setting the system clock neither
// expires nor extends a deadline.
double monotonic() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <typename Number>
void append_number(std::string& out, Number value) {
    // Room enough for both uses: a 64-bit integer has at most 20 digits and the shortest exact
    // form of a double at most 24 characters. to_chars() also ignores the locale, so the decimal
    // sign stays a point, as JSON needs.
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    (void)ec;
    out.append(text, static_cast<std::size_t>(end - text));
}

// A line that starts with a colon is a comment in an event stream: the browser ignores it, but the
// traffic keeps the connection in use. The bytes are built once and shared by the streams.
const Bytes& heartbeat_bytes() {
    static const Bytes bytes = make_bytes(": heartbeat\n\n");
    return bytes;
}

// Tells the browser's EventSource to wait 2000 ms before it reconnects.
const Bytes& retry_bytes() {
    static const Bytes bytes = make_bytes("retry: 2000\n\n");
    return bytes;
}

// The numeric address without the port, for log messages; another address family leaves the
// question mark.
std::string peer_text(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                  sizeof text);
    } else if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
                  sizeof text);
    }
    return text;
}

// Connections may use at most this share of the process's descriptors, so a
// flood never takes the bot's own.
std::size_t descriptor_share() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
    // A limit of 1024 gives 256 connections; a limit of 20 would give 5 and is raised to 8.
    return std::max<std::size_t>(8, static_cast<std::size_t>(limit.rlim_cur) / 4);
}

// A resume position: plain ASCII digits, short enough to be a sequence number.
bool parse_sequence(std::string_view text, std::uint64_t& value) {
    // Nineteen digits at most make 9999999999999999999, which is below 2^64, so the multiplication
    // below cannot overflow. On failure the caller's value is left untouched.
    if (text.empty() || text.size() > 19) return false;
    std::uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    value = number;
    return true;
}

}  // namespace

// Takes over listen_fd, which is closed by run() when it ends or else by the destructor. Nothing
// is registered or started here; that is left to start().
Server::Server(Engine& engine, int listen_fd, RunSettings settings)
    : engine_(engine),
      identity_(engine.identity()),
      settings_(std::move(settings)),
      listen_fd_(listen_fd) {
    // The lower of the configured limit and the descriptor share, but at least one even if the
    // setting is zero.
    connection_cap_ =
        std::max<std::size_t>(1, std::min(settings_.max_connections, descriptor_share()));
    // Every event must fit a client's queue, however large it was allowed to be.
    settings_.queue_bytes =
        std::max(settings_.queue_bytes, 2 * identity_.max_payload_bytes + 64 * 1024);
    settings_.queue_events = std::max<std::size_t>(settings_.queue_events, 1);
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    int port = 0;
    // The port is asked of the socket itself, so it is right even when the system chose it. If the
    // call fails the cookie name ends in 0.
    if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                                 : reinterpret_cast<sockaddr_in&>(local).sin_port);
    }
    // Cookies ignore ports: one name per dashboard on this host.
    cookie_name_ = "velmaris_dashboard_" + std::to_string(port);
}

// The thread is joined before anything is closed, because it uses these descriptors until run()
// returns. After a normal run the connections and the listener are already gone, and only the
// epoll descriptor is left to close.
Server::~Server() {
    if (thread_started_) stop();
    for (auto& [raw, connection] : connections_)
        if (connection->fd >= 0) close(connection->fd);
    connections_.clear();
    if (listen_fd_ >= 0) close(listen_fd_);
    if (epoll_fd_ >= 0) close(epoll_fd_);
}

// Returns 0 or an errno value. On failure nothing is undone here: the destructor closes whatever
// was opened.
int Server::start() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return errno;
    int flags = fcntl(listen_fd_, F_GETFL);
    // on_listener() accepts until the queue is empty, so a blocking listener would stall the whole
    // loop there.
    if (flags < 0 || fcntl(listen_fd_, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    epoll_event listener{};
    listener.events = EPOLLIN;
    // Only the address of the tag matters: run() compares it to tell this descriptor from the wake
    // descriptor and from connections, whose own address is stored instead.
    listener.data.ptr = &listener_tag;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &listener) != 0) return errno;
    listener_registered_ = true;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.ptr = &wake_tag;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, engine_.wake_fd(), &wake) != 0) return errno;
    // The core thread takes no signals: they belong to the interpreter's main thread.
    sigset_t all, previous;
    // A new thread inherits the mask of its creator, so blocking before pthread_create() leaves no
    // moment in which the core thread could take a signal. The caller's mask is put back right
    // after.
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    // The pthread functions return the error number rather than set errno, hence the separate
    // variable.
    int failure = pthread_create(&thread_, nullptr, &Server::thread_main, this);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (failure != 0) return failure;
    thread_started_ = true;
    return 0;
}

// Does nothing if the thread is not running, so it may be called twice. It must not be called on
// the core thread, which would then wait for itself.
void Server::stop() {
    if (!thread_started_) return;
    // Set before the wake-up is written, so that the loop finds the flag when it wakes.
    stopping_.store(true);
    std::uint64_t one = 1;
    // Without this the loop could sleep for up to a second before it looks at the flag.
    ssize_t written = write(engine_.wake_fd(), &one, sizeof one);
    (void)written;
    // When this returns, run() has closed the connections and the listener.
    pthread_join(thread_, nullptr);
    thread_started_ = false;
}

// The results of the scheduling calls are not checked: if they are refused, the server still works
// at its inherited priority. On Linux a nice value belongs to a thread, so passing the thread's
// own id leaves the rest of the process as it was.
void* Server::thread_main(void* self) {
    pthread_setname_np(pthread_self(), "velmaris-core");
    // A batch thread never preempts the bot's thread when it wakes up; its
    // work waits for the bot's time slice at worst.
    sched_param parameters{};
    // SCHED_BATCH accepts no static priority but 0, which the zeroed parameters supply.
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &parameters);
    // And when it shares a CPU with the bot, the bot gets most of it.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kCoreNice);
    static_cast<Server*>(self)->run();
    return nullptr;
}

void Server::run() {
    // At most 256 descriptors are handled per turn; the registrations are level-triggered, so the
    // others are reported again in the next one.
    epoll_event events[256];
    now_ = monotonic();
    next_sweep_ = now_ + kSweepSeconds;
    while (!stopping_.load()) {
        int timeout_ms;
        // Polling mode: the wait simply times out, and no wake-up is requested from publishers.
        if (!streams_.empty() && now_ - last_fed_at_ < kActiveSeconds) {
            double poll =
                std::min(kMaxPollSeconds, kPollSeconds + kPollSecondsPerStream *
                                                             static_cast<double>(streams_.size()));
            timeout_ms = static_cast<int>(poll * 1000);
        } else {
            // Quiet mode: sleep until the next sweep, or up to a second when there is no
            // connection to time. If request_wake() returns false, the wait is cut to zero and
            // this turn goes straight on to take_events().
            double until_sweep = connections_.empty() ? 1.0 : std::max(0.0, next_sweep_ - now_);
            // Rounded up: with 0.3 ms left, rounding down would give 0 and spin through empty
            // turns until the sweep is due.
            timeout_ms = static_cast<int>(std::ceil(until_sweep * 1000));
            // Only streams need prompt news of events; the state is read on demand.
            if (!streams_.empty() && !engine_.request_wake(engine_.published())) timeout_ms = 0;
        }
        int ready = epoll_wait(epoll_fd_, events, static_cast<int>(std::size(events)), timeout_ms);
        engine_.cancel_wake();
        // Read once per turn and used for every deadline and progress mark in it, so all of them
        // agree and the clock costs one call.
        now_ = monotonic();
        if (ready < 0) {
            if (errno == EINTR) continue;
            log(kError,
                std::string("the server core stopped: epoll_wait failed: ") + std::strerror(errno));
            // Leaves by way of the cleanup below, so clients are disconnected. thread_started_
            // stays set, and stop() can still join the finished thread.
            break;
        }
        if (stopping_.load()) break;
        for (int i = 0; i < ready; ++i) {
            void* tag = events[i].data.ptr;
            if (tag == &wake_tag) {
                std::uint64_t count;
                // The loop ends when a read fails, so the wake descriptor has to be non-blocking.
                // Left unread, it would stay ready and end every wait at once.
                while (read(engine_.wake_fd(), &count, sizeof count) > 0) {
                }
            } else if (tag == &listener_tag) {
                on_listener();
            } else {
                auto* connection = static_cast<Connection*>(tag);
                // An earlier event of the same batch may have closed this connection, for example
                // through evict_idle(). The object is still alive in closed_, which makes the flag
                // readable.
                if (!connection->closed) on_connection(*connection, events[i].events);
            }
        }
        // Only now is no entry of the events array left that could point at a closed connection.
        closed_.clear();
        // Taken after the requests, so a stream opened in this turn is included and each stream
        // gets its news in one flush.
        take_events();
        flush_streams();
        if (now_ >= next_sweep_) {
            sweep();
            // Counted from now rather than from the missed time, so a slow turn is not followed by
            // a burst of sweeps.
            next_sweep_ = now_ + kSweepSeconds;
        }
        closed_.clear();
    }
    // Output still queued is dropped. close_connection() is not used, since it would erase from
    // the map being walked.
    for (auto& [raw, connection] : connections_) {
        close(connection->fd);
        connection->fd = -1;
    }
    connections_.clear();
    // The list holds plain pointers to the connections just destroyed.
    streams_.clear();
    close(listen_fd_);
    listen_fd_ = -1;
    // The count was not lowered stream by stream above, so it is reset as a whole.
    engine_.reset_stream_clients();
}

// -- accepting --------------------------------------------------------------

void Server::on_listener() {
    // A bound per turn, so that a rush of new connections does not hold up the existing ones; the
    // rest are accepted in the next turn.
    for (int accepted = 0; accepted < 64; ++accepted) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors (the bot's, not ours: ours are capped): look again shortly.
                if (listener_registered_) {
                    // The waiting connection keeps the listener readable, so leaving it registered
                    // would make every epoll_wait() return at once. sweep() registers it again
                    // after the pause, and the flag keeps the warning to one per pause.
                    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
                    listener_registered_ = false;
                    log(kWarning, std::string("not accepting connections for a moment: ") +
                                      std::strerror(errno));
                }
                accept_paused_until_ = now_ + 0.1;
                return;
            }
            continue;  // the connection went away before it was accepted
        }
        std::string peer = peer_text(address);
        // Eviction is tried only at the cap, and the newcomer is refused only if no connection was
        // idle.
        if (connections_.size() >= connection_cap_ && !evict_idle()) {
            static constexpr char refusal[] =
                "HTTP/1.1 503 Service Unavailable\r\nServer: velmaris-dashboard\r\nContent-Type: "
                "text/plain; "
                "charset=utf-8\r\nContent-Length: 20\r\nConnection: close\r\n\r\nService "
                "Unavailable\n";
            // One less than the array, to leave out its closing zero byte. The text after the
            // headers is 20 bytes with its newline, as Content-Length says. The send is tried once
            // and not queued.
            ssize_t sent = send(fd, refusal, sizeof refusal - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)sent;
            close(fd);
            if (logs_at(kDebug)) log(kDebug, peer + " refused: too many connections");
            continue;
        }
        accept_connection(fd, peer);
    }
}

// Takes over fd: it is closed here if it cannot be registered, otherwise by close_connection() or
// when run() ends.
void Server::accept_connection(int fd, const std::string& peer) {
    int one = 1;
    // Turns off the delay that gathers small writes, so a short event leaves at once.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto owned = std::make_unique<Connection>();
    Connection& connection = *owned;
    connection.fd = fd;
    connection.peer = peer;
    // A new connection gets the header timeout at once, not the longer leave of a kept-alive one.
    connection.deadline = now_ + settings_.header_timeout;
    connection.last_progress = now_;
    // Mirrors what epoll has been told. update_interest() compares against it to save system
    // calls, so the two must change together.
    connection.interest = EPOLLIN | EPOLLRDHUP;
    epoll_event event{};
    event.events = connection.interest;
    // The address stays valid when the map grows, because the connection lives on the heap and the
    // map holds only its owner.
    event.data.ptr = &connection;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
        close(fd);
        return;
    }
    connections_.emplace(&connection, std::move(owned));
}

// Makes room under the cap: the connection that has waited longest for (the
// rest of) a request goes first, so slow or idle ones never lock out a
// client that sends its request at once.
bool Server::evict_idle() {
    // last_progress is set on accepting, queueing and sending, not on receiving, so trickling in a
    // header does not protect a connection. Streams and connections with a response in progress
    // are not candidates.
    Connection* victim = nullptr;
    for (auto& [raw, connection] : connections_) {
        bool idle = (connection->phase == Phase::request && connection->output.empty()) ||
                    connection->phase == Phase::linger;
        if (idle && (victim == nullptr || connection->last_progress < victim->last_progress))
            victim = raw;
    }
    if (victim == nullptr) return false;
    if (logs_at(kDebug)) log(kDebug, victim->peer + " closed to make room for a new connection");
    close_connection(*victim);
    return true;
}

// May be called anywhere in a turn, also twice. The object is moved to closed_ instead of
// destroyed, so callers further up can still test its flag.
void Server::close_connection(Connection& connection) {
    if (connection.closed) return;
    connection.closed = true;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, connection.fd, nullptr);
    close(connection.fd);
    connection.fd = -1;
    if (connection.phase == Phase::stream) {
        // The search finds it, since open_stream() lists the connection before its first flush,
        // the earliest point at which it could be closed.
        streams_.erase(std::find(streams_.begin(), streams_.end(), &connection));
        engine_.count_stream_client(-1);
        if (logs_at(kDebug)) log(kDebug, "event stream of " + connection.peer + " closed");
    }
    auto found = connections_.find(&connection);
    // Moved out before the entry is erased, which would otherwise destroy the connection while its
    // callers still hold a reference.
    closed_.push_back(std::move(found->second));
    connections_.erase(found);
}

void Server::update_interest(Connection& connection) {
    if (connection.closed) return;
    // While a response is written, further input (a pipelined request)
    // waits in the kernel.
    std::uint32_t wanted =
        connection.phase == Phase::response ? 0u : static_cast<std::uint32_t>(EPOLLIN | EPOLLRDHUP);
    // Asked for only while output waits: a socket is writable most of the time, and the loop would
    // otherwise never sleep.
    if (!connection.output.empty()) wanted |= EPOLLOUT;
    if (wanted == connection.interest) return;
    connection.interest = wanted;
    epoll_event event{};
    event.events = wanted;
    event.data.ptr = &connection;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, connection.fd, &event);
}

// -- reading ------------------------------------------------------------------

void Server::on_connection(Connection& connection, std::uint32_t events) {
    if (events & EPOLLERR) {
        close_connection(connection);
        return;
    }
    // Writing comes first, because finishing a response returns the connection to the request
    // phase, and requests already in its input can then be handled without waiting for new data.
    if (events & EPOLLOUT) {
        flush(connection);
        if (connection.closed) return;
        if (connection.phase == Phase::request) process_input(connection);
        if (connection.closed) return;
    }
    if (connection.phase == Phase::response) {
        // epoll reports a hang-up even with no interest registered. With both directions gone, the
        // rest of the response cannot arrive.
        if (events & EPOLLHUP) close_connection(connection);
        return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) read_input(connection);
}

// Reads what is there, then leaves parsing to process_input(). Streams and lingering connections
// are read too, as this is how the peer's closing is noticed.
void Server::read_input(Connection& connection) {
    char buffer[kReadChunk];
    for (;;) {
        if (connection.closed) return;
        // Checked before each read, so the input holds at most the head limit plus one chunk of 16
        // KiB.
        if (connection.phase == Phase::request && connection.input.size() > limits_.head) break;
        ssize_t got = recv(connection.fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            if (connection.phase != Phase::request) continue;  // nothing more is expected: discard
            // The first byte of a request swaps the idle timeout for the header timeout. The
            // minimum only shortens: with 60 seconds idle and 10 for the header, a byte at second
            // 5 moves the deadline from 60 to 15, while a new connection keeps its original one.
            if (!connection.request_started) {
                connection.request_started = true;
                connection.deadline =
                    std::min(connection.deadline, now_ + settings_.header_timeout);
            }
            connection.input.append(buffer, static_cast<std::size_t>(got));
            // Saves a call that would most likely report an empty socket; data that arrives later
            // raises a new event.
            if (got < static_cast<ssize_t>(sizeof buffer)) break;
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
        // End of input (or an error): finish a response that is under way, else close.
        if (connection.phase == Phase::request && !connection.input.empty() &&
            connection.output.empty()) {
            // A peer may send its request and close its write side at once; it still gets its
            // answer.
            process_input(connection);
            if (connection.closed) return;
        }
        // Only a clean end of input leaves the peer able to read. After an error, or on a stream,
        // the connection is closed with its output.
        if (!connection.output.empty() && connection.phase != Phase::stream && got == 0) {
            connection.close_after_output = true;
            connection.input.clear();
            // In this phase reading is no longer of interest; otherwise the ended input would be
            // reported in every turn while the output drains.
            connection.phase = Phase::response;
            update_interest(connection);
            return;
        }
        close_connection(connection);
        return;
    }
    if (connection.phase == Phase::request) process_input(connection);
}

// Handles buffered requests one after another and stops while output remains, which keeps
// pipelined answers in order. on_connection() calls it again once the output is written.
void Server::process_input(Connection& connection) {
    while (!connection.closed && connection.phase == Phase::request && connection.output.empty() &&
           !connection.input.empty()) {
        http::Request request;
        std::size_t consumed = 0;
        http::Parse parsed = http::parse_request(connection.input, limits_, request, consumed);
        // The bytes stay in the input until more arrive; the deadline limits the wait.
        if (parsed == http::Parse::incomplete) break;
        if (parsed != http::Parse::complete) {
            int status = parsed == http::Parse::uri_too_long        ? 414
                         : parsed == http::Parse::headers_too_large ? 431
                         : parsed == http::Parse::bad_version       ? 505
                                                                    : 400;
            if (logs_at(kInfo)) {
                // Without a newline the position is npos, and the whole input is taken, within the
                // limit of 120.
                std::size_t line = connection.input.find('\n');
                log(kInfo, connection.peer + " bad request (" + std::to_string(status) + "): \"" +
                               loggable(std::string_view(connection.input).substr(0, line), 120) +
                               "\"");
            }
            // After a malformed request there is no telling where the next one starts, so the rest
            // is dropped.
            connection.input.clear();
            respond_error(connection, status);
            break;
        }
        handle_request(connection, request);
        if (connection.closed) return;
        // Removed only after the handler is done with the request. A handler may have emptied the
        // input itself, as open_stream() does, so the length is limited to what is left.
        connection.input.erase(0, std::min(consumed, connection.input.size()));
        // clear() would keep the capacity; swapping with an empty string returns a large buffer
        // while the connection idles.
        if (connection.input.empty() && connection.input.capacity() > 4096)
            std::string().swap(connection.input);
        if (connection.close_after_output || connection.phase == Phase::linger ||
            connection.phase == Phase::stream)
            connection.input.clear();
        // If everything is written, the phase is back at request and the loop goes on with the
        // next one; otherwise the remaining output ends the loop.
        if (connection.phase == Phase::response) flush(connection);
    }
    update_interest(connection);
}

// -- requests ---------------------------------------------------------------

namespace {

enum class Route { page, state, events, metrics, unknown };

struct RouteEntry {
    std::string_view path;
    Route route;
};

// Every path the dashboard serves.
constexpr RouteEntry kRoutes[] = {
    {"/", Route::page},
    {"/api/state", Route::state},
    {"/api/events", Route::events},
    {"/metrics", Route::metrics},
};

// Compares the whole path, so "/metrics/" with a trailing slash is unknown.
Route route_of(std::string_view path) {
    for (const RouteEntry& entry : kRoutes)
        if (entry.path == path) return entry.route;
    return Route::unknown;
}

}  // namespace

// The checks run from the request's framing over its host and token to the method and path, and
// the first failure answers. As the token comes before the path, a client without it gets 401 for
// known and unknown paths alike.
void Server::handle_request(Connection& connection, const http::Request& request) {
    const bool head = request.method == "HEAD";
    const bool get = request.method == "GET";
    const bool send_body = !head;
    int status = 200;
    // One request per request: anything that could make this server and a
    // proxy or browser disagree on where a request ends is refused, and the
    // connection is closed.
    if (request.host_count > 1 || request.content_length_count > 1 || request.bad_content_length ||
        (request.has_transfer_encoding && request.content_length_count > 0)) {
        status = 400;
        respond_error(connection, status, {}, send_body);
    } else if ((get || head) && request.has_body()) {
        // None of the endpoints takes a body: one here is a second request in
        // disguise, never read as one (other methods are refused unread below).
        status = 400;
        respond_error(connection, status, {}, send_body);
    } else if (settings_.loopback_only &&
               !http::host_is_loopback(request.host, identity_.host_alias)) {
        // Against DNS rebinding: a page from another site reaches this
        // loopback server only under its own host name.
        status = 403;
        respond_error(connection, status, {}, send_body);
    } else {
        std::string set_cookie;
        bool authorised = true;
        // Without a configured token every request that passed the checks above is authorised.
        if (!settings_.token.empty()) {
            std::string from_query;
            std::string_view from_cookie;
            // Both places are examined even if the first matches, because the cookie is set only
            // when the token came in the query alone. The comparison takes the same time wherever
            // the first difference lies.
            bool cookie_ok = http::cookie_value(request, cookie_name_, from_cookie) &&
                             http::constant_time_equal(from_cookie, settings_.token);
            bool query_ok = http::query_value(request.query, "token", from_query) &&
                            http::constant_time_equal(from_query, settings_.token);
            authorised = cookie_ok || query_ok;
            if (query_ok && !cookie_ok)
                set_cookie = "Set-Cookie: " + cookie_name_ + "=" + settings_.token +
                             "; HttpOnly; SameSite=Strict; Path=/\r\n";
        }
        Route route = route_of(request.path);
        if (!authorised) {
            status = 401;
            respond_error(connection, status, {}, send_body);
        } else if (!get && !head) {
            status = route == Route::unknown ? 404 : 405;
            respond_error(connection, status, status == 405 ? "Allow: GET, HEAD\r\n" : "");
        } else if (route == Route::page) {
            // Extra headers are copied as they are, so each has to end with its own line break.
            std::string extra =
                "Content-Security-Policy: " + identity_.page_policy + "\r\n" + set_cookie;
            respond(connection, 200, "text/html; charset=utf-8", identity_.page, send_body, extra,
                    !request.keeps_alive());
        } else if (route == Route::state) {
            respond(connection, 200, "application/json", state_document(), send_body, set_cookie,
                    !request.keeps_alive());
        } else if (route == Route::metrics) {
            respond(connection, 200, "text/plain; version=0.0.4; charset=utf-8", metrics_document(),
                    send_body, set_cookie, !request.keeps_alive());
        } else if (route == Route::events && get) {
            if (logs_at(kDebug)) log_request(connection, request.request_line, 200, 0);
            open_stream(connection, request, set_cookie);
            // Skips the log call below, as the request was logged before the stream was opened.
            return;
        } else if (route == Route::events) {
            // Only HEAD gets here: GET is taken by the branch above and other methods are refused
            // earlier.
            status = 405;
            respond_error(connection, status, "Allow: GET\r\n", false);
        } else {
            status = 404;
            respond_error(connection, status, {}, send_body);
        }
    }
    if (logs_at(kDebug)) log_request(connection, request.request_line, status, 0);
}

// Only queues the response and sets the phase; process_input() flushes it afterwards. A null body
// is sent as length 0.
void Server::respond(Connection& connection, int status, std::string_view content_type,
                     const Bytes& body, bool send_body, std::string_view extra_headers,
                     bool close) {
    time_t second = time(nullptr);
    // The date has a resolution of one second, so its text is reused until the second changes.
    if (second != date_second_) {
        date_ = http::http_date();
        date_second_ = second;
    }
    std::string head;
    head.reserve(320 + extra_headers.size());
    head.append("HTTP/1.1 ");
    append_number(head, status);
    head.append(" ")
        .append(http::reason_phrase(status))
        .append("\r\nServer: velmaris-dashboard\r\nDate: ");
    head.append(date_)
        .append("\r\nContent-Type: ")
        .append(content_type)
        .append("\r\nContent-Length: ");
    // The size of the body even when it is not sent, since HEAD answers with the headers GET would
    // give.
    append_number(head, body ? body->size() : 0);
    head.append(
        "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: "
        "no-referrer\r\n"
        "X-Frame-Options: DENY\r\n");
    head.append(extra_headers);
    if (close) head.append("Connection: close\r\n");
    head.append("\r\n");
    connection.phase = Phase::response;
    connection.close_after_output = close;
    Bytes head_bytes = make_bytes(std::move(head));
    // The segment's first member keeps the bytes alive for the pointer in the second. The final 0
    // marks it as no event, so queue trimming passes over it.
    push(connection, {head_bytes, head_bytes->data(), head_bytes->size(), 0});
    // The body is queued by reference, so clients share one copy of the page or the state
    // document.
    if (send_body && body && !body->empty())
        push(connection, {body, body->data(), body->size(), 0});
}

void Server::respond_error(Connection& connection, int status, std::string_view extra_headers,
                           bool send_body) {
    // Built on first use and shared afterwards; a status without a text of its own gets the first
    // one.
    static const Bytes texts[] = {
        make_bytes("Bad Request\n"),
        make_bytes("Unauthorized\n"),
        make_bytes("Forbidden: unexpected Host header\n"),
        make_bytes("Not Found\n"),
        make_bytes("Method Not Allowed\n"),
        make_bytes("Request-URI Too Long\n"),
        make_bytes("Request Header Fields Too Large\n"),
        make_bytes("HTTP Version Not Supported\n"),
    };
    const Bytes& body = status == 401   ? texts[1]
                        : status == 403 ? texts[2]
                        : status == 404 ? texts[3]
                        : status == 405 ? texts[4]
                        : status == 414 ? texts[5]
                        : status == 431 ? texts[6]
                        : status == 505 ? texts[7]
                                        : texts[0];
    // Every error closes the connection: nothing after a refused request is trusted.
    respond(connection, status, "text/plain; charset=utf-8", body, send_body, extra_headers, true);
    // Sent at once, so the connection may already be lingering when the caller looks at it, which
    // is why process_input() checks for that phase as well.
    flush(connection);
}

std::string Server::loggable(std::string_view text, std::size_t limit) const {
    std::string line = http::escaped(text, limit);
    // The token is a credential: it never reaches the log.
    if (!settings_.token.empty())
        for (std::size_t at = line.find(settings_.token); at != std::string::npos;
             at = line.find(settings_.token, at))
            line.replace(at, settings_.token.size(), "<token>");
    return line;
}

void Server::log_request(const Connection& connection, std::string_view request_line, int status,
                         std::size_t size) {
    std::string message =
        connection.peer + " \"" + loggable(request_line) + "\" " + std::to_string(status);
    // A size of 0 means it is not given and is left out of the line.
    if (size != 0) message += " " + std::to_string(size);
    log(kDebug, std::move(message));
}

// Checks the level itself; callers test logs_at() beforehand only to avoid building a message that
// would be thrown away.
void Server::log(int level, std::string message) {
    if (logs_at(level)) engine_.logs().push(level, std::move(message));
}

// -- the state document ------------------------------------------------------

Bytes Server::state_document() {
    // Everything published so far is taken first, so the document (and the
    // summary, once it is part of it) is as of this request. The streams get
    // those events at the end of this turn of the loop.
    take_events();
    std::uint64_t published = engine_.published();
    std::size_t clients = streams_.size();
    // The document changes with the events and the number of streams, so requests between two such
    // changes share one build.
    if (state_cache_ && state_cache_seq_ == published && state_cache_clients_ == clients)
        return state_cache_;
    std::vector<EventRef> history;
    std::uint64_t oldest = 0;
    engine_.events_after(0, history, oldest);
    // Taken from the newest event in the document, so a reader that passes it on as ?since=
    // continues with the event right after it.
    std::uint64_t seq = history.empty() ? published : history.back()->seq;
    // An estimate to avoid regrowing: 24 bytes per event cover its timestamp and commas.
    std::size_t size = 256 + identity_.state_fields.size();
    for (const EventRef& event : history) size += event->json_size + 24;
    std::string out;
    out.reserve(size);
    // The fields are pasted between the brace and a comma, so they must be one or more JSON
    // members without braces.
    out.append("{").append(identity_.state_fields).append(",\"running\":true,\"published\":");
    append_number(out, seq);
    out.append(",\"seq\":");
    append_number(out, seq);
    out.append(",\"clients\":");
    append_number(out, clients);
    out.append(",\"last_published_at\":");
    if (history.empty()) {
        out.append("null");
    } else {
        append_number(out, history.back()->published_at);
    }
    out.append(",\"history_published_at\":[");
    for (std::size_t i = 0; i < history.size(); ++i) {
        if (i) out.push_back(',');
        // Rounded to milliseconds to keep the list short: 1700000000.123456 becomes
        // 1700000000.123.
        append_number(out, std::round(history[i]->published_at * 1000.0) / 1000.0);
    }
    out.append("],\"summary\":");
    // As of `seq`: take_events() above handed the aggregator every event.
    engine_.aggregator.append_state(out);
    out.append(",\"latest\":");
    if (history.empty()) {
        out.append("null");
    } else {
        out.append(history.back()->json());
    }
    out.append(",\"history\":[");
    // Same order as history_published_at, so entry i of one list belongs to entry i of the other.
    for (std::size_t i = 0; i < history.size(); ++i) {
        if (i) out.push_back(',');
        out.append(history[i]->json());
    }
    out.append("]");
    out.append("}");
    state_cache_ = make_bytes(std::move(out));
    state_cache_seq_ = seq;
    state_cache_clients_ = clients;
    return state_cache_;
}

Bytes Server::metrics_document() {
    // Brings the aggregator and fed_seq up to date, so that a scrape does not wait for the end of
    // the turn.
    take_events();
    std::vector<EventRef> last;
    std::uint64_t oldest = 0;
    // Asks for what follows the event before the last one fed: with fed_seq 42, the events after
    // 41, the first being 42 itself while it is kept. The test for 0 prevents the unsigned
    // subtraction from wrapping.
    engine_.events_after(engine_.fed_seq > 0 ? engine_.fed_seq - 1 : 0, last, oldest);
    double last_publish_time = last.empty() ? 0.0 : last.front()->published_at;
    std::string out;
    engine_.aggregator.append_metrics(
        out, {identity_.bot_id, engine_.fed_seq, streams_.size(), last_publish_time});
    return make_bytes(std::move(out));
}

// -- event streams ------------------------------------------------------------

void Server::open_stream(Connection& connection, const http::Request& request,
                         std::string_view extra_headers) {
    // Events up to this number may still wait for take_events(); with the cursor set here,
    // enqueue_event() skips them later.
    std::uint64_t last = engine_.published();
    std::uint64_t cursor = last;
    // A reconnecting EventSource sends Last-Event-ID; a fresh page may ask
    // for ?since=. Anything else (or from the future: another server) is now.
    std::string since;
    std::string_view candidates[2];
    int count = 0;
    // The header goes first: on reconnecting a browser repeats the original address with its old
    // ?since=, while Last-Event-ID names what it saw last.
    if (request.has_last_event_id && !request.last_event_id.empty())
        candidates[count++] = request.last_event_id;
    if (http::query_value(request.query, "since", since)) candidates[count++] = since;
    // Only the first candidate counts, as both outcomes leave the loop; an unreadable header does
    // not fall back to the query.
    for (int i = 0; i < count; ++i) {
        std::uint64_t value;
        if (parse_sequence(candidates[i], value)) {
            // With 500 published, a position of 900 becomes 500. Kept as given, it would make the
            // client miss events 501 to 900.
            cursor = std::min(value, last);
            break;
        }
        log(kWarning, "stream client " + connection.peer +
                          " gave a resume position that is not a number (\"" +
                          http::escaped(candidates[i], 24) + "\"); it starts from now");
        break;
    }
    std::string head =
        "HTTP/1.1 200 OK\r\nServer: velmaris-dashboard\r\nDate: " + http::http_date() +
        "\r\nContent-Type: text/event-stream; charset=utf-8\r\nConnection: close\r\n"
        "X-Accel-Buffering: no\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
        "Referrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n";
    // There is no Content-Length: the body lasts until the connection closes.
    head.append(extra_headers).append("\r\n");
    std::string().swap(connection.input);  // a stream reads nothing more: free the buffer
    connection.phase = Phase::stream;
    connection.cursor = cursor;
    connection.close_after_output = false;
    Bytes head_bytes = make_bytes(std::move(head));
    push(connection, {head_bytes, head_bytes->data(), head_bytes->size(), 0});
    const Bytes& retry = retry_bytes();
    push(connection, {retry, retry->data(), retry->size(), 0});
    // Listed before the flush at the end, because a failed write closes the connection, and
    // closing looks it up here.
    streams_.push_back(&connection);
    engine_.count_stream_client(1);
    if (cursor < last) {
        std::uint64_t oldest = 0;
        // If the history no longer reaches back to the cursor, enqueue_event() notices the jump:
        // with cursor 10 and 15 as the oldest event kept, 11 to 14 are recorded as lost.
        engine_.events_after(cursor, batch_, oldest);
        for (const EventRef& event : batch_) enqueue_event(connection, event);
        batch_.clear();
    }
    flush(connection);
}

void Server::push(Connection& connection, Segment segment) {
    // Starts the stall clock when output begins to wait. Otherwise a stream that had been quiet
    // for long would count as stalled as soon as it got an event.
    if (connection.output.empty()) connection.last_progress = now_;
    connection.output.push_back(std::move(segment));
}

// Merges losses into one span until it is reported; a gap_last of 0 means none is open. If 11 to
// 14 never came and 3 is then dropped from the queue, the span is 3 to 14 but lost is 5, since the
// events between are still delivered.
void Server::note_gap(Connection& connection, std::uint64_t first, std::uint64_t last) {
    if (connection.gap_last == 0) {
        connection.gap_first = first;
        connection.gap_last = last;
    } else {
        connection.gap_first = std::min(connection.gap_first, first);
        connection.gap_last = std::max(connection.gap_last, last);
    }
    connection.lost += last - first + 1;
}

// Queues one event without sending it. Events must come in rising order; one at or below the
// cursor is skipped, so replayed and live events may overlap.
void Server::enqueue_event(Connection& connection, const EventRef& event) {
    if (event->seq <= connection.cursor) return;
    if (event->seq > connection.cursor + 1)
        note_gap(connection, connection.cursor + 1, event->seq - 1);
    // Moves on when an event is queued, not when it is sent; a later drop is covered by the gap
    // record.
    connection.cursor = event->seq;
    push(connection, {event, event->frame.data(), event->frame.size(), event->seq});
    ++connection.queued_events;
    connection.queued_event_bytes += event->frame.size();
    // Over its bounds a client loses its oldest queued events (never one
    // that is half sent, never the newest).
    while (connection.queued_events > 1 &&
           (connection.queued_events > settings_.queue_events ||
            connection.queued_event_bytes > settings_.queue_bytes)) {
        // With a limit of 3 and events 5, 6 and 7 queued, 8 makes four. If 5 is partly sent it has
        // to stay, or the client would get a broken frame, so 6 is dropped and 5, 7 and 8 remain.
        std::size_t at = connection.front_sent > 0 ? 1 : 0;
        while (at < connection.output.size() && connection.output[at].event_seq == 0) ++at;
        // The segment found is the last one, the event just queued, which is kept even over the
        // limits.
        if (at + 1 >= connection.output.size()) break;
        Segment& dropped = connection.output[at];
        note_gap(connection, dropped.event_seq, dropped.event_seq);
        // Both counters cover exactly the event segments in the queue, so they change with every
        // event added, dropped or fully sent.
        --connection.queued_events;
        connection.queued_event_bytes -= dropped.size;
        connection.output.erase(connection.output.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

// Puts the notice before the first event of which nothing has been sent, never inside a frame
// already begun.
void Server::insert_gap_notice(Connection& connection) {
    std::size_t at = connection.front_sent > 0 ? 1 : 0;
    while (at < connection.output.size() && connection.output[at].event_seq == 0) ++at;
    if (at >= connection.output.size()) return;  // said before the next event that arrives
    // A named event without an id line, so the position the browser remembers for reconnecting
    // does not change. Losing only event 6 gives first 6 and last 6.
    std::string notice = "event: gap\ndata: {\"first\":";
    append_number(notice, connection.gap_first);
    notice.append(",\"last\":");
    append_number(notice, connection.gap_last);
    notice.append("}\n\n");
    if (logs_at(kInfo))
        log(kInfo, "stream client " + connection.peer + " fell behind and lost " +
                       std::to_string(connection.lost) + " events");
    Bytes bytes = make_bytes(std::move(notice));
    connection.output.insert(connection.output.begin() + static_cast<std::ptrdiff_t>(at),
                             Segment{bytes, bytes->data(), bytes->size(), 0});
    connection.gap_first = connection.gap_last = 0;
    connection.lost = 0;
}

// May run several times in a turn, as the state and metrics requests call it too. It only queues
// for the streams; flush_streams() sends.
void Server::take_events() {
    if (engine_.published() == engine_.fed_seq) return;
    engine_.take_pending(pending_);
    if (pending_.empty()) return;
    // Events are fed in order and leave the pending list afterwards, so the aggregator counts each
    // one once.
    for (const EventRef& event : pending_)
        engine_.aggregator.add(event->json(), event->seq, event->published_at);
    engine_.fed_seq = pending_.back()->seq;
    // Puts run() into polling mode for the next kActiveSeconds.
    last_fed_at_ = now_;
    for (Connection* connection : streams_) {
        if (connection->cursor >= pending_.back()->seq) continue;
        // The pending events are sorted by number, so a binary search finds the first one the
        // client lacks: cursor 41 with 40, 41 and 42 pending starts at 42.
        auto first = std::upper_bound(
            pending_.begin(), pending_.end(), connection->cursor,
            [](std::uint64_t seq, const EventRef& event) { return seq < event->seq; });
        for (auto it = first; it != pending_.end(); ++it) enqueue_event(*connection, *it);
    }
    pending_.clear();
    streams_have_news_ = !streams_.empty();
}

// Once per turn of the loop, however many requests took events meanwhile.
void Server::flush_streams() {
    if (!streams_have_news_) return;
    streams_have_news_ = false;
    // Flushing may close (and unlist) a connection: walk a copy.
    std::vector<Connection*> streams = streams_;
    // A connection closed during this walk is still held by closed_, so testing its flag through
    // the copied pointer is valid.
    for (Connection* connection : streams)
        if (!connection->closed) flush(*connection);
}

// -- writing -----------------------------------------------------------------

void Server::flush(Connection& connection) {
    if (connection.closed) return;
    // Done before writing, so the client learns of the loss ahead of the events that follow it.
    if (connection.gap_last != 0) insert_gap_notice(connection);
    while (!connection.output.empty()) {
        iovec parts[kMaxIov];
        int count = 0;
        for (auto it = connection.output.begin(); it != connection.output.end() && count < kMaxIov;
             ++it, ++count) {
            // Only the first segment can be partly sent.
            std::size_t skip = count == 0 ? connection.front_sent : 0;
            parts[count].iov_base = const_cast<char*>(it->data + skip);
            parts[count].iov_len = it->size - skip;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        // MSG_NOSIGNAL turns a write to a closed peer into an error here instead of a SIGPIPE for
        // the process.
        ssize_t sent = sendmsg(connection.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            // The socket is full. The rest stays queued, and update_interest() below asks to be
            // told when there is room.
            if (errno == EAGAIN) break;
            close_connection(connection);
            return;
        }
        connection.last_progress = now_;
        auto left = static_cast<std::size_t>(sent);
        // Takes the bytes sent off the front of the queue. With segments of 100 and 50 bytes, 30
        // already sent and 90 more now, the first needs 70 and is removed, and the second is left
        // with front_sent at 20.
        while (left > 0) {
            Segment& front = connection.output.front();
            std::size_t rest = front.size - connection.front_sent;
            if (left < rest) {
                connection.front_sent += left;
                break;
            }
            left -= rest;
            if (front.event_seq != 0) {
                --connection.queued_events;
                connection.queued_event_bytes -= front.size;
            }
            connection.output.pop_front();
            connection.front_sent = 0;
        }
    }
    if (connection.output.empty()) {
        if (connection.close_after_output) {
            // Shut the write side, then read what the peer still sends until it
            // closes: closing with unread input would reset the connection and
            // could destroy the response before the peer reads it.
            shutdown(connection.fd, SHUT_WR);
            connection.phase = Phase::linger;
            connection.deadline = now_ + kLingerCloseSeconds;
            // Cleared so that another flush of the empty queue does not restart the linger time.
            connection.close_after_output = false;
        } else if (connection.phase == Phase::response) {
            connection.phase = Phase::request;
            // process_input() has already removed the answered request, so bytes left here belong
            // to the next one, which gets the header timeout at once.
            connection.request_started = !connection.input.empty();
            connection.deadline = now_ + (connection.request_started ? settings_.header_timeout
                                                                     : settings_.idle_timeout);
        }
    }
    update_interest(connection);
}

// -- timers ---------------------------------------------------------------------

void Server::sweep() {
    if (!listener_registered_ && now_ >= accept_paused_until_) {
        epoll_event listener{};
        listener.events = EPOLLIN;
        listener.data.ptr = &listener_tag;
        // If this fails the flag stays false and the next sweep tries again.
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &listener) == 0)
            listener_registered_ = true;
    }
    const double heartbeat = engine_.heartbeat();
    // Collected first and closed afterwards, because closing erases from the map walked here.
    std::vector<Connection*> due;
    for (auto& [raw, connection] : connections_) {
        switch (connection->phase) {
            case Phase::request:
                if (connection->output.empty() && now_ >= connection->deadline) due.push_back(raw);
                break;
            case Phase::linger:
                if (now_ >= connection->deadline) due.push_back(raw);
                break;
            default:
                break;
        }
        // Covers every phase: output waits, yet the kernel has taken no byte of it for the stall
        // timeout.
        if (!connection->output.empty() &&
            now_ - connection->last_progress > settings_.stall_timeout)
            due.push_back(raw);
    }
    for (Connection* connection : due) {
        if (connection->closed) continue;
        if (connection->phase == Phase::stream || connection->phase == Phase::response) {
            log(kInfo,
                "dropped " +
                    std::string(connection->phase == Phase::stream ? "stream client " : "client ") +
                    connection->peer + ": it stopped reading");
            // Reset rather than close: the kernel would otherwise keep the
            // unsent output (megabytes, for a state document) for as long as
            // the peer trickles it out.
            linger abort{1, 0};
            setsockopt(connection->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        } else if (connection->phase == Phase::request && connection->request_started &&
                   logs_at(kDebug)) {
            // Only a request that had begun is worth a line; a kept-alive connection that merely
            // ran out of idle time closes silently.
            log(kDebug, connection->peer + " closed: its request did not arrive in time");
        }
        close_connection(*connection);
    }
    for (Connection* connection : streams_) {
        // Measured from the last write, so a stream with regular events gets no heartbeats, and
        // none is added behind output that still waits.
        if (connection->output.empty() && now_ - connection->last_progress >= heartbeat) {
            const Bytes& beat = heartbeat_bytes();
            push(*connection, {beat, beat->data(), beat->size(), 0});
        }
    }
    // Flushing can close a stream and remove it from the list, so a copy is walked.
    std::vector<Connection*> streams = streams_;
    for (Connection* connection : streams)
        if (!connection->closed && !connection->output.empty()) flush(*connection);
}

}  // namespace velmaris::stream
