// The candlestick chart's input and its texts for assistive technology: the
// pointer (crosshair, drag to pan, wheel and pinch to zoom, double-click or
// double-tap to follow the newest candle again), the keyboard (arrows move the
// read-out, +/- zoom, Home/End, Escape), the polite live text saying the
// read-out candle and the always-current description. Must never draw (it
// asks for a frame) and never read layout (positions come from the events).
// -- candle chart: input and texts -------------------------------------------------

const candleChartDoubleTap = { ms: 320, px: 30 };
const candleChartDragStart = 4;  // px a press moves before it pans

function candleChartAttachInput(chart) {
  const plot = chart.plot;
  const pointers = new Map();
  let drag = null, pinch = null, lastTap = null;
  const at = (event) => ({ x: event.offsetX, y: event.offsetY, type: event.pointerType });
  const show = (point) => {
    chart.pointer = point;
    chart.dirtyOverlay = true;
    candleChartRequest(chart);
  };
  const pinchState = () => {
    const [a, b] = [...pointers.values()];
    return { distance: Math.max(10, Math.abs(a.x - b.x)), middle: (a.x + b.x) / 2 };
  };

  plot.addEventListener("pointerdown", (event) => {
    if (event.pointerType === "mouse" && event.button !== 0) return;
    const point = at(event);
    pointers.set(event.pointerId, point);
    if (plot.setPointerCapture && event.pointerType === "mouse") plot.setPointerCapture(event.pointerId);
    if (pointers.size === 1) {
      drag = { id: event.pointerId, startX: point.x, lastX: point.x, moved: false };
    } else if (pointers.size === 2) {
      drag = null;
      pinch = pinchState();
    }
    show(point);
  });
  plot.addEventListener("pointermove", (event) => {
    const point = at(event);
    if (pointers.has(event.pointerId)) pointers.set(event.pointerId, point);
    if (pinch && pointers.size >= 2) {
      const now = pinchState();
      candleChartZoom(chart, pinch.distance / now.distance, pinch.middle - chart.frame.left);
      candleChartPan(chart, now.middle - pinch.middle);
      pinch = now;
      return;
    }
    if (drag && drag.id === event.pointerId) {
      if (!drag.moved && Math.abs(point.x - drag.startX) >= candleChartDragStart) {
        drag.moved = true;
        plot.classList.add("is-dragging");
      }
      if (drag.moved) candleChartPan(chart, point.x - drag.lastX);
      drag.lastX = point.x;
    }
    if (event.pointerType === "mouse" || pointers.has(event.pointerId)) show(point);
  });
  const release = (event) => {
    if (!pointers.delete(event.pointerId)) return;
    if (pointers.size < 2) pinch = null;
    if (drag && drag.id === event.pointerId) {
      const tapped = !drag.moved;
      drag = null;
      plot.classList.remove("is-dragging");
      if (tapped && event.type === "pointerup" && event.pointerType !== "mouse") {
        const point = at(event), now = event.timeStamp;
        if (lastTap && now - lastTap.time < candleChartDoubleTap.ms && Math.abs(point.x - lastTap.x) < candleChartDoubleTap.px) {
          lastTap = null;
          candleChartResetView(chart);
        } else {
          lastTap = { time: now, x: point.x };
        }
      }
    }
  };
  plot.addEventListener("pointerup", release);
  plot.addEventListener("pointercancel", (event) => {  // the page scrolls: a vertical swipe is the browser's
    release(event);
    if (event.pointerType !== "mouse" && !pointers.size) show(null);
  });
  plot.addEventListener("pointerleave", (event) => {
    if (event.pointerType === "mouse" && !drag) show(null);
  });
  plot.addEventListener("dblclick", (event) => {
    event.preventDefault();
    candleChartResetView(chart);
  });
  plot.addEventListener("wheel", (event) => {
    if (!chart.frame) return;
    event.preventDefault();
    const unit = event.deltaMode === 1 ? 16 : event.deltaMode === 2 ? chart.size.height : 1;
    let dx = event.deltaX * unit, dy = event.deltaY * unit;
    if (event.shiftKey && !dx) { dx = dy; dy = 0; }
    if (Math.abs(dx) > Math.abs(dy)) candleChartPan(chart, -dx);
    else if (dy) candleChartZoom(chart, Math.exp(Math.max(-300, Math.min(300, dy)) * (event.ctrlKey ? 0.01 : 0.0015)),
      event.offsetX - chart.frame.left);
  }, { passive: false });
  plot.addEventListener("keydown", (event) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return;  // the browser's and the system's shortcuts
    if (candleChartKey(chart, event.key, event.shiftKey)) event.preventDefault();
  });
  plot.addEventListener("blur", () => {
    if (chart.cursorStart === null) return;
    chart.cursorStart = null;
    chart.dirtyOverlay = true;
    candleChartRequest(chart);
  });
}

// Handles one key on the focused plot; answers whether it was the chart's.
function candleChartKey(chart, key, shift) {
  const candles = chart.candles, frame = chart.frame;
  if (!frame || !candles.length) return false;
  const zoomBy = (factor) => {
    if (chart.view.follow) {  // keeps following, the newest candle at the right
      const [least, most] = candleChartSpanLimits(chart);
      const span = candleChartRange(chart).span * factor;
      chart.view = { follow: true, span: Math.min(most, Math.max(least, span)), end: 0 };
      chart.dirtyBase = chart.dirtyOverlay = true;
      candleChartRequest(chart);
    } else {
      const x = chart.cursorStart === null ? frame.right - frame.left
        : frame.xOf(chart.cursorStart + chart.tfSeconds / 2) - frame.left;
      candleChartZoom(chart, factor, x);
    }
  };
  switch (key) {
    case "ArrowLeft": case "ArrowRight": {
      let index = chart.cursorStart === null ? Math.max(0, Math.min(frame.last, candles.length) - 1)
        : candleChartLowerBound(candles, chart.cursorStart);
      index += (key === "ArrowLeft" ? -1 : 1) * (shift ? 10 : 1);
      candleChartMoveCursor(chart, Math.max(0, Math.min(candles.length - 1, index)));
      return true;
    }
    case "Home": candleChartMoveCursor(chart, 0); return true;
    case "End": candleChartMoveCursor(chart, candles.length - 1); return true;
    case "+": case "=": zoomBy(1 / 1.25); return true;
    case "-": case "_": zoomBy(1.25); return true;
    case "Escape":
      chart.cursorStart = null;
      chart.dirtyOverlay = true;
      candleChartRequest(chart);
      chart.plot.blur();
      return true;
    default: return false;
  }
}

// Puts the read-out on candle `index`, scrolling the view to it if needed,
// and says it in the live text.
function candleChartMoveCursor(chart, index) {
  const candle = chart.candles[index], tf = chart.tfSeconds;
  chart.cursorStart = candle[0];
  const range = candleChartRange(chart);
  if (index === chart.candles.length - 1) {
    chart.view = { follow: true, span: chart.view.span, end: 0 };
  } else if (candle[0] < range.start) {
    candleChartSetView(chart, candle[0] + range.span * 0.9, range.span);
  } else if (candle[0] + tf > range.end) {
    candleChartSetView(chart, candle[0] + tf + range.span * 0.1, range.span);
  }
  chart.dirtyBase = chart.dirtyOverlay = true;
  candleChartRequest(chart);
  candleChartAnnounce(chart, candleChartSayCandle(chart, candle));
}

function candleChartSayCandle(chart, candle) {
  const format = chart.options.format, price = (value) => format.price(value, chart.symbol);
  const plural = (value, word) => (Number.isFinite(value) ? value + " " + word + (value === 1 ? "" : "s") : null);
  return [format.dateTime(candle[0]) + ": open " + price(candle[1]), "high " + price(candle[2]),
    "low " + price(candle[3]), "close " + price(candle[4]),
    Number.isFinite(candle[5]) ? "volume " + format.volume(candle[5]) : null,
    plural(candle[6], "tick"), plural(candle[7], "buy"), plural(candle[8], "sell")].filter(Boolean).join(", ");
}

// The live text, at most every 300 ms: the latest candle moved to is said.
function candleChartAnnounce(chart, text) {
  const texts = chart.texts;
  texts.live = text;
  if (texts.liveTimer) return;  // said when the wait is over
  chart.live.textContent = text;
  texts.liveTimer = setTimeout(function settle() {
    texts.liveTimer = 0;
    if (chart.live.textContent === texts.live) return;
    chart.live.textContent = texts.live;
    texts.liveTimer = setTimeout(settle, 300);
  }, 300);
}

// The description and the plot's name, rewritten at most once a second while
// live candles change it (and at once for a new series).
function candleChartUpdateTexts(chart) {
  const frame = chart.frame, texts = chart.texts, format = chart.options.format;
  const name = chart.symbol ? "Candlestick chart, " + chart.symbol + " " + chart.tf : "Candlestick chart";
  if (chart.plot.getAttribute("aria-label") !== name) chart.plot.setAttribute("aria-label", name);
  let text = "No candles yet.";
  const candles = chart.candles;
  if (candles.length) {
    const newest = candles[candles.length - 1];
    const price = (value) => format.price(value, chart.symbol);
    const shown = frame.last > frame.first
      ? format.dateTime(candles[frame.first][0]) + " to " + format.dateTime(candles[frame.last - 1][0]) + ", " +
        (frame.last - frame.first) + " shown"
      : "none in view";
    text = chart.symbol + ", " + chart.tf + " candles, " + shown + (chart.view.follow ? ", following the newest" : "") +
      ". Last candle " + format.dateTime(newest[0]) + ": open " + price(newest[1]) + ", high " + price(newest[2]) +
      ", low " + price(newest[3]) + ", close " + price(newest[4]) + ".";
  }
  texts.description = text;
  if (text === chart.description.textContent) return;
  const write = () => {
    clearTimeout(texts.timer);
    texts.timer = 0;
    texts.describedAt = performance.now();
    if (chart.description.textContent !== texts.description) chart.description.textContent = texts.description;
  };
  const wait = texts.describedAt + 1000 - performance.now();
  if (wait <= 0) write();
  else if (!texts.timer) texts.timer = setTimeout(write, wait);
}
