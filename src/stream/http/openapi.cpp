// The OpenAPI document: the paths and responses written here, the document
// schemas of openapi_schemas.cpp and the rows' schemas (row_schema.hpp) put
// together once, insignificant white space taken out.
#include "stream/http/openapi.hpp"

#include <string>

#include "core/json_writer.hpp"
#include "stream/session/row_schema.hpp"
#include "stream/session/rows.hpp"

namespace velmaris::stream {

namespace {

// @SCHEMAS@ stands for the component schemas, @REFUSED@ and @PLAIN_REFUSED@
// for the refusals every path under /api (in JSON) and every other path (in
// text) may answer; every refusal is one of the responses below, as
// refusals.cpp words it.
constexpr std::string_view kDocument = R"json({
"openapi": "3.1.0",
"info": {
  "title": "velmaris dashboard",
  "version": "1",
  "description": "The documents, streams and downloads of a bot's dashboard. Every GET is also answered to HEAD (but an event stream, which is GET only). Paths under /api refuse in JSON (Error); others in text. A path not listed is 404. When the dashboard is exposed, every request needs its token: ?token= once (the answer sets a cookie), then the cookie."
},
"security": [{}, {"token": []}, {"token_cookie": []}],
"paths": {
  "/": {"get": {"summary": "the dashboard page", "responses": {
    "200": {"description": "the page", "content": {"text/html": {"schema": {"type": "string"}}}},
    @PLAIN_REFUSED@}}},
  "/api/state": {"get": {"summary": "a snapshot of the dashboard", "responses": {
    "200": {"description": "the state", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/State"}}}},
    @REFUSED@}}},
  "/api/summary": {"get": {"summary": "the page document: /api/state without history, history_published_at, latest and the symbols' series", "responses": {
    "200": {"description": "the page document", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Summary"}}}},
    @REFUSED@}}},
  "/api/candles": {"get": {"summary": "the candles of one symbol and timeframe, with the trades in their range",
    "parameters": [{"$ref": "#/components/parameters/symbol"}, {"$ref": "#/components/parameters/tf"},
      {"name": "since", "in": "query", "description": "the candles starting at since or later, the first limit of them (else the newest limit)", "schema": {"type": "number"}},
      {"name": "limit", "in": "query", "description": "at most this many candles (default: every kept one)", "schema": {"type": "integer", "minimum": 1}}],
    "responses": {
    "200": {"description": "the candles; an unknown symbol has none", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/CandleQuery"}}}},
    "400": {"$ref": "#/components/responses/QueryRefused"}, "401": {"$ref": "#/components/responses/Unauthorised"}, "403": {"$ref": "#/components/responses/Forbidden"}}}},
  "/api/events": {"get": {"summary": "every payload as a Server-Sent Event",
    "description": "One event per payload: id its sequence number, data the payload's JSON; a comment every heartbeat; a client that missed events gets event: gap with data {\"first\": F, \"last\": L} before the next one it receives. Resumes after Last-Event-ID or ?since (anything but plain digits starts from now).",
    "parameters": [{"name": "since", "in": "query", "description": "only payloads with a higher sequence number", "schema": {"type": "integer", "minimum": 0}},
      {"name": "Last-Event-ID", "in": "header", "description": "as since", "schema": {"type": "integer", "minimum": 0}}],
    "responses": {
    "200": {"description": "the stream", "content": {"text/event-stream": {"schema": {"type": "string"},
      "x-events": {"message": {"description": "the payload as published"}, "gap": {"$ref": "#/components/schemas/Gap"}}}}},
    @REFUSED@, "503": {"$ref": "#/components/responses/TooManyStreams"}}}},
  "/api/summary/events": {"get": {"summary": "a page's live feed",
    "description": "retry: 2000, then event: snapshot (id the seq, data the page document: Summary), then event: summary deltas (id the seq, data: SummaryDelta) at most every 100 ms, and event: beat (no id, data: Beat) after a heartbeat interval with nothing sent or when liveness.state changes. Last-Event-ID and since are ignored: every connection starts with a snapshot.",
    "responses": {
    "200": {"description": "the stream", "content": {"text/event-stream": {"schema": {"type": "string"},
      "x-events": {"snapshot": {"$ref": "#/components/schemas/Summary"}, "summary": {"$ref": "#/components/schemas/SummaryDelta"}, "beat": {"$ref": "#/components/schemas/Beat"}}}}},
    @REFUSED@, "503": {"$ref": "#/components/responses/TooManyStreams"}}}},
  "/api/trades.csv": {"get": {"summary": "every stored trades as CSV",
    "parameters": [{"$ref": "#/components/parameters/export_since"}, {"$ref": "#/components/parameters/export_until"},
      {"name": "symbol", "in": "query", "description": "only this symbol's trades", "schema": {"type": "string"}}],
    "responses": {
    "200": {"$ref": "#/components/responses/Csv"},
    "400": {"$ref": "#/components/responses/QueryRefused"}, "401": {"$ref": "#/components/responses/Unauthorised"}, "403": {"$ref": "#/components/responses/Forbidden"}}}},
  "/api/equity.csv": {"get": {"summary": "every stored account payloads as CSV",
    "parameters": [{"$ref": "#/components/parameters/export_since"}, {"$ref": "#/components/parameters/export_until"}],
    "responses": {
    "200": {"$ref": "#/components/responses/Csv"},
    "400": {"$ref": "#/components/responses/QueryRefused"}, "401": {"$ref": "#/components/responses/Unauthorised"}, "403": {"$ref": "#/components/responses/Forbidden"}}}},
  "/api/log.csv": {"get": {"summary": "every stored log lines as CSV",
    "parameters": [{"$ref": "#/components/parameters/export_since"}, {"$ref": "#/components/parameters/export_until"}],
    "responses": {
    "200": {"$ref": "#/components/responses/Csv"},
    "400": {"$ref": "#/components/responses/QueryRefused"}, "401": {"$ref": "#/components/responses/Unauthorised"}, "403": {"$ref": "#/components/responses/Forbidden"}}}},
  "/api/candles.csv": {"get": {"summary": "every stored candle of one symbol and timeframe as CSV",
    "parameters": [{"$ref": "#/components/parameters/symbol"}, {"$ref": "#/components/parameters/tf"},
      {"$ref": "#/components/parameters/export_since"}, {"$ref": "#/components/parameters/export_until"}],
    "responses": {
    "200": {"$ref": "#/components/responses/Csv"},
    "400": {"$ref": "#/components/responses/QueryRefused"}, "401": {"$ref": "#/components/responses/Unauthorised"}, "403": {"$ref": "#/components/responses/Forbidden"}}}},
  "/metrics": {"get": {"summary": "the session's figures in the Prometheus text format", "responses": {
    "200": {"description": "the metrics", "content": {"text/plain; version=0.0.4; charset=utf-8": {"schema": {"type": "string"}}}},
    @PLAIN_REFUSED@}}},
  "/api/openapi.json": {"get": {"summary": "this document", "responses": {
    "200": {"description": "the OpenAPI document", "content": {"application/json": {"schema": {"type": "object"}}}},
    @REFUSED@}}}
},
"components": {
  "securitySchemes": {
    "token": {"type": "apiKey", "in": "query", "name": "token", "description": "the dashboard's token, when it is exposed"},
    "token_cookie": {"type": "apiKey", "in": "cookie", "name": "velmaris_dashboard_<port>", "description": "set by an answer to ?token="}},
  "parameters": {
    "symbol": {"name": "symbol", "in": "query", "required": true, "description": "the symbol (an empty value counts as none)", "schema": {"type": "string"}},
    "tf": {"name": "tf", "in": "query", "description": "the timeframe", "schema": {"$ref": "#/components/schemas/Timeframe", "default": "1m"}},
    "export_since": {"name": "since", "in": "query", "description": "only rows whose time (a candle's start) is since or later, in epoch seconds", "schema": {"type": "number"}},
    "export_until": {"name": "until", "in": "query", "description": "only rows whose time (a candle's start) is before until, in epoch seconds", "schema": {"type": "number"}}},
  "responses": {
    "BadRequest": {"description": "a request whose framing is in doubt (more than one Host or Content-Length, a body on a GET, ...)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
    "QueryRefused": {"description": "a query parameter at fault (checked in the order symbol, tf, since, limit, until: the first is told), or a request whose framing is in doubt", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}, "example": {"error": "tf must be one of 1s, 1m, 5m, 1h", "parameter": "tf"}}}},
    "Unauthorised": {"description": "the dashboard's token is missing or wrong", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
    "Forbidden": {"description": "unexpected Host header (a loopback dashboard answers its own host names only)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
    "NotFound": {"description": "no such endpoint", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
    "TooManyStreams": {"description": "too many event streams, try again later", "headers": {"Retry-After": {"schema": {"type": "integer"}}}, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
    "PlainBadRequest": {"description": "Bad Request", "content": {"text/plain": {"schema": {"type": "string"}}}},
    "PlainUnauthorised": {"description": "Unauthorized", "content": {"text/plain": {"schema": {"type": "string"}}}},
    "PlainForbidden": {"description": "Forbidden: unexpected Host header", "content": {"text/plain": {"schema": {"type": "string"}}}},
    "Csv": {"description": "RFC 4180 CSV with a header row", "headers": {"Content-Disposition": {"description": "attachment; filename=\"velmaris-<bot_id>-<what>.csv\"", "schema": {"type": "string"}},
      "X-Velmaris-Export": {"description": "database: every row the session database holds (sent in chunks); memory; kept=N: the session database is off or failed, so at most the newest N rows kept in memory", "schema": {"type": "string"}}},
      "content": {"text/csv; charset=utf-8; header=present": {"schema": {"type": "string"}}}}},
  "schemas": {@SCHEMAS@}
}
})json";

// The three members carry neither a leading nor a trailing comma, because the template supplies
// both: the line before each @REFUSED@ ends in a comma, and after it either the responses object
// closes or a "503" member follows. The candle query and the CSV paths spell out their refusals
// instead, since their "400" refers to QueryRefused; putting the token there as well would give
// the object two "400" keys.
constexpr std::string_view kRefused = R"json(
"400": {"$ref": "#/components/responses/BadRequest"},
"401": {"$ref": "#/components/responses/Unauthorised"},
"403": {"$ref": "#/components/responses/Forbidden"})json";
// Has the same status codes and the same comma rule as kRefused, but refers to the responses whose
// content is text/plain. The template uses it for "/" and "/metrics", the paths outside /api. A
// name changed here must also change under components.responses, as nothing in the assembly checks
// that a $ref resolves.
constexpr std::string_view kPlainRefused = R"json(
"400": {"$ref": "#/components/responses/PlainBadRequest"},
"401": {"$ref": "#/components/responses/PlainUnauthorised"},
"403": {"$ref": "#/components/responses/PlainForbidden"})json";

// JSON without the white space between tokens (strings kept as written).
std::string compact(std::string_view json) {
    // One pass with two flags, not a parser: nothing is validated, so fragments such as kRefused,
    // which are bare members without braces, go through as well as a whole object. The input must
    // begin outside a string. Placeholders such as @SCHEMAS@ are copied like any other character
    // and can still be found afterwards.
    std::string out;
    // The result is never longer than the input, so this one reservation is enough for the whole
    // loop.
    out.reserve(json.size());
    bool in_string = false;
    bool escaped = false;
    for (const char c : json) {
        if (in_string) {
            out += c;
            // This test comes before those for a backslash and a quote, so the character after a
            // backslash is taken as plain text whatever it is. In \\" the second backslash only
            // clears the flag, and the quote after it closes the string.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                // Needed for the \"first\" in the description of /api/events: without the flag
                // that quote would end the string early, and the spaces of the text after it would
                // be dropped as if they stood between tokens.
                escaped = true;
            } else if (c == '"') {
                // The closing quote has already been copied above; from the next character on,
                // white space is dropped again.
                in_string = false;
            }
        } else if (c == '"') {
            // Only an unescaped quote outside a string gets here, so it opens a key or a value.
            // Every character up to its closing quote is kept, line breaks included, which is why
            // a description in the literals has to stay on one line.
            in_string = true;
            out += c;
        } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
            // The four characters left out are all the white space JSON allows between tokens.
            // Removing them cannot join two tokens of valid JSON, since a comma, colon or bracket
            // always stands between values: {"a": 1, "b": 2} becomes {"a":1,"b":2}.
            out += c;
        }
    }
    return out;
}

// Replaces every occurrence in place, from left to right. The token must not be empty, since an
// empty one is found at every position and the loop would not end; "with" must not view into text,
// whose buffer changes while it is being read.
void replace(std::string& text, std::string_view token, std::string_view with) {
    // The search goes on behind the inserted text, so a replacement that contains the token is not
    // expanded again. With token @T@ and replacement xy, a@T@b@T@ becomes axyb@T@ after the match
    // at 1; the next search starts at 3, finds the token at 4 and leaves axybxy.
    for (std::size_t at = text.find(token); at != std::string::npos;
         at = text.find(token, at + with.size()))
        text.replace(at, token.size(), with);
}

// Works from the inside out: the timeframe array goes into the schemas, and the finished schemas
// go into the document. Each hand-written piece is compacted before anything is inserted into it,
// so inserted text is not scanned a second time and must already be compact. All of it is joining
// of text, with no check that the result parses.
std::string build() {
    std::string timeframes = "[";
    for (const TimeframeInfo& tf : kTimeframeInfo) {
        // The opening bracket is already there, so a size of 1 means that no name has been written
        // yet: the first name gets no comma, and each later one gets a comma in front. An empty
        // table would leave a valid [].
        if (timeframes.size() > 1) timeframes += ',';
        json::append_string(timeframes, tf.name);
    }
    // The array is complete here because the schemas use it whole as a value, once as an "enum"
    // and twice as a "required" list. A timeframe added to kTimeframeInfo therefore reaches all
    // three places without an edit to the schema text.
    timeframes += ']';
    std::string schemas;
    // The generated schemas come first and do not pass through compact(), so any white space
    // written there would stay in the document.
    row_schema::append_components(schemas);
    // Joins two lists of members into one object, so the generated part must be non-empty and must
    // not end in a comma itself. The names of the two parts must also differ, or the object would
    // hold the same key twice.
    schemas += ',';
    schemas += compact(openapi_internal::kSchemas);
    // Runs over the joined text, after the hand-written schemas have been appended; any earlier
    // and their placeholders would remain in the document.
    replace(schemas, "@TIMEFRAMES@", timeframes);
    std::string document = compact(kDocument);
    // Cannot hit the inside of @PLAIN_REFUSED@, where an underscore and not an @ stands before
    // REFUSED. The leading @ is what keeps the two tokens apart, so the order of these two
    // replacements does not matter.
    replace(document, "@REFUSED@", compact(kRefused));
    replace(document, "@PLAIN_REFUSED@", compact(kPlainRefused));
    // Comes last, so the searches for the refusal tokens do not have to run through the schemas.
    // @TIMEFRAMES@ has been filled in by now; a placeholder still left in the schemas at this
    // point would end up in the answer.
    replace(document, "@SCHEMAS@", schemas);
    return document;
}

}  // namespace

// Returns a reference to one object shared by all callers, so calls after the first neither build
// nor copy the document. The reference stays valid until static objects are destroyed at exit.
const Bytes& openapi_document() {
    // A local static is initialised on the first call, and the language makes threads that arrive
    // meanwhile wait for it, so no lock is needed here. If build() throws, the object stays
    // uninitialised and the next call tries again.
    static const Bytes document = make_bytes(build());
    return document;
}

}  // namespace velmaris::stream
