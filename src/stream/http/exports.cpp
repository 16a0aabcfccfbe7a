// The Server's queries and downloads of the session summary: the candles
// of one symbol and timeframe (/api/candles, /api/candles.csv) and the CSV
// exports of trades, account points and log lines, with their filters.
// The JSON query is written on request; a CSV download is sent as an
// attachment by export_sends.cpp.
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "stream/http/server.hpp"
#include "stream/http/server_internal.hpp"

namespace velmaris::stream {

using namespace server_internal;

namespace {

// Counted in bytes of the input. Each byte gives one character, so a part is at most 64 characters
// long.
constexpr std::size_t kMaxNamePart = 64;

// A piece of a download's file name: letters, digits, '.', '_' and '-';
// anything else becomes '_'.
std::string file_name_part(std::string_view text) {
    // "BTC/USDT" gives "BTC_USDT". A character of several UTF-8 bytes gives one '_' per byte, and
    // different texts may give the same part. An empty text gives "_", so the name never has a gap
    // between its dashes.
    std::string part;
    for (const char c : text.substr(0, kMaxNamePart)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        part += plain ? c : '_';
    }
    return part.empty() ? std::string("_") : part;
}

// Only `bot_id` is cleaned here. `what` goes between the quotes as it stands, so a caller must
// pass fixed words or parts from file_name_part(): a quote or line break in it would end the
// header early. The closing line break lets further headers be appended directly.
std::string attachment(std::string_view bot_id, std::string_view what) {
    return "Content-Disposition: attachment; filename=\"velmaris-" + file_name_part(bot_id) + "-" +
           std::string(what) + ".csv\"\r\n";
}

// The whole text must be one number: "12x" is refused, though `value` is 12 by then, so it counts
// only on true. from_chars also reads "inf" and "nan", which isfinite() turns away.
bool read_seconds(std::string_view text, double& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

// A sign, a zero and a number too large for size_t are all refused, so a count that passes is at
// least 1.
bool read_count(std::string_view text, std::size_t& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value > 0;
}

// A download's ?since=T&until=T (epoch seconds) and, for trades, ?symbol=S.
std::optional<Refusal> read_filter(const http::Request& request, bool by_symbol,
                                   ExportFilter& filter) {
    std::string_view text;
    filter.has_since = http::query_value(request.query, "since", text);
    if (filter.has_since && !read_seconds(text, filter.since)) return Refusal::since_unreadable;
    filter.has_until = http::query_value(request.query, "until", text);
    if (filter.has_until && !read_seconds(text, filter.until)) return Refusal::until_unreadable;
    // Without `by_symbol` a symbol in the query is ignored, not refused.
    filter.has_symbol = by_symbol && http::query_value(request.query, "symbol", text);
    if (filter.has_symbol) filter.symbol = http::percent_decoded(text);
    return std::nullopt;
}

}  // namespace

int Server::respond_candles(Connection& connection, const http::Request& request, bool as_csv,
                            bool send_body, std::string_view extra_headers) {
    // ?symbol=S (required), &tf=1s|1m|5m|1h (default 1m), &since=T, &limit=N
    std::string_view symbol_text, tf, since_text, limit_text;
    Timeframe timeframe = Timeframe::m1;
    double since = 0;
    // Without a limit in the query this stays at the largest value, which no number of candles
    // reaches.
    std::size_t limit = std::numeric_limits<std::size_t>::max();
    const bool has_since = http::query_value(request.query, "since", since_text);
    // An empty value counts as none (http::query_value); each fault has its own reason.
    std::optional<Refusal> refusal;
    // The conditions also do the reading: each is reached only when those before it found no
    // fault, so the first fault decides the refusal, and passing them all leaves every value given
    // filled in. Without tf the timeframe stays m1.
    if (!http::query_value(request.query, "symbol", symbol_text)) {
        refusal = Refusal::symbol_missing;
    } else if (http::query_value(request.query, "tf", tf) && !timeframe_named(tf, timeframe)) {
        refusal = Refusal::timeframe_unknown;
    } else if (has_since && !read_seconds(since_text, since)) {
        refusal = Refusal::since_unreadable;
    } else if (http::query_value(request.query, "limit", limit_text) &&
               !read_count(limit_text, limit)) {
        refusal = Refusal::limit_unreadable;
    }
    if (refusal) {
        respond_error(connection, *refusal, refuses_in_json(request.path), send_body);
        return refusal_status(*refusal);
    }
    const std::string symbol = http::percent_decoded(symbol_text);
    if (as_csv) {
        ExportQuery query;
        query.kind = ExportQuery::Kind::candles;
        query.candle_symbol = symbol;
        query.timeframe = timeframe;
        // `since` has passed the same check above, so only `until` can be refused here. The symbol
        // travels in candle_symbol, hence the false.
        if (std::optional<Refusal> unreadable = read_filter(request, false, query.filter)) {
            respond_error(connection, *unreadable, refuses_in_json(request.path), send_body);
            return refusal_status(*unreadable);
        }
        // The symbol comes from the client and ends up inside a header, so it is cleaned first;
        // the query keeps it unchanged.
        const std::string name = "candles-" + file_name_part(symbol) + "-" +
                                 std::string(kTimeframeInfo[static_cast<int>(timeframe)].name);
        // send_export() takes the pending events itself. The 200 is returned at the hand-off, when
        // the body may still have to be read and sent.
        send_export(connection, request, std::move(query),
                    attachment(identity_.bot_id, name) + std::string(extra_headers), send_body);
        return 200;
    }
    // Must come before the candles are written, so that they include what was published up to this
    // request.
    take_events();
    std::string out;
    engine_.aggregator.append_candles(out, symbol, timeframe, has_since, since, limit);
    respond(connection, 200, "application/json", make_bytes(std::move(out)), send_body,
            extra_headers, !request.keeps_alive());
    return 200;
}

int Server::respond_csv(Connection& connection, const http::Request& request, Export what,
                        bool send_body, std::string_view extra_headers) {
    ExportQuery query;
    // Whatever is neither trades nor equity counts as logs, here and in the file name below, so a
    // new Export value needs its own case in both.
    query.kind = what == Export::trades   ? ExportQuery::Kind::trades
                 : what == Export::equity ? ExportQuery::Kind::equity
                                          : ExportQuery::Kind::logs;
    if (std::optional<Refusal> unreadable =
            read_filter(request, what == Export::trades, query.filter)) {
        respond_error(connection, *unreadable, refuses_in_json(request.path), send_body);
        return refusal_status(*unreadable);
    }
    const std::string_view name = what == Export::trades   ? "trades"
                                  : what == Export::equity ? "equity"
                                                           : "log";
    send_export(connection, request, std::move(query),
                attachment(identity_.bot_id, name) + std::string(extra_headers), send_body);
    return 200;
}

}  // namespace velmaris::stream
