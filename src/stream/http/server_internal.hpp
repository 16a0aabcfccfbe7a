// What the files of the Server (http/ but the parser) share; nothing else includes it.
#pragma once

#include <time.h>

#include <charconv>
#include <string>
#include <string_view>

namespace velmaris::stream::server_internal {

// Python's logging levels, the scale RunSettings::log_level is given on.
inline constexpr int kDebug = 10, kInfo = 20, kWarning = 30, kError = 40;

// The pause after a fan-out while events keep coming: half as long as the
// fan-out took, within these bounds (see the loop in server.cpp).
inline constexpr double kFanOutPause = 0.004;
inline constexpr double kMaxFanOutPause = 0.05;

// A connection whose response is written and whose write side is shut reads
// (and drops) what its peer still sends for this long after the peer took
// the last byte, so that closing never resets a response not yet read.
inline constexpr double kLingerCloseSeconds = 2.0;

// Summary streams get at most one delta this often. Their reader is a page,
// which draws new data ten times a second: a delta per fan-out (up to 250 a
// second) only made it parse rows it would never show. What comes meanwhile
// is coalesced into the next delta, each changed row once.
inline constexpr double kSummaryInterval = 0.1;

inline double monotonic() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Sent with every 503: the page's own retry backs off to the same 5 s.
inline constexpr std::string_view kStreamRetryAfter = "Retry-After: 5\r\n";

template <typename Number>
void append_number(std::string& out, Number value) {
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    (void)ec;
    out.append(text, static_cast<std::size_t>(end - text));
}

}  // namespace velmaris::stream::server_internal
