// Formatting: prices with the digits their symbol trades in, money, percent,
// quantities, clock times and ages, with every Intl formatter made once; and
// `el`/`setText`, the one way text from the server enters the document (as
// text). Must never insert markup (no innerHTML) and never derive a figure:
// it only writes the numbers it is given.
//
// The script files are parts of one function body (scripts/build_page.py
// joins them, in the template's order, inside one strict-mode arrow
// function), so their top-level names are shared; nothing becomes global.
// -- formatting ----------------------------------------------------------------

const $ = (id) => document.getElementById(id);
const isFiniteNumber = (value) => typeof value === "number" && Number.isFinite(value);

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Writes only what differs from what the node shows: an unchanged cell costs
// no style or layout work.
function setText(node, text) {
  if (node.shownText === text) return;
  node.shownText = text;
  node.textContent = text;
}

function setClass(node, className) {
  if (node.shownClass === className) return;
  node.shownClass = className;
  node.className = className;
}

const numberFormats = new Map();
function numberFormat(min, max, signed) {
  const key = min + "/" + max + (signed ? "+" : "");
  let format = numberFormats.get(key);
  if (!format) {
    format = new Intl.NumberFormat(undefined, { minimumFractionDigits: min, maximumFractionDigits: max,
      signDisplay: signed ? "exceptZero" : "auto" });
    numberFormats.set(key, format);
  }
  return format;
}

const POWERS_OF_TEN = Array.from({ length: 13 }, (_, d) => Math.pow(10, d));

// The decimals a price is written with, ignoring binary noise
// (64420.560000000005 has 2).
function decimalsOf(value) {
  if (!isFiniteNumber(value) || value === 0) return 0;
  for (let d = 0; d < POWERS_OF_TEN.length; d++) {
    const scaled = value * POWERS_OF_TEN[d];
    if (Math.abs(scaled - Math.round(scaled)) <= 1e-9 * Math.max(1, Math.abs(scaled))) return d;
  }
  return POWERS_OF_TEN.length - 1;
}

// Per symbol: the most decimals its prices came with (the tick size the data
// shows) and the size of its last price.
const priceScales = new Map();

function observePrice(symbol, value, isLast) {
  if (!isFiniteNumber(value)) return;
  let scale = priceScales.get(symbol);
  if (!scale) {
    scale = { decimals: 0, size: Math.abs(value), digits: null };
    priceScales.set(symbol, scale);
  }
  const decimals = decimalsOf(value);
  if (decimals > scale.decimals) { scale.decimals = decimals; scale.digits = null; }
  if (isLast && value !== 0 && Math.abs(value) !== scale.size) {
    const before = Math.floor(Math.log10(scale.size || 1));
    scale.size = Math.abs(value);
    if (Math.floor(Math.log10(scale.size)) !== before) scale.digits = null;
  }
}

// Decimals for a price of `symbol`: what its data shows, at least 2 (and at
// least 2 significant digits for prices under 1), at most 8 significant digits.
// Without data, 4 significant digits of the value itself.
function priceDigits(symbol, value) {
  const scale = symbol === undefined ? undefined : priceScales.get(symbol);
  if (scale && scale.digits !== null) return scale.digits;
  const size = scale && scale.size > 0 ? scale.size : Math.abs(value);
  const magnitude = size > 0 && Number.isFinite(size) ? Math.floor(Math.log10(size)) : 0;
  const least = size >= 1 ? 2 : Math.max(2, 1 - magnitude);
  const most = Math.min(12, Math.max(least, 7 - magnitude));
  const digits = scale ? Math.min(most, Math.max(least, scale.decimals)) : Math.min(12, Math.max(least, 3 - magnitude));
  if (scale && scale.size > 0) scale.digits = digits;
  return digits;
}

function formatPrice(value, symbol) {
  if (!isFiniteNumber(value)) return "—";
  const digits = priceDigits(symbol, value);
  return numberFormat(digits, digits, false).format(value);
}

// A difference of prices (a change since the first price), in the symbol's digits.
function formatPriceChange(value, symbol) {
  if (!isFiniteNumber(value)) return "—";
  const digits = priceDigits(symbol, value);
  return numberFormat(digits, digits, true).format(value);
}

function formatMoney(value) {
  return isFiniteNumber(value) ? numberFormat(2, 2, false).format(value) : "—";
}

function formatSignedMoney(value) {
  return isFiniteNumber(value) ? numberFormat(2, 2, true).format(value) : "—";
}

// Enough digits for a small change to show as one (0.0031 %, not 0.00 %).
function formatPercent(value, signed = true) {
  if (!isFiniteNumber(value)) return "—";
  const size = Math.abs(value);
  const digits = size === 0 || size >= 0.01 ? 2 : Math.min(10, 1 - Math.floor(Math.log10(size)));
  return numberFormat(digits, digits, signed).format(value) + " %";
}

function formatQty(value) {
  return isFiniteNumber(value) ? numberFormat(0, 8, false).format(value) : "—";
}

function formatCount(value) {
  return isFiniteNumber(value) ? numberFormat(0, 0, false).format(value) : "—";
}

function formatVolume(value) {
  if (!isFiniteNumber(value)) return "—";
  return numberFormat(0, Math.abs(value) >= 100 ? 0 : Math.abs(value) >= 1 ? 2 : 6, false).format(value);
}

function signClass(value) { return isFiniteNumber(value) ? (value > 0 ? "up" : value < 0 ? "down" : "") : ""; }

const timeFormats = {
  hms: new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" }),
  hm: new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", hourCycle: "h23" }),
  date: new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric" }),
  day: new Intl.DateTimeFormat(undefined, { weekday: "short", month: "short", day: "numeric", timeZone: "UTC" }),
  shortDay: new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", timeZone: "UTC" }),
};

// Local days, for "does this span more than one day".
function localDay(seconds) {
  const date = new Date(seconds * 1000);
  return date.getFullYear() * 400 + date.getMonth() * 32 + date.getDate();
}

function formatClock(seconds, withDate, withSeconds = true) {
  if (!isFiniteNumber(seconds)) return "—";
  const time = (withSeconds ? timeFormats.hms : timeFormats.hm).format(seconds * 1000);
  return withDate ? timeFormats.date.format(seconds * 1000) + " " + time : time;
}

// A UTC day "YYYY-MM-DD" as "Thu, Dec 26" (short: "Dec 26").
function formatUtcDay(day, short) {
  const [year, month, date] = day.split("-").map(Number);
  return (short ? timeFormats.shortDay : timeFormats.day).format(Date.UTC(year, month - 1, date));
}

function formatAge(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return s + " s";
  if (s < 3600) return Math.floor(s / 60) + " min " + (s % 60) + " s";
  if (s < 86400) return Math.floor(s / 3600) + " h " + Math.floor((s % 3600) / 60) + " min";
  return Math.floor(s / 86400) + " d " + Math.floor((s % 86400) / 3600) + " h";
}

function formatAgo(seconds) {
  return seconds < 2 ? "just now" : formatAge(seconds) + " ago";
}

function asText(value) {
  if (typeof value === "string") return value;
  const text = JSON.stringify(value);
  return text === undefined ? String(value) : text;
}

// The theme's colours for the canvases, read again when the theme changes.
let themeColorCache = null;
function themeColors() {
  if (themeColorCache) return themeColorCache;
  const style = getComputedStyle(document.documentElement);
  const get = (name) => style.getPropertyValue(name).trim();
  themeColorCache = { up: get("--up"), down: get("--down"), text: get("--text"), muted: get("--muted"),
    grid: get("--grid"), border: get("--border"), panel: get("--panel"), accent: get("--accent"),
    volume: get("--muted"), buy: get("--up"), sell: get("--down"), warn: get("--warn"), mono: get("--mono"),
    line: get("--line") };
  return themeColorCache;
}
function forgetThemeColors() { themeColorCache = null; }
