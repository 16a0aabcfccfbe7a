// The OpenAPI document's hand-written schemas: the parts of the documents,
// the candle query and the summary deltas that no row declaration covers
// (their top-level members, the limits, liveness, series, the candles' and
// the delta's nesting). Every row-shaped part is a $ref to a row's
// generated schema (session/row_schema.hpp); @TIMEFRAMES@ stands for the
// timeframes' names. Text only: openapi.cpp assembles the document.
#include "stream/http/openapi.hpp"

namespace velmaris::stream::openapi_internal {

// A bare member list without outer braces or a final comma, since the caller's braces enclose it.
// The header's extern declaration gives this const external linkage; without that include it would
// be local to this file and fail to link. Schemas extending another through allOf close with
// unevaluatedProperties, because additionalProperties would refuse the members the other schema
// declares. SummaryMembers and DocumentMembers stay open for that reason: StateSummary and
// PageSummary build on the first, State and Summary on the second, and these close the object.
// DocumentMembers requires "summary" but leaves its shape to State and Summary.
const std::string_view kSchemas = R"json(
"Timeframe": {"description": "a timeframe of the candles, finest first", "enum": @TIMEFRAMES@},
"Error": {
  "description": "why a request under /api was refused: the reason, for people, and the query parameter at fault when there is one",
  "type": "object", "required": ["error"], "additionalProperties": false,
  "properties": {
    "error": {"type": "string", "description": "the reason"},
    "parameter": {"enum": ["symbol", "tf", "since", "limit"], "description": "the query parameter at fault (candle queries only)"}}},
"Liveness": {
  "description": "whether the bot is publishing as usual",
  "type": "object", "additionalProperties": false,
  "required": ["state", "last_publish_at", "publish_age", "silent_after", "heartbeat"],
  "properties": {
    "state": {"enum": ["waiting", "live", "silent"], "description": "waiting: nothing published in this run yet; silent: more than silent_after seconds since the last publish"},
    "last_publish_at": {"type": ["number", "null"], "description": "the time of this run's last publish (unit: s)"},
    "publish_age": {"type": ["number", "null"], "description": "the seconds since then when the document was written (unit: s)"},
    "silent_after": {"type": "number", "description": "3 x the 90th percentile of the last 64 gaps between publishes, within 10 s and 3600 s (unit: s)"},
    "heartbeat": {"type": "number", "description": "the seconds between heartbeats (unit: s)"}}},
"Point": {"description": "[time, value]", "type": "array", "prefixItems": [{"type": "number", "description": "the time (unit: s)"}, {"type": "number"}], "items": false, "minItems": 2},
"Points": {"type": "array", "items": {"$ref": "#/components/schemas/Point"}},
"Series": {
  "description": "a bounded series, thinned by half whenever it fills: every stride-th point is kept",
  "type": "object", "additionalProperties": false, "required": ["stride", "skipped", "points"],
  "properties": {
    "stride": {"type": "integer", "description": "one point kept of every stride"},
    "skipped": {"type": "integer", "description": "points taken since the last one kept"},
    "points": {"$ref": "#/components/schemas/Points"}}},
"EquityDelta": {
  "description": "the equity points since the last delta; with reset the whole series, which replaces the page's",
  "type": "object", "additionalProperties": false, "required": ["stride", "skipped", "points"],
  "properties": {
    "reset": {"const": true},
    "stride": {"type": "integer"}, "skipped": {"type": "integer"},
    "points": {"$ref": "#/components/schemas/Points"}}},
"Limits": {
  "description": "the summary's bounds",
  "type": "object", "additionalProperties": false,
  "required": ["max_symbols", "points_per_symbol", "recent_points", "trades", "equity_points", "log_lines", "critical_lines", "trades_kept", "log_lines_kept", "account_points_kept", "candles_shown", "days", "candles"],
  "properties": {
    "max_symbols": {"type": "integer", "description": "symbol rows (and positions, traded symbols) kept"},
    "points_per_symbol": {"type": "integer", "description": "points of a symbol's series before it is thinned"},
    "recent_points": {"type": "integer", "description": "a symbol's recent prices"},
    "trades": {"type": "integer", "description": "trades in the summary"},
    "equity_points": {"type": "integer", "description": "points of the equity series before it is thinned"},
    "log_lines": {"type": "integer", "description": "log lines in the summary"},
    "critical_lines": {"type": "integer", "description": "critical log lines in the summary's critical.lines"},
    "trades_kept": {"type": "integer", "description": "trades kept for the exports and candle queries"},
    "log_lines_kept": {"type": "integer", "description": "log lines kept for the export"},
    "account_points_kept": {"type": "integer", "description": "account payloads kept for the export"},
    "candles_shown": {"type": "integer", "description": "candles of each timeframe in the summary"},
    "days": {"type": "integer", "description": "UTC days in daily"},
    "candles": {"description": "candles kept per symbol and timeframe", "type": "object", "propertyNames": {"$ref": "#/components/schemas/Timeframe"}, "additionalProperties": {"type": "integer"}, "required": @TIMEFRAMES@}}},
"CriticalLines": {
  "description": "the session's critical log lines, apart from the last limits.log_lines",
  "allOf": [{"$ref": "#/components/schemas/Critical"}],
  "required": ["lines"], "unevaluatedProperties": false,
  "properties": {
    "lines": {"type": "array", "items": {"$ref": "#/components/schemas/Log"}, "description": "the newest limits.critical_lines, oldest first"}}},
"StateSymbol": {
  "description": "a symbol row of /api/state, with its chart series",
  "allOf": [{"$ref": "#/components/schemas/Symbol"}],
  "required": ["series", "recent"], "unevaluatedProperties": false,
  "properties": {
    "series": {"$ref": "#/components/schemas/Series"},
    "recent": {"$ref": "#/components/schemas/Points", "description": "the last prices"}}},
"PageSymbol": {"description": "a symbol row of the page document and the deltas", "allOf": [{"$ref": "#/components/schemas/Symbol"}], "unevaluatedProperties": false},
"TimeframeCandles": {
  "description": "a symbol's candles by timeframe, oldest first",
  "type": "object", "propertyNames": {"$ref": "#/components/schemas/Timeframe"},
  "additionalProperties": {"type": "array", "items": {"$ref": "#/components/schemas/Candle"}}},
"ShownCandles": {
  "description": "the newest candles of each symbol with a price and each timeframe, for a first paint",
  "type": "object", "additionalProperties": false, "required": ["columns", "shown", "symbols"],
  "properties": {
    "columns": {"$ref": "#/components/schemas/CandleColumns"},
    "shown": {"type": "integer", "description": "candles of each timeframe at most"},
    "symbols": {"type": "object", "additionalProperties": {"allOf": [{"$ref": "#/components/schemas/TimeframeCandles"}], "required": @TIMEFRAMES@}}}},
"SummaryMembers": {
  "description": "the summary object: the session's counters, then its rows",
  "type": "object", "allOf": [{"$ref": "#/components/schemas/Session"}],
  "required": ["limits", "symbols", "positions", "trades", "account", "equity", "logs", "critical", "message", "pnl", "figures", "daily", "runs", "candles"],
  "properties": {
    "limits": {"$ref": "#/components/schemas/Limits"},
    "symbols": {"type": "array", "items": {"$ref": "#/components/schemas/Symbol"}, "description": "in order of first appearance"},
    "positions": {"type": "array", "items": {"$ref": "#/components/schemas/Position"}},
    "trades": {"type": "array", "items": {"$ref": "#/components/schemas/Trade"}, "description": "the last limits.trades, oldest first"},
    "account": {"oneOf": [{"$ref": "#/components/schemas/Account"}, {"type": "null"}], "description": "the latest account payload, null before one"},
    "equity": {"$ref": "#/components/schemas/Series", "description": "the equity series"},
    "logs": {"type": "array", "items": {"$ref": "#/components/schemas/Log"}, "description": "the last limits.log_lines, oldest first"},
    "critical": {"$ref": "#/components/schemas/CriticalLines"},
    "message": {"oneOf": [{"$ref": "#/components/schemas/Message"}, {"type": "null"}]},
    "pnl": {"type": "array", "items": {"$ref": "#/components/schemas/Pnl"}},
    "figures": {"$ref": "#/components/schemas/Figures"},
    "daily": {"type": "array", "items": {"$ref": "#/components/schemas/Daily"}, "description": "the last limits.days UTC days, sorted"},
    "runs": {"type": "array", "items": {"$ref": "#/components/schemas/Run"}},
    "candles": {"$ref": "#/components/schemas/ShownCandles"}}},
"StateSummary": {"allOf": [{"$ref": "#/components/schemas/SummaryMembers"}], "properties": {"symbols": {"items": {"$ref": "#/components/schemas/StateSymbol"}}}, "unevaluatedProperties": false},
"PageSummary": {"allOf": [{"$ref": "#/components/schemas/SummaryMembers"}], "properties": {"symbols": {"items": {"$ref": "#/components/schemas/PageSymbol"}}}, "unevaluatedProperties": false},
"DocumentMembers": {
  "description": "the members /api/state and the page document share",
  "type": "object",
  "required": ["bot_id", "symbols", "instance", "running", "published", "seq", "clients", "last_published_at", "summary", "liveness"],
  "properties": {
    "bot_id": {"type": "string", "description": "the bot's id"},
    "symbols": {"type": "array", "items": {"type": "string"}, "description": "the bot's symbols, in order, without duplicates"},
    "instance": {"type": "string", "description": "a random token naming this server object: a new one means a new server"},
    "running": {"type": "boolean", "description": "whether the server is serving"},
    "published": {"type": "integer", "description": "payloads published in this run (/api/state: to this server object)"},
    "seq": {"type": "integer", "description": "the last payload's sequence number, 0 before the first; it goes on from earlier runs"},
    "clients": {"type": "integer", "description": "event streams open now"},
    "last_published_at": {"type": ["number", "null"], "description": "the time of the last payload (unit: s)"},
    "liveness": {"$ref": "#/components/schemas/Liveness"}}},
"State": {
  "description": "GET /api/state",
  "allOf": [{"$ref": "#/components/schemas/DocumentMembers"}],
  "required": ["history_published_at", "latest", "history"], "unevaluatedProperties": false,
  "properties": {
    "history_published_at": {"type": "array", "items": {"type": "number"}, "description": "the time of each payload of history, rounded to milliseconds (unit: s)"},
    "summary": {"$ref": "#/components/schemas/StateSummary"},
    "latest": {"description": "the last payload, null before the first"},
    "history": {"type": "array", "description": "the last payloads, oldest first"}}},
"Summary": {
  "description": "GET /api/summary, the summary stream's snapshot: the page document",
  "allOf": [{"$ref": "#/components/schemas/DocumentMembers"}], "unevaluatedProperties": false,
  "properties": {"summary": {"$ref": "#/components/schemas/PageSummary"}}},
"CandleQuery": {
  "description": "GET /api/candles",
  "type": "object", "additionalProperties": false, "required": ["symbol", "tf", "columns", "candles", "trades"],
  "properties": {
    "symbol": {"type": "string"},
    "tf": {"$ref": "#/components/schemas/Timeframe"},
    "columns": {"$ref": "#/components/schemas/CandleColumns"},
    "candles": {"type": "array", "items": {"$ref": "#/components/schemas/Candle"}, "description": "oldest first"},
    "trades": {"type": "array", "items": {"$ref": "#/components/schemas/Trade"}, "description": "the kept trades of the symbol in the candles' range"}}},
"DeltaSummary": {
  "description": "the summary's counters, then only the members that changed since the last delta",
  "allOf": [{"$ref": "#/components/schemas/Session"}], "unevaluatedProperties": false,
  "properties": {
    "symbols": {"type": "array", "items": {"$ref": "#/components/schemas/PageSymbol"}, "description": "upserted by symbol"},
    "positions": {"type": "array", "items": {"$ref": "#/components/schemas/Position"}, "description": "upserted by symbol"},
    "pnl": {"type": "array", "items": {"$ref": "#/components/schemas/Pnl"}, "description": "upserted by symbol"},
    "daily": {"type": "array", "items": {"$ref": "#/components/schemas/Daily"}, "description": "upserted by day"},
    "candles": {"type": "object", "additionalProperties": {"$ref": "#/components/schemas/TimeframeCandles"}, "description": "per symbol and timeframe, upserted by start"},
    "trades": {"type": "array", "items": {"$ref": "#/components/schemas/Trade"}, "description": "appended"},
    "logs": {"type": "array", "items": {"$ref": "#/components/schemas/Log"}, "description": "appended"},
    "critical": {"$ref": "#/components/schemas/CriticalLines", "description": "replaced"},
    "equity": {"$ref": "#/components/schemas/EquityDelta"},
    "account": {"oneOf": [{"$ref": "#/components/schemas/Account"}, {"type": "null"}]},
    "message": {"oneOf": [{"$ref": "#/components/schemas/Message"}, {"type": "null"}]},
    "figures": {"$ref": "#/components/schemas/Figures"},
    "runs": {"type": "array", "items": {"$ref": "#/components/schemas/Run"}}}},
"SummaryDelta": {
  "description": "the data of an event: summary; merged into the page document by the merge table of docs/dashboard.md",
  "type": "object", "additionalProperties": false,
  "required": ["seq", "from", "published", "last_published_at", "running", "clients", "liveness", "summary"],
  "properties": {
    "seq": {"type": "integer", "description": "the last payload it covers"},
    "from": {"type": "integer", "description": "the seq of the delta before it"},
    "published": {"type": "integer"}, "last_published_at": {"type": ["number", "null"]},
    "running": {"type": "boolean"}, "clients": {"type": "integer"},
    "liveness": {"$ref": "#/components/schemas/Liveness"},
    "summary": {"$ref": "#/components/schemas/DeltaSummary"}}},
"Gap": {
  "description": "the data of an event: gap on /api/events: the events a client missed",
  "type": "object", "additionalProperties": false, "required": ["first", "last"],
  "properties": {"first": {"type": "integer"}, "last": {"type": "integer"}}},
"Beat": {
  "description": "the data of an event: beat",
  "type": "object", "additionalProperties": false, "required": ["seq", "published", "clients", "liveness"],
  "properties": {
    "seq": {"type": "integer"}, "published": {"type": "integer"}, "clients": {"type": "integer"},
    "liveness": {"$ref": "#/components/schemas/Liveness"}}}
)json";

}  // namespace velmaris::stream::openapi_internal
