// The positions, P&L per symbol and recent trades tables: a row per key made
// once, its cells written only when their text changes; positions and P&L
// sortable by any column (sorting.js); on phones the rows show as cards
// (each cell with its label, from data-label). Must never compute a figure
// (unrealised P&L, win rates and totals are the core's) and never insert
// payload text but as text.
// -- tables --------------------------------------------------------------------------------

const tableRows = { positions: new Map(), pnl: new Map() };
const tableSorts = {};  // made by controls.js: table id -> its sort state
const bySymbol = (item) => item.symbol;
// What each sortable column sorts by: a field of the row as the core sent it.
const POSITION_SORT = { symbol: "symbol", side: "qty", qty: "qty", avg: "avg_price", mark: "mark",
  unrealised: "unrealised", bot: "unrealised_pnl" };
const PNL_SORT = { symbol: "symbol", trades: "trades", volume: "volume", fees: "fees", realised: "realised",
  unrealised: "unrealised", winRate: "win_rate" };
const fieldOf = (columns) => (item, column) => item[columns[column]];

function cell(label, className) {
  const td = el("td", className);
  td.dataset.label = label;
  return td;
}

function symbolCell(symbol) {
  const td = cell("Symbol", "sym-cell");
  const name = el("span", "sym-name", symbol);
  name.title = symbol;
  td.append(name);
  return td;
}

// A row per symbol, in the order of `items`; rows of symbols gone are removed.
function keyedRows(body, store, items, make) {
  const seen = new Set();
  let previous = null;
  for (const item of items) {
    let row = store.get(item.symbol);
    if (!row) {
      row = make(item.symbol);
      store.set(item.symbol, row);
    }
    seen.add(item.symbol);
    const wanted = previous ? previous.tr.nextSibling : body.firstChild;
    if (wanted !== row.tr) body.insertBefore(row.tr, wanted);
    previous = row;
  }
  for (const [symbol, row] of store) {
    if (!seen.has(symbol)) { row.tr.remove(); store.delete(symbol); }
  }
}

function makePositionRow(symbol) {
  const tr = el("tr");
  tr.dataset.symbol = symbol;
  const row = { tr, side: cell("Side"), qty: cell("Qty", "num"), avg: cell("Avg price", "num money"),
    mark: cell("Mark", "num money"), unrealised: cell("Unrealised P&L", "num money pnl"),
    bot: cell("Bot's figure", "num money secondary") };
  row.botValue = el("span", "bot-value");
  row.botAge = el("span", "bot-age");
  row.bot.append(row.botValue, row.botAge);
  tr.append(symbolCell(symbol), row.side, row.qty, row.avg, row.mark, row.unrealised, row.bot);
  return row;
}

function renderPositions(now) {
  const positions = doc.summary.positions;
  const withDate = sessionSpansDays();
  const ordered = sortedRows(tableSorts.positions, positions, bySymbol, fieldOf(POSITION_SORT), performance.now());
  keyedRows($("position-rows"), tableRows.positions, ordered, makePositionRow);
  for (const position of positions) {
    const row = tableRows.positions.get(position.symbol);
    const side = position.qty > 0 ? "Long" : position.qty < 0 ? "Short" : "Flat";
    setText(row.side, side);
    setClass(row.side, position.qty > 0 ? "side-buy" : position.qty < 0 ? "side-sell" : "flat");
    setText(row.qty, formatQty(position.qty));
    setText(row.avg, formatPrice(position.avg_price, position.symbol));
    setText(row.mark, formatPrice(position.mark, position.symbol));
    setText(row.unrealised, formatSignedMoney(position.unrealised));
    setClass(row.unrealised, "num money pnl " + signClass(position.unrealised));
    setText(row.botValue, isFiniteNumber(position.unrealised_pnl) ? formatSignedMoney(position.unrealised_pnl) : "—");
    const age = isFiniteNumber(position.time) ? Math.max(0, now - position.time) : null;
    setText(row.botAge, age === null || !isFiniteNumber(position.unrealised_pnl) ? ""
      : "as of " + formatClock(position.time, withDate) + ", " + formatAgo(age));
  }
  $("no-positions").hidden = positions.length > 0;
  $("positions").hidden = positions.length === 0;
}

function makePnlRow(symbol) {
  const tr = el("tr");
  tr.dataset.symbol = symbol;
  const row = { tr, trades: cell("Trades", "num"), volume: cell("Volume", "num"), fees: cell("Fees", "num money"),
    realised: cell("Realised", "num money pnl"), unrealised: cell("Unrealised", "num money pnl"),
    winRate: cell("Win rate", "num") };
  tr.append(symbolCell(symbol), row.trades, row.volume, row.fees, row.realised, row.unrealised, row.winRate);
  return row;
}

function winRateText(rate, trips) {
  if (!isFiniteNumber(rate)) return "—";
  return numberFormat(1, 1, false).format(rate * 100) + " % of " + formatCount(trips);
}

function renderPnl() {
  const rows = doc.summary.pnl;
  keyedRows($("pnl-rows"), tableRows.pnl, sortedRows(tableSorts.pnl, rows, bySymbol, fieldOf(PNL_SORT), performance.now()),
    makePnlRow);
  for (const item of rows) {
    const row = tableRows.pnl.get(item.symbol);
    setText(row.trades, formatCount(item.trades));
    setText(row.volume, formatQty(item.volume));
    setText(row.fees, formatMoney(item.fees));
    setText(row.realised, formatSignedMoney(item.realised));
    setClass(row.realised, "num money pnl " + signClass(item.realised));
    setText(row.unrealised, formatSignedMoney(item.unrealised));
    setClass(row.unrealised, "num money pnl " + signClass(item.unrealised));
    setText(row.winRate, winRateText(item.win_rate, item.round_trips));
  }
  const figures = doc.summary.figures || {};
  const total = $("pnl-total");
  if (!total.parts) total.parts = Object.fromEntries(Array.from(total.querySelectorAll("td[data-part]"), (td) => [td.dataset.part, td]));
  const parts = total.parts;
  setText(parts.trades, formatCount(figures.trades));
  setText(parts.fees, formatMoney(figures.fees));
  setText(parts.realised, formatSignedMoney(figures.realised_trades));
  setClass(parts.realised, "num money pnl " + signClass(figures.realised_trades));
  setText(parts.unrealised, formatSignedMoney(figures.unrealised));
  setClass(parts.unrealised, "num money pnl " + signClass(figures.unrealised));
  setText(parts.winRate, winRateText(figures.win_rate, figures.round_trips));
  $("no-pnl").hidden = rows.length > 0;
  $("pnl").hidden = rows.length === 0;
}

// -- recent trades, newest first, appended as they come ------------------------------------

function makeTradeRow(trade, withDate) {
  const tr = el("tr");
  tr.dataset.seq = String(trade.seq);
  const time = cell("Time", "time");
  time.textContent = formatClock(trade.time, withDate);
  const side = cell("Side", "side-" + trade.side);
  side.textContent = trade.side === "buy" ? "Buy" : "Sell";
  const qty = cell("Qty", "num");
  qty.textContent = formatQty(trade.qty);
  const price = cell("Price", "num money");
  price.textContent = formatPrice(trade.price, trade.symbol);
  const fee = cell("Fee", "num money");
  fee.textContent = trade.fee === null || trade.fee === undefined ? "—" : formatMoney(trade.fee);
  const id = cell("ID", "trade-id");
  id.textContent = trade.id === null || trade.id === undefined ? "—" : String(trade.id);
  tr.append(time, symbolCell(trade.symbol), side, qty, price, fee, id);
  tr.tradeTime = trade.time;
  return tr;
}

let tradesWithDate = null;

function renderTrades(all) {
  const body = $("trade-rows");
  const trades = doc.summary.trades;
  const limit = doc.summary.limits && doc.summary.limits.trades !== undefined ? doc.summary.limits.trades : 200;
  const withDate = sessionSpansDays();
  if (all || withDate !== tradesWithDate || tradesAdded.length >= limit) {
    body.replaceChildren(...trades.slice().reverse().map((trade) => makeTradeRow(trade, withDate)));
  } else {
    const rows = tradesAdded.map((trade) => makeTradeRow(trade, withDate)).reverse();
    body.prepend(...rows);
    while (body.childElementCount > limit) body.lastElementChild.remove();
  }
  tradesWithDate = withDate;
  $("no-trades").hidden = trades.length > 0;
  $("trades-scroll").hidden = trades.length === 0;
  const count = doc.summary.trade_count;
  setText($("trades-hint"), formatCount(count) + " this session" +
    (count > trades.length ? ", the last " + formatCount(trades.length) + " shown" : "") + ", newest first");
}
