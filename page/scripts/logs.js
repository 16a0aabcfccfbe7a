// The log pane (newest first, filtered by level in CSS so a filter change
// rebuilds nothing; critical lines marked apart from errors) and the latest
// other message, raw. Must never insert a log message or payload but as text.
// -- log and latest message -------------------------------------------------------------

const LEVEL_RANKS = { debug: 10, info: 20, warning: 30, warn: 30, error: 40, critical: 50, fatal: 50 };
const levelRank = (level) => (LEVEL_RANKS[level] === undefined ? 20 : LEVEL_RANKS[level]);

function makeLogLine(line, withDate) {
  const li = el("li");
  const rank = levelRank(line.level);
  li.dataset.level = line.level;
  li.dataset.rank = String(rank);
  if (rank >= 50) li.className = "critical";
  else if (rank >= 40) li.className = "error";
  li.append(el("span", "time", formatClock(line.time, withDate)), el("span", "lvl lvl-" + (LEVEL_RANKS[line.level] ? line.level : "other"), line.level),
    el("span", "msg", line.message));
  return li;
}

let logsWithDate = null;

function renderLogs(all) {
  const list = $("log-lines");
  const logs = doc.summary.logs;
  const limit = doc.summary.limits && doc.summary.limits.log_lines !== undefined ? doc.summary.limits.log_lines : 200;
  const withDate = sessionSpansDays();
  if (all || withDate !== logsWithDate || logsAdded.length >= limit) {
    list.replaceChildren(...logs.slice().reverse().map((line) => makeLogLine(line, withDate)));
  } else {
    list.prepend(...logsAdded.map((line) => makeLogLine(line, withDate)).reverse());
    while (list.childElementCount > limit) list.lastElementChild.remove();
  }
  logsWithDate = withDate;
  renderLogCounts();
}

// How many lines the filter shows, and the empty notes.
function renderLogCounts() {
  const logs = doc ? doc.summary.logs : [];
  const threshold = Number($("log-level").value);
  let shown = 0;
  for (const line of logs) if (levelRank(line.level) >= threshold) shown++;
  const empty = $("no-logs");
  empty.hidden = shown > 0;
  setText(empty, logs.length ? "No log lines at this level." : "No log lines yet.");
  $("log-scroll").hidden = shown === 0;
  setText($("log-hint"), formatCount(shown) + " of the last " + formatCount(logs.length) + ", newest first");
}

function applyLogFilter() {
  $("log-lines").dataset.min = $("log-level").value;
  renderLogCounts();
}

function renderMessage() {
  const message = doc.summary.message;
  const raw = $("latest-raw");
  if (!message) {
    setText(raw, "No message yet.");
    setText($("latest-time"), "payloads without a \"symbol\" key, shown raw");
    return;
  }
  setText(raw, message.payload === null
    ? "(a payload of " + formatCount(message.bytes) + " bytes, too large to show here)"
    : JSON.stringify(message.payload, null, 2));
  setText($("latest-time"), "received " + formatClock(message.time, sessionSpansDays()));
}

// The critical flag's button: the log, scrolled to, with its newest critical line; acknowledged.
function showCriticalLines() {
  const select = $("log-level");
  if (Number(select.value) > 50) select.value = "50";
  applyLogFilter();
  const first = $("log-lines").querySelector("li.critical");
  $("log-panel").scrollIntoView({ block: "start", behavior: "smooth" });
  $("log-scroll").scrollTop = 0;
  if (first) first.classList.add("just-flagged");
  $("log-scroll").focus({ preventScroll: true });
  acknowledgeCritical();
}
