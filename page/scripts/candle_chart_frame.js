// The candlestick chart's frame: where everything of one render goes (the
// plot's edges, the time and price scales, their labels, the drawable
// columns, the trade markers and restart marks), from the chart's series,
// view and size. Must never draw, change the chart's data or view, or read
// layout (text widths come from the canvas and are cached).
// -- candle chart: frame ---------------------------------------------------------

const candleChartTimeAxis = 24;      // px under the plot for the time labels
const candleChartMarkerRoom = 30;    // px kept free over the highest high and under the lowest low
const candleChartDefaultSlot = 8;    // px per candle of the "follow latest" view
const candleChartFonts = {
  mono: '11px ui-monospace, "SF Mono", SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace',
  sans: '11px system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif',
  sansBold: '600 11px system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif',
};

function candleChartTextWidth(chart, font, text) {
  const key = font + "\u0000" + text;
  let width = chart.textWidths.get(key);
  if (width === undefined) {
    const context = chart.baseContext;
    context.font = font;
    width = context.measureText(text).width;
    if (chart.textWidths.size > 4000) chart.textWidths.clear();
    chart.textWidths.set(key, width);
  }
  return width;
}

function candleChartFrame(chart) {
  const { width, height } = chart.size;
  const tf = chart.tfSeconds, candles = chart.candles, format = chart.options.format;
  const frame = { width, height, left: 0, top: 0, right: width - chart.axisWidth, bottom: height - candleChartTimeAxis };
  frame.volumeTop = Math.round(frame.bottom - (frame.bottom - frame.top) * 0.2);
  frame.candleBottom = frame.volumeTop - 6;
  Object.assign(frame, candleChartRange(chart));
  const perSecond = (frame.right - frame.left) / frame.span;
  frame.slot = tf * perSecond;
  frame.xOf = (t) => frame.left + (t - frame.start) * perSecond;
  frame.timeAt = (x) => frame.start + (x - frame.left) / perSecond;
  frame.first = candleChartLowerBound(candles, frame.start - tf + 1e-9);
  frame.last = candleChartLowerBound(candles, frame.end);
  let low = Infinity, high = -Infinity;
  for (let i = frame.first; i < frame.last; i++) {
    const c = candles[i];
    if (c[3] < low) low = c[3];
    if (c[2] > high) high = c[2];
  }
  if (frame.first === frame.last && candles.length) {  // nothing in view: keep the nearest candle's scale
    const near = candles[Math.min(frame.first, candles.length - 1)];
    low = near[3]; high = near[2];
  }
  frame.empty = !candles.length;
  if (frame.empty) { low = 0; high = 1; }
  [low, high] = candleChartPriceRange(low, high);
  const priceTop = frame.top + candleChartMarkerRoom, priceBottom = frame.candleBottom - candleChartMarkerRoom;
  const pricePerPx = (high - low) / Math.max(1, priceBottom - priceTop);
  frame.low = low - pricePerPx * candleChartMarkerRoom;
  frame.high = high + pricePerPx * candleChartMarkerRoom;
  const yScale = (frame.candleBottom - frame.top) / (frame.high - frame.low);
  frame.yOf = (price) => frame.top + (frame.high - price) * yScale;
  frame.priceAt = (y) => frame.high - (y - frame.top) / yScale;

  const tickCount = Math.max(2, Math.round((frame.candleBottom - frame.top) / 44));
  const priceFormat = (value) => format.price(value, chart.symbol);
  const prices = candleChartPriceTicks(frame.low, frame.high, tickCount, priceFormat);
  frame.priceLabels = prices.ticks.map((tick) => ({ ...tick, y: frame.yOf(tick.value) }))
    .filter((tick) => tick.y >= frame.top + 6 && tick.y <= frame.candleBottom - 6);
  const last = candles[candles.length - 1];
  frame.lastPrice = last ? { value: last[4], text: priceFormat(last[4]), up: last[4] >= last[1] } : null;

  const sample = format.time(frame.end, false, tf < 60);
  const spacing = candleChartTextWidth(chart, candleChartFonts.sans, sample) + 28;
  const times = candleChartTimeTicks(frame.start, frame.end, perSecond, spacing, Math.min(tf, 60));
  const timeLabels = times.ticks.map((tick) => {
    const text = format.time(tick.time, tick.withDate, times.withSeconds);
    return { ...tick, text, x: frame.xOf(tick.time), width: candleChartTextWidth(chart, candleChartFonts.sans, text) };
  });
  frame.timeLabels = candleChartSpaceLabels(timeLabels, frame.left + 2, frame.right - 2, 12);
  frame.timeGrid = times.ticks.map((tick) => frame.xOf(tick.time));

  frame.columns = candleChartColumns(candles, frame.first, frame.last, frame.xOf, tf, frame.slot, 3);
  frame.merged = frame.slot < 3;
  frame.markers = candleChartFrameMarkers(chart, frame);
  frame.restarts = candleChartFrameRestarts(chart, frame);
  return frame;
}

function candleChartFrameMarkers(chart, frame) {
  const tf = chart.tfSeconds, candles = chart.candles, trades = chart.trades;
  const time = (trade) => trade.time;
  const from = candleChartLowerBound(trades, frame.start - tf, time);
  const to = candleChartLowerBound(trades, frame.end + tf, time);
  const anchor = (trade) => {
    const bucket = Math.floor(trade.time / tf) * tf;
    if (bucket + tf <= frame.start || bucket >= frame.end) return null;
    const at = candleChartLowerBound(candles, bucket);
    const candle = at < candles.length && candles[at][0] === bucket ? candles[at] : null;
    const low = candle ? candle[3] : trade.price, high = candle ? candle[2] : trade.price;
    if (!Number.isFinite(low) || !Number.isFinite(high)) return null;
    return { x: frame.xOf(bucket + tf / 2), low: frame.yOf(low) + 11, high: frame.yOf(high) - 11 };
  };
  const size = 10, pad = 4, countRoom = 13;  // a merged marker's count is written beyond its tip
  return candleChartMarkers(trades.slice(from, to), anchor, 16).map((marker) => {
    const room = marker.count > 1 ? countRoom : 0;
    const top = frame.top + size / 2 + pad + (marker.side === "sell" ? room : 0);
    const bottom = frame.candleBottom - size / 2 - pad - (marker.side === "buy" ? room : 0);
    return { ...marker, size,
      x: Math.min(Math.max(marker.x, frame.left + size / 2 + pad), frame.right - size / 2 - pad),
      y: Math.min(Math.max(marker.y, top), bottom) };
  });
}

function candleChartFrameRestarts(chart, frame) {
  const starts = chart.runs.map((run) => run && run.started_at).filter(Number.isFinite).sort((a, b) => a - b);
  return starts.slice(1).filter((t) => t >= frame.start && t <= frame.end).map((time) => ({
    time, x: frame.xOf(time), text: "restart " + chart.options.format.time(time, false, false),
  }));
}

function candleChartAxisWidth(chart, frame) {
  const texts = frame.priceLabels.map((label) => label.text);
  if (frame.lastPrice) texts.push(frame.lastPrice.text);
  let widest = 0;
  for (const text of texts) widest = Math.max(widest, candleChartTextWidth(chart, candleChartFonts.mono, text));
  return Math.max(44, Math.ceil(widest) + 16);
}
