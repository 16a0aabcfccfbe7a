// The page's small canvas charts: a sparkline per overview card (from its
// candles), the equity curve with its drawdown shaded, and the daily P&L bars.
// Each is sized by a ResizeObserver (no layout read while drawing), redraws
// only when its data, size or theme changed, breaks its line at gaps and run
// starts, and can be read by pointer and keyboard (←/→, Home/End) with a text
// read-out. Must never compute a figure: it draws what the core sent.
// -- small charts ----------------------------------------------------------------------------

const smallCharts = new Set();

function createSmallChart(host, draw) {
  const canvas = el("canvas");
  canvas.setAttribute("aria-hidden", "true");
  host.prepend(canvas);
  const chart = { host, canvas, context: canvas.getContext("2d"), draw, width: 0, height: 0, dpr: 1, dirty: true,
    cursor: null, frame: null };
  new ResizeObserver((entries) => {
    const box = entries[entries.length - 1].contentRect;
    chart.width = box.width;
    chart.height = box.height;
    chart.dpr = window.devicePixelRatio || 1;
    canvas.width = Math.max(1, Math.round(box.width * chart.dpr));
    canvas.height = Math.max(1, Math.round(box.height * chart.dpr));
    chart.dirty = true;
    drawSmallChart(chart);  // before this frame paints: never shown blank
  }).observe(canvas);
  smallCharts.add(chart);
  return chart;
}

function drawSmallChart(chart) {
  if (!chart.dirty || !(chart.width > 0) || !(chart.height > 0) || document.hidden) return;
  chart.dirty = false;
  const context = chart.context;
  context.setTransform(chart.dpr, 0, 0, chart.dpr, 0, 0);
  context.clearRect(0, 0, chart.width, chart.height);
  chart.frame = chart.draw(chart, context, themeColors());
}

function redrawSmallCharts() {
  for (const chart of smallCharts) { chart.dirty = true; drawSmallChart(chart); }
}

// -- scales ----------------------------------------------------------------------------------

function niceStep(span, count) {
  const raw = span / Math.max(count, 1);
  const power = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const factor of [1, 2, 5, 10]) if (factor * power >= raw * 0.999) return factor * power;
  return 10 * power;
}

// Value ticks and their labels, each label distinct (decimals from the step).
function valueTicks(low, high, count) {
  const step = niceStep(high - low, count);
  const digits = Math.max(0, -Math.floor(Math.log10(step) + 1e-9));
  const format = numberFormat(digits, digits, false);
  const ticks = [];
  for (let value = Math.ceil(low / step) * step; value <= high + step * 1e-6; value += step) {
    ticks.push({ value, text: format.format(Math.abs(value) < step * 1e-6 ? 0 : value) });
  }
  return ticks;
}

const TIME_STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400,
  172800, 604800, 2592000];

// Local-time ticks; a label carries its date at the first tick of a view
// spanning days and at each new day.
function timeTicks(start, end, width) {
  const span = end - start;
  const most = Math.max(2, Math.floor(width / 84));
  const step = TIME_STEPS.find((s) => span / s <= most) || TIME_STEPS[TIME_STEPS.length - 1];
  const offset = new Date(start * 1000).getTimezoneOffset() * 60;
  const spansDays = localDay(start) !== localDay(end);
  const ticks = [];
  let day = null;
  for (let t = Math.ceil((start - offset) / step) * step + offset; t <= end; t += step) {
    const today = localDay(t);
    const withDate = step >= 86400 || (spansDays && today !== day);
    ticks.push({ time: t, text: step >= 86400 ? timeFormats.date.format(t * 1000) : formatClock(t, withDate, step < 60) });
    day = today;
  }
  return ticks;
}

function drawAxes(context, colors, frame, valueLabels, timeLabels) {
  context.font = "11px " + colors.mono;
  context.lineWidth = 1;
  context.textBaseline = "middle";
  context.textAlign = "left";
  for (const tick of valueLabels) {
    const y = Math.round(frame.y(tick.value)) + 0.5;
    context.strokeStyle = colors.grid;
    context.beginPath(); context.moveTo(frame.left, y); context.lineTo(frame.right, y); context.stroke();
    context.fillStyle = colors.muted;
    context.fillText(tick.text, frame.right + 6, y);
  }
  context.textBaseline = "top";
  context.textAlign = "center";
  for (const tick of timeLabels) {
    const x = frame.x(tick.time);
    const half = context.measureText(tick.text).width / 2;
    context.fillStyle = colors.muted;
    context.fillText(tick.text, Math.min(Math.max(x, frame.left + half), frame.right - half), frame.bottom + 5);
  }
}

// Indices where a line breaks: a pause far longer than the usual gap, or a run start between two points.
function lineBreaks(points, runs) {
  const gaps = [];
  for (let i = 1; i < points.length; i++) gaps.push(points[i][0] - points[i - 1][0]);
  const usual = gaps.length ? gaps.slice().sort((a, b) => a - b)[Math.floor(gaps.length / 2)] : 0;
  const limit = Math.max(30, usual * 5);
  const starts = (runs || []).slice(1).map((run) => run.started_at);
  const breaks = new Set();
  for (let i = 1; i < points.length; i++) {
    const a = points[i - 1][0], b = points[i][0];
    if (b - a > limit || starts.some((s) => s > a && s <= b)) breaks.add(i);
  }
  return breaks;
}

function restartMarks(context, colors, frame, runs) {
  context.setLineDash([4, 3]);
  context.strokeStyle = colors.accent;
  for (const run of (runs || []).slice(1)) {
    if (run.started_at < frame.start || run.started_at > frame.end) continue;
    const x = Math.round(frame.x(run.started_at)) + 0.5;
    context.beginPath(); context.moveTo(x, frame.top); context.lineTo(x, frame.bottom); context.stroke();
  }
  context.setLineDash([]);
}

// -- sparklines --------------------------------------------------------------------------

function drawSparkline(chart, context, colors) {
  const candles = chart.candles || [];
  if (candles.length < 2) return null;
  const tf = chart.tfSeconds;
  let low = Infinity, high = -Infinity;
  for (const candle of candles) { low = Math.min(low, candle[4]); high = Math.max(high, candle[4]); }
  if (low === high) { low -= 1e-9 + Math.abs(low) * 1e-4; high += 1e-9 + Math.abs(high) * 1e-4; }
  const start = candles[0][0], end = candles[candles.length - 1][0];
  const x = (t) => 1 + ((t - start) / Math.max(end - start, tf)) * (chart.width - 2);
  const y = (v) => chart.height - 2 - ((v - low) / (high - low)) * (chart.height - 4);
  const rising = candles[candles.length - 1][4] >= candles[0][4];
  context.strokeStyle = rising ? colors.up : colors.down;
  context.lineWidth = 1.5;
  context.lineJoin = "round";
  context.beginPath();
  candles.forEach((candle, i) => {
    // A missing bucket is a gap, not a line across it.
    if (i && candle[0] - candles[i - 1][0] > tf) context.moveTo(x(candle[0]), y(candle[4]));
    else if (i) context.lineTo(x(candle[0]), y(candle[4]));
    else context.moveTo(x(candle[0]), y(candle[4]));
  });
  context.stroke();
  return null;
}

// -- equity with drawdown -----------------------------------------------------------------

function drawEquity(chart, context, colors) {
  const points = doc ? doc.summary.equity.points : [];
  if (!points.length) return null;
  const runs = doc.summary.runs;
  let start = points[0][0], end = points[points.length - 1][0];
  if (end - start < 10) { start -= 5; end += 5; }
  const peaks = [];
  let low = Infinity, high = -Infinity, peak = -Infinity;
  for (const point of points) {
    peak = Math.max(peak, point[1]);
    peaks.push(peak);
    low = Math.min(low, point[1]);
    high = Math.max(high, peak);
  }
  if (low === high) { low -= Math.abs(low) * 1e-4 || 1; high += Math.abs(high) * 1e-4 || 1; }
  const pad = (high - low) * 0.06;
  low -= pad; high += pad;
  context.font = "11px " + colors.mono;
  const valueLabels = valueTicks(low, high, Math.max(2, Math.floor(chart.height / 48)));
  const labelWidth = Math.max(28, ...valueLabels.map((tick) => context.measureText(tick.text).width));
  const frame = { left: 4, top: 8, right: chart.width - labelWidth - 12, bottom: chart.height - 22, start, end };
  frame.x = (t) => frame.left + ((t - start) / (end - start)) * (frame.right - frame.left);
  frame.y = (v) => frame.bottom - ((v - low) / (high - low)) * (frame.bottom - frame.top);
  drawAxes(context, colors, frame, valueLabels, timeTicks(start, end, frame.right - frame.left));
  restartMarks(context, colors, frame, runs);
  const breaks = lineBreaks(points, runs);
  // Drawdown: the area between the running peak and the equity, per unbroken stretch.
  context.fillStyle = colors.down;
  context.globalAlpha = 0.18;
  let stretch = 0;
  for (let i = 1; i <= points.length; i++) {
    if (i < points.length && !breaks.has(i)) continue;
    context.beginPath();
    for (let j = stretch; j < i; j++) context[j === stretch ? "moveTo" : "lineTo"](frame.x(points[j][0]), frame.y(peaks[j]));
    for (let j = i - 1; j >= stretch; j--) context.lineTo(frame.x(points[j][0]), frame.y(points[j][1]));
    context.closePath();
    context.fill();
    stretch = i;
  }
  context.globalAlpha = 1;
  context.strokeStyle = colors.line;
  context.lineWidth = 2;
  context.lineJoin = "round";
  context.beginPath();
  points.forEach((point, i) => context[i === 0 || breaks.has(i) ? "moveTo" : "lineTo"](frame.x(point[0]), frame.y(point[1])));
  context.stroke();
  if (points.length === 1) {
    context.fillStyle = colors.line;
    context.beginPath(); context.arc(frame.x(points[0][0]), frame.y(points[0][1]), 3, 0, Math.PI * 2); context.fill();
  }
  drawCursor(chart, context, colors, frame, points.map((p) => [frame.x(p[0]), frame.y(p[1])]));
  frame.count = points.length;
  frame.xs = points.map((p) => frame.x(p[0]));
  return frame;
}

function drawCursor(chart, context, colors, frame, marks) {
  if (chart.cursor === null || chart.cursor >= marks.length) return;
  const [x, y] = marks[chart.cursor];
  context.strokeStyle = colors.muted;
  context.setLineDash([3, 3]);
  context.beginPath(); context.moveTo(Math.round(x) + 0.5, frame.top); context.lineTo(Math.round(x) + 0.5, frame.bottom); context.stroke();
  context.setLineDash([]);
  context.fillStyle = colors.text;
  context.beginPath(); context.arc(x, y, 3.5, 0, Math.PI * 2); context.fill();
}

function equityReadout(index) {
  const points = doc.summary.equity.points;
  const point = points[index];
  let peak = -Infinity;
  for (let i = 0; i <= index; i++) peak = Math.max(peak, points[i][1]);
  return formatClock(point[0], sessionSpansDays()) + " · equity " + formatMoney(point[1]) +
    (peak > point[1] ? " · below its peak by " + formatMoney(peak - point[1]) : " · at its peak");
}

// -- daily P&L bars ---------------------------------------------------------------------------

function drawDaily(chart, context, colors) {
  const days = doc ? doc.summary.daily : [];
  if (!days.length) return null;
  let low = 0, high = 0;
  for (const day of days) { low = Math.min(low, day.pnl); high = Math.max(high, day.pnl); }
  if (low === high) { low = -1; high = 1; }
  const pad = (high - low) * 0.08;
  low -= low < 0 ? pad : 0;
  high += high > 0 ? pad : 0;
  context.font = "11px " + colors.mono;
  const valueLabels = valueTicks(low, high, Math.max(2, Math.floor(chart.height / 44)));
  const labelWidth = Math.max(28, ...valueLabels.map((tick) => context.measureText(tick.text).width));
  const frame = { left: 4, top: 8, right: chart.width - labelWidth - 12, bottom: chart.height - 22 };
  const slot = (frame.right - frame.left) / Math.max(days.length, 7);
  frame.y = (v) => frame.bottom - ((v - low) / (high - low)) * (frame.bottom - frame.top);
  frame.x = (i) => frame.left + slot * (i + 0.5);
  drawAxes(context, colors, frame, valueLabels, []);
  const zero = Math.round(frame.y(0)) + 0.5;
  context.strokeStyle = colors.muted;
  context.beginPath(); context.moveTo(frame.left, zero); context.lineTo(frame.right, zero); context.stroke();
  const every = Math.max(1, Math.ceil(70 / slot));
  context.textBaseline = "top";
  context.textAlign = "center";
  days.forEach((day, i) => {
    const x = frame.x(i), width = Math.max(2, Math.min(36, slot * 0.7));
    const top = frame.y(Math.max(0, day.pnl)), bottom = frame.y(Math.min(0, day.pnl));
    context.fillStyle = day.pnl >= 0 ? colors.up : colors.down;
    context.globalAlpha = chart.cursor === i || chart.cursor === null ? 1 : 0.55;
    context.fillRect(x - width / 2, top, width, Math.max(1, bottom - top));
    context.globalAlpha = 1;
    if ((days.length - 1 - i) % every === 0) {
      context.fillStyle = colors.muted;
      context.fillText(formatUtcDay(day.day, true), x, frame.bottom + 5);
    }
  });
  frame.count = days.length;
  frame.xs = days.map((_, i) => frame.x(i));
  return frame;
}

function dailyReadout(index) {
  const day = doc.summary.daily[index];
  return formatUtcDay(day.day) + " (UTC) · P&L " + formatSignedMoney(day.pnl) + " · realised " +
    formatSignedMoney(day.realised) + (isFiniteNumber(day.equity_close) ? " · equity at the close " + formatMoney(day.equity_close) : "");
}

// -- pointer and keyboard for the equity and daily charts ------------------------------------

function attachReadout(chart, readout, text) {
  const plot = chart.host;
  const show = () => {
    const count = chart.frame ? chart.frame.count : 0;
    if (chart.cursor !== null && chart.cursor >= count) chart.cursor = count ? count - 1 : null;
    readout.hidden = chart.cursor === null;
    if (chart.cursor !== null) setText(readout, text(chart.cursor));
    chart.dirty = true;
    drawSmallChart(chart);
  };
  const nearest = (x) => {
    const xs = chart.frame ? chart.frame.xs : [];
    let best = null;
    xs.forEach((value, i) => { if (best === null || Math.abs(value - x) < Math.abs(xs[best] - x)) best = i; });
    return best;
  };
  plot.addEventListener("pointermove", (event) => { chart.cursor = nearest(event.offsetX); show(); });
  plot.addEventListener("pointerdown", (event) => { chart.cursor = nearest(event.offsetX); show(); });
  plot.addEventListener("pointerleave", (event) => { if (event.pointerType === "mouse") { chart.cursor = null; show(); } });
  plot.addEventListener("blur", () => { chart.cursor = null; show(); });
  plot.addEventListener("keydown", (event) => {
    const count = chart.frame ? chart.frame.count : 0;
    if (!count || event.altKey || event.ctrlKey || event.metaKey) return;
    const at = chart.cursor === null ? count - 1 : chart.cursor;
    const moves = { ArrowLeft: at - 1, ArrowRight: at + 1, Home: 0, End: count - 1 };
    if (event.key === "Escape") { chart.cursor = null; show(); return; }
    if (!(event.key in moves)) return;
    event.preventDefault();
    chart.cursor = chart.cursor === null ? count - 1 : Math.min(count - 1, Math.max(0, moves[event.key]));
    show();
  });
  chart.refreshReadout = () => { if (chart.cursor !== null) show(); };
}
