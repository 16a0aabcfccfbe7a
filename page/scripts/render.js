// The account, log and latest-message panels, the header figures and the
// stale banner, and markDirty: what changed is rendered once, in the next
// animation frame. Must never change the model.
function renderAccount() {
  const account = model.account;
  const points = model.equity.points.slice();
  if (account && (!points.length || points[points.length - 1][0] !== account.time)) points.push([account.time, account.equity]);
  equityChart.set(points, [], account ? account.time : null);
  if (!account) return;
  $("equity-value").textContent = formatPrice(account.equity, 2);
  const parts = [];
  if (points.length > 1) {
    const change = account.equity - points[0][1];
    parts.push(formatSigned(change, 2) + " since " + formatTime(points[0][0]));
  }
  if (account.balance !== null) parts.push("balance " + formatPrice(account.balance, 2));
  if (account.realised_pnl !== null) parts.push("realised " + formatSigned(account.realised_pnl, 2));
  $("equity-sub").textContent = parts.join(" · ") || "at " + formatTime(account.time);
  $("equity-sub").title = $("equity-sub").textContent;
}

const LEVELS = { debug: 10, info: 20, warning: 30, warn: 30, error: 40, critical: 50, fatal: 50 };

function renderLogs() {
  const threshold = Number($("log-level").value);
  const shown = model.logs.filter((line) => (LEVELS[line.level] === undefined ? 20 : LEVELS[line.level]) >= threshold);
  $("log-lines").replaceChildren(...shown.slice().reverse().map((line) => {
    const li = el("li");
    li.dataset.level = line.level;
    li.append(el("span", "time", formatTime(line.time)), el("span", "lvl lvl-" + line.level, line.level), el("span", "msg", line.message));
    return li;
  }));
  $("no-logs").hidden = shown.length > 0;
  $("no-logs").textContent = model.logs.length ? "No log lines at this level." : "No log lines yet.";
  $("log-hint").textContent = "from \"kind\": \"log\" payloads, newest first · " + shown.length + " of the last " + model.logs.length;
}

function renderMessage() {
  const message = model.message;
  if (!message) {
    $("latest-raw").textContent = "No message yet.";
    $("latest-time").textContent = "payloads without a \"symbol\" key, shown raw";
    return;
  }
  $("latest-raw").textContent = message.payload === null
    ? "(a payload of " + message.bytes.toLocaleString() + " bytes, too large to show here)"
    : JSON.stringify(message.payload, null, 2);
  $("latest-time").textContent = "received " + formatTime(message.time);
}

function renderHeader() {
  $("published").textContent = model.seq.toLocaleString();
  document.body.dataset.seq = String(model.seq);
  refreshLastUpdate();
}

function latestDataTime() {
  let latest = null;
  for (const stats of model.symbols.values()) if (stats.updates && (latest === null || stats.updated_at > latest)) latest = stats.updated_at;
  if (model.account && (latest === null || model.account.time > latest)) latest = model.account.time;
  if (model.message && (latest === null || model.message.time > latest)) latest = model.message.time;
  return latest;
}

function refreshLastUpdate() {
  const latest = latestDataTime();
  if (latest !== null) {
    $("last-update").textContent = formatTime(latest);
    $("last-update-ago").textContent = formatAge(Date.now() / 1000 - latest);
  }
  const stale = !connected;
  document.body.classList.toggle("stale", stale && lastContact !== null);
  $("stale").hidden = !stale || lastContact === null;
  if (stale && lastContact !== null) {
    $("stale-text").textContent = "Disconnected from the dashboard server " + formatAge((Date.now() - lastContact) / 1000) + ". Reconnecting…";
    $("stale-sub").textContent = "The figures below are stale: they are as of " + formatTime(lastContact / 1000) +
      (latest !== null ? ", the newest data point from " + formatTime(latest) : "") + ".";
  }
}

function markDirty(what) {
  dirty.add(what);
  if (renderPending) return;
  renderPending = true;
  requestAnimationFrame(() => {
    renderPending = false;
    const all = dirty.has("all");
    const live = !all;
    if (all || dirty.has("symbols") || dirty.has("trades")) renderSymbols(live);
    if (all || dirty.has("positions") || dirty.has("symbols")) renderPositions();
    if (all || dirty.has("trades")) renderTrades();
    if (all || dirty.has("account")) renderAccount();
    if (all || dirty.has("logs")) renderLogs();
    if (all || dirty.has("message") || dirty.has("account") || dirty.has("logs")) renderMessage();
    renderHeader();
    dirty.clear();
    // Charts are drawn in this frame too, so they never lag the tables.
    for (const item of pendingCharts) drawChart(item);
    pendingCharts.clear();
    updateScrollHints();
  });
}

function updateScrollHints() {
  for (const id of ["symbols-wrap", "positions-wrap", "trades-wrap"]) {
    const wrap = $(id);
    wrap.classList.toggle("scrolls", wrap.scrollWidth > wrap.clientWidth + 1);
  }
}
