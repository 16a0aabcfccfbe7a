// The symbols, positions and trades tables, and each symbol's chart figure:
// one row per symbol made once, its cells updated from the model. Must never
// read payloads (the model does) nor keep figures of its own.
// -- rendering -----------------------------------------------------------------

const rows = new Map();       // symbol -> DOM of its table row and chart
const configured = [];         // symbols the bot was started with
const dirty = new Set();
let rangeSeconds = 0;          // 0: the whole session
let renderPending = false;
let lastContact = null;       // Date.now() of the last word from the server
let connected = false;

const PALETTE = ["#3b82f6", "#f59e0b", "#10b981", "#ef4444", "#8b5cf6", "#06b6d4", "#ec4899", "#84cc16"];
function colorOf(index) { return PALETTE[index % PALETTE.length]; }

function ensureRow(symbol) {
  let row = rows.get(symbol);
  if (row) return row;
  const color = colorOf(rows.size);
  const tr = el("tr");
  const nameCell = el("td");
  const name = el("div", "sym");
  const swatch = el("span", "swatch");
  swatch.style.background = color;
  const label = el("span", "sym-name", symbol);
  label.title = symbol;
  name.append(swatch, label);
  nameCell.append(name);
  const price = el("td", "num price", "—");
  const change = el("td", "num change");
  const changePct = el("span", "pct", "—");
  const changeAbs = el("span", "abs");
  change.append(changePct, changeAbs);
  const low = el("td", "num low", "—");
  const high = el("td", "num high", "—");
  const count = el("td", "num count", "0");
  const time = el("td", "time", "—");
  const details = el("td", "details");
  tr.append(nameCell, price, change, low, high, count, time, details);
  tr.dataset.symbol = symbol;
  $("symbol-rows").append(tr);

  const figure = el("figure", "chart");
  figure.dataset.symbol = symbol;
  const caption = el("figcaption");
  const capSwatch = el("span", "swatch");
  capSwatch.style.background = color;
  const capName = el("span", "sym-name", symbol);
  capName.title = symbol;
  const capPrice = el("span", "cap-price", "—");
  caption.append(capSwatch, capName, capPrice);
  const plot = el("div", "plot");
  const canvas = el("canvas");
  canvas.dataset.points = "0";
  canvas.dataset.markers = "0";
  canvas.setAttribute("role", "img");
  canvas.setAttribute("aria-label", "price chart of " + symbol);
  const empty = el("div", "chart-empty", "Waiting for prices…");
  const readout = el("div", "readout");
  readout.hidden = true;
  plot.append(canvas, empty, readout);
  const capRange = el("div", "cap-range");
  figure.append(caption, plot, capRange);
  $("charts").append(figure);

  row = { symbol, color, tr, price, changePct, changeAbs, change, low, high, count, time, details,
          figure, chart: makeChart(canvas, empty, readout, color), capPrice, capRange, shownPrice: null };
  rows.set(symbol, row);
  return row;
}

function flash(cell, direction) {
  cell.classList.remove("flash-up", "flash-down");
  void cell.offsetWidth;  // restart the animation
  cell.classList.add(direction > 0 ? "flash-up" : "flash-down");
}

function tickDetails(latest) {
  if (latest === null || typeof latest !== "object" || Array.isArray(latest)) return "";
  const extra = Object.entries(latest)
    .filter(([key]) => key !== "symbol" && key !== "price" && key !== "time")  // time: the Last update column
    .map(([key, value]) => key + ": " + asText(value))
    .join("  ·  ");
  return extra.length > 200 ? extra.slice(0, 199) + "…" : extra;
}

function renderSymbols(live) {
  for (const symbol of model.symbols.keys()) ensureRow(symbol);
  for (const row of rows.values()) {
    const stats = model.symbols.get(row.symbol);
    if (!stats) {
      row.price.textContent = "—"; row.changePct.textContent = "—"; row.changeAbs.textContent = "";
      row.low.textContent = "—"; row.high.textContent = "—"; row.count.textContent = "0";
      row.time.textContent = "—"; row.details.textContent = ""; row.capPrice.textContent = "—";
      row.chart.set([], [], null);
      continue;
    }
    row.count.textContent = stats.updates.toLocaleString();
    row.time.textContent = stats.updates ? formatTime(stats.updated_at) : "—";
    row.details.textContent = tickDetails(stats.latest);
    if (stats.last !== null) {
      const digits = digitsFor(stats.last);
      const text = formatPrice(stats.last);
      if (live && row.shownPrice !== null && stats.last !== row.shownPrice) flash(row.price, stats.last - row.shownPrice);
      row.shownPrice = stats.last;
      row.price.textContent = text;
      row.capPrice.textContent = text;
      row.low.textContent = formatPrice(stats.min, digits);
      row.high.textContent = formatPrice(stats.max, digits);
      const pct = stats.change_pct;
      row.changePct.textContent = pct === null ? "—" : (pct > 0 ? "+" : "") + pct.toFixed(2) + " %";
      row.changeAbs.textContent = formatSigned(stats.change, digits);
      row.change.className = "num change " + signClass(stats.change);
      row.change.title = "since the first price of the session, " + formatPrice(stats.first, digits) + " at " + formatTime(stats.first_time);
    } else if (stats.latest && typeof stats.latest === "object" && stats.latest.price !== undefined) {
      row.price.textContent = asText(stats.latest.price);
    }
    const recent = stats.recent;
    const older = recent.length ? stats.series.points.filter((p) => p[0] < recent[0][0]) : stats.series.points;
    const points = older.concat(recent);
    const trades = model.trades.filter((t) => t.symbol === row.symbol);
    row.chart.set(points, trades, stats.last_time);
  }
  const names = Array.from(rows.keys());
  $("symbol-count").textContent = String(names.length);
  $("symbol-list").textContent = names.length ? names.join(", ") : "none configured";
  $("symbol-list").title = names.join(", ");
  $("no-symbols").hidden = names.length > 0;
  $("no-charts").hidden = names.length > 0;
}

function renderPositions() {
  const body = $("position-rows");
  const items = Array.from(model.positions.values());
  body.replaceChildren(...items.map((position) => {
    const stats = model.symbols.get(position.symbol);
    const side = position.qty > 0 ? "Long" : position.qty < 0 ? "Short" : "Flat";
    const name = el("span", "sym-name", position.symbol);
    name.title = position.symbol;
    const nameCell = el("td");
    nameCell.append(name);
    const tr = el("tr");
    tr.dataset.symbol = position.symbol;
    tr.append(nameCell,
      el("td", position.qty > 0 ? "side-buy" : position.qty < 0 ? "side-sell" : "flat", side),
      el("td", "num qty", formatQty(position.qty)),
      el("td", "num", formatPrice(position.avg_price)),
      el("td", "num", stats && stats.last !== null ? formatPrice(stats.last) : "—"),
      el("td", "num " + signClass(position.unrealised_pnl), position.unrealised_pnl === null ? "—" : formatSigned(position.unrealised_pnl, 2)),
      el("td", "time", formatTime(position.time)));
    return tr;
  }));
  $("no-positions").hidden = items.length > 0;
  $("positions-wrap").hidden = items.length === 0;
}

function renderTrades() {
  const body = $("trade-rows");
  const items = model.trades.slice().reverse();
  body.replaceChildren(...items.map((trade) => {
    const name = el("span", "sym-name", trade.symbol);
    name.title = trade.symbol;
    const nameCell = el("td");
    nameCell.append(name);
    const tr = el("tr");
    tr.dataset.seq = String(trade.seq);
    tr.append(el("td", "time", formatTime(trade.time)), nameCell,
      el("td", "side-" + trade.side, trade.side === "buy" ? "Buy" : "Sell"),
      el("td", "num", formatQty(trade.qty)),
      el("td", "num", formatPrice(trade.price)),
      el("td", "num", trade.fee === null ? "—" : formatPrice(trade.fee)),
      el("td", "time", trade.id === null ? "—" : String(trade.id)));
    return tr;
  }));
  $("no-trades").hidden = items.length > 0;
  $("trades-wrap").hidden = items.length === 0;
  $("trades-hint").textContent = "from \"kind\": \"trade\" payloads, newest first · " +
    model.trade_count.toLocaleString() + " this session" + (model.trade_count > items.length ? ", last " + items.length + " shown" : "");
}
