// Times as the session writes and reads them: epoch seconds to ISO 8601 UTC
// and back, and UTC days. Plain functions of values, no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmaris::stream {

// Reads a "time" value: ISO 8601 text ("2024-05-01T12:00:00.250Z", offsets
// "+02:00" or "+0200", none meaning UTC) or epoch seconds in [0, 1e11).
// Returns false for anything else.
bool parse_time_text(std::string_view text, double& seconds);
// Writes epoch seconds as ISO 8601 UTC with milliseconds ("2024-05-01T12:00:00.250Z").
void append_iso_time(std::string& out, double seconds);
// Writes a day (days since 1970-01-01) as "YYYY-MM-DD".
void append_iso_day(std::string& out, std::int64_t day);

}  // namespace velmaris::stream
