// The Server's answers to complete requests: the checks every request
// passes, the route table, and the responses (a document, the page, an
// error) queued on the connection.
#include <time.h>

#include "stream/http/openapi.hpp"
#include "stream/http/refusals.hpp"
#include "stream/http/server.hpp"
#include "stream/http/server_internal.hpp"

namespace velmaris::stream {

using namespace server_internal;

// -- requests ---------------------------------------------------------------

namespace {

// What a path asks for, whatever the method. handle_request decides which methods each one allows,
// so a new route needs an entry in kRoutes and a branch there.
enum class Route {
    page,
    state,
    events,
    metrics,
    summary,
    summary_events,
    candles,
    candles_csv,
    trades_csv,
    equity_csv,
    log_csv,
    openapi,
    unknown
};

// One exact path and its route.
struct RouteEntry {
    std::string_view path;
    Route route;
};

// Every path the dashboard serves.
constexpr RouteEntry kRoutes[] = {
    {"/", Route::page},
    {"/api/state", Route::state},
    {"/api/events", Route::events},
    {"/metrics", Route::metrics},
    {"/api/summary", Route::summary},
    {"/api/summary/events", Route::summary_events},
    {"/api/candles", Route::candles},
    {"/api/candles.csv", Route::candles_csv},
    {"/api/trades.csv", Route::trades_csv},
    {"/api/equity.csv", Route::equity_csv},
    {"/api/log.csv", Route::log_csv},
    {"/api/openapi.json", Route::openapi},
};

// Compares whole paths with case and trailing slashes counting, so "/metrics/" is unknown. The
// query is already split off by the parser.
Route route_of(std::string_view path) {
    for (const RouteEntry& entry : kRoutes)
        if (entry.path == path) return entry.route;
    return Route::unknown;
}

}  // namespace

// Checks run from the outside in: framing, then Host, then token, then method and route, and the
// first failure answers. A request without the token thus gets 401 even for a path that does not
// exist. Each branch must leave exactly one response queued or a stream opened.
void Server::handle_request(Connection& connection, const http::Request& request) {
    const bool head = request.method == "HEAD";
    const bool get = request.method == "GET";
    // For HEAD the body is held back but Content-Length still gives its size.
    const bool send_body = !head;
    const bool json = refuses_in_json(request.path);
    // Returns the status so that each branch can answer and record it for the log in one
    // statement.
    const auto refuse = [&](Refusal refusal, bool with_body) {
        respond_error(connection, refusal, json, with_body);
        return refusal_status(refusal);
    };
    // Stays 200 for the branches that call respond directly; the others overwrite it.
    int status = 200;
    // One request per request: anything that could make this server and a
    // proxy or browser disagree on where a request ends is refused, and the
    // connection is closed.
    if (request.host_count > 1) {
        // A missing Host is not caught here: under loopback_only it fails the host check further
        // down, and otherwise it is let through.
        status = refuse(Refusal::several_hosts, send_body);
    } else if (request.content_length_count > 1) {
        status = refuse(Refusal::several_lengths, send_body);
    } else if (request.bad_content_length) {
        status = refuse(Refusal::bad_length, send_body);
    } else if (request.has_transfer_encoding && request.content_length_count > 0) {
        // Applies to every method and even to "Content-Length: 0", since it counts headers and not
        // bytes. A GET with that header alone has no body and goes on.
        status = refuse(Refusal::length_and_chunked, send_body);
    } else if ((get || head) && request.has_body()) {
        // None of the endpoints takes a body: one here is a second request in
        // disguise, never read as one (other methods are refused unread below).
        status = refuse(Refusal::body_not_taken, send_body);
    } else if (settings_.loopback_only &&
               !http::host_is_loopback(request.host, identity_.host_alias)) {
        // Against DNS rebinding: a page from another site reaches this
        // loopback server only under its own host name.
        status = refuse(Refusal::unexpected_host, send_body);
    } else {
        std::string set_cookie;
        bool authorised = true;
        // With no token configured, everyone who passed the checks above is authorised.
        if (!settings_.token.empty()) {
            std::string_view from_query;
            std::string_view from_cookie;
            bool cookie_ok = http::cookie_value(request, cookie_name_, from_cookie) &&
                             http::constant_time_equal(from_cookie, settings_.token);
            bool query_ok = http::query_value(request.query, "token", from_query) &&
                            http::constant_time_equal(from_query, settings_.token);
            // Either source is enough, so a stale cookie does not shut out a client that brings
            // the right token in the query.
            authorised = cookie_ok || query_ok;
            // The cookie is set only when the query brought the token and the cookie did not, so
            // later requests can leave the token out of the URL.
            if (query_ok && !cookie_ok)
                set_cookie = "Set-Cookie: " + cookie_name_ + "=" + settings_.token +
                             "; HttpOnly; SameSite=Strict; Path=/\r\n";
        }
        Route route = route_of(request.path);
        if (!authorised) {
            status = refuse(Refusal::unauthorised, send_body);
        } else if (!get && !head) {
            // Methods other than GET and HEAD end here, so every branch below deals with just
            // those two. Their body is not read, and respond_error closes the connection so that
            // its bytes are not taken for a next request.
            status = refuse(
                route == Route::unknown ? Refusal::not_found : Refusal::method_not_allowed, true);
        } else if (route == Route::page) {
            // The Set-Cookie line follows the policy in the same string; it is either empty or a
            // complete line with its CRLF.
            std::string extra =
                "Content-Security-Policy: " + identity_.page_policy + "\r\n" + set_cookie;
            respond(connection, 200, "text/html; charset=utf-8", identity_.page, send_body, extra,
                    !request.keeps_alive());
        } else if (route == Route::state) {
            respond(connection, 200, "application/json", state_document(), send_body, set_cookie,
                    !request.keeps_alive());
        } else if (route == Route::metrics) {
            respond(connection, 200, "text/plain; version=0.0.4; charset=utf-8", metrics_document(),
                    send_body, set_cookie, !request.keeps_alive());
        } else if (route == Route::summary) {
            respond(connection, 200, "application/json", summary_document(true), send_body,
                    set_cookie, !request.keeps_alive());
        } else if (route == Route::openapi) {
            respond(connection, 200, "application/json", openapi_document(), send_body, set_cookie,
                    !request.keeps_alive());
        } else if (route == Route::candles || route == Route::candles_csv) {
            // The candle and export handlers queue their own answer and may refuse a parameter, so
            // the status comes from them.
            status = respond_candles(connection, request, route == Route::candles_csv, send_body,
                                     set_cookie);
        } else if (route == Route::trades_csv || route == Route::equity_csv ||
                   route == Route::log_csv) {
            status = respond_csv(connection, request,
                                 route == Route::trades_csv   ? Export::trades
                                 : route == Route::equity_csv ? Export::equity
                                                              : Export::logs,
                                 send_body, set_cookie);
        } else if ((route == Route::events || route == Route::summary_events) && get &&
                   !stream_room_left() && !make_stream_room(connection)) {
            // Streams never take the connections kept for pages and reads:
            // the page tries again (and a well-behaved client after Retry-After).
            // Another address's stream gives way only past its share.
            status = refuse(Refusal::too_many_streams, send_body);
        } else if ((route == Route::events || route == Route::summary_events) && get) {
            // Logged before the stream opens, because the return below skips the common log line
            // at the end.
            if (logs_at(kDebug)) log_request(connection, request, 200);
            if (route == Route::events) {
                open_stream(connection, request, set_cookie);
            } else {
                open_summary_stream(connection, set_cookie);
            }
            return;
        } else if (route == Route::events || route == Route::summary_events) {
            // Only HEAD gets this far, since GET was taken by the branches above, so the answer is
            // sent without a body.
            status = refuse(Refusal::stream_method_not_allowed, false);
        } else {
            status = refuse(Refusal::not_found, send_body);
        }
    }
    if (logs_at(kDebug)) log_request(connection, request, status);
}

// `framing` and `extra_headers` are appended as they stand, so each must be empty or made of whole
// lines ending in CRLF. A missing CRLF would run two headers together.
std::string Server::response_head(int status, std::string_view content_type,
                                  std::string_view framing, std::string_view extra_headers,
                                  bool close) {
    // The Date text is made anew only when the second changes, so responses within one second
    // share it. date_ and date_second_ are updated without a lock, so one thread at a time may
    // build heads.
    time_t second = time(nullptr);
    if (second != date_second_) {
        date_ = http::http_date();
        date_second_ = second;
    }
    std::string head;
    head.reserve(320 + extra_headers.size());
    head.append("HTTP/1.1 ");
    append_number(head, status);
    head.append(" ")
        .append(http::reason_phrase(status))
        .append("\r\nServer: velmaris-dashboard\r\nDate: ");
    head.append(date_).append("\r\nContent-Type: ").append(content_type).append("\r\n");
    head.append(framing);
    head.append(
        "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: "
        "no-referrer\r\n"
        "X-Frame-Options: DENY\r\n");
    head.append(extra_headers);
    if (close) head.append("Connection: close\r\n");
    // This empty line ends the head, so nothing may be appended to the headers after it.
    head.append("\r\n");
    return head;
}

// Queues the head and then the body as separate pieces, so a shared body is not copied into the
// head. A null body is sent as length 0. Nothing is flushed here; respond_error does that itself.
void Server::respond(Connection& connection, int status, std::string_view content_type,
                     const Bytes& body, bool send_body, std::string_view extra_headers,
                     bool close) {
    std::string length = "Content-Length: ";
    // Written from the body's real size even when send_body is false, so HEAD reports the same
    // length as GET.
    append_number(length, body ? body->size() : 0);
    length.append("\r\n");
    connection.phase = Phase::response;
    // Set from the same argument that adds "Connection: close" to the head, so what the client is
    // told and what the connection does agree.
    connection.close_after_output = close;
    Bytes head_bytes =
        make_bytes(response_head(status, content_type, length, extra_headers, close));
    // The piece carries head_bytes along with the raw pointer into it, as the local variable is
    // gone once this function returns.
    push(connection, {head_bytes, head_bytes->data(), head_bytes->size(), 0});
    if (send_body && body && !body->empty())
        push(connection, {body, body->data(), body->size(), 0});
}

void Server::respond_error(Connection& connection, Refusal refusal, bool as_json, bool send_body) {
    // Every error closes the connection: nothing after a refused request is trusted.
    respond(connection, refusal_status(refusal),
            as_json ? "application/json" : "text/plain; charset=utf-8",
            refusal_body(refusal, as_json), send_body, refusal_headers(refusal), true);
    flush(connection);
}

}  // namespace velmaris::stream
