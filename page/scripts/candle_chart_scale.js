// The candlestick chart's arithmetic: the held series (sorted candles, trades
// by time), price ticks on a 1-2-5 step with distinct labels, time ticks in
// local time with dates across days, candles merged into pixel columns, trade
// markers merged when they would overlap. Pure functions of their arguments:
// must never touch the document, a canvas or the chart's state.
// -- candle chart: scales --------------------------------------------------------

// Candle rows are arrays: [start, open, high, low, close, volume, ticks, buys, sells].
const candleChartCandleCount = 50000;  // the most candles one chart holds
const candleChartTradeCount = 20000;   // the most trades one chart holds
const candleChartTimeSteps = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200,
  86400, 172800, 604800, 1209600, 2592000];
const candleChartDay = 86400;

// The index of the first row whose key (row[0], or key(row)) is at least `value`.
function candleChartLowerBound(rows, value, key) {
  let low = 0, high = rows.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if ((key ? key(rows[middle]) : rows[middle][0]) < value) low = middle + 1;
    else high = middle;
  }
  return low;
}

function candleChartIsCandle(row) {
  return Array.isArray(row) && row.length >= 5 && row.slice(0, 5).every(Number.isFinite);
}

// Upserts `rows` into the sorted `candles` by start; keeps the newest `candleChartCandleCount`.
// Returns whether anything changed.
function candleChartUpsert(candles, rows) {
  let changed = false;
  for (const row of rows || []) {
    if (!candleChartIsCandle(row)) continue;
    const last = candles.length - 1;
    if (last < 0 || row[0] > candles[last][0]) candles.push(row);
    else if (row[0] === candles[last][0]) candles[last] = row;
    else {
      const at = candleChartLowerBound(candles, row[0]);
      if (at < candles.length && candles[at][0] === row[0]) candles[at] = row;
      else candles.splice(at, 0, row);
    }
    changed = true;
  }
  if (candles.length > candleChartCandleCount) candles.splice(0, candles.length - candleChartCandleCount);
  return changed;
}

// Adds trades not held yet (by seq) to `trades`, kept sorted by time.
function candleChartAddTrades(trades, seen, rows) {
  let changed = false;
  for (const trade of rows || []) {
    if (!trade || !Number.isFinite(trade.time) || seen.has(trade.seq)) continue;
    if (trade.side !== "buy" && trade.side !== "sell") continue;
    seen.add(trade.seq);
    const time = (row) => row.time;
    if (!trades.length || trade.time >= trades[trades.length - 1].time) trades.push(trade);
    else trades.splice(candleChartLowerBound(trades, trade.time, time), 0, trade);
    changed = true;
  }
  if (trades.length > candleChartTradeCount) {
    for (const gone of trades.splice(0, trades.length - candleChartTradeCount)) seen.delete(gone.seq);
  }
  return changed;
}

// The 1-2-5 step giving about `count` intervals over `span` (up to a third more).
function candleChartNiceStep(span, count) {
  const raw = span / Math.max(count, 1);
  const power = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const factor of [1, 2, 5]) if (factor * power >= raw * 0.75) return factor * power;
  return 10 * power;
}

// Decimals that write every multiple of `step` exactly.
function candleChartStepDecimals(step) {
  return Math.max(0, Math.min(20, -Math.floor(Math.log10(step) + 1e-9)));
}

const candleChartFixedFormats = new Map();
function candleChartFixed(value, decimals) {
  let format = candleChartFixedFormats.get(decimals);
  if (!format) {
    format = new Intl.NumberFormat(undefined, { minimumFractionDigits: decimals, maximumFractionDigits: decimals });
    candleChartFixedFormats.set(decimals, format);
  }
  return format.format(value);
}

// The price range to show for candles whose lowest low and highest high are
// given: a flat series gets a band around its price.
function candleChartPriceRange(low, high) {
  if (!(high - low > Math.abs(high) * 1e-9)) {  // flat, or flatter than a price's digits can say
    const pad = Math.abs(high) * 0.005 || 1;
    return [low - pad, high + pad];
  }
  return [low, high];
}

// Ticks on the 1-2-5 step for [low, high] at about `count` intervals, each
// labelled by `format(value)`; if two labels come out equal, every label is
// written with the decimals of the step instead, which makes them distinct.
function candleChartPriceTicks(low, high, count, format) {
  const step = candleChartNiceStep(high - low, count);
  const decimals = candleChartStepDecimals(step);
  const values = [];
  for (let k = Math.ceil(low / step - 1e-9); k * step <= high + step * 1e-9 && values.length < 100; k++) {
    values.push(Number((k * step).toFixed(decimals)));
  }
  let labels = values.map(format);
  if (new Set(labels).size !== labels.length) labels = values.map((value) => candleChartFixed(value, decimals));
  return { step, ticks: values.map((value, i) => ({ value, text: labels[i] })) };
}

// Seconds to add to an epoch time to get the local wall-clock time.
function candleChartLocalOffset(seconds) {
  return -new Date(seconds * 1000).getTimezoneOffset() * 60;
}

function candleChartLocalDay(seconds) {
  return Math.floor((seconds + candleChartLocalOffset(seconds)) / candleChartDay);
}

// The local midnights in (start, end].
function candleChartMidnights(start, end) {
  const days = [];
  const date = new Date(start * 1000);
  date.setHours(24, 0, 0, 0);
  while (date.getTime() / 1000 <= end && days.length < 3000) {
    days.push(date.getTime() / 1000);
    date.setDate(date.getDate() + 1);
  }
  return days;
}

// Time ticks for [start, end]: the smallest step of at least `minStep` whose
// ticks sit `spacing` px apart at `pxPerSecond`, on local round times, local
// midnight always among them when the step is under a day. A tick's label
// carries the date when it starts a new day in the view, and the first one
// does when the view crosses a day.
function candleChartTimeTicks(start, end, pxPerSecond, spacing, minStep) {
  let step = candleChartTimeSteps.find((s) => s >= minStep && s * pxPerSecond >= spacing);
  if (step === undefined) step = candleChartDay * Math.ceil(spacing / pxPerSecond / candleChartDay);
  const times = [];
  if (step < candleChartDay) {
    const offset = candleChartLocalOffset(start);
    for (let t = Math.ceil((start + offset) / step) * step - offset; t <= end && times.length < 2000; t += step) {
      // Hours of a zone whose offset changed inside the view stay on its local round times.
      const shift = candleChartLocalOffset(t) - offset;
      times.push(step >= 3600 ? t - shift : t);
    }
  } else {
    const days = Math.round(step / candleChartDay);
    const midnights = candleChartMidnights(start - 1, end);
    for (const t of midnights) if (Math.round((t + candleChartLocalOffset(t)) / candleChartDay) % days === 0) times.push(t);
  }
  const crossesDay = candleChartLocalDay(start) !== candleChartLocalDay(end);
  let previousDay = null;
  const ticks = times.filter((t) => t >= start).map((time, i) => {
    const day = candleChartLocalDay(time);
    const withDate = step >= candleChartDay || (crossesDay && (i === 0 || day !== previousDay));
    previousDay = day;
    return { time, withDate };
  });
  return { step, crossesDay, withSeconds: step < 60, ticks };
}

// Keeps labels that do not overlap ({x, width, withDate} in px), dated ones first.
function candleChartSpaceLabels(labels, left, right, gap) {
  const kept = [];
  const fits = (label) => label.x - label.width / 2 >= left && label.x + label.width / 2 <= right &&
    kept.every((other) => Math.abs(other.x - label.x) >= (other.width + label.width) / 2 + gap);
  for (const label of labels) if (label.withDate && fits(label)) kept.push(label);
  for (const label of labels) if (!label.withDate && fits(label)) kept.push(label);
  return kept.sort((a, b) => a.x - b.x);
}

// The candles of [first, last) as drawable columns: each candle its own column
// when slots are at least `minSlot` px wide, else the candles whose centres fall
// in one pixel column merged into one (open of the first, close of the last).
function candleChartColumns(candles, first, last, xOf, tf, slot, minSlot) {
  const columns = [];
  const merge = slot < minSlot;
  for (let i = first; i < last; i++) {
    const c = candles[i];
    const x = xOf(c[0] + tf / 2);
    const column = merge ? Math.floor(x) : x;
    const previous = columns[columns.length - 1];
    if (merge && previous && previous.column === column) {
      previous.high = Math.max(previous.high, c[2]);
      previous.low = Math.min(previous.low, c[3]);
      previous.close = c[4];
      previous.volume += Number.isFinite(c[5]) ? c[5] : 0;
      previous.count += 1;
      continue;
    }
    columns.push({ start: c[0], column, x: merge ? column + 0.5 : x, open: c[1], high: c[2], low: c[3], close: c[4],
      volume: Number.isFinite(c[5]) ? c[5] : 0, count: 1 });
  }
  return columns;
}

// Trade markers, one per trade at its candle's centre, merged per side with
// their neighbours while their centres are closer than `distance` px (so no two
// markers of a side ever overlap): a buy under the lowest low of its group, a
// sell over the highest high. `anchor(trade)` answers {x, low, high} in px
// (low/high: the marker's y under the low and over the high), or null for a
// trade outside the view. `trades` are in time order.
function candleChartMarkers(trades, anchor, distance) {
  const sides = { buy: [], sell: [] };
  const centre = (group) => group.sumX / group.count;
  for (const trade of trades) {
    const at = anchor(trade);
    if (!at) continue;
    const stack = sides[trade.side];
    stack.push({ side: trade.side, sumX: at.x, count: 1, low: at.low, high: at.high });
    while (stack.length > 1 && centre(stack[stack.length - 1]) - centre(stack[stack.length - 2]) < distance) {
      const top = stack.pop(), below = stack[stack.length - 1];
      below.sumX += top.sumX;
      below.count += top.count;
      below.low = Math.max(below.low, top.low);
      below.high = Math.min(below.high, top.high);
    }
  }
  return sides.buy.concat(sides.sell).map((group) => ({
    side: group.side, count: group.count, x: centre(group), y: group.side === "buy" ? group.low : group.high,
  }));
}
