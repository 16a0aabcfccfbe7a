// The header (bot id, state pill, restart note, critical flag), the banner of
// the bad states with the figures greyed as stale, and the figures strip
// (equity and drawdown, realised, unrealised, today's P&L, trades, last
// update): what the core computed, written as text. Must never compute a
// figure, and never read layout.
// -- header and figures ----------------------------------------------------------------

let restartSeenAt = null;   // this tab saw the server instance change

function noteRestartSeen() {
  const runs = doc.summary.runs;
  restartSeenAt = runs.length ? runs[runs.length - 1].started_at : Date.now() / 1000;
}

// Whether times need their date: the session started on another local day.
function sessionSpansDays() {
  const start = sessionStart();
  return start !== null && localDay(start) !== localDay(Date.now() / 1000);
}

function renderPill() {
  const name = liveness.name;
  const pill = $("conn");
  if (pill.dataset.state !== name) pill.dataset.state = name;
  setText($("conn-text"), STATES[name].words);
  const role = feed.role === "follower" ? "shared with another tab" : feed.role === "leader" ? "shared with other tabs" : "";
  const title = STATES[name].words + (role ? " · stream " + role : "");
  if (pill.title !== title) pill.title = title;
}

function asOf(withDate) {
  const last = doc && doc.last_published_at;
  return isFiniteNumber(last) ? "the bot's last publish at " + formatClock(last, withDate) : "no publish yet";
}

function renderBanner(withDate) {
  const state = liveness, banner = $("stale");
  let text = "", sub = "";
  if (state.name === "silent") {
    text = "The bot has published nothing for " + formatAge(state.age) + ".";
    sub = "Silent after " + formatAge(state.after || 10) + " without a publish (three times its usual gap, at least 10 s). " +
      "The dashboard server is answering; the figures are the latest the bot sent, as of " + asOf(withDate) + ".";
  } else if (state.name === "not-responding") {
    text = "The dashboard server is not responding: nothing received for " + formatAge(state.age) + ".";
    sub = "A live server sends something at least every " + formatAge(heartbeatSeconds()) +
      ". The bot's process may be frozen, or the link dead. The figures are stale, as of " + asOf(withDate) + ".";
  } else if (state.name === "disconnected") {
    const retry = Math.ceil(Math.max(0, (connection.retryAt - performance.now()) / 1000));
    text = "Disconnected from the dashboard server " + formatAge(state.age) + " ago. " +
      (retry > 0 && feed.role !== "follower" ? "Retrying in " + retry + " s…" : "Retrying…");
    sub = "The figures are stale, as of " + asOf(withDate) + ".";
  }
  banner.hidden = text === "";
  if (text) {
    setText($("stale-text"), text);
    setText($("stale-sub"), sub);
    setClass(banner, "banner banner-" + state.name);
  }
  const stale = state.name === "not-responding" || state.name === "disconnected";
  if (document.body.classList.contains("stale") !== stale) document.body.classList.toggle("stale", stale);
}

function renderRestartNote(withDate) {
  const note = $("restart-note");
  const runs = doc ? doc.summary.runs : [];
  let at = null;
  if (runs.length > 1) at = runs[runs.length - 1].started_at;
  else if (restartSeenAt !== null) at = restartSeenAt;
  note.hidden = at === null;
  if (at === null) return;
  setText(note, "restarted " + formatClock(at, withDate || localDay(at) !== localDay(Date.now() / 1000), false));
  const title = runs.length > 1
    ? runs.length + " runs this session; this run started " + formatClock(at, true)
    : "the dashboard server was started again at " + formatClock(at, true) + "; earlier figures are gone";
  if (note.title !== title) note.title = title;
}

function renderCriticalFlag() {
  const count = critical.unacked, button = $("critical");
  button.hidden = count === 0;
  if (!count) return;
  setText($("critical-text"), count + " critical");
  const last = critical.last ? ": " + critical.last.message : "";
  const title = "Unacknowledged critical log line" + (count > 1 ? "s" : "") + last + " (click to see and acknowledge)";
  if (button.title !== title) button.title = title;
}

// -- the figures strip --------------------------------------------------------------------

function setFigure(id, value, tone, sub) {
  const card = $(id);
  if (!card.parts) card.parts = { value: card.querySelector(".card-value"), sub: card.querySelector(".card-sub") };
  setText(card.parts.value, value);
  setClass(card.parts.value, "card-value" + (tone ? " " + tone : ""));
  setText(card.parts.sub, sub);
}

function todayRow() {
  const daily = doc.summary.daily;
  const today = new Date().toISOString().slice(0, 10);
  const last = daily[daily.length - 1];
  return last && last.day === today ? last : null;
}

function renderFigures() {
  const figures = doc.summary.figures || {};
  if (isFiniteNumber(figures.equity)) {
    const drawdown = isFiniteNumber(figures.drawdown_pct) ? " (" + formatPercent(figures.drawdown_pct, false) + ")" : "";
    const most = isFiniteNumber(figures.max_drawdown_pct) ? " (" + formatPercent(figures.max_drawdown_pct, false) + ")" : "";
    setFigure("card-equity", formatMoney(figures.equity), "",
      "drawdown " + formatMoney(figures.drawdown) + drawdown + " · max " + formatMoney(figures.max_drawdown) + most);
  } else {
    setFigure("card-equity", "—", "", "no account payload yet");
  }
  const source = figures.realised_source === "account" ? "from the bot's account" : "by average cost from trades";
  setFigure("card-realised", formatSignedMoney(figures.realised), signClass(figures.realised),
    isFiniteNumber(figures.realised) ? source + " · fees " + formatMoney(figures.fees) : "no fill or account figure yet");
  setFigure("card-unrealised", formatSignedMoney(figures.unrealised), signClass(figures.unrealised),
    isFiniteNumber(figures.unrealised) ? "open positions at the last price · total " + formatSignedMoney(figures.total)
      : "no open position with a price");
  const today = todayRow();
  setFigure("card-today", today ? formatSignedMoney(today.pnl) : "—", today ? signClass(today.pnl) : "",
    today ? "realised today " + formatSignedMoney(today.realised) + " (UTC day)" : "nothing booked today (UTC day)");
  const rate = isFiniteNumber(figures.win_rate) ? formatPercent(figures.win_rate * 100, false) + " won of " +
    formatCount(figures.round_trips) + " round trip" + (figures.round_trips === 1 ? "" : "s") : "no round trip closed yet";
  setFigure("card-trades", formatCount(isFiniteNumber(figures.trades) ? figures.trades : doc.summary.trade_count), "", rate);
}

function renderLastUpdate(withDate) {
  const last = doc ? doc.last_published_at : null;
  const words = STATES[liveness.name].words;
  let sub;
  if (liveness.name === "silent") sub = words + " for " + formatAge(liveness.age);
  else if (liveness.name === "not-responding") sub = words + " for " + formatAge(liveness.age);
  else if (liveness.name === "disconnected") sub = words + " " + formatAge(liveness.age) + " ago";
  else if (isFiniteNumber(last) && doc.liveness && isFiniteNumber(doc.liveness.publish_age)) {
    sub = words + " · " + formatAgo(doc.liveness.publish_age + (performance.now() - docReceivedAt) / 1000);
  } else sub = words;
  if (withDate && isFiniteNumber(last)) sub = timeFormats.date.format(last * 1000) + " · " + sub;
  setFigure("card-update", isFiniteNumber(last) ? formatClock(last, false) : "—", "", sub);
}

function renderHeader(all) {
  const withDate = sessionSpansDays();
  if (all && doc) {
    setText($("bot-id"), doc.bot_id);
    document.body.dataset.instance = doc.instance;
  }
  if (doc) document.body.dataset.seq = String(doc.seq);
  renderPill();
  renderBanner(withDate);
  renderRestartNote(withDate);
  renderCriticalFlag();
  if (doc) renderFigures();
  renderLastUpdate(withDate);
}
