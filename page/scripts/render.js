// The render loop: whatever arrived is merged into the model at once (cheap),
// and at most one animation frame renders what changed since the last one.
// A hidden tab renders nothing (the tab strip is kept current by liveness.js)
// and renders once when shown again. Must never read layout (sizes come from
// ResizeObservers) and never change the model.
// -- rendering ------------------------------------------------------------------------------

let frameRequested = false;
let frameChanges = new Set();   // what the frame being rendered renders
const SECTIONS = ["header", "symbols", "positions", "pnl", "daily", "candles", "trades", "logs", "equity", "account",
  "message", "figures", "runs", "liveness", "critical", "clock", "chart"];

function requestRender() {
  if (frameRequested || document.hidden) return;
  frameRequested = true;
  requestAnimationFrame(renderFrame);
}

function markDirty(what) {
  dirty.add(what);
  requestRender();
}

function renderFrame() {
  frameRequested = false;
  if (document.hidden || dirty.size === 0) return;
  frameChanges = new Set(dirty);
  dirty.clear();
  const changes = frameChanges;
  const all = changes.has("all");
  const has = (...names) => all || names.some((name) => changes.has(name));
  const now = Date.now() / 1000;
  renderHeader(all);
  if (doc) {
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
