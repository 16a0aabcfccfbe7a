// The watchlist: a row per symbol (last price, change since the session's
// first price, the session's low and high, the bot's traded volume, its
// position, unrealised and realised P&L), sortable by any column (sorting.js),
// narrowed by a search, the symbols the trader pins first (remembered per bot
// in this browser). Picking a row (a click, Enter or Space on its symbol, the
// arrow keys between rows) shows the symbol in the main chart. Also which
// symbols get a tab and a card, and the note of symbols the server did not
// keep. Must never compute a figure (every cell is a field the core sent)
// and never insert payload text but as text.
// -- watchlist -------------------------------------------------------------------------------

const FEW_SYMBOLS = 6;  // up to this many, every symbol has its tab and its card
const PINS_KEY = "velmaris-pins:";
const watch = { rows: new Map(), pins: [], pinsOf: null, query: "", sort: null };
// What each column sorts by: a field of the symbol's row, position or P&L row.
const WATCH_SORT = {
  symbol: (symbol) => symbol,
  last: (symbol) => field(symbolRow(symbol), "last"),
  change: (symbol) => field(symbolRow(symbol), "change_pct"),
  range: (symbol) => field(symbolRow(symbol), "min"),
  volume: (symbol) => field(pnlRow(symbol), "volume"),
  position: (symbol) => field(positionRow(symbol), "qty"),
  unrealised: (symbol) => unrealisedOf(symbol),
  realised: (symbol) => field(pnlRow(symbol), "realised"),
};

const field = (row, name) => (row ? row[name] : null);
// The P&L row's unrealised (the P&L table's), else the position's.
function unrealisedOf(symbol) {
  const pnl = pnlRow(symbol);
  if (pnl && isFiniteNumber(pnl.unrealised)) return pnl.unrealised;
  return field(positionRow(symbol), "unrealised");
}

// -- pins, per bot -------------------------------------------------------------------------

function loadPins() {
  const key = PINS_KEY + doc.bot_id;
  if (watch.pinsOf === key) return;
  watch.pinsOf = key;
  watch.pins = [];
  try {
    const stored = JSON.parse(localStorage.getItem(key) || "[]");
    if (Array.isArray(stored)) watch.pins = stored.filter((name) => typeof name === "string");
  } catch (error) { /* storage disabled or unreadable: no pins */ }
}

function togglePin(symbol) {
  watch.pins = watch.pins.includes(symbol) ? watch.pins.filter((name) => name !== symbol) : watch.pins.concat([symbol]);
  try { localStorage.setItem(watch.pinsOf, JSON.stringify(watch.pins)); } catch (error) { /* storage disabled */ }
  markDirty("symbols");
}

// The symbols with a tab above the chart and a card: all of few, else the pinned ones.
function featuredSymbols(names) {
  if (names.length <= FEW_SYMBOLS) return names;
  loadPins();
  return names.filter((name) => watch.pins.includes(name));
}

// A search matches a symbol's start or the start of a part of it ("usd" finds BTC-USD).
function matchesSearch(symbol, query) {
  if (!query) return true;
  const name = symbol.toLowerCase();
  return name.startsWith(query) || name.split(/[-/_:. ]/).some((part) => part.startsWith(query));
}

// -- rows ----------------------------------------------------------------------------------

function makeWatchRow(symbol) {
  const tr = el("tr");
  tr.dataset.symbol = symbol;
  const pin = el("button", "pin", "☆");
  pin.type = "button";
  pin.setAttribute("aria-pressed", "false");
  pin.setAttribute("aria-label", "Pin " + symbol);
  const pinCell = cell("Pin", "pin-cell");
  pinCell.append(pin);
  const pick = el("button", "watch-pick sym-name", symbol);
  pick.type = "button";
  pick.title = symbol;
  const symCell = cell("Symbol", "sym-cell");
  symCell.append(pick);
  const row = { tr, pin, pick, last: cell("Last", "num"), change: cell("Change", "num"), range: cell("Range", "num range"),
    volume: cell("Volume", "num detail"), position: cell("Position", "num detail"),
    unrealised: cell("Unrealised", "num money pnl detail"), realised: cell("Realised", "num money pnl detail") };
  tr.append(pinCell, symCell, row.last, row.change, row.range, row.volume, row.position, row.unrealised, row.realised);
  // Phones label the short lines' cells briefly (narrow.css).
  [[row.volume, "vol"], [row.position, "pos"], [row.unrealised, "uP&L"], [row.realised, "rP&L"]]
    .forEach(([td, short]) => { td.dataset.short = short; });
  return row;
}

function fillWatchRow(row, symbol, pinned, charted) {
  const stats = symbolRow(symbol), position = positionRow(symbol), pnl = pnlRow(symbol);
  setText(row.pin, pinned ? "★" : "☆");
  if (row.pin.getAttribute("aria-pressed") !== String(pinned)) row.pin.setAttribute("aria-pressed", String(pinned));
  if (row.tr.getAttribute("aria-current") !== String(charted)) row.tr.setAttribute("aria-current", String(charted));
  setText(row.last, stats && isFiniteNumber(stats.last) ? formatPrice(stats.last, symbol) : "—");
  setText(row.change, stats && isFiniteNumber(stats.change_pct) ? formatPercent(stats.change_pct) : "—");
  setClass(row.change, "num " + (stats ? signClass(stats.change) : ""));
  setText(row.range, stats && isFiniteNumber(stats.min)
    ? formatPrice(stats.min, symbol) + " – " + formatPrice(stats.max, symbol) : "—");
  setText(row.volume, pnl ? formatQty(pnl.volume) : "—");
  setText(row.position, position ? formatQty(position.qty) : "—");
  setClass(row.position, "num detail " + (position ? (position.qty > 0 ? "side-buy" : position.qty < 0 ? "side-sell" : "flat") : ""));
  const unrealised = unrealisedOf(symbol);
  setText(row.unrealised, isFiniteNumber(unrealised) ? formatSignedMoney(unrealised) : "—");
  setClass(row.unrealised, "num money pnl detail " + signClass(unrealised));
  setText(row.realised, pnl ? formatSignedMoney(pnl.realised) : "—");
  setClass(row.realised, "num money pnl detail " + (pnl ? signClass(pnl.realised) : ""));
}

function renderWatchlist(now) {
  loadPins();
  const names = symbolNames();
  const sorted = sortedRows(watch.sort, names, (name) => name, (name, column) => WATCH_SORT[column](name), now);
  const ordered = sorted.filter((name) => watch.pins.includes(name)).concat(sorted.filter((name) => !watch.pins.includes(name)));
  keyedRows($("watch-rows"), watch.rows, ordered.map((symbol) => ({ symbol })), makeWatchRow);
  let shown = 0;
  for (const symbol of ordered) {
    const row = watch.rows.get(symbol);
    const match = matchesSearch(symbol, watch.query);
    if (row.tr.hidden === match) row.tr.hidden = !match;
    if (!match) continue;
    shown++;
    fillWatchRow(row, symbol, watch.pins.includes(symbol), symbol === chartState.symbol);
  }
  const pinned = names.filter((name) => watch.pins.includes(name)).length;
  setText($("watch-count"), formatCount(names.length) + " symbol" + (names.length === 1 ? "" : "s") +
    (watch.query ? ", " + formatCount(shown) + " shown" : "") + (pinned ? ", " + formatCount(pinned) + " pinned" : ""));
  $("watch-scroll").hidden = names.length === 0;
  $("no-watch").hidden = names.length > 0;
  $("no-match").hidden = names.length === 0 || shown > 0;
  renderNotKept();
}

// "36 symbols not kept": the core's count of symbols past its limit.
function renderNotKept() {
  const summary = doc.summary;
  const count = summary.symbols_not_kept || 0;
  const note = $("not-kept");
  note.hidden = count === 0;
  if (count === 0) return;
  const limit = summary.limits ? summary.limits.max_symbols : undefined;
  setText(note, formatCount(count) + " symbol" + (count === 1 ? "" : "s") + " not kept" +
    (isFiniteNumber(limit) ? ": this server keeps " + formatCount(limit) + " (DashboardServer.max_symbols)" : "") +
    "; their payloads were dropped.");
}

// -- picking -------------------------------------------------------------------------------

function pickSymbol(symbol, scroll) {
  selectSeries(symbol, chartState.tf, true);
  markDirty("symbols");
  if (scroll) $("chart-panel").scrollIntoView({ block: "nearest", behavior: "smooth" });
}

function onWatchClick(event) {
  const tr = event.target.closest("tr[data-symbol]");
  if (!tr) return;
  if (event.target.closest(".pin")) togglePin(tr.dataset.symbol);
  else pickSymbol(tr.dataset.symbol, event.detail > 0);  // a keyboard "click" leaves the focus where it is
}

// ↑/↓ (and Home/End) move between the shown rows' symbols and chart them.
function onWatchKey(event) {
  const moves = { ArrowUp: -1, ArrowDown: 1, Home: -Infinity, End: Infinity };
  if (!(event.key in moves) || !event.target.classList.contains("watch-pick")) return;
  const picks = Array.from($("watch-rows").querySelectorAll("tr:not([hidden]) .watch-pick"));
  const at = picks.indexOf(event.target);
  const move = moves[event.key];
  const next = picks[Math.max(0, Math.min(picks.length - 1, Number.isFinite(move) ? at + move : move < 0 ? 0 : picks.length))];
  if (!next || next === event.target) return;
  event.preventDefault();
  next.focus();
  pickSymbol(next.closest("tr").dataset.symbol, false);
}

// The chart's finder: a symbol chosen from its list (or typed in full) is
// charted; Enter charts the first symbol the text matches.
function onFindInput(event) {
  const names = symbolNames();
  const value = event.target.value.trim();
  if (names.includes(value)) pickSymbol(value, false);
}

function onFindKey(event) {
  if (event.key === "Escape") { event.target.value = ""; return; }
  if (event.key !== "Enter") return;
  const query = event.target.value.trim().toLowerCase();
  if (!query) return;
  const found = symbolNames().find((name) => name.toLowerCase() === query) ||
    symbolNames().find((name) => matchesSearch(name, query));
  if (found) { pickSymbol(found, false); event.target.value = ""; }
}

// The finder's list of every symbol, and the finder itself only when some symbols have no tab.
function renderFinder(names) {
  const find = $("symbol-find");
  const wanted = names.length > FEW_SYMBOLS;
  if (find.hidden === wanted) find.hidden = !wanted;
  const list = $("symbol-options");
  if (!wanted || list.childElementCount === names.length) return;
  list.replaceChildren(...names.map((name) => { const option = el("option"); option.value = name; return option; }));
  find.placeholder = "Find a symbol (" + formatCount(names.length) + ")";
}

function setUpWatchlist() {
  watch.sort = makeSortable($("watchlist"), () => markDirty("symbols"));
  $("watch-rows").addEventListener("click", onWatchClick);
  $("watch-rows").addEventListener("keydown", onWatchKey);
  $("watch-search").addEventListener("input", (event) => {
    watch.query = event.target.value.trim().toLowerCase();
    markDirty("symbols");
  });
  $("symbol-find").addEventListener("input", onFindInput);
  $("symbol-find").addEventListener("keydown", onFindKey);
}

window.velmarisDashboard.watchlist = () => Array.from($("watch-rows").querySelectorAll("tr:not([hidden])"),
  (tr) => tr.dataset.symbol);
