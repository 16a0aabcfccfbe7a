// Runs and liveness of the session summary: the run marks (a run is one
// life of the dashboard's core: a bot restart starts the next), and whether
// the bot is live, silent or not heard from yet in this run, judged by the
// gaps between its own recent publishes. Time is always given (the caller's
// clock), never read here.
#include <algorithm>
#include <cmath>

#include "core/json_writer.hpp"
#include "stream/session/aggregate.hpp"

namespace velmaris::stream {

namespace {

// A bot is silent once nothing came for 3 times its usual (90th percentile)
// gap between publishes, within these bounds.
constexpr double kSilentFactor = 3.0;
constexpr double kMinSilentSeconds = 10.0;
constexpr double kMaxSilentSeconds = 3600.0;

constexpr std::string_view kStateNames[] = {"waiting", "live", "silent"};

}  // namespace

void Aggregator::start_run(double started_at) {
    RunRow run;
    run.run = runs_.empty() ? 1 : runs_.back().run + 1;
    run.started_at = started_at;
    run.first_seq = session_.seq + 1;
    runs_.push_back(run);
    runs_changed_ |= tracked_;
    run_published_ = false;
    run_last_publish_ = 0;
    gap_count_ = gap_next_ = 0;
    silent_after_stale_ = true;
}

std::uint64_t Aggregator::published_this_run() const {
    const std::uint64_t first = runs_.empty() ? 1 : runs_.back().first_seq;
    return session_.seq >= first ? session_.seq - first + 1 : 0;
}

bool Aggregator::last_publish(double& at) const {
    at = run_last_publish_;
    return run_published_;
}

Liveness Aggregator::liveness(double now) const {
    if (silent_after_stale_) {
        silent_after_stale_ = false;
        silent_after_ = kMinSilentSeconds;
        if (gap_count_ >= 2) {
            double sorted[kLivenessGaps];
            std::copy(gaps_, gaps_ + gap_count_, sorted);
            std::sort(sorted, sorted + gap_count_);
            // The nearest-rank 90th percentile.
            const auto rank =
                static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(gap_count_)));
            silent_after_ =
                std::clamp(kSilentFactor * sorted[rank - 1], kMinSilentSeconds, kMaxSilentSeconds);
        }
    }
    Liveness liveness;
    liveness.silent_after = silent_after_;
    liveness.has_last = run_published_;
    liveness.last_publish_at = run_last_publish_;
    if (!run_published_) {
        liveness.state = LivenessState::waiting;
    } else {
        liveness.state =
            now - run_last_publish_ > silent_after_ ? LivenessState::silent : LivenessState::live;
    }
    return liveness;
}

void Aggregator::append_liveness(std::string& out, double now, double heartbeat) const {
    const Liveness live = liveness(now);
    out += "{\"state\":\"";
    out += kStateNames[static_cast<std::size_t>(live.state)];
    out += "\",\"last_publish_at\":";
    if (live.has_last) {
        json::append_number(out, live.last_publish_at);
        out += ",\"publish_age\":";
        json::append_number(out,
                            std::round(std::max(0.0, now - live.last_publish_at) * 1000) / 1000);
    } else {
        out += "null,\"publish_age\":null";
    }
    out += ",\"silent_after\":";
    json::append_number(out, std::round(live.silent_after * 1000) / 1000);
    out += ",\"heartbeat\":";
    json::append_number(out, heartbeat);
    out += '}';
}

}  // namespace velmaris::stream
