// The main chart panel: symbol tabs (a tab list: arrow keys, Home/End) of
// the featured symbols (watchlist.js) and the one charted, in one line that
// never wraps, the finder of every other symbol, the timeframe buttons and the candlestick chart component (candle_chart*.js),
// fed from the document's candles and the stream's changes, with older
// history from GET /api/candles as the view reaches past what it holds; the
// CSV link of the series shown. Must never compute a candle (the core builds
// them) and never use the component but through its methods.
// -- main chart ------------------------------------------------------------------------------

const CHART_CHOICE_KEY = "velmaris-chart";
const chartState = { chart: null, symbol: null, tf: null, tabs: new Map(), oldest: new Map(), following: true };

const chartFormat = {
  price: (value, symbol) => formatPrice(value, symbol),
  volume: (value) => formatVolume(value),
  time: (seconds, withDate, withSeconds) => formatClock(seconds, withDate, withSeconds !== false),
  dateTime: (seconds) => formatClock(seconds, true),
};

async function fetchCandles(symbol, tf, query) {
  const url = "/api/candles?symbol=" + encodeURIComponent(symbol) + "&tf=" + tf + query;
  const response = await fetch(url, { cache: "no-store" });
  if (!response.ok) throw new Error("candles request failed: " + response.status);
  return response.json();
}

// The oldest start the server keeps for a series (asked once per series).
async function oldestStart(symbol, tf) {
  const key = symbol + "\t" + tf;
  if (!chartState.oldest.has(key)) {
    const answer = await fetchCandles(symbol, tf, "&since=0&limit=1");
    chartState.oldest.set(key, answer.candles.length ? answer.candles[0][0] : null);
  }
  return chartState.oldest.get(key);
}

// `count` candles before `beforeStart`: windows that hold every candle of
// their range (no holes), widened past gaps until older candles come or the
// oldest kept one is reached.
async function loadOlderCandles(symbol, tf, beforeStart, count) {
  const tfSeconds = TIMEFRAME_SECONDS.get(tf);
  const oldest = await oldestStart(symbol, tf);
  if (oldest === null || oldest >= beforeStart) return { candles: [], trades: [] };
  for (let buckets = count; ; buckets *= 4) {
    const since = Math.max(oldest, beforeStart - buckets * tfSeconds);
    const limit = Math.min(20000, Math.ceil((beforeStart - since) / tfSeconds) + 1);
    const answer = await fetchCandles(symbol, tf, "&since=" + since + "&limit=" + limit);
    const older = answer.candles.filter((candle) => candle[0] < beforeStart);
    if (older.length || since <= oldest) return { candles: older, trades: answer.trades || [] };
  }
}

function ensureChart() {
  if (chartState.chart) return chartState.chart;
  chartState.chart = createCandleChart($("chart-host"), {
    format: chartFormat,
    colors: themeColors,
    loadOlder: loadOlderCandles,
    onViewChange(view) {
      chartState.following = view.follow;
      $("follow-hint").hidden = view.follow;
    },
  });
  return chartState.chart;
}

function storedChoice() {
  try {
    const stored = JSON.parse(localStorage.getItem(CHART_CHOICE_KEY) || "null");
    return stored && typeof stored === "object" ? stored : {};
  } catch (error) {
    return {};
  }
}

// Without a choice: the coarsest timeframe whose candles fill the chart's
// default view (about a hundred), else the finest.
function defaultTimeframe(symbol) {
  for (const [tf] of TIMEFRAMES.slice(1).reverse()) if (candlesOf(symbol, tf).length >= 100) return tf;
  return "1s";
}

function selectSeries(symbol, tf, remember) {
  const chart = ensureChart();
  chartState.symbol = symbol;
  chartState.tf = tf;
  if (remember) {
    try { localStorage.setItem(CHART_CHOICE_KEY, JSON.stringify({ symbol, tf })); } catch (error) { /* storage disabled */ }
  }
  chart.setSeries({ symbol, tf, tfSeconds: TIMEFRAME_SECONDS.get(tf), candles: candlesOf(symbol, tf),
    trades: tradesOf(symbol), runs: doc.summary.runs });
  chartState.oldest.delete(symbol + "\t" + tf);
  candleChanges.delete(symbol + "\t" + tf);
  for (const button of $("timeframes").querySelectorAll("button")) {
    const pressed = String(button.dataset.tf === tf);
    if (button.getAttribute("aria-pressed") !== pressed) button.setAttribute("aria-pressed", pressed);
  }
  const link = $("csv-candles");
  link.href = "/api/candles.csv?symbol=" + encodeURIComponent(symbol) + "&tf=" + tf;
  setText($("csv-candles-label"), symbol + ", " + tf);
  renderSymbolTabs();
  markDirty("chart");  // drawn in the next frame (or this one's, from renderMainChart)
}

let tabsMade = 0;

function makeSymbolTab(symbol) {
  const tab = el("button", "symbol-tab");
  tab.type = "button";
  tab.id = "symbol-tab-" + tabsMade++;
  tab.setAttribute("role", "tab");
  tab.setAttribute("aria-controls", "chart-host");
  tab.dataset.symbol = symbol;
  const parts = { tab, name: el("span", "tab-name", symbol), price: el("span", "tab-price", "—"), change: el("span", "tab-change", "") };
  tab.append(parts.name, parts.price, parts.change);
  tab.addEventListener("click", () => selectSeries(symbol, chartState.tf, true));
  return parts;
}

function renderSymbolTabs() {
  const list = $("symbol-tabs");
  const all = symbolNames();
  const featured = featuredSymbols(all);
  const names = featured.includes(chartState.symbol) || !all.includes(chartState.symbol) ? featured
    : featured.concat([chartState.symbol]);
  renderFinder(all);
  let previous = null;
  names.forEach((symbol) => {
    let parts = chartState.tabs.get(symbol);
    if (!parts) {
      parts = makeSymbolTab(symbol);
      chartState.tabs.set(symbol, parts);
    }
    const wanted = previous ? previous.nextSibling : list.firstChild;
    if (wanted !== parts.tab) list.insertBefore(parts.tab, wanted);
    previous = parts.tab;
    const row = symbolRow(symbol);
    const selected = symbol === chartState.symbol;
    if (parts.tab.getAttribute("aria-selected") !== String(selected)) {
      parts.tab.setAttribute("aria-selected", String(selected));
      parts.tab.tabIndex = selected ? 0 : -1;
    }
    setText(parts.price, row && isFiniteNumber(row.last) ? formatPrice(row.last, symbol) : "—");
    setText(parts.change, row && isFiniteNumber(row.change_pct) ? formatPercent(row.change_pct) : "");
    setClass(parts.change, "tab-change " + (row ? signClass(row.change) : ""));
  });
  for (const [symbol, parts] of chartState.tabs) {
    if (!names.includes(symbol)) { parts.tab.remove(); chartState.tabs.delete(symbol); }
  }
  $("no-chart").hidden = all.length > 0;
  const selected = chartState.tabs.get(chartState.symbol);
  if (selected) $("chart-host").setAttribute("aria-labelledby", selected.tab.id);
}

// Arrow keys move between the symbol tabs and select (automatic activation).
function onSymbolTabKey(event) {
  const names = Array.from(chartState.tabs.keys());
  const at = names.indexOf(chartState.symbol);
  const moves = { ArrowLeft: at - 1, ArrowRight: at + 1, ArrowUp: at - 1, ArrowDown: at + 1, Home: 0, End: names.length - 1 };
  if (!(event.key in moves) || at < 0) return;
  event.preventDefault();
  const next = names[(moves[event.key] + names.length) % names.length];
  selectSeries(next, chartState.tf, true);
  chartState.tabs.get(next).tab.focus();
}

function renderMainChart(all) {
  if (!doc) return;
  const names = symbolNames();
  if (!names.length) return;
  const chart = ensureChart();
  if (all || !names.includes(chartState.symbol)) {
    const stored = storedChoice();
    const symbol = names.includes(chartState.symbol) ? chartState.symbol : names.includes(stored.symbol) ? stored.symbol : names[0];
    const tf = chartState.tf || (TIMEFRAME_SECONDS.has(stored.tf) ? stored.tf : defaultTimeframe(symbol));
    selectSeries(symbol, tf, false);
  } else {
    const pending = candleChanges.get(chartState.symbol + "\t" + chartState.tf);
    if (pending && pending.reset) {
      selectSeries(chartState.symbol, chartState.tf, false);
    } else if (pending && pending.rows.size) {
      chart.upsertCandles(Array.from(pending.rows.values()).sort((a, b) => a[0] - b[0]));
    }
    const trades = tradesAdded.filter((trade) => trade.symbol === chartState.symbol);
    if (trades.length) chart.addTrades(trades);
    if (frameChanges.has("runs")) chart.setRuns(doc.summary.runs);
  }
  if (frameChanges.has("symbols") || all) renderSymbolTabs();
  chart.render();
}

window.velmarisDashboard.chart = () => (chartState.chart ? chartState.chart.debugState() : null);
