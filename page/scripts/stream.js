// State and stream handling: the snapshot from /api/state, the live events
// from /api/events in id order, a fresh snapshot after a gap, a skipped id or
// a new server instance, and reconnecting with backoff. Must never apply an
// event out of order or twice.
// -- data flow -------------------------------------------------------------------

let instance = null;
let source = null;
let retryDelay = 1000;
let retryTimer = null;

function setConnection(state, text) {
  $("conn").dataset.state = state;
  $("conn-text").textContent = text;
  connected = state === "live";
  refreshLastUpdate();
}

async function loadState() {
  const response = await fetch("/api/state", { cache: "no-store" });
  if (!response.ok) throw new Error("state request failed: " + response.status);
  const state = await response.json();
  if (state.instance !== instance) {
    instance = state.instance;
    rows.clear();
    $("symbol-rows").replaceChildren();
    $("charts").replaceChildren();
    for (const chart of Array.from(charts)) if (chart !== equityChart) charts.delete(chart);
  }
  $("bot-id").textContent = state.bot_id;
  document.title = state.bot_id + " · velmaris dashboard";
  configured.length = 0;
  for (const symbol of state.symbols) { configured.push(symbol); ensureRow(symbol); }
  if (state.summary) {
    model = modelFromSummary(state.summary);
  } else {
    // A server without a summary: rebuild what its history holds.
    model = emptyModel(DEFAULT_LIMITS);
    const history = state.history || [], times = state.history_published_at || [];
    const firstSeq = state.seq - history.length + 1;
    history.forEach((payload, index) => applyEvent(firstSeq + index, JSON.stringify(payload), times[index] || Date.now() / 1000));
    model.seq = state.seq;
  }
  // Rows of symbols neither configured nor in the new snapshot go.
  for (const [symbol, row] of Array.from(rows)) {
    if (configured.includes(symbol) || model.symbols.has(symbol)) continue;
    row.tr.remove();
    row.figure.remove();
    charts.delete(row.chart);
    rows.delete(symbol);
  }
  lastContact = Date.now();
  markDirty("all");
}

function connect() {
  source = new EventSource("/api/events?since=" + model.seq);
  source.onopen = () => {
    retryDelay = 1000;
    lastContact = Date.now();
    setConnection("live", "Live");
  };
  source.onmessage = (event) => {
    lastContact = Date.now();
    const seq = Number(event.lastEventId);
    if (!Number.isSafeInteger(seq) || seq <= 0) return;
    if (seq <= model.seq) return;
    if (seq !== model.seq + 1) {
      resync();  // events went missing: start again from a snapshot
      return;
    }
    markDirty(applyEvent(seq, event.data, Date.now() / 1000));
  };
  source.addEventListener("gap", () => resync());
  // The browser's own retry gives up on some failures; reconnect by hand,
  // reloading the state so nothing published meanwhile is missed.
  source.onerror = () => {
    closeSource();
    scheduleReconnect();
  };
}

function closeSource() {
  if (source) { source.close(); source = null; }
}

function resync() {
  closeSource();
  clearTimeout(retryTimer);
  boot();
}

function scheduleReconnect() {
  setConnection("reconnecting", "Reconnecting…");
  clearTimeout(retryTimer);
  retryTimer = setTimeout(boot, retryDelay);
  retryDelay = Math.min(retryDelay * 2, 5000);
}

async function boot() {
  try {
    await loadState();
    connect();
  } catch (error) {
    scheduleReconnect();
  }
}
