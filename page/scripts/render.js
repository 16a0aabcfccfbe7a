// The render loop: whatever arrived is merged into the model at once (cheap),
// and one animation frame renders what changed since the last render: at
// most one render a frame, and for new data at most one every 100 ms.
// A hidden tab renders nothing (the tab strip is kept current by liveness.js)
// and renders once when shown again. Must never read layout (sizes come from
// ResizeObservers) and never change the model.
// -- rendering ------------------------------------------------------------------------------

// Data renders at most this often: a trader reads a few changes a second,
// and each render costs style, layout and paint. What a person does (a click,
// a key, the theme, a new state) renders in the next frame.
const DATA_RENDER_MS = 100;
let frameRequested = false;
let renderTimer = 0;
let lastRenderAt = -Infinity;
let frameChanges = new Set();   // what the frame being rendered renders
const SECTIONS = ["header", "symbols", "positions", "pnl", "daily", "candles", "trades", "logs", "equity", "account",
  "message", "figures", "runs", "liveness", "critical", "clock", "chart"];

function requestFrame() {
  clearTimeout(renderTimer);
  renderTimer = 0;
  if (frameRequested || document.hidden) return;
  frameRequested = true;
  requestAnimationFrame(renderFrame);
}

// New data: rendered in the first frame DATA_RENDER_MS after the last render.
function requestRender() {
  if (frameRequested || renderTimer || document.hidden) return;
  const wait = lastRenderAt + DATA_RENDER_MS - performance.now();
  if (wait <= 0) requestFrame();
  else renderTimer = setTimeout(requestFrame, wait);
}

function markDirty(what) {
  dirty.add(what);
  personChanged = true;
  requestFrame();
}

// The watchlist's rows (dozens of them, each with its figures): new data
// renders them at most this often; what a person does, in the next frame.
const WATCHLIST_RENDER_MS = 250;
let personChanged = false;
let watchlistRenderedAt = -Infinity;
let watchlistTimer = 0;

function renderWatchlistThrottled(urgent) {
  const now = performance.now();
  const wait = watchlistRenderedAt + WATCHLIST_RENDER_MS - now;
  if (!urgent && wait > 0) {
    if (!watchlistTimer) watchlistTimer = setTimeout(() => { watchlistTimer = 0; markDataDirty("symbols"); }, wait);
    return;
  }
  clearTimeout(watchlistTimer);
  watchlistTimer = 0;
  watchlistRenderedAt = now;
  renderWatchlist(now);
}

function markDataDirty(what) {
  dirty.add(what);
  requestRender();
}

function renderFrame() {
  frameRequested = false;
  if (document.hidden || dirty.size === 0) return;
  lastRenderAt = performance.now();
  frameChanges = new Set(dirty);
  dirty.clear();
  const changes = frameChanges;
  const all = changes.has("all");
  const urgent = personChanged;
  personChanged = false;
  const has = (...names) => all || names.some((name) => changes.has(name));
  const now = Date.now() / 1000;
  renderHeader(all);
  if (doc) {
    if (has("symbols", "positions", "pnl", "header")) renderWatchlistThrottled(all || urgent);
    if (has("symbols", "candles", "clock")) renderOverview(all, performance.now());
    renderMainChart(all);
    if (has("positions", "clock")) renderPositions(now);
    if (has("pnl", "figures")) renderPnl();
    if (has("trades")) renderTrades(all);
    if (has("logs")) renderLogs(all);
    if (has("message")) renderMessage();
    if (has("equity", "runs")) { equityChart.dirty = true; drawSmallChart(equityChart); equityChart.refreshReadout(); }
    if (has("daily")) { dailyChart.dirty = true; drawSmallChart(dailyChart); dailyChart.refreshReadout(); }
    if (has("equity", "daily", "runs", "clock")) renderChartTexts();
    $("no-equity").hidden = doc.summary.equity.points.length > 0;
    $("no-daily").hidden = doc.summary.daily.length > 0;
  }
  candleChanges.clear();
  tradesAdded.length = 0;
  logsAdded.length = 0;
  frameChanges = new Set();
}

// Shown again: everything is rendered from the model, incrementally where
// the model kept what changed.
document.addEventListener("visibilitychange", () => {
  if (document.hidden) return;
  for (const name of SECTIONS) dirty.add(name);
  refreshLiveness();
  requestRender();
});

// -- the text descriptions of the equity and daily charts ------------------------------------

let describedAt = 0;

function renderChartTexts() {
  const now = performance.now();
  if (now - describedAt < 1000 && !frameChanges.has("all")) return;
  describedAt = now;
  const points = doc.summary.equity.points;
  const figures = doc.summary.figures || {};
  let equity = "No account payload yet.";
  if (points.length) {
    const withDate = sessionSpansDays();
    equity = "Equity from " + formatClock(points[0][0], withDate) + " to " + formatClock(points[points.length - 1][0], withDate) +
      ": first " + formatMoney(points[0][1]) + ", last " + formatMoney(points[points.length - 1][1]) +
      (isFiniteNumber(figures.equity_peak) ? ", peak " + formatMoney(figures.equity_peak) : "") +
      (isFiniteNumber(figures.max_drawdown) ? ", deepest drawdown " + formatMoney(figures.max_drawdown) : "") +
      ". Arrow keys read the points.";
  }
  setText($("equity-description"), equity);
  const days = doc.summary.daily;
  let daily = "No day booked yet.";
  if (days.length) {
    const last = days[days.length - 1];
    const wins = days.filter((day) => day.pnl > 0).length;
    daily = days.length + " UTC day" + (days.length === 1 ? "" : "s") + ", " + wins + " with a gain; the last, " +
      formatUtcDay(last.day) + ": " + formatSignedMoney(last.pnl) + ". Arrow keys read the days.";
  }
  setText($("daily-description"), daily);
}
