// The few HTTP/1.1 requests the dashboard serves: a strict request-head
// parser with hard limits, the Host check and response heads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmaris::stream::http {

struct Limits {
    std::size_t request_line = 8 * 1024;
    std::size_t head = 16 * 1024;
    std::size_t headers = 64;
};

enum class Parse {
    incomplete,
    complete,
    bad_request,        // 400
    uri_too_long,       // 414
    headers_too_large,  // 431
    bad_version,        // 505
};

struct Request {
    std::string_view request_line;
    std::string_view method;
    std::string_view target;
    std::string_view path;
    std::string_view query;
    int version_minor = 1;  // HTTP/1.x
    std::string_view host;
    int host_count = 0;
    std::string_view last_event_id;
    bool has_last_event_id = false;
    std::string_view cookies[4];
    int cookie_count = 0;
    int content_length_count = 0;
    std::uint64_t content_length = 0;
    bool bad_content_length = false;
    bool has_transfer_encoding = false;
    bool connection_close = false;
    bool connection_keep_alive = false;

    bool has_body() const { return has_transfer_encoding || content_length > 0; }
    bool keeps_alive() const {
        return version_minor >= 1 ? !connection_close : connection_keep_alive && !connection_close;
    }
};

// Parses the request head at the start of `buffer`. On `complete`,
// `consumed` is the head's length including its blank line; the views in
// `request` point into `buffer`.
Parse parse_request(std::string_view buffer, const Limits& limits, Request& request,
                    std::size_t& consumed);

// Whether a Host header names this machine: a loopback name or address
// literal (with an optional port), or `alias` (the configured host).
bool host_is_loopback(std::string_view header, std::string_view alias);

// True for loopback address literals (IPv4 127/8, IPv6 ::1), with an optional
// "%zone" suffix.
bool is_loopback_address(std::string_view text);

// The first value of `name` in a query string, exactly as sent (never
// percent-decoded: a credential is accepted only as it was issued); false
// when absent or empty.
bool query_value(std::string_view query, std::string_view name, std::string_view& value);

// A query value that names data (a symbol) as the client meant it: '%XX'
// decoded, '+' a space. Never for a credential, which is taken as sent.
std::string percent_decoded(std::string_view text);

// The value of cookie `name` among "a=b; c=d" lists.
bool cookie_value(const Request& request, std::string_view name, std::string_view& value);

// Compares in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

// Printable ASCII copy of client-supplied text for the log: control and
// non-ASCII bytes as \xNN, at most `limit` bytes of input.
std::string escaped(std::string_view text, std::size_t limit = 200);

// What the log may show of a request line: the method, the path and the
// names of the query's keys ("GET /api/events?since&token HTTP/1.1"),
// never a query value; names the dashboard does not read show as "*".
std::string loggable_request_line(const Request& request);
std::string loggable_target(std::string_view path, std::string_view query);

// The start of a line that could not be parsed, for the log: escaped, cut
// before the first '?', '=' or ';' (where a query value or a cookie could
// begin) and after `limit` bytes.
std::string loggable_line_start(std::string_view line, std::size_t limit = 120);

const char* reason_phrase(int status);

// "Date: ..." value for now (RFC 7231 IMF-fixdate).
std::string http_date();

}  // namespace velmaris::stream::http
