// The candlestick chart component: createCandleChart(host, options) fills
// `host` with its canvases and texts and answers the chart's methods (see
// setSeries ... destroy below). Holds the series and the view and renders;
// the frame's geometry, the drawing, the input and the texts for assistive
// technology are in the other candle_chart_*.js files. Must never use
// anything of the page but what `options` passes, never read layout while
// rendering (sizes come from the ResizeObserver), and never put payload text
// anywhere but canvas text and textContent.
// -- candle chart: component -----------------------------------------------------

let candleChartCount = 0;

function createCandleChart(host, options) {
  const id = "candle-chart-" + ++candleChartCount;
  const make = (tag, className, parent) => {
    const node = document.createElement(tag);
    node.className = className;
    parent.appendChild(node);
    return node;
  };
  const root = make("div", "candle-chart", host);
  const plot = make("div", "candle-chart-plot", root);
  const base = make("canvas", "candle-chart-base", plot);
  const overlay = make("canvas", "candle-chart-overlay", plot);
  const description = make("p", "candle-chart-sr", root);
  const live = make("p", "candle-chart-sr", root);
  description.id = id + "-description";
  plot.tabIndex = 0;
  plot.setAttribute("role", "application");
  plot.setAttribute("aria-roledescription", "candlestick chart");
  plot.setAttribute("aria-label", "Candlestick chart");
  plot.setAttribute("aria-describedby", description.id);
  base.setAttribute("aria-hidden", "true");
  overlay.setAttribute("aria-hidden", "true");
  live.setAttribute("aria-live", "polite");

  const chart = {
    host, options, root, plot, base, overlay, description, live,
    baseContext: base.getContext("2d"), overlayContext: overlay.getContext("2d"),
    symbol: null, tf: null, tfSeconds: 60, candles: [], trades: [], tradeSeqs: new Set(), runs: [],
    view: { follow: true, span: null, end: 0 },
    size: { width: 0, height: 0, dpr: 1 },
    colors: options.colors(), axisWidth: 56, textWidths: new Map(),
    pointer: null, cursorStart: null, lastResize: null, ratioQuery: null,
    dirtyBase: true, dirtyOverlay: true, frame: null, reported: "",
    renders: 0, baseRenders: 0, lastRenderMs: 0, frameRequest: 0, destroyed: false,
    loading: false, exhausted: false, retryAt: 0, generation: 0,
    texts: { description: "", live: "", describedAt: -Infinity, timer: 0, liveTimer: 0 },
  };
  chart.resizeObserver = new ResizeObserver((entries) => candleChartResized(chart, entries[entries.length - 1]));
  try {
    chart.resizeObserver.observe(plot, { box: "device-pixel-content-box" });
  } catch (error) {
    chart.resizeObserver.observe(plot);  // without device pixel boxes: the CSS size times the ratio
  }
  candleChartAttachInput(chart);

  return {
    setSeries(series) {
      const changed = series.symbol !== chart.symbol || series.tf !== chart.tf;
      chart.symbol = series.symbol;
      chart.tf = series.tf;
      chart.tfSeconds = series.tfSeconds > 0 ? series.tfSeconds : 60;
      chart.candles = [];
      candleChartUpsert(chart.candles, series.candles);
      chart.trades = [];
      chart.tradeSeqs = new Set();
      candleChartAddTrades(chart.trades, chart.tradeSeqs, series.trades);
      chart.runs = Array.isArray(series.runs) ? series.runs.slice() : [];
      chart.generation += 1;  // an older page still loading belongs to the data replaced
      chart.loading = false;
      chart.exhausted = false;
      chart.retryAt = 0;
      if (changed) {
        chart.view = { follow: true, span: null, end: 0 };
        chart.cursorStart = null;
      }
      candleChartChanged(chart, changed);
    },
    upsertCandles(candles) { if (candleChartUpsert(chart.candles, candles)) candleChartChanged(chart); },
    addTrades(trades) { if (candleChartAddTrades(chart.trades, chart.tradeSeqs, trades)) candleChartChanged(chart); },
    setRuns(runs) { chart.runs = Array.isArray(runs) ? runs.slice() : []; candleChartChanged(chart); },
    themeChanged() {
      chart.colors = options.colors();
      chart.dirtyBase = chart.dirtyOverlay = true;
    },
    render() { candleChartRender(chart); },
    destroy() {
      chart.destroyed = true;
      chart.resizeObserver.disconnect();
      if (chart.ratioQuery) chart.ratioQuery.list.removeEventListener("change", chart.ratioQuery.listener);
      cancelAnimationFrame(chart.frameRequest);
      clearTimeout(chart.texts.timer);
      clearTimeout(chart.texts.liveTimer);
      root.remove();
    },
    // For tests: what the last render showed, in CSS px of the host.
    debugState() { return candleChartDebugState(chart); },
  };
}

function candleChartChanged(chart, seriesChanged) {
  chart.dirtyBase = chart.dirtyOverlay = true;
  if (seriesChanged) chart.texts.describedAt = -Infinity;  // say the new series at once
}

// Draws in the next animation frame, for what the chart changes by itself
// (input, resize, loaded history); the page's own render() calls land in the
// same frame and find nothing left to do.
function candleChartRequest(chart) {
  if (chart.frameRequest || chart.destroyed) return;
  chart.frameRequest = requestAnimationFrame(() => {
    chart.frameRequest = 0;
    candleChartRender(chart);
  });
}

function candleChartResized(chart, entry) {
  const width = entry.contentRect.width, height = entry.contentRect.height;
  const ratio = window.devicePixelRatio || 1;
  // The device pixel box, where the browser gives one that agrees with the ratio
  // (emulated ratios may report CSS pixels there).
  const device = entry.devicePixelContentBoxSize && entry.devicePixelContentBoxSize[0];
  const exact = device && Math.abs(device.inlineSize - width * ratio) <= 1 && Math.abs(device.blockSize - height * ratio) <= 1;
  const deviceWidth = exact ? device.inlineSize : Math.round(width * ratio);
  const deviceHeight = exact ? device.blockSize : Math.round(height * ratio);
  chart.size = { width, height, dpr: width > 0 ? deviceWidth / width : ratio };
  for (const canvas of [chart.base, chart.overlay]) {
    canvas.width = deviceWidth;
    canvas.height = deviceHeight;
  }
  chart.lastResize = entry;
  candleChartWatchRatio(chart, ratio);
  chart.textWidths.clear();
  chart.dirtyBase = chart.dirtyOverlay = true;
  candleChartRender(chart);  // before this frame paints: a resized canvas is never shown blank
}

// A new pixel ratio (the window moved to another screen, or the page zoomed)
// sizes the canvases again even where the element's box stays the same.
function candleChartWatchRatio(chart, ratio) {
  if (chart.ratioQuery && chart.ratioQuery.ratio === ratio) return;
  if (chart.ratioQuery) chart.ratioQuery.list.removeEventListener("change", chart.ratioQuery.listener);
  const list = window.matchMedia("(resolution: " + ratio + "dppx)");
  const listener = () => { if (!chart.destroyed) candleChartResized(chart, chart.lastResize); };
  list.addEventListener("change", listener);
  chart.ratioQuery = { ratio, list, listener };
}

// -- the view: "follow latest" or a fixed time range ------------------------------

function candleChartPlotWidth(chart) {
  return Math.max(1, chart.size.width - chart.axisWidth);
}

function candleChartDefaultSpan(chart) {
  const count = Math.min(160, Math.max(20, Math.round(candleChartPlotWidth(chart) / candleChartDefaultSlot)));
  return count * chart.tfSeconds;
}

// The least and the most time a view shows: at least 5 candles, and at most
// 8 a pixel column, or a little more than all there is once no older history comes.
function candleChartSpanLimits(chart) {
  const width = candleChartPlotWidth(chart), tf = chart.tfSeconds, candles = chart.candles;
  const least = tf * Math.max(5, width / 60);
  let most = tf * Math.max(2000, width * 8);
  if (candles.length && (chart.exhausted || !chart.options.loadOlder)) {
    const held = candles[candles.length - 1][0] + tf - candles[0][0];
    most = Math.min(most, Math.max(candleChartDefaultSpan(chart), held * 1.25));
  }
  return [least, Math.max(least, most)];
}

// The time after the newest candle kept free at the right edge when following.
function candleChartRightMargin(chart, span) {
  const perPx = span / candleChartPlotWidth(chart);
  return Math.max(8 * perPx, Math.min(3 * chart.tfSeconds, 48 * perPx));
}

function candleChartFollowEnd(chart, span) {
  const last = chart.candles[chart.candles.length - 1];
  return last ? last[0] + chart.tfSeconds + candleChartRightMargin(chart, span) : 0;
}

function candleChartRange(chart) {
  const span = chart.view.span || candleChartDefaultSpan(chart);
  const end = chart.view.follow ? candleChartFollowEnd(chart, span) : chart.view.end;
  return { start: end - span, end, span };
}

// Moves the view to end at `end` with `span` seconds shown, within the data;
// it follows the newest candle again once its right edge reaches it.
function candleChartSetView(chart, end, span) {
  const [least, most] = candleChartSpanLimits(chart);
  span = Math.min(most, Math.max(least, span));
  const first = chart.candles[0], followEnd = candleChartFollowEnd(chart, span);
  if (first) end = Math.max(end, first[0] + span * 0.2);
  const follow = !first || end >= followEnd - 1e-6;
  chart.view = { follow, span, end: follow ? followEnd : end };
  chart.dirtyBase = chart.dirtyOverlay = true;
  candleChartRequest(chart);
}

function candleChartPan(chart, pixels) {
  const range = candleChartRange(chart);
  candleChartSetView(chart, range.end - pixels * range.span / candleChartPlotWidth(chart), range.span);
}

// Zooms by `factor` (above 1: more time shown) keeping the time at `x` (px from
// the plot's left edge) where it is.
function candleChartZoom(chart, factor, x) {
  const range = candleChartRange(chart);
  const width = candleChartPlotWidth(chart);
  const at = Math.min(Math.max(x, 0), width);
  const anchor = range.start + at / width * range.span;
  const [least, most] = candleChartSpanLimits(chart);
  const span = Math.min(most, Math.max(least, range.span * factor));
  candleChartSetView(chart, anchor + (1 - at / width) * span, span);
}

function candleChartResetView(chart) {
  chart.view = { follow: true, span: null, end: 0 };
  chart.cursorStart = null;
  chart.dirtyBase = chart.dirtyOverlay = true;
  candleChartRequest(chart);
}

// -- rendering --------------------------------------------------------------------

function candleChartRender(chart) {
  if (chart.destroyed || !(chart.size.width > 0 && chart.size.height > 0)) return;
  if (!chart.dirtyBase && !chart.dirtyOverlay) return;
  const began = performance.now();
  if (chart.dirtyBase || !chart.frame) {
    let frame = candleChartFrame(chart);
    const axisWidth = candleChartAxisWidth(chart, frame);
    if (Math.abs(axisWidth - chart.axisWidth) > (axisWidth > chart.axisWidth ? 0 : 10)) {
      chart.axisWidth = axisWidth;  // wider labels at once, narrower ones only when clearly narrower
      frame = candleChartFrame(chart);
    }
    chart.frame = frame;
    candleChartDrawBase(chart, frame);
    chart.baseRenders += 1;
    chart.dirtyBase = false;
    candleChartMaybeLoadOlder(chart, frame);
  }
  candleChartDrawOverlay(chart, chart.frame);
  chart.dirtyOverlay = false;
  chart.renders += 1;
  chart.lastRenderMs = performance.now() - began;
  candleChartUpdateTexts(chart);
  candleChartReportView(chart);
}

function candleChartReportView(chart) {
  const frame = chart.frame;
  const view = { follow: chart.view.follow, start: frame.start, end: frame.end, span: frame.span,
    candles: frame.last - frame.first };
  const key = [view.follow, view.start, view.end].join(" ");
  if (key === chart.reported) return;
  chart.reported = key;
  if (chart.options.onViewChange) chart.options.onViewChange(view);
}

// Asks the page for older candles once the view reaches past the first one held.
function candleChartMaybeLoadOlder(chart, frame) {
  const first = chart.candles[0], load = chart.options.loadOlder;
  if (!first || !load || chart.loading || chart.exhausted || frame.start >= first[0]) return;
  if (performance.now() < chart.retryAt) return;
  const generation = chart.generation, tf = chart.tfSeconds;
  const count = Math.min(2000, Math.max(200, Math.ceil((first[0] - frame.start) / tf) + (frame.last - frame.first)));
  chart.loading = true;
  Promise.resolve().then(() => load(chart.symbol, chart.tf, first[0], count)).then((older) => {
    if (generation !== chart.generation || chart.destroyed) return;
    chart.loading = false;
    const rows = (older && Array.isArray(older.candles) ? older.candles : []).filter((row) => row[0] < first[0]);
    if (!rows.length) chart.exhausted = true;
    candleChartUpsert(chart.candles, rows);
    candleChartAddTrades(chart.trades, chart.tradeSeqs, older && older.trades);
    chart.dirtyBase = chart.dirtyOverlay = true;
    candleChartRequest(chart);
  }, () => {
    if (generation !== chart.generation || chart.destroyed) return;
    chart.loading = false;
    chart.retryAt = performance.now() + 5000;  // the page is told nothing: it sees its own failed request
  });
}

function candleChartDebugState(chart) {
  const frame = chart.frame;
  if (!frame) return { rendered: false, renders: chart.renders };
  const round = (value) => Math.round(value * 100) / 100;
  const readout = candleChartReadout(chart, frame);
  return {
    rendered: true, renders: chart.renders, baseRenders: chart.baseRenders, lastRenderMs: chart.lastRenderMs,
    size: { ...chart.size },
    view: { follow: chart.view.follow, start: frame.start, end: frame.end, span: frame.span },
    plot: { left: frame.left, top: frame.top, right: frame.right, bottom: frame.bottom, candleBottom: frame.candleBottom,
      volumeTop: frame.volumeTop, low: frame.low, high: frame.high },
    held: chart.candles.length, trades: chart.trades.length, visible: frame.last - frame.first,
    columns: frame.columns.map((column) => [column.start, round(column.x), column.count]), merged: frame.merged,
    priceLabels: frame.priceLabels.map((label) => ({ value: label.value, text: label.text, y: round(label.y) })),
    timeLabels: frame.timeLabels.map((label) => ({ time: label.time, text: label.text, x: round(label.x),
      withDate: label.withDate })),
    markers: frame.markers.map((m) => ({ side: m.side, count: m.count, x: round(m.x), y: round(m.y), size: m.size })),
    restarts: frame.restarts.map((mark) => ({ time: mark.time, x: round(mark.x), text: mark.text })),
    readout: readout && { start: readout.candle ? readout.candle[0] : null, time: readout.time, source: readout.source,
      text: readout.text },
    live: chart.live.textContent, description: chart.description.textContent,
    loading: chart.loading, exhausted: chart.exhausted,
  };
}
