"""The dashboard page in headless Chromium against the demo and a plain
server: layout at phone to desktop widths in both themes, the same figures in
tabs opened at different times, trade markers, the crosshair read-out, the
position/trade/equity/log widgets, gap handling and text-only rendering."""

from __future__ import annotations

import json
import re
import time
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import pytest

sync_api = pytest.importorskip("playwright.sync_api", reason="Playwright for Python is not installed")

from server_support import CHROMIUM, WAIT_MS, DemoProcess, MakeServer, running_demo, wait_for, wait_for_connection  # noqa: E402
from velmaris.dashboard.server import DashboardServer  # noqa: E402

pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="no chromium on PATH (Debian package 'chromium')")

WIDTHS = [320, 375, 768, 1280]
THEMES = ["light", "dark"]
# How long the second tab opens after the first one.
TAB_GAP_SECONDS = 10.0
LONG_SYMBOL = "PERPETUAL-FUTURES-VERY-LONG-NAME-USDT"
MARKUP = "<img src=x onerror=\"window.__injected = 1\"><script>window.__injected = 2</script>"
BACKGROUNDS = {"light": "rgb(243, 245, 249)", "dark": "rgb(11, 16, 32)"}

SUMMARY_JS = "() => window.velmarisDashboard.summary()"
# The page's own summary and the server's, read at one moment.
BOTH_SUMMARIES_JS = """async () => {
    const state = await (await fetch('/api/state', {cache: 'no-store'})).json();
    return [window.velmarisDashboard.summary(), state.summary];
}"""
ROWS_JS = """() => Array.from(document.querySelectorAll('#symbol-rows tr')).map(tr => ({
    symbol: tr.querySelector('.sym-name').textContent,
    price: tr.querySelector('.price').textContent,
    change: tr.querySelector('.change').textContent,
    updates: tr.querySelector('.count').textContent,
    low: tr.querySelector('.low').textContent,
    high: tr.querySelector('.high').textContent,
    points: document.querySelector(`#charts figure[data-symbol="${CSS.escape(tr.dataset.symbol)}"] canvas`).dataset.points,
}))"""
LAYOUT_JS = """() => ({
    scrollWidth: document.documentElement.scrollWidth,
    bodyWidth: document.body.scrollWidth,
    innerWidth: window.innerWidth,
    tables: Array.from(document.querySelectorAll('.table-wrap')).map(wrap => ({
        id: wrap.id,
        overflows: wrap.scrollWidth > wrap.clientWidth + 1,
        marked: wrap.classList.contains('scrolls'),
        hinted: wrap.nextElementSibling.classList.contains('scroll-hint') && wrap.nextElementSibling.offsetParent !== null,
        inside: wrap.getBoundingClientRect().right <= window.innerWidth + 0.5,
    })),
    background: getComputedStyle(document.body).backgroundColor,
})"""
WIDGETS_JS = """() => ({
    positions: Array.from(document.querySelectorAll('#position-rows tr')).map(tr => tr.textContent),
    trades: Array.from(document.querySelectorAll('#trade-rows tr')).map(tr => tr.textContent),
    equityPoints: Number(document.getElementById('equity-canvas').dataset.points),
    equityValue: document.getElementById('equity-value').textContent,
    logs: Array.from(document.querySelectorAll('#log-lines li'))
        .map(li => li.dataset.level + ' ' + li.querySelector('.msg').textContent),
})"""


@contextmanager
def open_page(
    browser: Any, url: str, width: int = 1280, theme: str = "light", tolerate: str | None = None, **options: Any
) -> Iterator[Any]:
    """A page in its own context that fails the test on any script or console
    error (a Content-Security-Policy violation is reported as one), except
    console messages containing `tolerate`."""
    context = browser.new_context(
        viewport={"width": width, "height": 900}, color_scheme=theme, locale="en-US", **options
    )
    page = context.new_page()
    problems: list[str] = []
    page.on("pageerror", lambda error: problems.append(f"page error: {error}"))
    page.on("console", lambda message: problems.append(f"console: {message.text}") if message.type == "error" else None)
    try:
        page.goto(url)
        wait_for_connection(page, "live")
        yield page
    finally:
        context.close()
    assert [problem for problem in problems if tolerate is None or tolerate not in problem] == []


@pytest.fixture(scope="module")
def demo(tmp_path_factory: pytest.TempPathFactory) -> Iterator[tuple[DemoProcess, str]]:
    args = ["--port", "0", "--symbols", f"BTC-USD,ETH-USD,{LONG_SYMBOL}"]
    with running_demo(args, tmp_path_factory.mktemp("demo")) as process:
        url, _ = process.wait_for_url()
        yield process, url


def widgets_filled(page: Any) -> bool:
    widgets = page.evaluate(WIDGETS_JS)
    return bool(widgets["positions"] and widgets["trades"] and widgets["logs"] and widgets["equityPoints"] >= 2)


@pytest.mark.parametrize("theme", THEMES)
@pytest.mark.parametrize("width", WIDTHS)
def test_layout_fits_every_width_in_both_themes(
    chromium: Any, demo: tuple[DemoProcess, str], tmp_path: Path, width: int, theme: str
) -> None:
    with open_page(chromium, demo[1], width, theme) as page:
        wait_for(lambda: widgets_filled(page), "positions, trades, equity and log lines")
        page.wait_for_timeout(300)  # let the frame with the latest figures paint
        layout = page.evaluate(LAYOUT_JS)
        assert layout["scrollWidth"] <= layout["innerWidth"] and layout["bodyWidth"] <= layout["innerWidth"], layout
        for table in layout["tables"]:
            # A table wider than its panel scrolls inside it, and says so.
            assert table["inside"], table
            assert table["marked"] == table["overflows"] and table["hinted"] == table["overflows"], table
        if width <= 375:
            assert any(table["overflows"] for table in layout["tables"]), "narrow screens should scroll some table"
        assert layout["background"] == BACKGROUNDS[theme]

        # A long symbol is cut short on screen, with its full name at hand.
        name = page.locator(f'#symbol-rows tr[data-symbol="{LONG_SYMBOL}"] .sym-name')
        assert name.text_content() == LONG_SYMBOL and name.get_attribute("title") == LONG_SYMBOL
        assert name.evaluate("node => node.scrollWidth > node.clientWidth")
        page.screenshot(path=str(tmp_path / f"dashboard-{width}-{theme}.png"), full_page=True)


def test_theme_switch_overrides_the_system_and_is_remembered(chromium: Any, demo: tuple[DemoProcess, str]) -> None:
    with open_page(chromium, demo[1], 375, "dark") as page:
        background = lambda: page.evaluate("() => getComputedStyle(document.body).backgroundColor")  # noqa: E731
        assert background() == BACKGROUNDS["dark"] and page.text_content("#theme") == "Theme: auto"
        page.click("#theme")
        assert background() == BACKGROUNDS["light"] and page.text_content("#theme") == "Theme: light"
        page.reload()
        wait_for_connection(page, "live")
        assert background() == BACKGROUNDS["light"]
        page.click("#theme")
        assert background() == BACKGROUNDS["dark"]
        page.click("#theme")  # back to following the system
        assert background() == BACKGROUNDS["dark"] and page.text_content("#theme") == "Theme: auto"


def same_moment(first: Any, second: Any, timeout: float = WAIT_MS / 1000) -> tuple[Any, Any]:
    """Reads the two tabs' summaries until both are at the same seq."""
    deadline = time.monotonic() + timeout
    while True:
        one, two = first.evaluate(SUMMARY_JS), second.evaluate(SUMMARY_JS)
        if one["seq"] == two["seq"]:
            return one, two
        assert time.monotonic() < deadline, "the tabs never showed the same seq"
        time.sleep(0.02)


def comparable(summary: dict[str, Any]) -> dict[str, Any]:
    # A plain message's time is when it arrived, which each tab sees a little
    # apart from the server; every other time comes from the payload.
    copy = json.loads(json.dumps(summary))
    if copy.get("message"):
        copy["message"].pop("time")
    return copy


POSITION_FIELDS = ("symbol", "qty", "avg_price", "unrealised_pnl", "time", "seq")


def as_the_page_models(servers: dict[str, Any], mine: dict[str, Any]) -> dict[str, Any]:
    """The server's summary cut to what this page re-derives from events (the
    server's summary carries more: candles, the trader's figures)."""
    cut = {key: servers[key] for key in mine}
    cut["positions"] = [{key: row[key] for key in POSITION_FIELDS} for row in servers["positions"]]
    return cut


def test_two_tabs_opened_apart_show_the_same_figures(chromium: Any, demo: tuple[DemoProcess, str]) -> None:
    url = demo[1]
    with open_page(chromium, url) as early:
        time.sleep(TAB_GAP_SECONDS)
        with open_page(chromium, url) as late:
            wait_for(lambda: late.evaluate(SUMMARY_JS)["seq"] > 0, "data in the late tab")
            one, two = same_moment(early, late)
            assert comparable(one) == comparable(two)
            assert one["symbols"][0]["updates"] >= 8

            # What the page shows agrees too, cell by cell.
            deadline = time.monotonic() + WAIT_MS / 1000
            while True:
                before = early.get_attribute("body", "data-seq"), late.get_attribute("body", "data-seq")
                rows = early.evaluate(ROWS_JS), late.evaluate(ROWS_JS)
                after = early.get_attribute("body", "data-seq"), late.get_attribute("body", "data-seq")
                if len({*before, *after}) == 1:
                    break
                assert time.monotonic() < deadline, "the tabs never showed the same seq"
            assert rows[0] == rows[1]
            assert all(re.fullmatch(r"[+-]?\d+\.\d\d %[+-]?[\d,]+\.\d+", row["change"]) for row in rows[0]), rows[0]

        # The early tab applied thousands of live events; the server built its
        # summary from the same payloads. Same rules, same result.
        while True:
            mine, servers = early.evaluate(BOTH_SUMMARIES_JS)
            if mine["seq"] == servers["seq"]:
                break
        assert comparable(mine) == comparable(as_the_page_models(servers, mine))


def test_positions_trades_equity_and_log_widgets_fill_from_their_payloads(
    chromium: Any, demo: tuple[DemoProcess, str]
) -> None:
    with open_page(chromium, demo[1]) as page:
        wait_for(lambda: widgets_filled(page), "positions, trades, equity and log lines")
        widgets = page.evaluate(WIDGETS_JS)
        assert all(re.search(r"(Long|Short|Flat)", row) for row in widgets["positions"]), widgets
        assert all(re.search(r"(Buy|Sell)", row) and "demo-" in row for row in widgets["trades"]), widgets
        assert re.fullmatch(r"[\d,]+\.\d\d", widgets["equityValue"]), widgets
        assert any(line.startswith("info ") and (" bought " in line or " sold " in line) for line in widgets["logs"])

        # The level filter hides what is below the chosen level.
        page.select_option("#log-level", "40")
        levels = page.evaluate("() => Array.from(document.querySelectorAll('#log-lines li'), li => li.dataset.level)")
        assert all(level in ("error", "critical") for level in levels), levels


@pytest.fixture
def server(make_server: MakeServer) -> DashboardServer:
    server = make_server(bot_id="page-bot", symbols=["BTC-USD"])
    server.start()
    return server


def publish_ticks(server: DashboardServer, start: float, prices: list[float]) -> None:
    for offset, price in enumerate(prices):
        server.publish({"symbol": "BTC-USD", "price": price, "time": start + offset})


def markers(page: Any) -> int:
    return int(page.get_attribute('#charts figure[data-symbol="BTC-USD"] canvas', "data-markers") or 0)


def test_a_published_trade_is_marked_on_the_price_line(chromium: Any, server: DashboardServer) -> None:
    start = time.time() - 30
    publish_ticks(server, start, [100.0, 101.0, 102.0, 101.5, 103.0])
    assert server.url is not None
    with open_page(chromium, server.url) as page:
        wait_for(lambda: page.get_attribute('#charts canvas', "data-points") == "5", "five points")
        assert markers(page) == 0
        server.publish({"kind": "trade", "symbol": "BTC-USD", "side": "buy", "qty": 1, "price": 101.0, "time": start + 1})
        wait_for(lambda: markers(page) == 1, "a trade marker")
        # A trade in another symbol is not drawn on this chart.
        server.publish({"kind": "trade", "symbol": "ETH-USD", "side": "sell", "qty": 1, "price": 10.0, "time": start + 2})
        server.publish({"kind": "trade", "symbol": "BTC-USD", "side": "sell", "qty": 1, "price": 103.0, "time": start + 4})
        wait_for(lambda: markers(page) == 2, "a second marker")
        # A late tab draws the same markers from the summary.
        with open_page(chromium, server.url) as late:
            wait_for(lambda: markers(late) == 2, "markers in a late tab")


READOUT = '#charts figure[data-symbol="BTC-USD"] .readout'


@pytest.mark.parametrize("touch", [False, True], ids=["pointer", "finger"])
def test_the_read_out_shows_time_and_price_under_the_pointer(chromium: Any, server: DashboardServer, touch: bool) -> None:
    start = float(int(time.time()) - 60)
    prices = [100.0, 104.5, 99.25, 101.0, 102.75, 103.5, 98.0, 100.5, 101.25, 102.0, 99.5, 100.0]
    publish_ticks(server, start, prices)
    assert server.url is not None
    options = {"has_touch": True, "is_mobile": True} if touch else {}
    with open_page(chromium, server.url, 375 if touch else 1280, **options) as page:
        canvas = page.locator('#charts figure[data-symbol="BTC-USD"] canvas')
        wait_for(lambda: canvas.get_attribute("data-points") == str(len(prices)), "all points")
        assert page.locator(READOUT).is_hidden()
        box = canvas.bounding_box()
        assert box is not None
        x, y = box["x"] + box["width"] * 0.35, box["y"] + box["height"] / 2
        if touch:
            page.touchscreen.tap(x, y)
        else:
            page.mouse.move(x, y)
        wait_for(lambda: page.locator(READOUT).is_visible(), "the read-out")
        text = page.text_content(READOUT) or ""
        times = page.evaluate(
            """(times) => times.map(t => new Date(t * 1000).toLocaleTimeString(undefined,
                {hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23'}))""",
            [start + i for i in range(len(prices))],
        )
        pairs = {f"{t}  {p:,.2f}" for t, p in zip(times, prices, strict=True)}
        assert text in pairs, (text, pairs)
        # Points on the left third of the chart, not the newest one.
        assert text != f"{times[-1]}  {prices[-1]:,.2f}"


def test_payload_text_is_shown_as_text_in_every_widget(chromium: Any, server: DashboardServer) -> None:
    assert server.url is not None
    with open_page(chromium, server.url, 768) as page:
        server.publish({"symbol": MARKUP, "price": 1.0, "note": MARKUP})
        server.publish({"kind": "trade", "symbol": MARKUP, "side": "buy", "qty": 1, "price": 1.0, "id": MARKUP})
        server.publish({"kind": "position", "symbol": MARKUP, "qty": 1, "avg_price": 1.0})
        server.publish({"kind": "log", "level": "error", "message": MARKUP})
        server.publish({"kind": "account", "equity": 5.0, "note": MARKUP})
        wait_for(lambda: widgets_filled_once(page), "every widget")
        texts = page.evaluate(
            """() => [
                document.querySelector('#symbol-rows tr:last-child .sym-name').textContent,
                document.querySelector('#symbol-rows tr:last-child .details').textContent,
                document.querySelector('#trade-rows tr').lastChild.textContent,
                document.querySelector('#position-rows .sym-name').textContent,
                document.querySelector('#log-lines .msg').textContent,
                document.querySelector('#charts figure:last-child .sym-name').textContent,
            ]"""
        )
        assert texts[:1] + texts[2:] == [MARKUP] * 5 and MARKUP in texts[1]
        assert MARKUP in (page.text_content("#latest-raw") or "").replace('\\"', '"')
        page.wait_for_timeout(200)  # time for an injected image to fail and fire
        assert page.evaluate("window.__injected") is None
        assert page.locator("main img, main script").count() == 0


def widgets_filled_once(page: Any) -> bool:
    widgets = page.evaluate(WIDGETS_JS)
    return bool(widgets["positions"] and widgets["trades"] and widgets["logs"] and widgets["equityPoints"] >= 1)


@pytest.mark.parametrize("missed", ["gap event", "id jump"])
def test_missed_events_make_the_page_reread_the_state(chromium: Any, server: DashboardServer, missed: str) -> None:
    """A stream that reports missed events (or skips ids) must not be trusted
    past that point: the page takes a fresh snapshot instead."""
    server.publish({"symbol": "BTC-USD", "price": 500.0})  # seq 1, the truth
    fake = "id: 2\ndata: " + json.dumps({"symbol": "FAKE-1", "price": 1}) + "\n\n"
    if missed == "gap event":
        fake += 'event: gap\ndata: {"first":3,"last":3}\n\n'
    else:
        fake += "id: 4\ndata: " + json.dumps({"symbol": "FAKE-2", "price": 2}) + "\n\n"
    served = []

    def stream(route: Any) -> None:
        if served:
            route.continue_()
            return
        served.append(route.request.url)
        route.fulfill(status=200, headers={"Content-Type": "text/event-stream"}, body="retry: 60000\n\n" + fake)

    assert server.url is not None
    context = chromium.new_context(viewport={"width": 1280, "height": 900}, locale="en-US")
    try:
        page = context.new_page()
        state_reads: list[float] = []
        page.on("request", lambda request: state_reads.append(time.monotonic()) if "/api/state" in request.url else None)
        page.route("**/api/events*", stream)
        page.goto(server.url)
        # Playwright runs the route handler only while this thread waits in it.
        page.wait_for_function(
            "() => document.getElementById('conn').dataset.state === 'live' && window.velmarisDashboard.summary().seq === 1"
            " && !Array.from(document.querySelectorAll('#symbol-rows .sym-name'), n => n.textContent).includes('FAKE-1')",
            timeout=WAIT_MS,
        )
        page.wait_for_timeout(300)
        assert len(state_reads) == 2 and len(served) == 1
        symbols = page.evaluate("() => Array.from(document.querySelectorAll('#symbol-rows .sym-name'), n => n.textContent)")
        assert "FAKE-2" not in symbols
        summary = page.evaluate(SUMMARY_JS)
        assert [s["symbol"] for s in summary["symbols"]] == ["BTC-USD"] and summary["seq"] == 1
        # Re-read at once, not after a reconnect delay.
        assert state_reads[1] - state_reads[0] < 0.9
    finally:
        context.close()


def test_the_range_selector_narrows_every_chart(chromium: Any, server: DashboardServer) -> None:
    end = float(int(time.time()))
    for minute in range(121):  # two hours, one price a minute
        server.publish({"symbol": "BTC-USD", "price": 100.0 + minute % 7, "time": end - 7200 + 60 * minute})
    for minute in range(121):
        server.publish({"kind": "account", "equity": 1000.0 + minute, "time": end - 7200 + 60 * minute})
    assert server.url is not None
    with open_page(chromium, server.url) as page:
        canvases = '#charts canvas, #equity-canvas'
        points_js = "nodes => nodes.map(n => Number(n.dataset.points))"
        counts = lambda: page.eval_on_selector_all(canvases, points_js)  # noqa: E731
        wait_for(lambda: counts() == [121, 121], "the whole session")
        # A range keeps the points inside it plus the one before, so the line enters from the left.
        for label, expected in [("1 h", 62), ("5 min", 7), ("Session", 121)]:
            page.click(f"#ranges button:text-is('{label}')")
            wait_for(lambda expected=expected: counts() == [expected, expected], f"the {label} range")
            assert page.get_attribute(f"#ranges button:text-is('{label}')", "aria-pressed") == "true"


def test_a_lost_connection_greys_the_figures_out_with_their_age(
    chromium: Any, server: DashboardServer, tmp_path: Path
) -> None:
    server.publish({"symbol": "BTC-USD", "price": 42.0})
    assert server.url is not None
    # The browser reports each refused reconnection attempt on the console.
    with open_page(chromium, server.url, 375, tolerate="net::ERR_CONNECTION_REFUSED") as page:
        assert page.locator("#stale").is_hidden()
        server.stop()
        wait_for_connection(page, "reconnecting")
        page.wait_for_function("() => /\\d+ s ago/.test(document.getElementById('stale-text').textContent)", timeout=WAIT_MS)
        assert page.locator("#stale").is_visible()
        assert page.evaluate("() => document.body.classList.contains('stale')")
        assert page.evaluate("() => getComputedStyle(document.querySelector('main')).filter") == "grayscale(1)"
        assert "Disconnected" in (page.text_content("#stale-text") or "")
        assert page.evaluate(ROWS_JS)[0]["price"] == "42.00"  # the figures stay, marked stale
        page.screenshot(path=str(tmp_path / "dashboard-disconnected-375.png"), full_page=True)
        server.start()
        wait_for_connection(page, "live")
        assert page.locator("#stale").is_hidden()
        assert not page.evaluate("() => document.body.classList.contains('stale')")
