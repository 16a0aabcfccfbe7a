// The Server's summary stream (/api/summary/events): each client gets the
// page document as a snapshot, then a delta at most every kSummaryInterval
// while news comes (one shared frame for all of them, built from the
// aggregator's delta consumer),
// and beats while nothing else goes out or when the bot's liveness changes.
// A client whose queue overflows loses its queued deltas and snapshots
// (never a half-sent one) and gets a fresh snapshot instead: it misses
// nothing and never sees a gap.
#include <algorithm>

#include "core/json_writer.hpp"
#include "stream/http/server.hpp"
#include "stream/http/server_internal.hpp"

namespace velmaris::stream {

using namespace server_internal;

namespace {

const Bytes& retry_frame() {
    static const Bytes bytes = make_bytes("retry: 2000\n\n");
    return bytes;
}

// One event block; `seq` becomes its id unless the event has none (a beat).
Bytes framed(std::string_view event, const std::uint64_t* seq, std::string_view data) {
    std::string frame;
    frame.reserve(data.size() + 48);
    frame.append("event: ").append(event);
    if (seq != nullptr) {
        frame.append("\nid: ");
        append_number(frame, *seq);
    }
    frame.append("\ndata: ").append(data).append("\n\n");
    return make_bytes(std::move(frame));
}

}  // namespace

void Server::open_summary_stream(Connection& connection, std::string_view extra_headers) {
    take_events();
    begin_stream(connection, StreamKind::summary);
    Bytes head = make_bytes(stream_head(extra_headers));
    push(connection, {head, head->data(), head->size(), 0});
    const Bytes& retry = retry_frame();
    push(connection, {retry, retry->data(), retry->size(), 0});
    if (summary_streams_.empty()) {
        // Deltas are tracked while someone reads them; the snapshot below
        // holds everything before.
        engine_.aggregator.track(ChangeConsumer::delta, true);
        delta_seq_ = engine_.fed_seq;
    }
    summary_streams_.push_back(&connection);
    connection.cursor = 0;
    replace_with_snapshot(connection);
    flush(connection);
}

void Server::forget_summary_stream(Connection& connection) {
    summary_streams_.erase(
        std::find(summary_streams_.begin(), summary_streams_.end(), &connection));
    if (summary_streams_.empty()) engine_.aggregator.track(ChangeConsumer::delta, false);
}

Bytes Server::snapshot_frame() {
    Bytes document = summary_document(false);
    if (!snapshot_frame_ || snapshot_document_ != document) {
        snapshot_frame_ = framed("snapshot", &engine_.fed_seq, *document);
        snapshot_document_ = std::move(document);
    }
    return snapshot_frame_;
}

void Server::queue_summary(Connection& connection, const Bytes& frame, std::uint64_t seq) {
    if (seq <= connection.cursor) return;  // its snapshot is as new already
    connection.cursor = seq;
    push(connection, {frame, frame->data(), frame->size(), seq});
    ++connection.queued_events;
    connection.queued_event_bytes += frame->size();
    // A snapshot may be in the queue too: room for it, beside the bound.
    const std::size_t room =
        settings_.queue_bytes + (snapshot_frame_ ? snapshot_frame_->size() : std::size_t{0});
    if (connection.queued_events > settings_.queue_events || connection.queued_event_bytes > room) {
        if (logs_at(kInfo))
            log(kInfo, "summary stream client " + connection.peer +
                           " fell behind; it gets a fresh snapshot instead of " +
                           std::to_string(connection.queued_events) + " queued updates");
        replace_with_snapshot(connection);
    }
}

// Drops every queued delta and snapshot (but one that is half sent) and
// queues the current snapshot.
void Server::replace_with_snapshot(Connection& connection) {
    auto& output = connection.output;
    const std::size_t keep_front = connection.front_sent > 0 ? 1 : 0;
    for (std::size_t at = output.size(); at-- > keep_front;) {
        if (output[at].event_seq == 0) continue;  // the head, retry and beats stay
        --connection.queued_events;
        connection.queued_event_bytes -= output[at].size;
        output.erase(output.begin() + static_cast<std::ptrdiff_t>(at));
    }
    Bytes frame = snapshot_frame();
    const std::uint64_t seq = engine_.fed_seq;
    connection.cursor = seq;
    // Counted like a delta (event_seq non-zero) so that a newer one replaces it.
    push(connection, {frame, frame->data(), frame->size(), seq});
    if (seq != 0) {
        ++connection.queued_events;
        connection.queued_event_bytes += frame->size();
    }
}

bool Server::summary_owed() const {
    return !summary_streams_.empty() && engine_.fed_seq != delta_seq_;
}

bool Server::fan_out_summary() {
    if (!summary_owed() || now_ < next_summary_at_) return false;
    next_summary_at_ = now_ + kSummaryInterval;
    Aggregator& aggregator = engine_.aggregator;
    const double now = wall_clock();
    const std::uint64_t seq = engine_.fed_seq;
    std::string data;
    data.reserve(4096);
    data.append("{\"seq\":");
    append_number(data, seq);
    data.append(",\"from\":");
    append_number(data, delta_seq_);
    data.append(",\"published\":");
    append_number(data, aggregator.published_this_run());
    data.append(",\"last_published_at\":");
    double last = 0;
    if (aggregator.last_publish(last)) {
        json::append_number(data, last);
    } else {
        data.append("null");
    }
    data.append(",\"running\":true,\"clients\":");
    append_number(data, streams_.size());
    data.append(",\"liveness\":");
    aggregator.append_liveness(data, now, engine_.heartbeat());
    liveness_told_ = aggregator.liveness(now).state;
    data.append(",\"summary\":");
    aggregator.append_delta(data);
    data.append("}");
    delta_seq_ = seq;
    Bytes frame = framed("summary", &seq, data);
    for (Connection* connection : summary_streams_) queue_summary(*connection, frame, seq);
    return true;
}

Bytes Server::beat_frame() {
    const Aggregator& aggregator = engine_.aggregator;
    std::string data = "{\"seq\":";
    append_number(data, engine_.fed_seq);
    data.append(",\"published\":");
    append_number(data, aggregator.published_this_run());
    data.append(",\"clients\":");
    append_number(data, streams_.size());
    data.append(",\"liveness\":");
    aggregator.append_liveness(data, wall_clock(), engine_.heartbeat());
    data.append("}");
    return framed("beat", nullptr, data);
}

// Called by the sweep: a change of the bot's liveness (it went silent, say)
// reaches every summary client at once, whatever else it is sent.
void Server::announce_liveness() {
    if (summary_streams_.empty()) return;
    const LivenessState state = engine_.aggregator.liveness(wall_clock()).state;
    if (state == liveness_told_) return;
    liveness_told_ = state;
    Bytes beat = beat_frame();
    for (Connection* connection : summary_streams_)
        push(*connection, {beat, beat->data(), beat->size(), 0});
}

}  // namespace velmaris::stream
