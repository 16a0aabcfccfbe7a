// The candlestick chart's drawing: the base canvas (grid, candles, volume,
// axes, last price, trade markers, restart marks) and the overlay canvas (the
// crosshair and the read-out), from a frame computed by candle_chart_frame.js.
// Shapes are placed on whole device pixels so lines stay crisp at any pixel
// ratio. Must never read layout, change the chart's data or view, or draw
// outside the canvas it is given.
// -- candle chart: drawing -------------------------------------------------------

function candleChartDrawBase(chart, frame) {
  const context = chart.baseContext, colors = chart.colors, dpr = chart.size.dpr;
  const px = (value) => Math.round(value * dpr);
  const line = Math.max(1, Math.round(dpr));
  context.setTransform(1, 0, 0, 1, 0, 0);
  context.clearRect(0, 0, chart.base.width, chart.base.height);
  const left = px(frame.left), right = px(frame.right), top = px(frame.top), bottom = px(frame.bottom);

  context.fillStyle = colors.border;
  context.fillRect(right, top, line, bottom - top + line);
  context.fillRect(left, bottom, right - left + line, line);
  if (frame.empty) {
    context.setTransform(dpr, 0, 0, dpr, 0, 0);
    context.font = candleChartFonts.sans;
    context.fillStyle = colors.muted;
    context.textAlign = "center";
    context.textBaseline = "middle";
    context.fillText("No candles yet", (frame.left + frame.right) / 2, (frame.top + frame.candleBottom) / 2);
    return;
  }

  // Grid: price lines over the candles, time lines over candles and volume.
  context.fillStyle = colors.grid;
  for (const label of frame.priceLabels) context.fillRect(left, px(label.y), right - left, line);
  for (const x of frame.timeGrid) if (x >= frame.left && x < frame.right) context.fillRect(px(x), top, line, bottom - top);
  context.fillRect(left, px(frame.volumeTop) - 3 * line, right - left, line);

  context.save();
  context.beginPath();
  context.rect(left, top, right - left, bottom - top);
  context.clip();
  candleChartDrawRestartLines(context, frame, colors, px, line);
  if (frame.lastPrice) {  // the last price as a dotted line across the plot, under the candles
    context.fillStyle = frame.lastPrice.up ? colors.up : colors.down;
    context.globalAlpha = 0.55;
    const y = px(frame.yOf(frame.lastPrice.value));
    for (let x = left; x < right; x += 6 * line) context.fillRect(x, y, 3 * line, line);
    context.globalAlpha = 1;
  }
  candleChartDrawCandles(context, frame, colors, px, line);
  context.restore();

  context.setTransform(dpr, 0, 0, dpr, 0, 0);
  candleChartDrawMarkers(context, frame, colors);
  candleChartDrawAxes(context, frame, colors);
  candleChartDrawRestartLabels(context, frame, colors);
}

function candleChartDrawCandles(context, frame, colors, px, line) {
  const columns = frame.columns;
  let body = Math.max(line, Math.floor(px(frame.slot) * 0.72));
  if ((body - line) % 2) body -= 1;  // the wick sits exactly in the middle of the body
  const up = new Path2D(), down = new Path2D(), upVolume = new Path2D(), downVolume = new Path2D();
  let maxVolume = 0;
  for (const column of columns) if (column.volume > maxVolume) maxVolume = column.volume;
  const volumeBottom = px(frame.bottom) - line, volumeHeight = Math.round((volumeBottom - px(frame.volumeTop)) * 0.88);
  for (const column of columns) {
    const rising = column.close >= column.open;
    const path = rising ? up : down;
    const wickLeft = px(column.x) - (line >> 1);
    const high = px(frame.yOf(column.high)), low = px(frame.yOf(column.low));
    path.rect(wickLeft, high, line, Math.max(line, low - high));
    let barLeft = wickLeft, barWidth = line;
    if (!frame.merged && body > line) {
      barLeft = wickLeft - (body - line) / 2;
      barWidth = body;
      const open = px(frame.yOf(column.open)), close = px(frame.yOf(column.close));
      path.rect(barLeft, Math.min(open, close), body, Math.max(line, Math.abs(open - close)));
    }
    if (maxVolume > 0 && column.volume > 0) {
      const height = Math.max(line, Math.round(column.volume / maxVolume * volumeHeight));
      (rising ? upVolume : downVolume).rect(barLeft, volumeBottom - height, barWidth, height);
    }
  }
  context.globalAlpha = 0.36;
  context.fillStyle = colors.up;
  context.fill(upVolume);
  context.fillStyle = colors.down;
  context.fill(downVolume);
  context.globalAlpha = 1;
  context.fillStyle = colors.up;
  context.fill(up);
  context.fillStyle = colors.down;
  context.fill(down);
}

function candleChartDrawRestartLines(context, frame, colors, px, line) {
  context.fillStyle = colors.accent;
  for (const mark of frame.restarts) {
    const x = px(mark.x);
    for (let y = px(frame.top); y < px(frame.bottom); y += 8 * line) context.fillRect(x, y, line, 4 * line);
  }
}

function candleChartDrawRestartLabels(context, frame, colors) {
  context.font = candleChartFonts.sansBold;
  context.textBaseline = "middle";
  context.textAlign = "left";
  let freeFrom = -Infinity;
  for (const mark of frame.restarts) {
    const width = context.measureText(mark.text).width + 10;
    let x = mark.x + 4;
    if (x + width > frame.right - 2) x = mark.x - 4 - width;  // near the right edge: to the left of the line
    if (x < freeFrom || x < frame.left + 2) continue;       // would cover another label: the line says enough
    candleChartBox(context, x, frame.top + 4, width, 18, colors.panel, colors.accent);
    context.fillStyle = colors.accent;
    context.fillText(mark.text, x + 5, frame.top + 13);
    freeFrom = x + width + 4;
  }
}

function candleChartDrawMarkers(context, frame, colors) {
  context.font = candleChartFonts.sansBold;
  context.textAlign = "center";
  context.lineWidth = 1;
  context.lineJoin = "round";
  for (const marker of frame.markers) {
    const buy = marker.side === "buy", half = marker.size / 2;
    const color = buy ? colors.buy : colors.sell;
    context.beginPath();
    if (buy) {
      context.moveTo(marker.x, marker.y - half);
      context.lineTo(marker.x + half + 1, marker.y + half);
      context.lineTo(marker.x - half - 1, marker.y + half);
    } else {
      context.moveTo(marker.x, marker.y + half);
      context.lineTo(marker.x + half + 1, marker.y - half);
      context.lineTo(marker.x - half - 1, marker.y - half);
    }
    context.closePath();
    context.fillStyle = color;
    context.strokeStyle = colors.panel;
    context.stroke();
    context.fill();
    if (marker.count > 1) {  // a merged marker says how many trades it stands for
      const text = String(marker.count);
      const textY = buy ? marker.y + half + 2 : marker.y - half - 2;
      context.textBaseline = buy ? "top" : "bottom";
      context.strokeStyle = colors.panel;
      context.lineWidth = 3;
      context.strokeText(text, marker.x, textY);
      context.lineWidth = 1;
      context.fillStyle = color;
      context.fillText(text, marker.x, textY);
    }
  }
}

function candleChartDrawAxes(context, frame, colors) {
  context.font = candleChartFonts.mono;
  context.textAlign = "left";
  context.textBaseline = "middle";
  context.fillStyle = colors.muted;
  const last = frame.lastPrice;
  const lastY = last ? Math.min(Math.max(frame.yOf(last.value), frame.top + 9), frame.candleBottom - 9) : null;
  for (const label of frame.priceLabels) {
    if (lastY !== null && Math.abs(label.y - lastY) < 16) continue;  // under the last price's tag
    context.fillText(label.text, frame.right + 8, label.y);
  }
  if (last) candleChartTag(context, frame, lastY, last.text, last.up ? colors.up : colors.down, colors.panel);

  context.font = candleChartFonts.sans;
  context.textAlign = "center";
  context.textBaseline = "top";
  for (const label of frame.timeLabels) {
    context.fillStyle = label.withDate ? colors.text : colors.muted;
    context.font = label.withDate ? candleChartFonts.sansBold : candleChartFonts.sans;
    context.fillText(label.text, label.x, frame.bottom + 6);
  }
}

// A filled tag on the price axis at `y` (the last price, the crosshair's price).
function candleChartTag(context, frame, y, text, fill, ink) {
  context.font = candleChartFonts.mono;
  const width = frame.width - frame.right - 2;
  candleChartBox(context, frame.right + 1, y - 9, width, 18, fill, null);
  context.fillStyle = ink;
  context.textAlign = "left";
  context.textBaseline = "middle";
  context.fillText(text, frame.right + 8, y);
}

function candleChartBox(context, x, y, width, height, fill, stroke) {
  context.beginPath();
  if (context.roundRect) context.roundRect(x, y, width, height, 3);
  else context.rect(x, y, width, height);
  context.fillStyle = fill;
  context.fill();
  if (stroke) {
    context.strokeStyle = stroke;
    context.lineWidth = 1;
    context.stroke();
  }
}

// -- the overlay: crosshair and read-out -------------------------------------------

// The candle the read-out shows: under the pointer, else at the keyboard's
// cursor, else the newest; with its text as tokens for the box.
function candleChartReadout(chart, frame) {
  const tf = chart.tfSeconds, candles = chart.candles, format = chart.options.format;
  let time = null, source = "latest", y = null;
  const pointer = chart.pointer;
  if (pointer && pointer.x >= frame.left && pointer.x < frame.right && pointer.y >= frame.top && pointer.y < frame.bottom) {
    time = Math.floor(frame.timeAt(pointer.x) / tf) * tf;
    source = "pointer";
    y = pointer.y < frame.candleBottom ? pointer.y : null;
  } else if (chart.cursorStart !== null) {
    time = chart.cursorStart;
    source = "keyboard";
  } else if (candles.length) {
    time = candles[candles.length - 1][0];
  } else {
    return null;
  }
  const at = candleChartLowerBound(candles, time);
  const candle = at < candles.length && candles[at][0] === time ? candles[at] : null;
  if (source === "keyboard" && candle) y = frame.yOf(candle[4]);
  const tokens = [];
  if (candle) {
    const price = (value) => format.price(value, chart.symbol);
    const count = (value) => (Number.isFinite(value) ? String(value) : "—");
    const direction = candle[4] >= candle[1] ? "up" : "down";
    tokens.push({ label: "O", value: price(candle[1]), tone: direction }, { label: "H", value: price(candle[2]), tone: direction },
      { label: "L", value: price(candle[3]), tone: direction }, { label: "C", value: price(candle[4]), tone: direction },
      { label: "Vol", value: Number.isFinite(candle[5]) ? format.volume(candle[5]) : "—" },
      { label: "Ticks", value: count(candle[6]) }, { label: "Buys", value: count(candle[7]) },
      { label: "Sells", value: count(candle[8]) });
    // On a narrow plot the newest candle's read-out keeps to prices and volume, to cover fewer candles.
    if (source === "latest" && frame.right - frame.left < 480) tokens.length = 5;
  } else {
    tokens.push({ label: "", value: "no candle" });
  }
  const header = format.dateTime(time);
  const text = header + "  " + tokens.map((token) => (token.label ? token.label + " " : "") + token.value).join("  ");
  return { source, time, candle, x: frame.xOf(time + tf / 2), y, header, tokens, text };
}

function candleChartDrawOverlay(chart, frame) {
  const context = chart.overlayContext, colors = chart.colors, dpr = chart.size.dpr;
  context.setTransform(1, 0, 0, 1, 0, 0);
  context.clearRect(0, 0, chart.overlay.width, chart.overlay.height);
  const readout = frame.empty ? null : candleChartReadout(chart, frame);
  if (!readout) return;
  context.setTransform(dpr, 0, 0, dpr, 0, 0);
  const line = Math.max(1, Math.round(dpr)) / dpr, snap = (value) => Math.round(value * dpr) / dpr;
  if (readout.source !== "latest" && readout.x >= frame.left && readout.x <= frame.right) {
    context.fillStyle = colors.muted;
    const x = snap(readout.x);
    for (let y = frame.top; y < frame.bottom; y += 6) context.fillRect(x, y, line, 3);
    if (readout.y !== null) {
      const y = snap(readout.y);
      for (let x0 = frame.left; x0 < frame.right; x0 += 6) context.fillRect(x0, y, 3, line);
      candleChartTag(context, frame, readout.y, chart.options.format.price(frame.priceAt(readout.y), chart.symbol),
        colors.text, colors.panel);
    }
    context.font = candleChartFonts.sans;
    const width = context.measureText(readout.header).width + 12;
    const left = Math.min(Math.max(readout.x - width / 2, frame.left), frame.right - width);
    candleChartBox(context, left, frame.bottom + 2, width, 19, colors.text, null);
    context.fillStyle = colors.panel;
    context.textAlign = "left";
    context.textBaseline = "middle";
    context.fillText(readout.header, left + 6, frame.bottom + 12);
  }
  candleChartDrawReadoutBox(context, frame, readout, colors);
}

function candleChartTokenText(token) {
  return (token.label ? token.label + " " : "") + token.value;
}

// The read-out's box, on the side away from the candle read out: the time, then label/value pairs wrapped into as many lines as the
// width needs.
function candleChartDrawReadoutBox(context, frame, readout, colors) {
  context.font = candleChartFonts.mono;
  const gap = 10, height = 15, maxWidth = frame.right - frame.left - 16;
  const headerWidth = context.measureText(readout.header).width;
  const lines = [[{ label: "", value: readout.header, tone: "text", width: headerWidth }]];
  let lineWidth = headerWidth;  // the first values go on the time's line if the whole read-out fits on it
  const total = readout.tokens.reduce((sum, token) => sum + context.measureText(candleChartTokenText(token)).width + gap, 0);
  if (headerWidth + gap + total > maxWidth) lineWidth = Infinity;
  for (const token of readout.tokens) {
    const width = context.measureText(candleChartTokenText(token)).width;
    if (lineWidth + gap + width > maxWidth) {
      lines.push([]);
      lineWidth = -gap;
    }
    lines[lines.length - 1].push({ ...token, width });
    lineWidth += gap + width;
  }
  let boxWidth = 0;
  for (const row of lines) boxWidth = Math.max(boxWidth, row.reduce((sum, token) => sum + token.width, 0) + gap * (row.length - 1));
  const width = Math.min(boxWidth, maxWidth) + 12;
  // At the top left, or the top right while the candle read out is on the left
  // half; a read-out of more than two lines (a narrow plot) covers the volume
  // strip instead of the highest candles.
  const away = readout.source !== "latest" && readout.x < (frame.left + frame.right) / 2;
  const boxHeight = lines.length * height + 8;
  const x = away ? frame.right - 6 - width : frame.left + 6;
  const y = lines.length > 2 ? Math.max(frame.top + 4, frame.bottom - 4 - boxHeight) : frame.top + 4;
  context.globalAlpha = 0.92;
  candleChartBox(context, x, y, width, boxHeight, colors.panel, null);
  context.globalAlpha = 1;
  context.textAlign = "left";
  context.textBaseline = "middle";
  lines.forEach((row, index) => {
    let at = x + 6;
    const rowY = y + 4 + height * index + height / 2;
    for (const token of row) {
      const label = token.label ? token.label + " " : "";
      context.fillStyle = colors.muted;
      context.fillText(label, at, rowY);
      const labelWidth = label ? context.measureText(label).width : 0;
      context.fillStyle = token.tone === "up" ? colors.up : token.tone === "down" ? colors.down : colors.text;
      context.fillText(token.value, at + labelWidth, rowY);
      at += token.width + gap;
    }
  });
}
