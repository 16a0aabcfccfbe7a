// The Server's connections: accepting them under the cap, reading request
// heads and handing complete ones to handle_request(), writing queued
// output, and closing. The socket-level half of every request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "stream/http/server.hpp"
#include "stream/http/server_internal.hpp"

namespace velmaris::stream {

using namespace server_internal;

namespace {

// Stack buffer of one recv(). Since read_input() checks the head limit before each read, a
// connection's input can pass limits_.head by at most one chunk.
constexpr std::size_t kReadChunk = 16 * 1024;
// Segments handed over in one sendmsg(); a longer queue takes further rounds of the loop in
// flush().
constexpr int kMaxIov = 64;

// The port is left out, so all connections from one address share one entry in holdings_. A family
// other than IPv4 or IPv6 yields "?".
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

}  // namespace

// -- accepting --------------------------------------------------------------

void Server::on_listener() {
    // Bounded, refusals and failed accepts included, so that a burst of new clients cannot keep
    // the core thread from the connections it already has.
    for (int accepted = 0; accepted < 64; ++accepted) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        // Non-blocking is required: the loop in read_input() may call recv() until it reports
        // EAGAIN, and a blocking socket would stall the core thread there.
        int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors (the bot's, not ours: ours are capped): look again shortly.
                if (listener_registered_) {
                    // A waiting client keeps the listener readable, so leaving it registered would
                    // wake the loop again and again with nothing gained. The flag also limits the
                    // warning to one per pause.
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
        // make_room() runs only at the cap. When it succeeds it has closed another connection,
        // which leaves connections_ at once, so the newcomer fits.
        if (connections_.size() >= connection_cap_ && !make_room(peer)) {
            static constexpr char refusal[] =
                "HTTP/1.1 503 Service Unavailable\r\nServer: velmaris-dashboard\r\nContent-Type: "
                "text/plain; "
                "charset=utf-8\r\nContent-Length: 20\r\nRetry-After: 5\r\nConnection: "
                "close\r\n\r\nService "
                "Unavailable\n";
            // One attempt with the result ignored: a refused client must not hold up the core
            // thread. The size minus one leaves out the terminating NUL.
            ssize_t sent = send(fd, refusal, sizeof refusal - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)sent;
            close(fd);
            if (logs_at(kDebug)) log(kDebug, peer + " refused: too many connections");
            continue;
        }
        accept_connection(fd, peer);
    }
}

// Takes over fd, closing it if epoll refuses it. Registration comes before the entry in
// connections_ and the count in holdings_, so that failure has nothing else to undo.
void Server::accept_connection(int fd, const std::string& peer) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto owned = std::make_unique<Connection>();
    Connection& connection = *owned;
    connection.fd = fd;
    connection.peer = peer;
    connection.deadline = now_ + settings_.header_timeout;
    connection.last_progress = now_;
    connection.interest = EPOLLIN | EPOLLRDHUP;
    epoll_event event{};
    event.events = connection.interest;
    // Epoll hands this pointer back with each event. It stays valid when the unique_ptr moves into
    // the map, because the object itself does not move.
    event.data.ptr = &connection;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
        close(fd);
        return;
    }
    connections_.emplace(&connection, std::move(owned));
    // Every connection starts out counted as a request; close_connection() gives back a stream's
    // place instead if it has become one.
    hold(peer, 1, 0);
}

// Makes room under the cap: the connection that has waited longest for (the
// rest of) a request goes first, so slow or idle ones never lock out a
// client that sends its request at once.
bool Server::evict_idle() {
    Connection* victim = nullptr;
    for (auto& [raw, connection] : connections_) {
        // One whose peer still takes the tail of a response from the kernel is not idle.
        bool idle = ((connection->phase == Phase::request && connection->output.empty()) ||
                     connection->phase == Phase::linger) &&
                    connection->bytes_taken == connection->bytes_written;
        // The oldest last_progress loses: of two idle connections last active at 12.0 and 9.5, the
        // one at 9.5 is closed.
        if (idle && (victim == nullptr || connection->last_progress < victim->last_progress))
            victim = raw;
    }
    if (victim == nullptr) return false;
    if (logs_at(kDebug)) log(kDebug, victim->peer + " closed to make room for a new connection");
    // Closing erases the entry from connections_, so it has to wait until the loop over that map
    // is done.
    close_connection(*victim);
    return true;
}

// May be called twice; the second call does nothing. The object is not destroyed here but moved to
// closed_, so callers further up the stack can still test connection.closed after a call that may
// have closed it.
void Server::close_connection(Connection& connection) {
    if (connection.closed) return;
    connection.closed = true;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, connection.fd, nullptr);
    close(connection.fd);
    connection.fd = -1;
    if (connection.export_job) end_export(connection);
    // The phase at closing decides which count is given back, so it must agree with how hold()
    // last counted this connection.
    const bool stream = connection.phase == Phase::stream;
    hold(connection.peer, stream ? 0 : -1, stream ? -1 : 0);
    if (stream) {
        // Relies on every connection in the stream phase being listed in streams_; the search
        // result is erased unchecked.
        streams_.erase(std::find(streams_.begin(), streams_.end(), &connection));
        if (connection.stream_kind == StreamKind::summary) forget_summary_stream(connection);
        engine_.count_stream_client(-1);
        if (logs_at(kDebug)) log(kDebug, "event stream of " + connection.peer + " closed");
    }
    auto found = connections_.find(&connection);
    closed_.push_back(std::move(found->second));
    connections_.erase(found);
}

void Server::update_interest(Connection& connection) {
    if (connection.closed) return;
    // While a response is written, further input (a pipelined request)
    // waits in the kernel.
    std::uint32_t wanted =
        connection.phase == Phase::response ? 0u : static_cast<std::uint32_t>(EPOLLIN | EPOLLRDHUP);
    // Asked for only while output is queued: an idle socket is nearly always writable and would
    // wake the loop without end.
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
    if (events & EPOLLOUT) {
        flush(connection);
        if (connection.closed) return;
        // Finishing a response returns the connection to the request phase. A pipelined request
        // already in connection.input raises no new EPOLLIN, so it has to be taken up here.
        if (connection.phase == Phase::request) process_input(connection);
        if (connection.closed) return;
    }
    if (connection.phase == Phase::response) {
        // Epoll reports a hang-up even when no interest is set, as in this phase. Both directions
        // are gone, so the rest of the response has no reader.
        if (events & EPOLLHUP) close_connection(connection);
        return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) read_input(connection);
}

void Server::read_input(Connection& connection) {
    char buffer[kReadChunk];
    for (;;) {
        if (connection.closed) return;
        // Enough is buffered for the parser to judge the head; whatever else the peer sends stays
        // in the kernel.
        if (connection.phase == Phase::request && connection.input.size() > limits_.head) break;
        ssize_t got = recv(connection.fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            if (connection.phase != Phase::request) continue;  // nothing more is expected: discard
            if (!connection.request_started) {
                connection.request_started = true;
                // The first byte can shorten the deadline but never extend it. With a 10 s header
                // timeout, a client accepted at 100 that starts sending at 105 still has until
                // 110, not 115; later bytes change nothing.
                connection.deadline =
                    std::min(connection.deadline, now_ + settings_.header_timeout);
            }
            connection.input.append(buffer, static_cast<std::size_t>(got));
            // A short read means the socket was drained for now. Epoll is level-triggered here, so
            // later data or the end of input is reported again.
            if (got < static_cast<ssize_t>(sizeof buffer)) break;
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
        // End of input (or an error): finish a response that is under way, else close.
        if (connection.phase == Phase::request && !connection.input.empty() &&
            connection.output.empty()) {
            // A peer may shut its write side right after its request; a complete one still in the
            // buffer is answered before the connection goes.
            process_input(connection);
            if (connection.closed) return;
        }
        // Only a clean end of input lets the remaining output go out; an error closes at once, and
        // so does a stream. The response phase also drops the read interest, as the end of input
        // would otherwise be reported on every wait.
        if (!connection.output.empty() && connection.phase != Phase::stream && got == 0) {
            connection.close_after_output = true;
            connection.input.clear();
            connection.phase = Phase::response;
            update_interest(connection);
            return;
        }
        close_connection(connection);
        return;
    }
    if (connection.phase == Phase::request) process_input(connection);
}

// Answers buffered requests strictly one at a time: the loop stops while output is queued, and
// on_connection() resumes it once that has drained.
void Server::process_input(Connection& connection) {
    while (!connection.closed && connection.phase == Phase::request && connection.output.empty() &&
           !connection.input.empty()) {
        http::Request request;
        std::size_t consumed = 0;
        http::Parse parsed = http::parse_request(connection.input, limits_, request, consumed);
        if (parsed == http::Parse::incomplete) break;
        if (parsed != http::Parse::complete) {
            // No path is known yet: these are always answered in text.
            const Refusal refusal = parsed == http::Parse::uri_too_long ? Refusal::uri_too_long
                                    : parsed == http::Parse::headers_too_large
                                        ? Refusal::headers_too_large
                                    : parsed == http::Parse::bad_version ? Refusal::bad_version
                                                                         : Refusal::malformed;
            const int status = refusal_status(refusal);
            if (logs_at(kInfo)) {
                // Only the first line is logged. Without a newline, find() gives npos and substr()
                // takes the whole input.
                std::size_t line = connection.input.find('\n');
                log(kInfo, connection.peer + " bad request (" + std::to_string(status) + "): \"" +
                               without_token(http::loggable_line_start(
                                   std::string_view(connection.input).substr(0, line))) +
                               "\"");
            }
            // After a head that cannot be parsed, nothing tells where the next request would
            // begin, so the rest is discarded.
            connection.input.clear();
            respond_error(connection, refusal);
            break;
        }
        handle_request(connection, request);
        if (connection.closed) return;
        // Must precede the flush() below, which looks at whether input is empty to choose the next
        // deadline.
        connection.input.erase(0, std::min(consumed, connection.input.size()));
        if (connection.input.empty() && connection.input.capacity() > 4096)
            std::string().swap(connection.input);
        if (connection.close_after_output || connection.phase == Phase::linger ||
            connection.phase == Phase::stream)
            connection.input.clear();
        // Writes at once instead of waiting for EPOLLOUT. If everything goes out, the phase is
        // request again and the loop takes the next pipelined request.
        if (connection.phase == Phase::response) flush(connection);
    }
    update_interest(connection);
}

// -- writing -----------------------------------------------------------------

void Server::push(Connection& connection, Segment segment) {
    // Progress is what the peer acknowledges (see output_stalled); output
    // that begins after everything before it was taken starts the clock anew.
    if (connection.output.empty() && connection.bytes_taken == connection.bytes_written)
        connection.last_progress = now_;
    // Only queues: the bytes move when flush() runs. The segment's keep pointer holds its buffer
    // alive until it is popped.
    connection.output.push_back(std::move(segment));
}

void Server::flush(Connection& connection) {
    if (connection.closed) return;
    if (connection.gap_last != 0) insert_gap_notice(connection);
    while (!connection.output.empty()) {
        iovec parts[kMaxIov];
        int count = 0;
        for (auto it = connection.output.begin(); it != connection.output.end() && count < kMaxIov;
             ++it, ++count) {
            // Only the front segment can be partly sent: with 300 of its 1000 bytes gone, the
            // first part starts at offset 300 and is 700 long.
            std::size_t skip = count == 0 ? connection.front_sent : 0;
            parts[count].iov_base = const_cast<char*>(it->data + skip);
            parts[count].iov_len = it->size - skip;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process.
        ssize_t sent = sendmsg(connection.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;
            close_connection(connection);
            return;
        }
        connection.bytes_written += static_cast<std::size_t>(sent);
        connection.last_write = now_;
        auto left = static_cast<std::size_t>(sent);
        // Takes the sent bytes off the queue. With segments of 100 and 200 bytes and 250 sent, the
        // first is popped and front_sent becomes 150 in the second.
        while (left > 0) {
            Segment& front = connection.output.front();
            std::size_t rest = front.size - connection.front_sent;
            if (left < rest) {
                connection.front_sent += left;
                break;
            }
            left -= rest;
            // An event leaves the queue counts only when its last byte is sent; until then it
            // counts with its full size.
            if (front.event_seq != 0) {
                --connection.queued_events;
                connection.queued_event_bytes -= front.size;
            }
            connection.output.pop_front();
            connection.front_sent = 0;
        }
    }
    // A download read from the database goes on with its next piece.
    if (connection.output.empty() && export_continues(connection)) {
        // More of the download is to come, so the connection must not yet linger or return to
        // waiting for a request.
        update_interest(connection);
        return;
    }
    if (connection.output.empty()) {
        if (connection.close_after_output) {
            // Shut the write side, then read what the peer still sends until it
            // closes: closing with unread input would reset the connection and
            // could destroy the response before the peer reads it.
            shutdown(connection.fd, SHUT_WR);
            connection.phase = Phase::linger;
            connection.deadline = now_ + kLingerCloseSeconds;
            // Cleared so that another flush() does not shut the socket again and push the linger
            // deadline back.
            connection.close_after_output = false;
        } else if (connection.phase == Phase::response) {
            connection.phase = Phase::request;
            // Leftover input is the start of a pipelined request and gets the header timeout; an
            // empty buffer means a kept-alive connection, which gets the idle timeout.
            connection.request_started = !connection.input.empty();
            connection.deadline = now_ + (connection.request_started ? settings_.header_timeout
                                                                     : settings_.idle_timeout);
        }
    }
    update_interest(connection);
}

}  // namespace velmaris::stream
