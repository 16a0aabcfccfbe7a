// The session model: the server's summary (the "summary" of /api/state),
// kept current event by event by the same rules as the server's aggregator.
// Must never touch the document: rendering reads the model, never the reverse.
//
// The script files are parts of one function body (scripts/build_page.py
// joins them, in the template's order, inside one strict-mode arrow
// function), so their top-level names are shared; nothing becomes global.
// -- the session model: the server's summary, kept current event by event --
//
// These rules mirror the server's aggregation (src/stream/aggregate.cpp)
// exactly, so a tab opened early and one opened late hold the same figures.
const MAX_SYMBOL_LENGTH = 200;
const MAX_LOG_MESSAGE = 1000;
const MAX_LOG_LEVEL = 16;
const MAX_LATEST_TICK_BYTES = 4096;
const MAX_LATEST_MESSAGE_BYTES = 16384;
const MAX_EPOCH_SECONDS = 1e11;
const ISO_TIME = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2})(?::(\d{2})(\.\d+)?)?(?:([Zz])|([+-])(\d{2}):?(\d{2}))?$/;
const DEFAULT_LIMITS = { max_symbols: 64, points_per_symbol: 1024, recent_points: 600, trades: 200, equity_points: 1024, log_lines: 200 };

let model = emptyModel(DEFAULT_LIMITS);

function emptyModel(limits) {
  return { seq: 0, payloads: 0, unreadable: 0, symbols_dropped: 0, trade_count: 0, limits,
           symbols: new Map(), positions: new Map(), trades: [], account: null,
           equity: newSeries(limits.equity_points), logs: [], message: null };
}

function seriesCapacity(capacity) { return capacity < 2 ? 2 : capacity - (capacity % 2); }
function newSeries(capacity) { return { capacity: seriesCapacity(capacity), stride: 1, skipped: 0, points: [] }; }

function seriesAdd(series, point) {
  series.skipped += 1;
  if (series.skipped < series.stride) return;
  series.skipped = 0;
  series.points.push(point);
  if (series.points.length >= series.capacity) {
    series.points = series.points.filter((_, index) => index % 2 === 0);
    series.stride *= 2;
  }
}

function modelFromSummary(summary) {
  const limits = Object.assign({}, DEFAULT_LIMITS, summary.limits || {});
  const next = emptyModel(limits);
  next.seq = summary.seq; next.payloads = summary.payloads; next.unreadable = summary.unreadable;
  next.symbols_dropped = summary.symbols_dropped; next.trade_count = summary.trade_count;
  for (const item of summary.symbols) {
    const series = newSeries(limits.points_per_symbol);
    Object.assign(series, { stride: item.series.stride, skipped: item.series.skipped, points: item.series.points });
    next.symbols.set(item.symbol, Object.assign({}, item, { series }));
  }
  for (const item of summary.positions) {
    const { symbol, qty, avg_price, unrealised_pnl, time, seq } = item;
    next.positions.set(symbol, { symbol, qty, avg_price, unrealised_pnl, time, seq });
  }
  next.trades = summary.trades;
  next.account = summary.account;
  Object.assign(next.equity, { stride: summary.equity.stride, skipped: summary.equity.skipped, points: summary.equity.points });
  next.logs = summary.logs;
  next.message = summary.message;
  return next;
}

const isFiniteNumber = (value) => typeof value === "number" && Number.isFinite(value);
const asString = (value) => (typeof value === "string" ? value : null);
const codePoints = (text) => Array.from(text);
const asciiLower = (text) => text.replace(/[A-Z]/g, (c) => c.toLowerCase());

function clipped(text, limit) {
  const points = codePoints(text);
  return points.length <= limit ? text : points.slice(0, limit - 1).join("") + "…";
}

function utf8Length(text) {
  let bytes = 0;
  for (const c of text) {
    const code = c.codePointAt(0);
    bytes += code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
  }
  return bytes;
}

function daysFromCivil(year, month, day) {
  year -= month <= 2 ? 1 : 0;
  const era = Math.trunc((year >= 0 ? year : year - 399) / 400);
  const yearOfEra = year - era * 400;
  const dayOfYear = Math.trunc((153 * (month + (month > 2 ? -3 : 9)) + 2) / 5) + day - 1;
  const dayOfEra = yearOfEra * 365 + Math.trunc(yearOfEra / 4) - Math.trunc(yearOfEra / 100) + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

function parseTimeText(text) {
  const m = ISO_TIME.exec(text);
  if (!m) return null;
  const [year, month, day, hour, minute] = [1, 2, 3, 4, 5].map((i) => Number(m[i]));
  const second = m[6] === undefined ? 0 : Number(m[6]);
  const fraction = m[7] === undefined ? 0 : parseFloat("0" + m[7]);
  let offset = 0;
  if (m[9] !== undefined) {
    const hours = Number(m[10]), minutes = Number(m[11]);
    if (hours > 23 || minutes > 59) return null;
    offset = (m[9] === "-" ? -1 : 1) * (hours * 3600 + minutes * 60);
  }
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  const monthDays = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];
  if (month < 1 || month > 12 || day < 1 || day > monthDays[month - 1]) return null;
  if (hour > 23 || minute > 59 || second > 60) return null;
  const whole = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return whole + fraction;
}

function eventTime(value, receivedAt) {
  if (typeof value === "number") {
    if (Number.isFinite(value) && value >= 0 && value < MAX_EPOCH_SECONDS) return value;
  } else if (typeof value === "string") {
    const seconds = parseTimeText(value);
    if (seconds !== null) return seconds;
  }
  return receivedAt;
}

function byteSizeAtMost(text, limit) {
  return text.length <= limit && (text.length * 3 <= limit || utf8Length(text) <= limit);
}

function symbolStats(symbol) {
  let stats = model.symbols.get(symbol);
  if (stats) return stats;
  if (model.symbols.size >= model.limits.max_symbols) {
    model.symbols_dropped += 1;
    return null;
  }
  stats = { symbol, updates: 0, updated_at: 0, first: null, last: null, min: null, max: null,
            first_time: null, last_time: null, change: null, change_pct: null, latest: null,
            series: newSeries(model.limits.points_per_symbol), recent: [] };
  model.symbols.set(symbol, stats);
  return stats;
}

// One published payload (its JSON text), in seq order. Returns what changed.
function applyEvent(seq, text, receivedAt) {
  model.seq = seq;
  model.payloads += 1;
  let payload, readable = true;
  try { payload = JSON.parse(text); } catch (error) { readable = false; model.unreadable += 1; }
  const fields = readable && payload !== null && typeof payload === "object" && !Array.isArray(payload) ? payload : {};
  const kind = asString(fields.kind);
  let symbol = asString(fields.symbol);
  if (symbol !== null && codePoints(symbol).length > MAX_SYMBOL_LENGTH) symbol = null;
  const time = eventTime(fields.time, receivedAt);

  if (kind === "trade" && symbol !== null) {
    const side = typeof fields.side === "string" ? asciiLower(fields.side) : "";
    if ((side === "buy" || side === "sell") && isFiniteNumber(fields.qty) && isFiniteNumber(fields.price)) {
      const id = typeof fields.id === "string" ? clipped(fields.id, MAX_SYMBOL_LENGTH) : typeof fields.id === "number" ? fields.id : null;
      model.trade_count += 1;
      if (model.limits.trades === 0) return "trades";
      if (model.trades.length >= model.limits.trades) model.trades.shift();
      model.trades.push({ seq, time, symbol, side, qty: fields.qty, price: fields.price,
                          fee: isFiniteNumber(fields.fee) ? fields.fee : null, id });
      return "trades";
    }
  } else if (kind === "position" && symbol !== null) {
    if (isFiniteNumber(fields.qty) && isFiniteNumber(fields.avg_price)) {
      let position = model.positions.get(symbol);
      if (!position) {
        if (model.positions.size >= model.limits.max_symbols) {
          model.symbols_dropped += 1;
          return "positions";
        }
        position = { symbol };
        model.positions.set(symbol, position);
      }
      Object.assign(position, { qty: fields.qty, avg_price: fields.avg_price,
                                unrealised_pnl: isFiniteNumber(fields.unrealised_pnl) ? fields.unrealised_pnl : null, time, seq });
      return "positions";
    }
  } else if (kind === "account") {
    if (isFiniteNumber(fields.equity)) {
      model.account = { equity: fields.equity, balance: isFiniteNumber(fields.balance) ? fields.balance : null,
                        realised_pnl: isFiniteNumber(fields.realised_pnl) ? fields.realised_pnl : null, time, seq };
      seriesAdd(model.equity, [time, fields.equity]);
    }
  } else if (kind === "log") {
    const level = asString(fields.level), message = asString(fields.message);
    if (level !== null && message !== null && model.limits.log_lines > 0) {
      if (model.logs.length >= model.limits.log_lines) model.logs.shift();
      model.logs.push({ seq, time, level: asciiLower(clipped(level, MAX_LOG_LEVEL)), message: clipped(message, MAX_LOG_MESSAGE) });
    }
  }

  if (symbol !== null) {
    const stats = symbolStats(symbol);
    if (!stats) return "symbols";
    stats.updates += 1;
    stats.updated_at = time;
    stats.latest = byteSizeAtMost(text, MAX_LATEST_TICK_BYTES) ? payload : null;
    const price = fields.price;
    if (isFiniteNumber(price)) {
      if (stats.first === null) {
        stats.first = stats.min = stats.max = price;
        stats.first_time = time;
      }
      stats.last = price;
      stats.last_time = time;
      if (price < stats.min) stats.min = price;
      if (price > stats.max) stats.max = price;
      stats.change = stats.last - stats.first;
      stats.change_pct = stats.first !== 0 ? (stats.last / stats.first - 1) * 100 : null;
      seriesAdd(stats.series, [time, price]);
      if (model.limits.recent_points > 0) {
        if (stats.recent.length >= model.limits.recent_points) stats.recent.shift();
        stats.recent.push([time, price]);
      }
    }
    return "symbols";
  }
  model.message = { seq, time: receivedAt, bytes: utf8Length(text),
                    payload: readable && byteSizeAtMost(text, MAX_LATEST_MESSAGE_BYTES) ? payload : null };
  return kind === "account" ? "account" : kind === "log" ? "logs" : "message";
}

// The page's model in the shape of the server's summary: what a tab holds
// can be compared with /api/state (for debugging, and by the tests).
function summaryOf(m) {
  const series = (s) => ({ stride: s.stride, skipped: s.skipped, points: s.points });
  return {
    seq: m.seq, payloads: m.payloads, unreadable: m.unreadable, symbols_dropped: m.symbols_dropped,
    trade_count: m.trade_count, limits: m.limits,
    symbols: Array.from(m.symbols.values(), (s) => ({
      symbol: s.symbol, updates: s.updates, updated_at: s.updated_at, first: s.first, last: s.last, min: s.min,
      max: s.max, first_time: s.first_time, last_time: s.last_time, change: s.change, change_pct: s.change_pct,
      latest: s.latest, series: series(s.series), recent: s.recent })),
    positions: Array.from(m.positions.values()), trades: m.trades, account: m.account,
    equity: series(m.equity), logs: m.logs, message: m.message,
  };
}
window.velmarisDashboard = { summary: () => JSON.parse(JSON.stringify(summaryOf(model))) };
