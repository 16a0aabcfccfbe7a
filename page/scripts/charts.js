// The canvas charts: a price line per symbol with its trade markers, the
// equity curve, the crosshair read-out. Must never change the model or the
// tables; a chart draws at most once per animation frame (scheduleDraw).
// -- charts ----------------------------------------------------------------------

const TIME_STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400];

function niceStep(span, count) {
  const raw = span / Math.max(count, 1);
  const power = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const factor of [1, 2, 2.5, 5, 10]) if (factor * power >= raw) return factor * power;
  return 10 * power;
}

function themeColors() {
  const style = getComputedStyle(document.documentElement);
  const get = (name) => style.getPropertyValue(name).trim();
  return { grid: get("--grid"), muted: get("--muted"), text: get("--text"), up: get("--up"), down: get("--down"),
           panel: get("--panel"), mono: get("--mono") };
}

function makeChart(canvas, empty, readout, color) {
  const chart = { canvas, empty, readout, color, points: [], trades: [], end: null, hoverX: null, view: null };
  chart.set = (points, trades, end) => {
    chart.points = points; chart.trades = trades; chart.end = end;
    scheduleDraw(chart);
  };
  const hover = (event) => {
    const box = canvas.getBoundingClientRect();
    chart.hoverX = event.clientX - box.left;
    drawChart(chart);
  };
  canvas.addEventListener("pointermove", hover);
  canvas.addEventListener("pointerdown", hover);
  canvas.addEventListener("pointerleave", (event) => {
    if (event.pointerType === "mouse") { chart.hoverX = null; drawChart(chart); }
  });
  charts.add(chart);
  return chart;
}

const charts = new Set();
const pendingCharts = new Set();
let drawPending = false;
function scheduleDraw(chart) {
  pendingCharts.add(chart);
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => {
    drawPending = false;
    for (const item of pendingCharts) drawChart(item);
    pendingCharts.clear();
  });
}

function drawChart(chart) {
  const canvas = chart.canvas;
  const width = canvas.clientWidth, height = canvas.clientHeight;
  const end = chart.end;
  let points = chart.points;
  let start = null;
  if (points.length && end !== null) {
    start = rangeSeconds ? end - rangeSeconds : points[0][0];
    if (rangeSeconds) {
      let first = points.findIndex((p) => p[0] >= start);
      if (first < 0) first = points.length;
      points = points.slice(Math.max(0, first - 1));  // one point before the range keeps the line going in
    }
  }
  canvas.dataset.points = String(points.length);
  chart.empty.hidden = points.length > 0;
  if (!width || !height) return;
  const ratio = window.devicePixelRatio || 1;
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  const ctx = canvas.getContext("2d");
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, width, height);
  if (!points.length) {
    canvas.dataset.markers = "0";
    chart.readout.hidden = true;
    return;
  }
  const colors = themeColors();
  let span = end - start;
  let stop = end;
  if (!(span > 0)) { start = end - 5; stop = end + 5; span = 10; }  // a single instant sits in the middle
  const visible = points.filter((p) => p[0] >= start);
  const trades = chart.trades.filter((t) => t.time >= start && t.time <= stop + span * 0.05);
  const values = (visible.length ? visible : points.slice(-1)).map((p) => p[1]).concat(trades.map((t) => t.price));
  let low = Math.min(...values), high = Math.max(...values);
  if (low === high) {
    const pad = Math.abs(low) * 0.001 || 1;
    low -= pad; high += pad;
  }
  const yStep = niceStep(high - low, 4);
  let yDigits = 0;  // as many decimals as the step needs
  while (yDigits < 8 && Math.abs(Math.round(yStep * 10 ** yDigits) - yStep * 10 ** yDigits) > 1e-6 * 10 ** yDigits) yDigits++;
  ctx.font = "11px " + colors.mono;
  const firstTick = Math.ceil(low / yStep) * yStep;
  const yLabels = [];
  for (let value = firstTick; value <= high + yStep * 1e-9; value += yStep) yLabels.push(value);
  const labelWidth = Math.max(...yLabels.map((v) => ctx.measureText(formatPrice(v, yDigits)).width), 20);
  const left = 4, right = width - labelWidth - 12, top = 10, bottom = height - 22;
  const x = (t) => left + ((t - start) / span) * (right - left);
  const y = (v) => bottom - ((v - low) / (high - low)) * (bottom - top);

  // Grid and axes.
  ctx.lineWidth = 1;
  ctx.textBaseline = "middle";
  ctx.textAlign = "left";
  for (const value of yLabels) {
    const lineY = Math.round(y(value)) + 0.5;
    ctx.strokeStyle = colors.grid;
    ctx.beginPath(); ctx.moveTo(left, lineY); ctx.lineTo(right, lineY); ctx.stroke();
    ctx.fillStyle = colors.muted;
    ctx.fillText(formatPrice(value, yDigits), right + 6, lineY);
  }
  const maxLabels = Math.max(2, Math.floor((right - left) / 78));
  const tStep = TIME_STEPS.find((s) => span / s <= maxLabels) || 86400 * Math.ceil(span / maxLabels / 86400);
  const offset = new Date(start * 1000).getTimezoneOffset() * 60;  // ticks on local round times
  ctx.textBaseline = "top";
  ctx.textAlign = "center";
  for (let t = Math.ceil((start - offset) / tStep) * tStep + offset; t <= stop; t += tStep) {
    const lineX = Math.round(x(t)) + 0.5;
    ctx.strokeStyle = colors.grid;
    ctx.beginPath(); ctx.moveTo(lineX, top); ctx.lineTo(lineX, bottom); ctx.stroke();
    ctx.fillStyle = colors.muted;
    const label = new Date(t * 1000).toLocaleTimeString(undefined, tStep < 60 ? TIME_FORMAT : MINUTE_FORMAT);
    const half = ctx.measureText(label).width / 2;
    ctx.fillText(label, Math.min(Math.max(lineX, left + half), right - half), bottom + 5);
  }

  // The line, clipped to the plot area.
  ctx.save();
  ctx.beginPath(); ctx.rect(left, top - 4, right - left, bottom - top + 8); ctx.clip();
  const gradient = ctx.createLinearGradient(0, top, 0, bottom);
  gradient.addColorStop(0, chart.color + "44");
  gradient.addColorStop(1, chart.color + "00");
  ctx.beginPath();
  points.forEach((p, i) => (i ? ctx.lineTo(x(p[0]), y(p[1])) : ctx.moveTo(x(p[0]), y(p[1]))));
  const last = points[points.length - 1];
  ctx.lineTo(x(last[0]), bottom); ctx.lineTo(x(points[0][0]), bottom); ctx.closePath();
  ctx.fillStyle = gradient; ctx.fill();
  ctx.beginPath();
  points.forEach((p, i) => (i ? ctx.lineTo(x(p[0]), y(p[1])) : ctx.moveTo(x(p[0]), y(p[1]))));
  ctx.strokeStyle = chart.color; ctx.lineWidth = 2; ctx.lineJoin = "round"; ctx.stroke();
  ctx.beginPath(); ctx.arc(x(last[0]), y(last[1]), 3.5, 0, Math.PI * 2); ctx.fillStyle = chart.color; ctx.fill();

  // Trade markers: a triangle under the price for a buy, over it for a sell.
  for (const trade of trades) {
    const mx = x(trade.time), my = y(trade.price);
    const buy = trade.side === "buy";
    ctx.beginPath();
    if (buy) { ctx.moveTo(mx, my + 2); ctx.lineTo(mx - 6, my + 12); ctx.lineTo(mx + 6, my + 12); }
    else { ctx.moveTo(mx, my - 2); ctx.lineTo(mx - 6, my - 12); ctx.lineTo(mx + 6, my - 12); }
    ctx.closePath();
    ctx.fillStyle = buy ? colors.up : colors.down;
    ctx.strokeStyle = colors.panel; ctx.lineWidth = 1;
    ctx.fill(); ctx.stroke();
  }
  ctx.restore();
  canvas.dataset.markers = String(trades.length);

  // Crosshair and read-out at the point nearest the pointer.
  if (chart.hoverX === null || chart.hoverX < left || chart.hoverX > right + 4) {
    chart.readout.hidden = true;
    return;
  }
  let nearest = null;
  for (const p of visible.length ? visible : points) {
    if (nearest === null || Math.abs(x(p[0]) - chart.hoverX) < Math.abs(x(nearest[0]) - chart.hoverX)) nearest = p;
  }
  const cx = Math.round(x(nearest[0])) + 0.5, cy = Math.round(y(nearest[1])) + 0.5;
  ctx.strokeStyle = colors.muted; ctx.lineWidth = 1; ctx.setLineDash([4, 3]);
  ctx.beginPath(); ctx.moveTo(cx, top); ctx.lineTo(cx, bottom); ctx.moveTo(left, cy); ctx.lineTo(right, cy); ctx.stroke();
  ctx.setLineDash([]);
  ctx.beginPath(); ctx.arc(cx, cy, 4, 0, Math.PI * 2); ctx.fillStyle = chart.color; ctx.fill();
  const near = trades.find((t) => Math.abs(x(t.time) - cx) < 6);
  let text = formatTime(nearest[0]) + "  " + formatPrice(nearest[1]);
  if (near) text += "  · " + near.side + " " + formatQty(near.qty) + " @ " + formatPrice(near.price);
  chart.readout.textContent = text;
  chart.readout.hidden = false;
}

const equityChart = makeChart($("equity-canvas"), $("equity-empty"), document.querySelector("#equity-chart .readout"), "#8b5cf6");

function redrawAll() { for (const chart of charts) scheduleDraw(chart); }
