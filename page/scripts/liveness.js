// Liveness as the page can trust it: the state of the feed (connecting, live,
// bot silent, not responding, disconnected) from the core's liveness and the
// time since anything at all arrived; critical log lines until acknowledged;
// and the tab strip (document title and a drawn favicon), which a hidden tab
// keeps current too. Must never touch the rest of the document (header.js
// renders the pill and banner) and never guess a figure.
// -- liveness ----------------------------------------------------------------------

const DEFAULT_HEARTBEAT_SECONDS = 4;
const CRITICAL_ACK_KEY = "velmaris-critical-ack";

// The feed's side: updated by stream.js.
const connection = {
  state: "connecting",   // "connecting" | "open" | "disconnected"
  lostAt: 0,             // performance.now() of the error that closed the stream
  retryAt: 0,            // when the next attempt starts
  lastMessageAt: 0,      // performance.now() of the last snapshot, delta or beat
};

const STATES = {
  connecting: { words: "Connecting", bad: false },
  waiting: { words: "Waiting for data", bad: false },
  live: { words: "Live", bad: false },
  silent: { words: "Bot silent", bad: true },
  "not-responding": { words: "Not responding", bad: true },
  disconnected: { words: "Disconnected", bad: true },
};

let liveness = { name: "connecting", age: 0 };

function heartbeatSeconds() {
  const beat = doc && doc.liveness ? doc.liveness.heartbeat : null;
  return isFiniteNumber(beat) && beat > 0 ? beat : DEFAULT_HEARTBEAT_SECONDS;
}

function noteMessage() { connection.lastMessageAt = performance.now(); }

// The rules (docs/dashboard.md, "Liveness and runs"): a closed stream is disconnected; no
// message at all for two heartbeat intervals is not responding (frozen process,
// dead link); else the core's word: silent (with the age of the last publish,
// ticking here from the core's publish_age), waiting or live.
function currentLiveness(now) {
  if (connection.state === "disconnected") {
    return { name: "disconnected", age: (now - connection.lostAt) / 1000, retryIn: Math.max(0, (connection.retryAt - now) / 1000) };
  }
  if (doc === null) return { name: "connecting", age: 0 };
  const quiet = (now - connection.lastMessageAt) / 1000;
  if (quiet > 2 * heartbeatSeconds()) return { name: "not-responding", age: quiet };
  const core = doc.liveness;
  if (core && core.state === "silent") {
    const age = (isFiniteNumber(core.publish_age) ? core.publish_age : 0) + (now - docReceivedAt) / 1000;
    return { name: "silent", age, after: core.silent_after };
  }
  if (core && core.state === "waiting") return { name: "waiting", age: 0 };
  return { name: "live", age: 0 };
}

// Called on every message and every tick: a new state renders at once.
function refreshLiveness() {
  const next = currentLiveness(performance.now());
  const changed = next.name !== liveness.name;
  liveness = next;
  if (changed) markDirty("liveness");
  updateTabStrip();
  return changed;
}

// -- critical log lines ------------------------------------------------------------

// The core keeps the session's critical lines apart from the log's window
// (summary.critical: their count and the newest of them); what was
// acknowledged is this browser's, per bot (localStorage: the seq of the last
// acknowledged line and the count then), so a reload or a new tab shows only
// what is still unacknowledged.
const critical = { unacked: 0, last: null, ackSeq: 0, ackCount: 0, instance: null };

function ackKey() {
  return CRITICAL_ACK_KEY + ":" + (doc ? doc.bot_id : "");
}

function readAck() {
  try {
    const stored = JSON.parse(localStorage.getItem(ackKey()) || "null");
    return stored && isFiniteNumber(stored.seq) ? stored : null;
  } catch (error) {
    return null;
  }
}

function criticalOf(summary) {
  return summary.critical || { count: 0, lines: [] };
}

// Listed lines past the acknowledged seq; when every listed line is newer
// than it, the lines counted since the acknowledgement (at least those listed).
function recountCritical() {
  const { count, lines } = criticalOf(doc.summary);
  const fresh = lines.filter((line) => line.seq > critical.ackSeq);
  const older = fresh.length < lines.length;
  const unacked = critical.ackSeq === 0 ? count
    : older ? fresh.length : Math.max(fresh.length, Math.min(count, count - critical.ackCount));
  const last = fresh.length ? fresh[fresh.length - 1] : null;
  if (unacked === critical.unacked && last === critical.last) return;
  critical.unacked = unacked;
  critical.last = last;
  markDirty("critical");
  updateTabStrip();
}

// Acknowledgements are shared by every tab of the dashboard (localStorage).
// Those of an earlier server instance hold if the session continues its seqs
// (restored runs), else the new instance starts unacknowledged.
function noteCritical(instance) {
  if (critical.instance !== instance) {
    critical.instance = instance;
    const stored = readAck();
    const held = stored && (stored.instance === instance || doc.summary.runs.length > 1);
    critical.ackSeq = held ? stored.seq : 0;
    critical.ackCount = held && isFiniteNumber(stored.count) ? stored.count : 0;
  }
  recountCritical();
}

function acknowledgeCritical() {
  if (!doc) return;
  const { count, lines } = criticalOf(doc.summary);
  if (lines.length) critical.ackSeq = Math.max(critical.ackSeq, lines[lines.length - 1].seq);
  critical.ackCount = count;
  try {
    localStorage.setItem(ackKey(), JSON.stringify({ instance: critical.instance, seq: critical.ackSeq, count }));
  } catch (error) { /* storage disabled: this tab only */ }
  recountCritical();
}

window.addEventListener("storage", (event) => {
  if (!doc || event.key !== ackKey()) return;
  const stored = readAck();
  if (!stored || stored.instance !== critical.instance || stored.seq < critical.ackSeq) return;
  critical.ackSeq = stored.seq;
  if (isFiniteNumber(stored.count)) critical.ackCount = stored.count;
  recountCritical();
});

// -- the tab strip: title and favicon -----------------------------------------------

// The favicon's colours are fixed: it sits on the browser's tab strip, not on the page.
const ICON_COLORS = { live: "#059669", waiting: "#64748b", connecting: "#64748b", silent: "#d97706",
  "not-responding": "#dc2626", disconnected: "#6b7280", critical: "#b91c1c" };
let shownTitle = null;
let shownIcon = null;
const iconCanvas = document.createElement("canvas");
iconCanvas.width = iconCanvas.height = 32;

function tabTitle() {
  const state = STATES[liveness.name];
  const count = critical.unacked;
  const bot = doc ? doc.bot_id : "velmaris dashboard";
  const flag = count ? "‼ " + count + " critical · " : "";
  return flag + (state.bad ? "⚠ " : "") + state.words.toLowerCase() + " · " + bot;
}

// A dot for live and waiting, pause bars for silent, a triangle for not
// responding, a cross for disconnected; an exclamation mark over it for an
// unacknowledged critical line. Shapes, not colour alone.
function drawIcon(name, flagged) {
  const context = iconCanvas.getContext("2d");
  context.clearRect(0, 0, 32, 32);
  context.fillStyle = ICON_COLORS[name];
  context.strokeStyle = ICON_COLORS[name];
  context.lineWidth = 5;
  context.lineCap = "round";
  context.beginPath();
  if (name === "silent") {
    context.fillRect(6, 5, 7, 22);
    context.fillRect(19, 5, 7, 22);
  } else if (name === "not-responding") {
    context.moveTo(16, 2); context.lineTo(31, 29); context.lineTo(1, 29); context.closePath(); context.fill();
  } else if (name === "disconnected") {
    context.moveTo(7, 7); context.lineTo(25, 25); context.moveTo(25, 7); context.lineTo(7, 25); context.stroke();
  } else if (name === "live") {
    context.arc(16, 16, 13, 0, Math.PI * 2); context.fill();
  } else {
    context.arc(16, 16, 11, 0, Math.PI * 2); context.stroke();
  }
  if (flagged) {
    context.beginPath();
    context.fillStyle = ICON_COLORS.critical;
    context.arc(24, 8, 8, 0, Math.PI * 2);
    context.fill();
    context.fillStyle = "#ffffff";
    context.fillRect(22.5, 2.5, 3, 7);
    context.fillRect(22.5, 11, 3, 3);
  }
  return iconCanvas.toDataURL("image/png");
}

function updateTabStrip() {
  const title = tabTitle();
  if (title !== shownTitle) {
    shownTitle = title;
    document.title = title;
  }
  const flagged = critical.unacked > 0;
  const key = liveness.name + (flagged ? "!" : "");
  if (key !== shownIcon) {
    shownIcon = key;
    const link = $("favicon");
    link.href = drawIcon(liveness.name, flagged);
    link.dataset.state = key;
  }
}
