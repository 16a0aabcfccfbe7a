// The feed: one summary stream (/api/summary/events) per browser for a
// dashboard. The tab holding the Web Lock is the leader: it holds the
// EventSource and passes every message on over a BroadcastChannel; the other
// tabs (followers) take their snapshot from GET /api/summary and apply the
// relayed deltas with a seq above it. Without Web Locks or BroadcastChannel
// every tab holds its own stream. Reconnects by hand with backoff (the
// browser does not retry a refused 503 stream), and restarts a stream that
// carried nothing for three heartbeat intervals. Must never apply a delta out
// of order or twice (model.js refuses those) and never compute a figure.
// -- the feed ------------------------------------------------------------------------

const FEED_LOCK = "velmaris-dashboard-feed " + location.origin;
const FEED_CHANNEL = "velmaris-dashboard-feed";
const RETRY_FIRST_MS = 1000;
const RETRY_MOST_MS = 5000;

const feed = {
  role: "solo",          // "solo" (its own stream) | "leader" | "follower"
  source: null, channel: null, openedAt: 0,
  retryDelay: RETRY_FIRST_MS, retryTimer: 0,
  followed: false,       // a leader relays only once a follower said hello
  generation: 0,         // of the follower's snapshot request
  buffered: null,        // relayed messages held while a follower's snapshot loads
  fetchDelay: RETRY_FIRST_MS,
};

function setConnection(state) {
  if (state === "disconnected" && connection.state !== "disconnected") connection.lostAt = performance.now();
  connection.state = state;
  if (feed.role === "leader") relay("connection", { state, retryIn: Math.max(0, connection.retryAt - performance.now()) });
  refreshLiveness();
}

function relay(type, data) {
  if (feed.role === "leader" && feed.followed) feed.channel.postMessage({ type, data });
}

// -- messages, from the stream or relayed --------------------------------------------

function onSnapshot(text) {
  if (takeSnapshot(JSON.parse(text))) noteRestartSeen();
  noteMessage();
  refreshLiveness();
  requestRender();
}

function onDelta(text) {
  const outcome = applyDelta(JSON.parse(text));
  if (outcome === "missed") return resynchronise();
  noteMessage();
  refreshLiveness();
  if (outcome === "applied") requestRender();
}

function onBeat(text) {
  const outcome = applyBeat(JSON.parse(text));
  if (outcome === "missed") return resynchronise();
  noteMessage();
  refreshLiveness();
  requestRender();
}

// A delta went missing: a stream of our own starts again (every connection
// begins with a snapshot); a follower reads the document again.
function resynchronise() {
  if (feed.role === "follower") fetchSnapshot();
  else openSource();
}

// -- our own stream -------------------------------------------------------------------

function closeSource() {
  if (feed.source) {
    feed.source.close();
    feed.source = null;
  }
}

function openSource() {
  closeSource();
  clearTimeout(feed.retryTimer);
  const source = new EventSource("/api/summary/events");
  feed.source = source;
  feed.openedAt = performance.now();
  const mine = (handler) => (event) => { if (source === feed.source) handler(event); };
  source.addEventListener("snapshot", mine((event) => {
    feed.retryDelay = RETRY_FIRST_MS;
    relay("snapshot", event.data);
    onSnapshot(event.data);
    setConnection("open");
  }));
  source.addEventListener("summary", mine((event) => { relay("summary", event.data); onDelta(event.data); }));
  source.addEventListener("beat", mine((event) => { relay("beat", event.data); onBeat(event.data); }));
  // Refused (503), closed or unreachable: reconnect by hand, backing off.
  source.onerror = mine(() => {
    closeSource();
    connection.retryAt = performance.now() + feed.retryDelay;
    feed.retryTimer = setTimeout(openSource, feed.retryDelay);
    feed.retryDelay = Math.min(feed.retryDelay * 2, RETRY_MOST_MS);
    setConnection("disconnected");
  });
}

// A stream that carried nothing (not even a beat) for three heartbeat
// intervals is given up for a new one: a dead link never errors by itself.
function reviveQuietStream(now) {
  if (feed.role === "follower" || !feed.source) return;
  const limit = 3 * heartbeatSeconds() * 1000;
  if (now - Math.max(connection.lastMessageAt, feed.openedAt) > limit) openSource();
}

// -- followers -------------------------------------------------------------------------

async function fetchSnapshot() {
  const generation = ++feed.generation;
  feed.buffered = feed.buffered || [];
  try {
    const response = await fetch("/api/summary", { cache: "no-store" });
    if (!response.ok) throw new Error("summary request failed: " + response.status);
    const text = await response.text();
    if (generation !== feed.generation || feed.role !== "follower") return;
    const held = feed.buffered;
    feed.buffered = null;
    feed.fetchDelay = RETRY_FIRST_MS;
    onSnapshot(text);
    for (const message of held) onRelayed(message);
  } catch (error) {
    if (generation !== feed.generation || feed.role !== "follower") return;
    if (connection.state !== "disconnected") setConnection("disconnected");
    connection.retryAt = performance.now() + feed.fetchDelay;
    setTimeout(() => { if (generation === feed.generation) fetchSnapshot(); }, feed.fetchDelay);
    feed.fetchDelay = Math.min(feed.fetchDelay * 2, RETRY_MOST_MS);
  }
}

function onRelayed(message) {
  if (feed.role !== "follower" || !message || typeof message !== "object") return;
  if (message.type === "hello") return;
  if (message.type === "snapshot") {
    feed.generation += 1;  // a fresher document than the one being fetched
    feed.buffered = null;
    onSnapshot(message.data);
    setConnection("open");
    return;
  }
  if (feed.buffered) {
    feed.buffered.push(message);
    return;
  }
  if (message.type === "summary") onDelta(message.data);
  else if (message.type === "beat") onBeat(message.data);
  else if (message.type === "connection") {
    const state = message.data.state;
    if (state === "disconnected") connection.retryAt = performance.now() + (message.data.retryIn || 0);
    if (state === "open" && doc === null) return;
    setConnection(state);
  }
}

function onChannelMessage(event) {
  const message = event.data;
  if (feed.role === "leader" && message && message.type === "hello") {
    feed.followed = true;
    relay("connection", { state: connection.state, retryIn: Math.max(0, connection.retryAt - performance.now()) });
    return;
  }
  // A new leader asks who follows (it relays nothing until someone does).
  if (feed.role === "follower" && message && message.type === "leader") {
    feed.channel.postMessage({ type: "hello" });
    return;
  }
  onRelayed(message);
}

function becomeLeader() {
  feed.role = "leader";
  feed.generation += 1;
  feed.buffered = null;
  feed.channel.postMessage({ type: "leader" });
  openSource();
}

// -- the start -----------------------------------------------------------------------

function startFeed() {
  const locks = navigator.locks;
  if (!locks || typeof locks.request !== "function" || typeof BroadcastChannel !== "function") {
    feed.role = "solo";
    openSource();
    return;
  }
  feed.channel = new BroadcastChannel(FEED_CHANNEL);
  feed.channel.onmessage = onChannelMessage;
  const lead = () => new Promise(() => becomeLeader());  // held until the tab goes
  const solo = () => { if (feed.role !== "leader") { feed.role = "solo"; openSource(); } };
  locks.request(FEED_LOCK, { ifAvailable: true }, (lock) => {
    if (lock) return lead();
    // Another tab holds the stream: follow it, and wait in line to take over.
    feed.role = "follower";
    feed.channel.postMessage({ type: "hello" });
    fetchSnapshot();
    locks.request(FEED_LOCK, lead).catch(solo);
    return undefined;
  }).catch(solo);
}

window.velmarisDashboard.feed = () => ({ role: feed.role, connection: connection.state, seq: doc ? doc.seq : null });
