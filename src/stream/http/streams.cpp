// The Server's event streams: opening one (with its resume position),
// taking published events from the engine and fanning them out to each
// stream's bounded queue, and the gap notices of clients that fell behind.
#include <sys/socket.h>

#include <algorithm>

#include "stream/http/server.hpp"
#include "stream/http/server_internal.hpp"

namespace velmaris::stream {

using namespace server_internal;

namespace {

// The kernel's send buffer of a stream (it doubles the figure for its own
// bookkeeping): far more than a reading client ever has in flight, and small
// enough that a client that stops reading holds little memory there; what
// it does not take waits in the stream's bounded queue instead.
constexpr int kStreamSendBuffer = 64 * 1024;

const Bytes& retry_bytes() {
    static const Bytes bytes = make_bytes("retry: 2000\n\n");
    return bytes;
}

// A resume position: plain ASCII digits, short enough to be a sequence number.
bool parse_sequence(std::string_view text, std::uint64_t& value) {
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

// -- event streams ------------------------------------------------------------

std::string Server::stream_head(std::string_view extra_headers) {
    std::string head =
        "HTTP/1.1 200 OK\r\nServer: velmaris-dashboard\r\nDate: " + http::http_date() +
        "\r\nContent-Type: text/event-stream; charset=utf-8\r\nConnection: close\r\n"
        "X-Accel-Buffering: no\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
        "Referrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n";
    head.append(extra_headers).append("\r\n");
    return head;
}

void Server::begin_stream(Connection& connection, StreamKind kind) {
    std::string().swap(connection.input);  // a stream reads nothing more: free the buffer
    connection.phase = Phase::stream;
    connection.stream_kind = kind;
    connection.close_after_output = false;
    connection.last_progress = connection.last_write = now_;
    connection.next_stall_check = now_ + stall_check_seconds_;
    setsockopt(connection.fd, SOL_SOCKET, SO_SNDBUF, &kStreamSendBuffer, sizeof kStreamSendBuffer);
    streams_.push_back(&connection);
    hold(connection.peer, -1, 1);
    engine_.count_stream_client(1);
}

void Server::open_stream(Connection& connection, const http::Request& request,
                         std::string_view extra_headers) {
    std::uint64_t last = engine_.last_seq();
    std::uint64_t cursor = last;
    // A reconnecting EventSource sends Last-Event-ID; a fresh page may ask
    // for ?since=. Anything else (or from the future: another server) is now.
    std::string_view since;
    std::string_view candidates[2];
    const char* sources[2];
    int count = 0;
    if (request.has_last_event_id && !request.last_event_id.empty()) {
        sources[count] = "Last-Event-ID";
        candidates[count++] = request.last_event_id;
    }
    if (http::query_value(request.query, "since", since)) {
        sources[count] = "since=";
        candidates[count++] = since;
    }
    for (int i = 0; i < count; ++i) {
        std::uint64_t value;
        if (parse_sequence(candidates[i], value)) {
            cursor = std::min(value, last);
            break;
        }
        // Not the text itself: a mangled URL could have put anything there.
        log(kWarning, "stream client " + connection.peer + " gave a resume position (" +
                          sources[i] + ", " + std::to_string(candidates[i].size()) +
                          " bytes) that is not a number; it starts from now");
        break;
    }
    std::string head = stream_head(extra_headers);
    begin_stream(connection, StreamKind::events);
    connection.cursor = cursor;
    Bytes head_bytes = make_bytes(std::move(head));
    push(connection, {head_bytes, head_bytes->data(), head_bytes->size(), 0});
    const Bytes& retry = retry_bytes();
    push(connection, {retry, retry->data(), retry->size(), 0});
    if (cursor < last) {
        std::uint64_t oldest = 0;
        engine_.events_after(cursor, batch_, oldest);
        for (const EventRef& event : batch_) enqueue_event(connection, event);
        batch_.clear();
    }
    flush(connection);
}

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

void Server::enqueue_event(Connection& connection, const EventRef& event) {
    if (event->seq <= connection.cursor) return;
    if (event->seq > connection.cursor + 1)
        note_gap(connection, connection.cursor + 1, event->seq - 1);
    connection.cursor = event->seq;
    push(connection, {event, event->frame.data(), event->frame.size(), event->seq});
    ++connection.queued_events;
    connection.queued_event_bytes += event->frame.size();
    // Over its bounds a client loses its oldest queued events (never one
    // that is half sent, never the newest).
    while (connection.queued_events > 1 &&
           (connection.queued_events > settings_.queue_events ||
            connection.queued_event_bytes > settings_.queue_bytes)) {
        std::size_t at = connection.front_sent > 0 ? 1 : 0;
        while (at < connection.output.size() && connection.output[at].event_seq == 0) ++at;
        if (at + 1 >= connection.output.size()) break;
        Segment& dropped = connection.output[at];
        note_gap(connection, dropped.event_seq, dropped.event_seq);
        --connection.queued_events;
        connection.queued_event_bytes -= dropped.size;
        connection.output.erase(connection.output.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

void Server::insert_gap_notice(Connection& connection) {
    std::size_t at = connection.front_sent > 0 ? 1 : 0;
    while (at < connection.output.size() && connection.output[at].event_seq == 0) ++at;
    if (at >= connection.output.size()) return;  // said before the next event that arrives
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

void Server::fan_out() {
    const double began = monotonic();
    take_events();
    flush_streams();
    now_ = monotonic();
    next_fan_out_ = now_ + std::clamp((now_ - began) / 2, kFanOutPause, kMaxFanOutPause);
}

void Server::take_events() {
    if (engine_.last_seq() == engine_.fed_seq) return;
    engine_.take_pending(pending_, retired_);
    retired_.clear();
    if (pending_.empty()) return;
    // The summary and the database's next batch.
    engine_.feed(pending_);
    last_fed_at_ = now_;
    for (Connection* connection : streams_) {
        // Summary streams get coalesced deltas instead (flush_streams).
        if (connection->stream_kind != StreamKind::events ||
            connection->cursor >= pending_.back()->seq)
            continue;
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
    // A delta held back by its interval goes out with a later fan-out, news or not.
    const bool summary = fan_out_summary();
    if (!streams_have_news_ && !summary) return;
    streams_have_news_ = false;
    // Flushing may close (and unlist) a connection: walk a copy.
    std::vector<Connection*> streams = streams_;
    for (Connection* connection : streams)
        if (!connection->closed) flush(*connection);
}

}  // namespace velmaris::stream
