// The overview: a card per featured symbol (all of few, else the pinned
// ones: watchlist.js), each with its last price, change since the session's
// first price, low and high, updates, the tick's other fields such as bid and
// ask) with a sparkline of its candles; a click shows the symbol in the main
// chart. Must never compute a figure and never insert payload text but as text.
// -- overview cards -------------------------------------------------------------------------

const overviewCards = new Map();
const SPARKLINE_MIN_MS = 250;   // sparklines follow the market at a few frames a second

function tickDetails(latest) {
  if (latest === null || typeof latest !== "object" || Array.isArray(latest)) return "";
  const extra = [];
  for (const key of Object.keys(latest)) {
    if (key === "symbol" || key === "price" || key === "time") continue;
    extra.push(key + ": " + asText(latest[key]));
  }
  const text = extra.join(" · ");
  return text.length > 200 ? text.slice(0, 199) + "…" : text;
}

function makeOverviewCard(symbol) {
  const card = el("button", "sym-card");
  card.type = "button";
  card.dataset.symbol = symbol;
  const head = el("span", "sym-card-head");
  const name = el("span", "sym-name", symbol);
  name.title = symbol;
  const parts = { card, name, price: el("span", "sym-card-price", "—"), change: el("span", "sym-card-change", ""),
    spark: el("span", "spark"), range: el("span", "sym-card-range", ""), count: el("span", "sym-card-count", ""),
    details: el("span", "sym-card-details", ""), sparkTf: null, drawnAt: 0 };
  head.append(name, parts.price);
  card.append(head, parts.change, parts.spark, parts.range, parts.count, parts.details);
  card.addEventListener("click", () => {
    selectSeries(symbol, chartState.tf, true);
    $("chart-panel").scrollIntoView({ block: "nearest", behavior: "smooth" });
  });
  parts.chart = createSmallChart(parts.spark, drawSparkline);
  return parts;
}

// The coarsest timeframe with a shape to show (so the line covers most of
// the session), else the finest.
function sparklineTimeframe(symbol) {
  for (const [tf, seconds] of TIMEFRAMES.slice(1).reverse()) if (candlesOf(symbol, tf).length >= 24) return [tf, seconds];
  return TIMEFRAMES[0];
}

function renderOverview(all, now) {
  const list = $("overview");
  const every = symbolNames();
  const names = featuredSymbols(every);
  const withDate = sessionSpansDays();
  names.forEach((symbol) => {
    let parts = overviewCards.get(symbol);
    if (!parts) {
      parts = makeOverviewCard(symbol);
      overviewCards.set(symbol, parts);
      list.append(parts.card);
    }
    const row = symbolRow(symbol);
    const selected = String(symbol === chartState.symbol);
    if (parts.card.getAttribute("aria-current") !== selected) parts.card.setAttribute("aria-current", selected);
    if (!row) {
      setText(parts.price, "—");
      setText(parts.count, "no update yet");
      return;
    }
    setText(parts.price, formatPrice(row.last, symbol));
    setText(parts.change, isFiniteNumber(row.change)
      ? formatPercent(row.change_pct) + " · " + formatPriceChange(row.change, symbol) + " since " + formatClock(row.first_time, withDate)
      : "");
    setClass(parts.change, "sym-card-change " + signClass(row.change));
    setText(parts.range, "low " + formatPrice(row.min, symbol) + " · high " + formatPrice(row.max, symbol));
    setText(parts.count, formatCount(row.updates) + " updates · last " + formatClock(row.updated_at, withDate));
    setText(parts.details, tickDetails(row.latest));
    const [tf, seconds] = sparklineTimeframe(symbol);
    const key = symbol + "\t" + tf;
    const changed = all || tf !== parts.sparkTf || candleChanges.has(key);
    if (changed && (all || tf !== parts.sparkTf || now - parts.drawnAt >= SPARKLINE_MIN_MS)) {
      parts.sparkTf = tf;
      parts.chart.candles = candlesOf(symbol, tf);
      parts.chart.tfSeconds = seconds;
      parts.chart.dirty = true;
      parts.drawnAt = now;
      drawSmallChart(parts.chart);
      parts.spark.title = "last " + parts.chart.candles.length + " candles of " + tf;
    } else if (changed) {
      parts.pending = true;
    }
    if (parts.pending && now - parts.drawnAt >= SPARKLINE_MIN_MS) {
      parts.pending = false;
      parts.chart.candles = candlesOf(symbol, tf);
      parts.chart.dirty = true;
      parts.drawnAt = now;
      drawSmallChart(parts.chart);
    }
  });
  for (const [symbol, parts] of overviewCards) {
    if (!names.includes(symbol)) { parts.card.remove(); smallCharts.delete(parts.chart); overviewCards.delete(symbol); }
  }
  $("no-symbols").hidden = every.length > 0;
  $("no-pinned").hidden = every.length === 0 || names.length > 0;
}
