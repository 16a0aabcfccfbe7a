// The page document: what GET /api/summary answers (the snapshot), kept
// current by merging the summary stream's deltas exactly as docs/dashboard.md's merge
// table says, and what changed since the last render. Must never compute a
// figure (the server core computes them all) and never touch the document:
// rendering reads the model, never the reverse.
// -- the page document -----------------------------------------------------------

const TIMEFRAMES = [["1s", 1], ["1m", 60], ["5m", 300], ["1h", 3600]];
const TIMEFRAME_SECONDS = new Map(TIMEFRAMES);
const DOCUMENT_FIELDS = ["seq", "published", "last_published_at", "running", "clients", "liveness"];
const COUNTERS = ["seq", "payloads", "unreadable", "symbols_dropped", "symbols_not_kept", "trade_count", "late_dropped"];
const KEYED = [["symbols", "symbol"], ["positions", "symbol"], ["pnl", "symbol"]];
const APPENDED = [["trades", "trades"], ["logs", "log_lines"]];
const REPLACED = ["account", "message", "figures", "runs", "critical"];

let doc = null;
let docKeys = null;                 // per keyed member: key -> index in its array
let docReceivedAt = 0;              // performance.now() when the liveness in doc arrived
const dirty = new Set();            // what changed since the last render ("all": everything)
const candleChanges = new Map();    // "symbol\ttf" -> {reset, rows: Map(start -> candle)}, since the last render
const tradesAdded = [];             // appended since the last render
const logsAdded = [];

const MAX_PENDING = 5000;
function keepLast(list, items) {
  for (const item of items) list.push(item);
  if (list.length > 2 * MAX_PENDING) list.splice(0, list.length - MAX_PENDING);
}

function keysOf(rows, key) {
  const keys = new Map();
  rows.forEach((row, index) => keys.set(row[key], index));
  return keys;
}

function observeSymbolRow(row) {
  observePrice(row.symbol, row.last, true);
  for (const value of [row.first, row.min, row.max]) observePrice(row.symbol, value, false);
  const latest = row.latest;
  if (latest && typeof latest === "object") {
    observePrice(row.symbol, latest.bid, false);
    observePrice(row.symbol, latest.ask, false);
  }
}

function observeTrades(trades) {
  for (const trade of trades) observePrice(trade.symbol, trade.price, false);
}

// A whole document (a snapshot from the stream or GET /api/summary). Returns
// whether it comes from another server instance than the one held.
function takeSnapshot(next) {
  const restarted = doc !== null && next.instance !== doc.instance;
  const summary = next.summary;
  for (const [name] of KEYED) summary[name] = summary[name] || [];
  summary.daily = summary.daily || [];
  summary.runs = summary.runs || [];
  summary.candles = summary.candles || { shown: 120, symbols: {} };
  doc = next;
  docReceivedAt = performance.now();
  docKeys = { daily: keysOf(summary.daily, "day") };
  for (const [name, key] of KEYED) docKeys[name] = keysOf(summary[name], key);
  for (const row of summary.symbols) observeSymbolRow(row);
  observeTrades(summary.trades);
  candleChanges.clear();
  tradesAdded.length = 0;
  logsAdded.length = 0;
  dirty.add("all");
  noteCritical(next.instance);
  return restarted;
}

function upsertKeyed(rows, keys, changed, key) {
  for (const row of changed) {
    const at = keys.get(row[key]);
    if (at === undefined) {
      keys.set(row[key], rows.length);
      rows.push(row);
    } else {
      rows[at] = row;
    }
  }
}

// Upserts candles by start into a sorted array; most land at its end.
function upsertCandleRows(rows, changed) {
  for (const candle of changed) {
    let at = rows.length - 1;
    while (at >= 0 && rows[at][0] > candle[0]) at--;
    if (at >= 0 && rows[at][0] === candle[0]) rows[at] = candle;
    else rows.splice(at + 1, 0, candle);
  }
}

function mergeDaily(summary, changed) {
  const rows = summary.daily;
  upsertKeyed(rows, docKeys.daily, changed, "day");
  let sorted = true;
  for (let i = 1; i < rows.length && sorted; i++) sorted = rows[i - 1].day < rows[i].day;
  const limit = summary.limits && summary.limits.days !== undefined ? summary.limits.days : 90;
  if (!sorted || rows.length > limit) {
    summary.daily = rows.slice().sort((a, b) => (a.day < b.day ? -1 : a.day > b.day ? 1 : 0)).slice(-limit);
    docKeys.daily = keysOf(summary.daily, "day");
  }
}

function mergeCandles(summary, changed) {
  const book = summary.candles, shown = book.shown;
  for (const symbol of Object.keys(changed)) {
    let frames = book.symbols[symbol];
    if (!frames) {
      frames = {};
      for (const [tf] of TIMEFRAMES) frames[tf] = [];
      book.symbols[symbol] = frames;
    }
    for (const tf of Object.keys(changed[symbol])) {
      const rows = frames[tf] || (frames[tf] = []);
      const candles = changed[symbol][tf];
      upsertCandleRows(rows, candles);
      if (rows.length > shown) rows.splice(0, rows.length - shown);
      const key = symbol + "\t" + tf;
      let pending = candleChanges.get(key);
      if (!pending) candleChanges.set(key, (pending = { reset: false, rows: new Map() }));
      if (pending.reset) continue;
      for (const candle of candles) pending.rows.set(candle[0], candle);
      // A tab hidden for long holds no more than this: its chart starts again from the document.
      if (pending.rows.size > MAX_PENDING) { pending.rows.clear(); pending.reset = true; }
    }
  }
}

function mergeAppended(summary, name, limitName, items) {
  const held = summary[name];
  const last = held.length ? held[held.length - 1].seq : 0;
  const added = items.filter((item) => item.seq > last);
  if (!added.length) return added;
  const limit = summary.limits && summary.limits[limitName] !== undefined ? summary.limits[limitName] : 200;
  const merged = held.concat(added);
  summary[name] = merged.length > limit ? merged.slice(merged.length - limit) : merged;
  return added;
}

// One `event: summary` delta. "applied", "old" (the document is as new
// already) or "missed" (a delta before it never arrived: take a snapshot).
function applyDelta(delta) {
  if (doc === null) return "missed";
  if (delta.seq <= doc.seq) return "old";
  if (delta.from > doc.seq) return "missed";
  for (const field of DOCUMENT_FIELDS) if (field in delta) doc[field] = delta[field];
  docReceivedAt = performance.now();
  const summary = doc.summary, change = delta.summary;
  for (const field of COUNTERS) if (field in change) summary[field] = change[field];
  dirty.add("header");
  for (const [name, key] of KEYED) {
    if (!change[name] || !change[name].length) continue;
    upsertKeyed(summary[name], docKeys[name], change[name], key);
    dirty.add(name);
  }
  if (change.symbols) for (const row of change.symbols) observeSymbolRow(row);
  if (change.daily && change.daily.length) { mergeDaily(summary, change.daily); dirty.add("daily"); }
  if (change.candles) { mergeCandles(summary, change.candles); dirty.add("candles"); }
  for (const [name, limitName] of APPENDED) {
    if (!change[name] || !change[name].length) continue;
    const added = mergeAppended(summary, name, limitName, change[name]);
    if (!added.length) continue;
    if (name === "trades") { keepLast(tradesAdded, added); observeTrades(added); }
    else keepLast(logsAdded, added);
    dirty.add(name);
  }
  if (change.equity) {
    const equity = change.equity;
    const points = equity.reset ? equity.points : summary.equity.points.concat(equity.points);
    summary.equity = { stride: equity.stride, skipped: equity.skipped, points };
    dirty.add("equity");
  }
  for (const name of REPLACED) {
    if (name in change) { summary[name] = change[name]; dirty.add(name); }
  }
  if ("critical" in change) noteCritical(doc.instance);
  return "applied";
}

// An `event: beat`: the liveness and client count of a quiet stream. A beat
// past the document's seq means a delta went missing.
function applyBeat(beat) {
  if (doc === null) return "missed";
  if (beat.seq > doc.seq) return "missed";
  doc.liveness = beat.liveness;
  doc.clients = beat.clients;
  docReceivedAt = performance.now();
  dirty.add("header");
  return "applied";
}

function tradesOf(symbol) {
  return doc ? doc.summary.trades.filter((trade) => trade.symbol === symbol) : [];
}

function candlesOf(symbol, tf) {
  const frames = doc && doc.summary.candles.symbols[symbol];
  return frames && frames[tf] ? frames[tf] : [];
}

// Symbols in the server's order: the configured ones, then those data named.
function symbolNames() {
  if (!doc) return [];
  const names = doc.symbols.slice();
  for (const row of doc.summary.symbols) if (!names.includes(row.symbol)) names.push(row.symbol);
  return names;
}

function symbolRow(symbol) {
  const at = docKeys ? docKeys.symbols.get(symbol) : undefined;
  return at === undefined ? null : doc.summary.symbols[at];
}

function positionRow(symbol) {
  const at = docKeys ? docKeys.positions.get(symbol) : undefined;
  return at === undefined ? null : doc.summary.positions[at];
}

function pnlRow(symbol) {
  const at = docKeys ? docKeys.pnl.get(symbol) : undefined;
  return at === undefined ? null : doc.summary.pnl[at];
}

// The earliest time the session knows (its first run, else its first trade
// or log line), for "does it span more than one day".
function sessionStart() {
  if (!doc) return null;
  const summary = doc.summary;
  let start = summary.runs.length ? summary.runs[0].started_at : null;
  for (const list of [summary.trades, summary.logs]) {
    if (list.length && (start === null || list[0].time < start)) start = list[0].time;
  }
  return start;
}

window.velmarisDashboard = {
  summary: () => (doc ? JSON.parse(JSON.stringify(doc)) : null),
};
