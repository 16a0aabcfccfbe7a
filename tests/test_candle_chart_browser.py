"""The page's candlestick chart component in headless Chromium, on its own:
the chart's sources (page/scripts/candle_chart*.js and its style, in the
template's order) in a harness document under the page's strict
Content-Security-Policy, driven with known candles. Checks what a person
sees (pixels of the canvases, the pointer, the keyboard, the texts for screen
readers) and the frame the chart reports through its debugState() hook."""

from __future__ import annotations

import importlib.util
import math
import random
import re
from collections.abc import Iterator
from contextlib import contextmanager
from itertools import pairwise
from pathlib import Path
from typing import Any

import pytest

pytest.importorskip("playwright.sync_api", reason="Playwright for Python is not installed")

from server_support import CHROMIUM, eventually  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
PAGE = ROOT / "page"
URL = "http://candle-chart.test/"
TIME_ZONE = "Europe/Berlin"
# 2024-05-01 08:00 in Berlin.
MORNING = 1714543200
MARKUP = '<img src=x onerror="window.__injected = 1">'

pytestmark = [
    pytest.mark.skipif(CHROMIUM is None, reason="no chromium on PATH (Debian package 'chromium')"),
    pytest.mark.skipif(not (PAGE / "index.html").is_file(), reason="needs the checkout's page/ sources"),
]

HARNESS_CSS = """
body { margin: 0; background: var(--bg); color: var(--text); font: 14px system-ui, sans-serif; }
main { padding: 12px; }
.panel { background: var(--panel); border: 1px solid var(--border); border-radius: 10px; padding: 8px; }
#host { height: clamp(280px, 55vh, 560px); }
"""

# The page's side of the contract, as the page would pass it: formatters made
# once, colours read from the theme's custom properties.
HARNESS_JS = """
const harnessNumbers = new Map();
function harnessNumber(min, max) {
  const key = min + "/" + max;
  if (!harnessNumbers.has(key)) {
    harnessNumbers.set(key, new Intl.NumberFormat(undefined, { minimumFractionDigits: min, maximumFractionDigits: max }));
  }
  return harnessNumbers.get(key);
}
const harnessMagnitude = new Map();  // the digits of a symbol follow its price, as the page's do
const harnessTimes = {
  hm: new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", hourCycle: "h23" }),
  hms: new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" }),
  date: new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric" }),
};
const harnessFormat = {
  price(value, symbol) {
    const size = harnessMagnitude.get(symbol) || Math.abs(value) || 1;
    const digits = size >= 1 ? 2 : Math.min(12, 3 - Math.floor(Math.log10(size)));
    return harnessNumber(digits, digits).format(value);
  },
  volume: (value) => harnessNumber(0, 2).format(value),
  time(seconds, withDate, withSeconds) {
    const time = (withSeconds ? harnessTimes.hms : harnessTimes.hm).format(seconds * 1000);
    return withDate ? harnessTimes.date.format(seconds * 1000) + " " + time : time;
  },
  dateTime: (seconds) => harnessTimes.date.format(seconds * 1000) + " " + harnessTimes.hms.format(seconds * 1000),
};
function harnessColors() {
  const style = getComputedStyle(document.documentElement);
  const get = (name) => style.getPropertyValue(name).trim();
  return { up: get("--up"), down: get("--down"), text: get("--text"), muted: get("--muted"), grid: get("--grid"),
    border: get("--border"), panel: get("--panel"), accent: get("--accent"), volume: get("--muted"),
    buy: get("--up"), sell: get("--down") };
}
function harnessColorsOf() {
  return harnessColors();
}
window.harnessColorsOf = harnessColorsOf;
// Colour names of the theme as the canvas writes them, for counting pixels.
function harnessRgb(color) {
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 1;
  const context = canvas.getContext("2d");
  context.fillStyle = color;
  context.fillRect(0, 0, 1, 1);
  return Array.from(context.getImageData(0, 0, 1, 1).data.slice(0, 3));
}
const harness = {
  chart: null, last: null, older: [], olderCalls: [], views: [],
  create() {
    harness.chart = createCandleChart(document.getElementById("host"), {
      format: harnessFormat, colors: harnessColors,
      loadOlder(symbol, tf, before, count) {
        harness.olderCalls.push([symbol, tf, before, count]);
        const rows = harness.older.filter((row) => row[0] < before).slice(-count);
        return Promise.resolve({ candles: rows, trades: [] });
      },
      onViewChange: (view) => harness.views.push(view),
    });
  },
  // Calls a method of the chart and renders, as the page does in its next frame.
  call(method, ...args) {
    if (method === "setSeries") {
      const last = args[0].candles[args[0].candles.length - 1];
      if (last) harnessMagnitude.set(args[0].symbol, Math.abs(last[4]));
      harness.last = last ? last.slice() : null;
    }
    harness.chart[method](...args);
    harness.chart.render();
    return harness.chart.debugState();
  },
  state: () => harness.chart.debugState(),
  theme(name) {
    document.documentElement.dataset.theme = name;
    harness.chart.themeChanged();
    harness.chart.render();
  },
  // Opaque pixels of the base canvas in a box of CSS px within `tolerance` of a
  // theme colour (by name) or a CSS colour: candles and marks, not the
  // translucent volume bars and last-price line.
  ink(name, x0, y0, x1, y1, tolerance = 40) {
    const canvas = document.querySelector(".candle-chart-base"), ratio = harness.chart.debugState().size.dpr;
    const [r, g, b] = harnessRgb(harnessColors()[name] || name);
    const left = Math.max(0, Math.round(x0 * ratio)), top = Math.max(0, Math.round(y0 * ratio));
    const width = Math.min(canvas.width, Math.round(x1 * ratio)) - left, height = Math.min(canvas.height, Math.round(y1 * ratio)) - top;
    if (width <= 0 || height <= 0) return 0;
    const data = canvas.getContext("2d").getImageData(left, top, width, height).data;
    let count = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (data[i + 3] > 200 && Math.abs(data[i] - r) + Math.abs(data[i + 1] - g) + Math.abs(data[i + 2] - b) <= tolerance) count++;
    }
    return count;
  },
  // Milliseconds of each render after a live change to the newest candle.
  timeLiveRenders(count) {
    const times = [];
    for (let i = 0; i < count; i++) {
      const row = harness.last.slice();
      row[4] *= 1 + (i % 2 ? 1e-4 : -1e-4);
      harness.chart.upsertCandles([row]);
      const began = performance.now();
      harness.chart.render();
      times.push(performance.now() - began);
    }
    return times;
  },
};
window.chartHarness = harness;
"""


def chart_sources() -> tuple[list[Path], list[Path]]:
    """The chart's style and script files, in the order the template includes them."""
    names = re.findall(r"<!-- include ((?:styles|scripts)/candle_chart\S*) -->", (PAGE / "index.html").read_text())
    paths = [PAGE / name for name in names]
    return [p for p in paths if p.suffix == ".css"], [p for p in paths if p.suffix == ".js"]


def build_harness() -> tuple[str, str]:
    """The harness document and the policy the page's build would give it."""
    spec = importlib.util.spec_from_file_location("build_page", ROOT / "scripts" / "build_page.py")
    assert spec is not None and spec.loader is not None
    build_page = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(build_page)
    styles, scripts = chart_sources()
    assert styles and len(scripts) >= 2, "the template includes no candle chart sources"
    style = "\n".join([(PAGE / "styles" / "theme.css").read_text()] + [p.read_text() for p in styles] + [HARNESS_CSS])
    script = '"use strict";\n(() => {\n' + "\n".join(p.read_text() for p in scripts) + HARNESS_JS + "})();\n"
    document = (
        '<!doctype html>\n<html lang="en"><head><meta charset="utf-8">'
        '<meta name="viewport" content="width=device-width, initial-scale=1"><title>candle chart</title>'
        f'<style>{style}</style></head><body><main><section class="panel"><div id="host"></div></section></main>'
        f"<script>{script}</script></body></html>"
    )
    return document, build_page.policy_for(document)


@pytest.fixture(scope="module")
def harness_page() -> tuple[str, str]:
    return build_harness()


@contextmanager
def open_chart(
    browser: Any, harness_page: tuple[str, str], width: int = 1280, theme: str = "light", **options: Any
) -> Iterator[Any]:
    """A page showing an empty chart; fails the test on any script error or
    console error (a policy violation is reported as one)."""
    document, policy = harness_page
    context = browser.new_context(
        viewport={"width": width, "height": 900}, color_scheme=theme, locale="en-US", timezone_id=TIME_ZONE, **options
    )
    page = context.new_page()
    problems: list[str] = []
    page.on("pageerror", lambda error: problems.append(f"page error: {error}"))
    page.on("console", lambda message: problems.append(f"console: {message.text}") if message.type == "error" else None)
    page.route(
        URL,
        lambda route: route.fulfill(
            status=200,
            content_type="text/html; charset=utf-8",
            headers={"Content-Security-Policy": policy},
            body=document,
        ),
    )
    try:
        page.goto(URL)
        page.evaluate("() => chartHarness.create()")
        # The chart learns its size from its ResizeObserver; until then it draws nothing.
        page.wait_for_function(
            "() => { chartHarness.chart.render(); return chartHarness.chart.debugState().rendered; }"
        )
        yield page
    finally:
        context.close()
    assert problems == []


def make_candles(
    start: int, count: int, price: float, move: float, tf: int = 60, seed: int = 1, skip: range | None = None
) -> list[list[float]]:
    """A random walk of `count` candles from `start`, a move of about `move`
    per candle; buckets in `skip` (indices) are missing."""
    rng = random.Random(seed)
    rows: list[list[float]] = []
    close = price
    for i in range(count):
        open_ = close
        close = max(open_ + rng.uniform(-move, move), move)
        high = max(open_, close) + rng.uniform(0, move / 2)
        low = min(open_, close) - rng.uniform(0, move / 2)
        if skip is None or i not in skip:
            rows.append(
                [start + i * tf, open_, high, low, close, round(rng.uniform(1, 50), 2), rng.randint(5, 90), 0, 0]
            )
    return rows


def series(candles: list[list[float]], tf: int = 60, symbol: str = "BTC-USD", **extra: Any) -> dict[str, Any]:
    name = {1: "1s", 60: "1m", 300: "5m", 3600: "1h"}[tf]
    return {"symbol": symbol, "tf": name, "tfSeconds": tf, "candles": candles, "trades": [], "runs": [], **extra}


def show(page: Any, data: dict[str, Any]) -> dict[str, Any]:
    state: dict[str, Any] = page.evaluate("(data) => chartHarness.call('setSeries', data)", data)
    return state


def state_of(page: Any) -> dict[str, Any]:
    result: dict[str, Any] = page.evaluate("() => chartHarness.state()")
    return result


def ink(page: Any, color: str, x0: float, y0: float, x1: float, y1: float) -> int:
    return int(page.evaluate("([c, a, b, d, e]) => chartHarness.ink(c, a, b, d, e)", [color, x0, y0, x1, y1]))


def plot_centre(state: dict[str, Any]) -> tuple[float, float]:
    plot = state["plot"]
    return (plot["left"] + plot["right"]) / 2, (plot["top"] + plot["candleBottom"]) / 2


def host_origin(page: Any) -> tuple[float, float]:
    box = page.locator(".candle-chart-plot").bounding_box()
    return box["x"], box["y"]


def time_at(state: dict[str, Any], x: float) -> float:
    plot, view = state["view"], state["plot"]
    return float(plot["start"] + (x - view["left"]) / (view["right"] - view["left"]) * plot["span"])


def number(text: str) -> float:
    return float(text.replace(",", ""))


def settle(page: Any) -> None:
    """Waits for the frame the chart asked for after an input (for a screenshot)."""
    page.evaluate("() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))")


def drawn(page: Any, check: Any, what: str) -> dict[str, Any]:
    """The chart's state once `check` holds for it: what an input changes is
    drawn in an animation frame after it (and the browser may hand the page
    the input itself later than Playwright's call returns)."""
    return eventually(lambda: state_of(page), check, what)


def y_of(state: dict[str, Any], price: float) -> float:
    plot = state["plot"]
    return float(
        plot["top"] + (plot["high"] - price) * (plot["candleBottom"] - plot["top"]) / (plot["high"] - plot["low"])
    )


def flat(price: float, count: int = 100) -> list[list[float]]:
    return [[MORNING + 60 * i, price, price, price, price, 1, 1, 0, 0] for i in range(count)]


PRICE_CASES = {
    "small price": make_candles(MORNING, 200, 0.0000118, 0.00000003),
    "large price": make_candles(MORNING, 200, 64000, 40),
    "flat": flat(64000),
    "flat small price": flat(0.0000118),
    "moves under the formatter's digits": make_candles(MORNING, 200, 64000, 0.0004),
}


@pytest.mark.parametrize("width", [320, 1280])
@pytest.mark.parametrize("case", list(PRICE_CASES))
def test_price_labels_are_distinct_steps_at_any_scale(
    chromium: Any, harness_page: tuple[str, str], case: str, width: int
) -> None:
    rows = PRICE_CASES[case]
    with open_chart(chromium, harness_page, width) as page:
        state = show(page, series(rows))
    labels = state["priceLabels"]
    texts, values = [label["text"] for label in labels], [label["value"] for label in labels]
    assert len(labels) >= 3 and len(set(texts)) == len(texts), texts
    assert values == sorted(values) and [label["y"] for label in labels] == sorted(
        (label["y"] for label in labels), reverse=True
    )
    step = values[1] - values[0]
    assert all(b - a == pytest.approx(step, rel=1e-6) for a, b in pairwise(values))
    assert round(step / 10 ** math.floor(math.log10(step) + 1e-6), 4) in (1, 2, 5)
    for label in labels:  # each label says its own value, to the step
        assert abs(number(label["text"]) - label["value"]) < step / 2, label
    shown = rows[-state["visible"] :]
    assert values[0] - step <= min(row[3] for row in shown) and max(row[2] for row in shown) <= values[-1] + step


def test_gaps_stay_empty_slots_of_a_time_axis(chromium: Any, harness_page: tuple[str, str]) -> None:
    rows = make_candles(MORNING, 120, 64000, 40, skip=range(50, 80))
    with open_chart(chromium, harness_page, 1280) as page:
        state = show(page, series(rows))
        columns = state["columns"]
        assert [column[0] for column in columns] == [row[0] for row in rows]
        (t0, x0, _), (t1, x1, _) = columns[0], columns[-1]
        per_second = (x1 - x0) / (t1 - t0)
        for start, x, _ in columns:  # x is time, not the candle's index
            assert x == pytest.approx(x0 + (start - t0) * per_second, abs=0.02)
        slot, plot = 60 * per_second, state["plot"]
        gap = (x0 + 50 * slot - slot / 2 + 2, x0 + 80 * slot - slot / 2 - 2)
        candles = (x0, x0 + gap[1] - gap[0])
        for color in ("up", "down"):
            assert ink(page, color, gap[0], plot["top"], gap[1], plot["candleBottom"]) == 0
        assert ink(page, "up", candles[0], plot["top"], candles[1], plot["candleBottom"]) > 0


def trades_on(rows: list[list[float]], picks: list[tuple[int, str]]) -> list[dict[str, Any]]:
    return [
        {"seq": i, "time": rows[k][0] + 30, "side": side, "qty": 1, "price": rows[k][4]}
        for i, (k, side) in enumerate(sorted(picks))
    ]


def edge_candles() -> list[list[float]]:
    """The first and last candles hold the highest high and the lowest low."""
    rows = make_candles(MORNING, 140, 64000, 20)
    rows[0][2], rows[-1][3] = 66000, 62000
    return rows


RANDOM = random.Random(7)
MARKER_CASES = {
    "dense": (
        make_candles(MORNING, 60, 64000, 30),
        sorted((RANDOM.randrange(60), RANDOM.choice(["buy", "sell"])) for _ in range(67)),
        375,
    ),
    "edges": (edge_candles(), [(0, "buy"), (0, "sell"), (139, "buy"), (139, "sell")], 1280),
    "sparse": (
        make_candles(MORNING, 140, 64000, 30),
        [(10, "buy"), (20, "sell"), (40, "buy"), (60, "sell"), (90, "buy")],
        1280,
    ),
}


@pytest.mark.parametrize("case", list(MARKER_CASES))
def test_trade_markers_merge_when_dense_and_stay_inside_the_plot(
    chromium: Any, harness_page: tuple[str, str], case: str
) -> None:
    rows, picks, width = MARKER_CASES[case]
    trades = trades_on(rows, picks)
    with open_chart(chromium, harness_page, width) as page:
        state = show(page, series(rows, trades=trades + trades[:3]))  # a trade seen twice is one trade
    markers, plot = state["markers"], state["plot"]
    first_shown = rows[-state["visible"]][0]
    shown = [trade for trade in trades if trade["time"] >= first_shown]
    assert sum(marker["count"] for marker in markers) == len(shown)
    for side in ("buy", "sell"):
        xs = sorted(marker["x"] for marker in markers if marker["side"] == side)
        assert all(b - a >= markers[0]["size"] for a, b in pairwise(xs)), (side, xs)
    for marker in markers:
        half = marker["size"] / 2
        assert plot["left"] <= marker["x"] - half and marker["x"] + half <= plot["right"], marker
        assert plot["top"] <= marker["y"] - half and marker["y"] + half <= plot["candleBottom"], marker
    if case == "dense":
        assert len(markers) < len(shown) and max(marker["count"] for marker in markers) > 1
    if case == "sparse":  # one marker a trade: a buy under its candle's low, a sell over its high
        assert len(markers) == len(shown)
        by_x = sorted(markers, key=lambda marker: marker["x"])
        for marker, (index, side) in zip(by_x, sorted(picks), strict=True):
            assert marker["side"] == side and marker["count"] == 1
            if side == "buy":
                assert marker["y"] > y_of(state, rows[index][3])
            else:
                assert marker["y"] < y_of(state, rows[index][2])


def test_wheel_zooms_around_the_pointer_drag_pans_double_click_follows(
    chromium: Any, harness_page: tuple[str, str]
) -> None:
    rows = make_candles(MORNING, 600, 64000, 40)
    with open_chart(chromium, harness_page, 1280) as page:
        following = show(page, series(rows))
        assert following["view"]["follow"]
        left, top = host_origin(page)
        x, y = 500.0, plot_centre(following)[1]
        width = following["plot"]["right"] - following["plot"]["left"]
        page.mouse.move(left + x, top + y)
        # The pointer's candle read out on the overlay, the base not drawn again.
        drawn(page, lambda hovered: hovered["readout"]["source"] == "pointer" and hovered["baseRenders"] == following["baseRenders"]
              and hovered["readout"]["start"] == math.floor(time_at(following, x) / 60) * 60, "the pointer's candle read out")

        page.mouse.wheel(0, -400)
        zoomed = drawn(page, lambda zoomed: zoomed["view"]["span"] < following["view"]["span"] * 0.7 and not zoomed["view"]["follow"]
                       and time_at(zoomed, x) == pytest.approx(time_at(following, x), abs=zoomed["view"]["span"] / width),
                       "zoomed in around the pointer")

        page.mouse.down()
        for step in range(1, 11):
            page.mouse.move(left + x + 20 * step, top + y)
        page.mouse.up()
        per_px = zoomed["view"]["span"] / width
        panned = drawn(page, lambda panned: panned["view"]["start"] == pytest.approx(zoomed["view"]["start"] - 200 * per_px, abs=per_px),
                       "panned by the drag")

        newer = [rows[-1][0] + 60, 64000, 64100, 63900, 64050, 3, 9, 0, 0]
        kept = page.evaluate("(row) => chartHarness.call('upsertCandles', [row])", newer)
        assert kept["view"]["start"] == panned["view"]["start"] and kept["held"] == len(rows) + 1

        views = page.evaluate("() => chartHarness.views")
        assert views[0]["follow"] and not views[-1]["follow"]
        assert views[-1]["start"] == panned["view"]["start"]  # the page hears of every view it may show
        kept = page.evaluate("(data) => chartHarness.call('setSeries', data)", series(rows + [newer]))
        assert kept["view"]["start"] == panned["view"]["start"]  # the same series again keeps the view

        page.mouse.dblclick(left + x, top + y)
        reset = drawn(page, lambda reset: reset["view"]["follow"] and reset["view"]["span"] == following["view"]["span"]
                      and reset["columns"][-1][0] == newer[0]
                      and reset["plot"]["right"] - 60 < reset["columns"][-1][1] < reset["plot"]["right"], "following the newest again")
        newest = [newer[0] + 60, 64050, 64060, 64000, 64010, 1, 2, 0, 0]
        scrolled = page.evaluate("(row) => chartHarness.call('upsertCandles', [row])", newest)
        assert scrolled["view"]["end"] == pytest.approx(reset["view"]["end"] + 60)
        assert page.evaluate("() => chartHarness.views.at(-1).follow")

        page.mouse.wheel(0, -400)
        drawn(page, lambda zoomed: not zoomed["view"]["follow"], "a zoom that stops following")
        other = page.evaluate("(data) => chartHarness.call('setSeries', data)", series(rows, symbol="ETH-USD"))
        assert other["view"]["follow"] and other["view"]["span"] == following["view"]["span"]


def touch(cdp: Any, kind: str, points: list[tuple[float, float]]) -> None:
    cdp.send(
        "Input.dispatchTouchEvent",
        {"type": kind, "touchPoints": [{"x": x, "y": y, "id": i} for i, (x, y) in enumerate(points)]},
    )


def test_touch_pinch_zooms_one_finger_pans_double_tap_follows(chromium: Any, harness_page: tuple[str, str]) -> None:
    rows = make_candles(MORNING, 600, 64000, 40)
    with open_chart(chromium, harness_page, 1280, has_touch=True) as page:
        following = show(page, series(rows))
        cdp = page.context.new_cdp_session(page)
        left, top = host_origin(page)
        y = top + plot_centre(following)[1]
        middle = 500.0
        touch(cdp, "touchStart", [(left + middle - 100, y), (left + middle + 100, y)])
        for step in range(1, 11):
            # The fingers spread to twice their distance while their middle moves 50 px right.
            shift = middle + 5 * step
            touch(cdp, "touchMove", [(left + shift - 100 - 10 * step, y), (left + shift + 100 + 10 * step, y)])
        touch(cdp, "touchEnd", [])
        pinched = drawn(page, lambda pinched: pinched["view"]["span"] == pytest.approx(following["view"]["span"] / 2, rel=0.05)
                        and time_at(pinched, middle + 50) == pytest.approx(time_at(following, middle), abs=120),
                        "zoomed in twice around the fingers' middle")

        touch(cdp, "touchStart", [(left + 400, y)])
        for step in range(1, 11):
            touch(cdp, "touchMove", [(left + 400 + 15 * step, y)])
        touch(cdp, "touchEnd", [])
        # Panned by the finger, whose candle is read out.
        drawn(page, lambda dragged: dragged["view"]["start"] == pytest.approx(
            pinched["view"]["start"] - 150 * pinched["view"]["span"] / (dragged["plot"]["right"] - dragged["plot"]["left"]),
            rel=1e-6, abs=60,
        ) and dragged["readout"]["source"] == "pointer", "panned by one finger")

        for _ in range(2):
            touch(cdp, "touchStart", [(left + 300, y)])
            touch(cdp, "touchEnd", [])
        drawn(page, lambda tapped: tapped["view"] == following["view"], "following again after a double tap")


def test_keyboard_moves_the_readout_and_says_it(chromium: Any, harness_page: tuple[str, str]) -> None:
    rows = make_candles(MORNING, 300, 64000, 40)
    focused = "() => document.activeElement && document.activeElement.classList.contains('candle-chart-plot')"
    with open_chart(chromium, harness_page, 1280) as page:
        following = show(page, series(rows))
        page.keyboard.press("Tab")
        assert page.evaluate(focused)
        plot = page.locator(".candle-chart-plot")
        assert plot.get_attribute("role") == "application" and "BTC-USD 1m" in plot.get_attribute("aria-label")
        description = state_of(page)["description"]
        assert "BTC-USD" in description and f"close {rows[-1][4]:,.2f}" in description

        for keys, index in (("ArrowLeft", -2), ("Shift+ArrowLeft", -12), ("ArrowRight", -11), ("Home", 0)):
            page.keyboard.press(keys)
            drawn(page, lambda state, index=index: state["readout"]["source"] == "keyboard"
                  and state["readout"]["start"] == rows[index][0]
                  and state["view"]["start"] <= rows[index][0] < state["view"]["end"] - 60, f"the candle {keys} moves to")
        # The live text follows a moment later, on the last candle moved to.
        drawn(page, lambda state: f"close {rows[0][4]:,.2f}" in state["live"] and "ticks" in state["live"], "the candle said")

        page.keyboard.press("End")
        state = drawn(page, lambda state: state["readout"]["start"] == rows[-1][0] and state["view"]["follow"], "the newest candle")
        for key, wider in (("+", False), ("-", True)):
            before = state["view"]["span"]
            page.keyboard.press(key)
            state = drawn(page, lambda state, wider=wider, before=before: (
                state["view"]["span"] > before if wider else state["view"]["span"] < before) and state["view"]["follow"],
                f"the span after {key}")

        page.keyboard.press("Escape")
        eventually(lambda: (state_of(page)["readout"]["source"], page.evaluate(focused)), lambda seen: seen == ("latest", False),
                   "the latest candle read out and the plot left")
        assert following["readout"]["source"] == "latest"


def test_restart_marks_each_run_after_the_first(chromium: Any, harness_page: tuple[str, str]) -> None:
    rows = make_candles(MORNING, 140, 64000, 40)
    runs = [
        {"run": 1, "started_at": rows[5][0], "ended_at": rows[110][0]},
        {"run": 3, "started_at": rows[130][0], "ended_at": None},
        {"run": 2, "started_at": rows[110][0] + 30, "ended_at": rows[129][0]},
    ]
    with open_chart(chromium, harness_page, 1280) as page:
        state = show(page, series(rows, runs=runs))
        marks = state["restarts"]
        assert [mark["time"] for mark in marks] == [runs[2]["started_at"], runs[1]["started_at"]]
        assert [mark["text"] for mark in marks] == ["restart 09:50", "restart 10:10"]
        plot = state["plot"]
        drawn = [
            ink(page, "accent", x - 1, plot["candleBottom"] - 60, x + 1, plot["candleBottom"])
            for x in [mark["x"] for mark in marks] + [state["columns"][5][1]]
        ]
        assert drawn[0] > 0 and drawn[1] > 0 and drawn[2] == 0  # the first run's start has no mark
        assert page.evaluate("(runs) => chartHarness.call('setRuns', runs)", runs[:1])["restarts"] == []


@pytest.mark.parametrize(("hour", "crosses"), [(22, True), (9, False)])
def test_time_axis_dates_days_across_midnight(
    chromium: Any, harness_page: tuple[str, str], hour: int, crosses: bool
) -> None:
    rows = make_candles(MORNING + (hour - 8) * 3600, 100, 64000, 40, tf=300)
    midnight = MORNING + 16 * 3600  # May 2, 00:00 in Berlin
    with open_chart(chromium, harness_page, 1280) as page:
        state = show(page, series(rows, tf=300))
    labels = state["timeLabels"]
    assert len(labels) >= 4
    for a, b in pairwise(labels):
        assert b["x"] - a["x"] > 8 * max(len(a["text"]), len(b["text"])) / 2, (a, b)
    dated = [label for label in labels if label["withDate"]]
    if crosses:
        assert dated[0] == labels[0] and "May 1" in labels[0]["text"]
        assert any(label["time"] == midnight and label["text"] == "May 2 00:00" for label in dated), labels
    else:
        assert dated == [] and not any("May" in label["text"] for label in labels)


@pytest.mark.parametrize("scale", [1, 2])
def test_fills_its_host_at_every_width_and_pixel_ratio(
    chromium: Any, harness_page: tuple[str, str], scale: int
) -> None:
    rows = make_candles(MORNING, 400, 64000, 40)
    canvas_js = "() => [...document.querySelectorAll('.candle-chart canvas')].map((c) => [c.width, c.height])"
    with open_chart(chromium, harness_page, 1280, device_scale_factor=scale) as page:
        show(page, series(rows))
        def fills(seen: tuple[dict[str, Any], dict[str, float], list[list[int]]]) -> bool:
            state, box, canvases = seen
            plot = state["plot"]
            return bool(state["size"]["width"] == pytest.approx(box["width"]) and state["size"]["dpr"] == scale
                        and canvases == [[round(box["width"] * scale), round(box["height"] * scale)]] * 2
                        and state["view"]["follow"] and plot["right"] - 60 < state["columns"][-1][1] < plot["right"]
                        and 20 <= state["visible"] <= 160 and len(state["priceLabels"]) >= 3
                        and all(plot["left"] <= label["x"] <= plot["right"] for label in state["timeLabels"])
                        and len({label["text"] for label in state["priceLabels"]}) == len(state["priceLabels"]))

        for width in (1920, 375, 320):
            page.set_viewport_size({"width": width, "height": 900})
            # The chart learns its new size from its ResizeObserver.
            eventually(lambda: (state_of(page), page.locator("#host").bounding_box(), page.evaluate(canvas_js)), fills,
                       f"the chart filling its host {width} px wide")


def test_older_candles_are_asked_for_past_the_first_held(chromium: Any, harness_page: tuple[str, str]) -> None:
    rows = make_candles(MORNING, 600, 64000, 40)
    with open_chart(chromium, harness_page, 1280) as page:
        state = show(page, series(rows[400:]))
        page.evaluate("(rows) => { chartHarness.older = rows; }", rows[:400])
        assert page.evaluate("() => chartHarness.olderCalls") == []
        left, top = host_origin(page)
        y = top + plot_centre(state)[1]

        def drag_right() -> None:
            page.mouse.move(left + 100, y)
            page.mouse.down()
            page.mouse.move(left + 700, y, steps=5)
            page.mouse.up()

        older_calls = "() => chartHarness.olderCalls"
        drag_right()
        # The view past the first candle held asks for older ones; they are the chart's once they come.
        calls = eventually(lambda: page.evaluate(older_calls), lambda calls: len(calls) > 0, "a page of older candles asked for")
        assert calls[0][:3] == ["BTC-USD", "1m", rows[400][0]] and calls[0][3] >= 100
        drawn(page, lambda loaded: not loaded["loading"] and loaded["held"] == 200 + calls[0][3] and not loaded["exhausted"],
              "the older page held")
        drags = [1]

        def dragged_again() -> dict[str, Any]:
            drags.append(1)
            drag_right()
            return state_of(page)

        # Dragged on until no older candles come (a drag asks for a page once the view reaches past the first held).
        last = eventually(dragged_again, lambda state: state["exhausted"], "all the history held")
        calls = page.evaluate(older_calls)
        assert last["held"] == len(rows) and calls[-1][2] == rows[0][0] and len(drags) <= 13, (last["held"], calls, len(drags))
        assert len(calls) == len({call[2] for call in calls})  # never the same page twice
        held = rows[-1][0] + 60 - rows[0][0]
        for _ in range(10):  # with all history held, zooming out stops a little past it
            page.mouse.wheel(0, 400)
        drawn(page, lambda state: held < state["view"]["span"] <= 1.25 * held, "zoomed out to a little past all the history")


def test_far_zoom_draws_one_column_per_pixel(chromium: Any, harness_page: tuple[str, str]) -> None:
    rows = make_candles(MORNING, 20000, 64000, 30)
    with open_chart(chromium, harness_page, 1920) as page:
        state = show(page, series(rows))
        left, top = host_origin(page)
        page.mouse.move(left + state["plot"]["right"] - 10, top + plot_centre(state)[1])
        for _ in range(30):
            page.mouse.wheel(0, 300)
        far = drawn(page, lambda state: state["merged"] and state["visible"] >= 10000, "ten thousand candles and more in view")
        times = page.evaluate("() => chartHarness.timeLiveRenders(60)")
    columns = far["columns"]
    assert len(columns) <= far["plot"]["right"] - far["plot"]["left"]
    assert all(b[1] > a[1] for a, b in pairwise(columns)) and sum(c[2] for c in columns) == far["visible"]
    print(
        f"live render of {far['visible']} candles in {len(columns)} columns: "
        f"median {sorted(times)[len(times) // 2]:.2f} ms, max {max(times):.2f} ms"
    )


@pytest.mark.parametrize("theme", ["light", "dark"])
@pytest.mark.parametrize("width", [375, 1280])
def test_looks_right_in_both_themes(
    chromium: Any, harness_page: tuple[str, str], tmp_path: Path, width: int, theme: str
) -> None:
    rows = make_candles(MORNING, 300, 64000, 40)
    trades = trades_on(rows, [(k, "buy" if k % 3 else "sell") for k in range(150, 300, 7)])
    runs = [
        {"run": 1, "started_at": MORNING, "ended_at": None},
        {"run": 2, "started_at": rows[-50][0], "ended_at": None},
    ]
    other = "dark" if theme == "light" else "light"
    with open_chart(chromium, harness_page, width, other, device_scale_factor=2) as page:
        state = show(page, series(rows, trades=trades, runs=runs))
        stale = page.evaluate("() => harnessColorsOf()")
        page.evaluate("(name) => chartHarness.theme(name)", theme)
        left, top = host_origin(page)
        page.mouse.move(left + state["plot"]["right"] * 0.6, top + 100)
        settle(page)
        page.locator(".panel").screenshot(path=str(tmp_path / f"candles-{theme}-{width}.png"))
        plot = state["plot"]
        area = (plot["left"], plot["top"], plot["right"], plot["candleBottom"])
        for name in ("up", "down"):  # drawn in this theme's colours (the other's only in blended edges)
            drawn = ink(page, name, *area)
            assert drawn > 500 and ink(page, stale[name], *area) < drawn / 100, name


def test_payload_text_stays_text(chromium: Any, harness_page: tuple[str, str]) -> None:
    with open_chart(chromium, harness_page, 375) as page:
        state = show(page, series(make_candles(MORNING, 50, 1.5, 0.01), symbol=MARKUP))
        assert MARKUP in state["description"]
        assert MARKUP in page.locator(".candle-chart-plot").get_attribute("aria-label")
        assert page.evaluate("() => [document.querySelectorAll('#host img').length, window.__injected]") == [0, None]
        page.evaluate("() => chartHarness.chart.destroy()")
        assert page.evaluate("() => document.getElementById('host').childElementCount") == 0
