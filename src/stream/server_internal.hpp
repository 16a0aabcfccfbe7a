// What the files of the Server (server*.cpp) share; nothing else includes it.
#pragma once

#include <time.h>

#include <charconv>
#include <string>

namespace velmaris::stream::server_internal {

// Python's logging levels, the scale RunSettings::log_level is given on.
inline constexpr int kDebug = 10, kInfo = 20, kWarning = 30, kError = 40;

// Epoch seconds now (publish times are on this clock).
inline double wall_seconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <typename Number>
void append_number(std::string& out, Number value) {
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    (void)ec;
    out.append(text, static_cast<std::size_t>(end - text));
}

}  // namespace velmaris::stream::server_internal
