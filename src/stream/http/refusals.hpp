// Every way the server refuses a request, and what each refusal says: its
// status, its headers, its text body and, on /api/ paths, its JSON body
// ({"error":"...","parameter":"..."}). The texts are written once, in
// refusals.cpp; the bodies are built once and shared by every response, so a
// refusal allocates nothing but its head. Never decides whether a request is
// refused: the routes do.
#pragma once

#include <cstdint>
#include <string_view>

#include "stream/session/event.hpp"

namespace velmaris::stream {

enum class Refusal : std::uint8_t {
    // Before a path is known: the request head could not be read.
    malformed,
    uri_too_long,
    headers_too_large,
    bad_version,
    // The request's framing is in doubt.
    several_hosts,
    several_lengths,
    bad_length,
    length_and_chunked,
    body_not_taken,
    // Who may ask.
    unexpected_host,
    unauthorised,
    // What is asked.
    not_found,
    method_not_allowed,
    stream_method_not_allowed,
    too_many_streams,
    // The candle queries' parameters.
    symbol_missing,
    timeframe_unknown,
    since_unreadable,
    limit_unreadable,
    // The exports' filters.
    until_unreadable,
};

inline constexpr std::size_t kRefusals = static_cast<std::size_t>(Refusal::until_unreadable) + 1;

int refusal_status(Refusal refusal);
// Headers sent besides the usual ones ("Allow: ...\r\n", "Retry-After: ...\r\n"), or empty.
std::string_view refusal_headers(Refusal refusal);
// The body: JSON (application/json) or the status's text (text/plain).
const Bytes& refusal_body(Refusal refusal, bool as_json);

// Whether a path's refusals are answered in JSON: /api and everything under it.
bool refuses_in_json(std::string_view path);

}  // namespace velmaris::stream
