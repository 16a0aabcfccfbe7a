// The controls (theme, timeframe, symbol tabs, the watchlist's and the
// tables' sorting, log level, the critical flag), the equity and daily
// charts' set-up, the twice-a-second liveness tick, and the start: the token
// leaves the address bar, the feed opens.
// Must stay the last script file: it runs the page.
// -- controls and the start -----------------------------------------------------------------

// The token of an exposed dashboard: the server set its cookie on the request
// that loaded this page, so the address bar (history, screenshots, shared
// links) need not show it.
(() => {
  const url = new URL(location.href);
  if (!url.searchParams.has("token")) return;
  url.searchParams.delete("token");
  history.replaceState(history.state, "", url.pathname + url.search + url.hash);
})();

const THEMES = ["auto", "light", "dark"];
let theme = "auto";

function applyTheme(next) {
  theme = next;
  if (theme === "auto") delete document.documentElement.dataset.theme;
  else document.documentElement.dataset.theme = theme;
  setText($("theme-text"), "Theme: " + theme);
  themeChanged();
}

function themeChanged() {
  forgetThemeColors();
  if (chartState.chart) chartState.chart.themeChanged();
  redrawSmallCharts();
  markDirty("chart");
}

try { theme = localStorage.getItem("velmaris-theme") || "auto"; } catch (error) { /* storage disabled */ }
applyTheme(THEMES.includes(theme) ? theme : "auto");
$("theme").addEventListener("click", () => {
  const next = THEMES[(THEMES.indexOf(theme) + 1) % THEMES.length];
  try { localStorage.setItem("velmaris-theme", next); } catch (error) { /* storage disabled */ }
  applyTheme(next);
});
window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", themeChanged);

for (const button of $("timeframes").querySelectorAll("button")) {
  button.addEventListener("click", () => { if (chartState.symbol !== null) selectSeries(chartState.symbol, button.dataset.tf, true); });
}
$("symbol-tabs").addEventListener("keydown", onSymbolTabKey);
setUpWatchlist();
tableSorts.positions = makeSortable($("positions"), () => markDirty("positions"));
tableSorts.pnl = makeSortable($("pnl"), () => markDirty("pnl"));
$("log-level").addEventListener("change", applyLogFilter);
$("critical").addEventListener("click", showCriticalLines);

const equityChart = createSmallChart($("equity-plot"), drawEquity);
attachReadout(equityChart, $("equity-readout"), equityReadout);
const dailyChart = createSmallChart($("daily-plot"), drawDaily);
attachReadout(dailyChart, $("daily-readout"), dailyReadout);

// Bookkeeping, hidden or not: the liveness (and with it the title and
// favicon), a quiet stream given up, and once a second the ages on the page.
let lastSecond = 0;
setInterval(() => {
  const now = performance.now();
  refreshLiveness();
  reviveQuietStream(now);
  const second = Math.floor(now / 1000);
  if (second !== lastSecond) {
    lastSecond = second;
    markDirty("clock");
  }
}, 500);

applyLogFilter();
updateTabStrip();
startFeed();
