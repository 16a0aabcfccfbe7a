// Formatting of prices, quantities, times and payload values, and `el`, the
// one way text from the server enters the document. Must never insert
// markup (no innerHTML): every payload text goes in as text.
// -- formatting --------------------------------------------------------------

const $ = (id) => document.getElementById(id);

// Every piece of text from the server goes in through textContent.
function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function digitsFor(value) {
  const size = Math.abs(value);
  return size >= 1 ? 2 : size >= 0.01 ? 4 : 6;
}

function formatPrice(value, digits) {
  if (!isFiniteNumber(value)) return "—";
  const d = digits === undefined ? digitsFor(value) : digits;
  return value.toLocaleString(undefined, { minimumFractionDigits: d, maximumFractionDigits: d });
}

function formatQty(value) {
  if (!isFiniteNumber(value)) return "—";
  return value.toLocaleString(undefined, { maximumFractionDigits: 8 });
}

function formatSigned(value, digits) {
  if (!isFiniteNumber(value)) return "—";
  const d = digits === undefined ? digitsFor(value) : digits;
  if (Math.abs(value) < 0.5 * Math.pow(10, -d)) return formatPrice(0, d);  // no "-0.00"
  return (value > 0 ? "+" : "") + formatPrice(value, d);
}

const TIME_FORMAT = { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" };
const MINUTE_FORMAT = { hour: "2-digit", minute: "2-digit", hourCycle: "h23" };
function formatTime(seconds) {
  return new Date(seconds * 1000).toLocaleTimeString(undefined, TIME_FORMAT);
}

function formatAge(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 2) return "just now";
  if (s < 60) return s + " s ago";
  if (s < 3600) return Math.floor(s / 60) + " min " + (s % 60) + " s ago";
  return Math.floor(s / 3600) + " h " + Math.floor((s % 3600) / 60) + " min ago";
}

function asText(value) {
  if (typeof value === "string") return value;
  const text = JSON.stringify(value);
  return text === undefined ? String(value) : text;
}

function signClass(value) { return value > 0 ? "up" : value < 0 ? "down" : ""; }
