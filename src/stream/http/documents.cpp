// The Server's documents made on request: the state (/api/state) and the
// page document (/api/summary, the summary stream's snapshot), each cached
// until an event or a stream client changes it (and refreshed once a second
// for the liveness it carries), and the metrics (/metrics, made afresh for
// every scrape: its ages and the process's figures are as of the request).
#include <cmath>

#include "core/json_writer.hpp"
#include "core/process_stats.hpp"
#include "stream/http/server.hpp"
#include "stream/http/server_internal.hpp"

namespace velmaris::stream {

using namespace server_internal;

namespace {

// A cached document's liveness (its publish_age) is at most this old.
constexpr double kLivenessRefreshSeconds = 1.0;

}  // namespace

// -- the state document ------------------------------------------------------

Bytes Server::state_document() {
    // Everything published so far is taken first, so the document (and the
    // summary, once it is part of it) is as of this request. The streams get
    // those events at the end of this turn of the loop.
    take_events();
    std::uint64_t last = engine_.last_seq();
    std::size_t clients = streams_.size();
    const double now = wall_clock();
    if (state_cache_ && state_cache_seq_ == last && state_cache_clients_ == clients &&
        now - state_cache_at_ < kLivenessRefreshSeconds)
        return state_cache_;
    std::vector<EventRef> history;
    std::uint64_t oldest = 0;
    engine_.events_after(0, history, oldest);
    std::uint64_t seq = history.empty() ? last : history.back()->seq;
    std::size_t size = 256 + identity_.state_fields.size();
    for (const EventRef& event : history) size += event->json_size + 24;
    std::string out;
    out.reserve(size);
    // Sequence numbers go on across runs (the database keeps them);
    // "published" counts this run's payloads.
    out.append("{").append(identity_.state_fields).append(",\"running\":true,\"published\":");
    append_number(out, seq - engine_.base_seq());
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
        append_number(out, std::round(history[i]->published_at * 1000.0) / 1000.0);
    }
    out.append("],\"summary\":");
    // As of `seq`: take_events() above handed the aggregator every event.
    engine_.aggregator.append_state(out);
    out.append(",\"liveness\":");
    engine_.aggregator.append_liveness(out, now, engine_.heartbeat());
    out.append(",\"latest\":");
    if (history.empty()) {
        out.append("null");
    } else {
        out.append(history.back()->json());
    }
    out.append(",\"history\":[");
    for (std::size_t i = 0; i < history.size(); ++i) {
        if (i) out.push_back(',');
        out.append(history[i]->json());
    }
    out.append("]");
    out.append("}");
    state_cache_ = make_bytes(std::move(out));
    state_cache_seq_ = seq;
    state_cache_clients_ = clients;
    state_cache_at_ = now;
    return state_cache_;
}

// -- the page document -------------------------------------------------------

Bytes Server::summary_document(bool take_events_first) {
    if (take_events_first) take_events();
    const Aggregator& aggregator = engine_.aggregator;
    const std::uint64_t seq = engine_.fed_seq;
    const std::size_t clients = streams_.size();
    const double now = wall_clock();
    const LivenessState liveness = aggregator.liveness(now).state;
    if (summary_cache_ && summary_cache_seq_ == seq && summary_cache_clients_ == clients &&
        summary_cache_liveness_ == liveness && now - summary_cache_at_ < kLivenessRefreshSeconds)
        return summary_cache_;
    std::string out;
    out.reserve(summary_cache_ ? summary_cache_->size() + 4096 : 16384);
    out.append("{").append(identity_.state_fields).append(",\"running\":true,\"published\":");
    append_number(out, aggregator.published_this_run());
    out.append(",\"seq\":");
    append_number(out, seq);
    out.append(",\"clients\":");
    append_number(out, clients);
    out.append(",\"last_published_at\":");
    double last = 0;
    if (aggregator.last_publish(last)) {
        json::append_number(out, last);
    } else {
        out.append("null");
    }
    out.append(",\"summary\":");
    aggregator.append_summary(out);
    out.append(",\"liveness\":");
    aggregator.append_liveness(out, now, engine_.heartbeat());
    out.append("}");
    summary_cache_ = make_bytes(std::move(out));
    summary_cache_seq_ = seq;
    summary_cache_clients_ = clients;
    summary_cache_liveness_ = liveness;
    summary_cache_at_ = now;
    return summary_cache_;
}

Bytes Server::metrics_document() {
    take_events();
    // A few small reads of /proc on this thread: the bot's own threads and
    // its interpreter are not involved.
    const ProcessStats process = read_process_stats();
    std::vector<EventRef> last;
    std::uint64_t oldest = 0;
    engine_.events_after(engine_.fed_seq > 0 ? engine_.fed_seq - 1 : 0, last, oldest);
    const MetricsContext context{
        .bot_id = identity_.bot_id,
        .version = identity_.version,
        .published = engine_.fed_seq - engine_.base_seq(),
        .clients = streams_.size(),
        .last_publish_time = last.empty() ? 0.0 : last.front()->published_at,
        .now = wall_clock(),
        .run_started_at = engine_.run_started_at(),
        .log_records_queue_full = engine_.logs().dropped_total(),
        .log_records_unwritten = engine_.unwritten_log_records(),
        .process = &process,
    };
    std::string out;
    engine_.aggregator.append_metrics(out, context);
    return make_bytes(std::move(out));
}

}  // namespace velmaris::stream
