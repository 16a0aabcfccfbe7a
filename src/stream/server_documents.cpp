// The Server's two documents made on request: the state (/api/state),
// cached until an event or a stream client changes it, and the metrics.
#include <cmath>

#include "stream/server.hpp"
#include "stream/server_internal.hpp"

namespace velmaris::stream {

using namespace server_internal;

// -- the state document ------------------------------------------------------

Bytes Server::state_document() {
    // Everything published so far is taken first, so the document (and the
    // summary, once it is part of it) is as of this request. The streams get
    // those events at the end of this turn of the loop.
    take_events();
    std::uint64_t published = engine_.published();
    std::size_t clients = streams_.size();
    if (state_cache_ && state_cache_seq_ == published && state_cache_clients_ == clients)
        return state_cache_;
    std::vector<EventRef> history;
    std::uint64_t oldest = 0;
    engine_.events_after(0, history, oldest);
    std::uint64_t seq = history.empty() ? published : history.back()->seq;
    std::size_t size = 256 + identity_.state_fields.size();
    for (const EventRef& event : history) size += event->json_size + 24;
    std::string out;
    out.reserve(size);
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
    take_events();
    std::vector<EventRef> last;
    std::uint64_t oldest = 0;
    engine_.events_after(engine_.fed_seq > 0 ? engine_.fed_seq - 1 : 0, last, oldest);
    double last_publish_time = last.empty() ? 0.0 : last.front()->published_at;
    std::string out;
    engine_.aggregator.append_metrics(out, {identity_.bot_id, engine_.fed_seq, streams_.size(),
                                            last_publish_time, engine_.logs().dropped_total()});
    return make_bytes(std::move(out));
}

}  // namespace velmaris::stream
