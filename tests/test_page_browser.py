"""The dashboard page in headless Chromium against the demo and a plain
server: layout from phone to desktop widths in both themes with every money
figure in view, axe-core, tabs agreeing exactly with the server's summary,
prices of small symbols, live unrealised P&L, the main chart's candles,
text-only rendering, missed deltas and a new server instance."""

from __future__ import annotations

import json
import re
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

sync_api = pytest.importorskip("playwright.sync_api", reason="Playwright for Python is not installed")

from server_support import (  # noqa: E402
    CHROMIUM,
    WAIT_MS,
    DemoProcess,
    MakeServer,
    eventually,
    open_page,
    port_of,
    request,
    running_demo,
    wait_for,
)
from velmaris.dashboard.server import DashboardServer  # noqa: E402

pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="no chromium on PATH (Debian package 'chromium')")

WIDTHS = [320, 375, 768, 1280]
THEMES = ["light", "dark"]
TAB_GAP_SECONDS = 8.0
LONG_SYMBOL = "PERPETUAL-FUTURES-VERY-LONG-NAME-USDT"
MARKUP = "<img src=x onerror=\"window.__injected = 1\"><script>window.__injected = 2</script>"
BACKGROUNDS = {"light": "rgb(243, 245, 249)", "dark": "rgb(11, 16, 32)"}

SUMMARY_JS = "() => window.velmarisDashboard.summary()"
CHART_JS = "() => window.velmarisDashboard.chart()"
# The page's document and the server's, read at one moment.
BOTH_SUMMARIES_JS = """async () => {
    const server = await (await fetch('/api/summary', {cache: 'no-store'})).json();
    return [window.velmarisDashboard.summary(), server];
}"""
# What a trader reads, cell by cell (ages left out: they tick).
SHOWN_JS = """() => ({
    seq: document.body.dataset.seq,
    cards: Array.from(document.querySelectorAll('.sym-card'), c => [c.dataset.symbol,
        c.querySelector('.sym-card-price').textContent, c.querySelector('.sym-card-change').textContent,
        c.querySelector('.sym-card-range').textContent]),
    figures: Array.from(document.querySelectorAll('.figures .card-value'), n => n.textContent).slice(0, 5),
    positions: Array.from(document.querySelectorAll('#position-rows tr'), tr =>
        Array.from(tr.cells, td => td.querySelector('.bot-value') ? td.querySelector('.bot-value').textContent : td.textContent)),
    pnl: Array.from(document.querySelectorAll('#pnl tr'), tr => Array.from(tr.cells, td => td.textContent)),
    trades: Array.from(document.querySelectorAll('#trade-rows tr'), tr => tr.textContent),
})"""
# Every money cell and figure on screen, horizontally inside the window and
# rendered; every table row showing every column; nothing scrolling sideways.
LAYOUT_JS = """() => {
    const inside = (node) => { const box = node.getBoundingClientRect();
        return box.width > 0 && box.left >= -0.5 && box.right <= innerWidth + 0.5; };
    const sideways = Array.from(document.querySelectorAll('body *')).filter(node => {
        const style = getComputedStyle(node);
        return /(auto|scroll)/.test(style.overflowX) && node.scrollWidth > node.clientWidth + 1;
    }).map(node => node.id || node.className);
    const tables = Array.from(document.querySelectorAll('table:not([hidden])')).map(table => {
        const columns = table.tHead.rows[0].cells.length;
        const row = table.tBodies[0].rows[0];
        return {id: table.id, columns, shown: row ? Array.from(row.cells).filter(inside).length : null};
    });
    const money = Array.from(document.querySelectorAll('.money, .card-value, .sym-card-price'));
    return {
        scrollWidth: document.documentElement.scrollWidth, innerWidth, sideways, tables,
        money: money.length, moneyOutside: money.filter(node => !inside(node)).map(node => node.className + ' ' + node.textContent),
        background: getComputedStyle(document.body).backgroundColor,
        h1: Array.from(document.querySelectorAll('h1'), h => h.textContent),
    };
}"""


@pytest.fixture(scope="module")
def demo(tmp_path_factory: pytest.TempPathFactory) -> Iterator[tuple[DemoProcess, str]]:
    args = ["--port", "0", "--symbols", f"BTC-USD,ETH-USD,{LONG_SYMBOL}"]
    with running_demo(args, tmp_path_factory.mktemp("demo")) as process:
        url, _ = process.wait_for_url()
        yield process, url


def tables_filled(page: Any) -> bool:
    return bool(page.evaluate("""() => ['position-rows', 'pnl-rows', 'trade-rows', 'log-lines']
        .every(id => document.getElementById(id).children.length > 0)"""))


def fits(layout: dict[str, Any]) -> bool:
    """Nothing wider than the window, every money figure inside it, no column lost (rows become cards)."""
    return layout["scrollWidth"] <= layout["innerWidth"] and layout["moneyOutside"] == [] and all(
        table["shown"] in (None, table["columns"]) for table in layout["tables"])


@pytest.mark.parametrize("theme", THEMES)
@pytest.mark.parametrize("width", WIDTHS)
def test_every_figure_fits_every_width_in_both_themes(
    chromium: Any, demo: tuple[DemoProcess, str], tmp_path: Path, width: int, theme: str
) -> None:
    with open_page(chromium, demo[1], width, theme) as page:
        wait_for(lambda: tables_filled(page), "positions, P&L, trades and log lines")
        eventually(lambda: page.evaluate(LAYOUT_JS), lambda layout: fits(layout) and layout["sideways"] == []
                   and layout["money"] >= 20 and layout["background"] == BACKGROUNDS[theme]
                   and layout["h1"] == ["velmaris-demo"], "every figure of the demo inside the window")
        # A long symbol is cut short on screen, with its full name at hand.
        name = page.locator(f'.sym-card[data-symbol="{LONG_SYMBOL}"] .sym-name')
        eventually(lambda: (name.text_content(), name.get_attribute("title")), lambda shown: shown == (LONG_SYMBOL,) * 2,
                   "the long symbol's full name")
        page.screenshot(path=str(tmp_path / f"dashboard-{width}-{theme}.png"), full_page=True)


@pytest.mark.parametrize("width", [768, 820, 900, 1024])
def test_the_widest_position_rows_fit_tablet_widths(chromium: Any, make_server: MakeServer, width: int) -> None:
    """A long symbol, large figures and the bot's own figure with its age: the
    widest a position row gets, at widths between phones and desktops."""
    server = make_server(bot_id="wide-bot", symbols=[LONG_SYMBOL, "BTC-USD"])
    server.start()
    for symbol, price in ((LONG_SYMBOL, 1234567.891), ("BTC-USD", 64012.5)):
        server.publish({"symbol": symbol, "price": price})
        server.publish({"kind": "trade", "symbol": symbol, "side": "sell", "qty": 123.456789, "price": price, "fee": 1234.5})
        server.publish({"kind": "position", "symbol": symbol, "qty": -123.456789, "avg_price": price * 0.99,
                        "unrealised_pnl": -1234567.89})
    server.publish({"kind": "account", "equity": 98765432.1, "balance": 98000000, "realised_pnl": -1234567.8})
    assert server.url is not None
    with open_page(chromium, server.url, width) as page:
        wait_for(lambda: page.locator("#position-rows .bot-age").count() == 2, "both positions with the bot's figure")
        eventually(lambda: page.evaluate(LAYOUT_JS), fits, "the widest rows inside the window")


@pytest.mark.parametrize("theme", THEMES)
@pytest.mark.parametrize("width", [1280, 375])
def test_axe_finds_nothing_serious(chromium: Any, demo: tuple[DemoProcess, str], width: int, theme: str) -> None:
    from axe_playwright_python.sync_playwright import Axe

    def serious(page: Any) -> list[Any]:
        return [(v["id"], [n["target"] for n in v["nodes"]][:3]) for v in Axe().run(page).response["violations"]
                if v["impact"] in ("serious", "critical")]

    with open_page(chromium, demo[1], width, theme) as page:
        wait_for(lambda: tables_filled(page), "positions, P&L, trades and log lines")
        eventually(lambda: serious(page), lambda found: found == [], "no serious finding of axe", timeout=30)


def test_theme_switch_overrides_the_system_and_is_remembered(chromium: Any, demo: tuple[DemoProcess, str]) -> None:
    with open_page(chromium, demo[1], 375, "dark") as page:
        background = lambda: page.evaluate("() => getComputedStyle(document.body).backgroundColor")  # noqa: E731
        assert background() == BACKGROUNDS["dark"] and page.text_content("#theme") == "Theme: auto"
        page.click("#theme")
        assert background() == BACKGROUNDS["light"] and page.text_content("#theme") == "Theme: light"
        page.reload()
        page.wait_for_function("() => document.getElementById('conn').dataset.state === 'live'", timeout=WAIT_MS)
        eventually(background, lambda shown: shown == BACKGROUNDS["light"], "the remembered theme")
        page.click("#theme")
        assert background() == BACKGROUNDS["dark"]
        page.click("#theme")  # back to following the system
        assert background() == BACKGROUNDS["dark"] and page.text_content("#theme") == "Theme: auto"


def without_publish_age(document: dict[str, Any]) -> dict[str, Any]:
    copy = json.loads(json.dumps(document))
    copy["liveness"].pop("publish_age")
    return copy


def agree(documents: list[dict[str, Any]]) -> bool:
    """Whether the page's document and the server's, read at one moment, are one."""
    mine, servers = documents
    return bool(mine["seq"] == servers["seq"] and mine["clients"] == servers["clients"]
                and without_publish_age(mine) == without_publish_age(servers))


CHANGE_TEXT = re.compile(r"[+-]?\d[\d.]* % · [+-]?[\d,.]+ since \d\d:\d\d:\d\d")


def test_tabs_opened_apart_agree_with_the_servers_summary(chromium: Any, demo: tuple[DemoProcess, str]) -> None:
    url = demo[1]
    # Each page is the only one of its browser context: neither is a
    # background tab, which would render nothing until shown.
    with open_page(chromium, url) as early:
        time.sleep(TAB_GAP_SECONDS)
        with open_page(chromium, url) as late:
            # The early tab merged thousands of deltas; both hold exactly the server's document.
            for tab in (early, late):
                eventually(lambda tab=tab: tab.evaluate(BOTH_SUMMARIES_JS), agree, "the server's document in a tab")
            # What the two tabs show agrees too, cell by cell (the demo publishes on: read at one seq).
            eventually(lambda: (early.evaluate(SHOWN_JS), late.evaluate(SHOWN_JS)), lambda shown: shown[0] == shown[1]
                       and len(shown[0]["cards"]) == 3 and shown[0]["trades"]
                       and all(CHANGE_TEXT.fullmatch(card[2]) for card in shown[0]["cards"]), "the same cells in both tabs")


@pytest.fixture
def server(make_server: MakeServer) -> DashboardServer:
    server = make_server(bot_id="page-bot", symbols=["BTC-USD"])
    server.start()
    return server


def test_a_small_price_keeps_its_digits_and_its_axis_distinct_labels(chromium: Any, server: DashboardServer) -> None:
    start = float(int(time.time()) - 120)
    prices = [0.0000118, 0.0000121, 0.0000119, 0.0000124, 0.0000117, 0.0000120, 0.0000118, 0.0000113, 0.0000115, 0.0000118]
    for offset, price in enumerate(prices):
        server.publish({"symbol": "PEPE-USD", "price": price, "time": start + offset * 10})
    server.publish({"kind": "position", "symbol": "PEPE-USD", "qty": 1e6, "avg_price": 0.0000112})
    assert server.url is not None
    with open_page(chromium, server.url) as page:
        page.click('.sym-card[data-symbol="PEPE-USD"]')
        wait_for(lambda: (page.evaluate(CHART_JS) or {}).get("held", 0) > 0, "the chart of PEPE-USD")
        card = page.locator('.sym-card[data-symbol="PEPE-USD"]')
        figures = lambda: [card.locator(f".sym-card-{part}").text_content() for part in ("price", "range", "change")] + [  # noqa: E731
            page.locator('#position-rows tr[data-symbol="PEPE-USD"] td[data-label="Avg price"]').text_content()]
        eventually(figures, lambda shown: shown[:2] == ["0.0000118", "low 0.0000113 · high 0.0000124"]
                   and shown[2].startswith("0.00 % · 0.0000000 since") and shown[3] == "0.0000112", "the small price's digits")
        server.publish({"symbol": "PEPE-USD", "price": 0.00001124, "time": start + 100})  # -4.7 %
        eventually(figures, lambda shown: shown[0] == "0.00001124" and shown[2].startswith("-4.75 % · -0.00000056 since"),
                   "the new digit and its change")

        def distinct(labels: list[str]) -> bool:
            return len(labels) >= 3 and len(set(labels)) == len(labels) and not any(re.fullmatch(r"[0.,]*", t) for t in labels)

        eventually(lambda: [label["text"] for label in page.evaluate(CHART_JS)["priceLabels"]], distinct,
                   "distinct price labels on the axis")


def test_unrealised_pnl_follows_the_live_price(chromium: Any, server: DashboardServer) -> None:
    server.publish({"symbol": "BTC-USD", "price": 100.0})
    server.publish({"kind": "position", "symbol": "BTC-USD", "qty": 2, "avg_price": 100.0, "unrealised_pnl": 0.0})
    assert server.url is not None
    with open_page(chromium, server.url) as page:
        row = page.locator('#position-rows tr[data-symbol="BTC-USD"]')
        cells = lambda: [row.locator(f'td[data-label="{label}"]').text_content()  # noqa: E731
                         for label in ("Mark", "Unrealised P&L")] + [page.text_content("#card-unrealised .card-value")]
        for price, expected in [(101.0, ["101.00", "+2.00", "+2.00"]), (105.5, ["105.50", "+11.00", "+11.00"]),
                                (97.25, ["97.25", "-5.50", "-5.50"])]:
            server.publish({"symbol": "BTC-USD", "price": price})
            wait_for(lambda expected=expected: cells() == expected, f"unrealised P&L at {price}")
        # The bot's own figure stays what it said, marked with its age.
        eventually(lambda: (row.locator(".bot-value").text_content(), row.locator(".bot-age").text_content() or ""),
                   lambda shown: shown[0] == "0.00" and re.fullmatch(r"as of \d\d:\d\d:\d\d, (just now|\d+ s ago)", shown[1]),
                   "the bot's own figure with its age")


def test_the_main_chart_draws_the_servers_candles_and_trades(chromium: Any, server: DashboardServer) -> None:
    start = (int(time.time()) // 300 - 7) * 300
    for minute in range(30):
        for second in (5, 35):
            server.publish({"symbol": "BTC-USD", "price": 100.0 + minute % 7 + second / 100, "time": start + 60 * minute + second})
    server.publish({"kind": "trade", "symbol": "BTC-USD", "side": "buy", "qty": 1, "price": 101.0, "time": start + 65})
    assert server.url is not None
    with open_page(chromium, server.url) as page:
        page.click('#timeframes button[data-tf="1m"]')
        # The series is the chart's at once; its frame, with the trade's marker, is drawn in the next animation frame.
        eventually(lambda: page.evaluate(CHART_JS) or {}, lambda state: state.get("held") == 30 and state["visible"] == 30
                   and state["markers"] and state["markers"][0]["side"] == "buy", "thirty 1 min candles with the trade's marker")
        eventually(lambda: page.get_attribute("#csv-candles", "href"),
                   lambda href: href == "/api/candles.csv?symbol=BTC-USD&tf=1m", "the CSV link of the series shown")
        # A live tick updates the newest candle; 5 min candles come from the server too.
        server.publish({"symbol": "BTC-USD", "price": 250.0, "time": start + 60 * 29 + 50})
        wait_for(lambda: page.evaluate(CHART_JS)["plot"]["high"] >= 250.0, "the live tick in the chart")
        page.click('#timeframes button[data-tf="5m"]')
        wait_for(lambda: page.evaluate(CHART_JS)["held"] == 6, "six 5 min candles")
        # Keyboard: the tab list moves with the arrow keys; the plot is focusable and described.
        eventually(lambda: page.get_attribute('#symbol-tabs [aria-selected="true"]', "data-symbol"),
                   lambda symbol: symbol == "BTC-USD", "the symbol's tab selected")
        # The description follows within a second (it is rewritten at most that often).
        described = lambda: page.evaluate(CHART_JS)["description"]  # noqa: E731
        wait_for(lambda: "BTC-USD" in described() and "5m" in described().replace(" ", ""), "the chart described")


def test_payload_text_is_shown_as_text_in_every_widget(chromium: Any, make_server: MakeServer) -> None:
    server = make_server(bot_id=MARKUP, symbols=[])
    server.start()
    assert server.url is not None
    with open_page(chromium, server.url, 375, state="waiting") as page:
        server.publish({"symbol": MARKUP, "price": 1.0, "note": MARKUP})
        server.publish({"kind": "trade", "symbol": MARKUP, "side": "buy", "qty": 1, "price": 1.0, "id": MARKUP})
        server.publish({"kind": "position", "symbol": MARKUP, "qty": 1, "avg_price": 1.0})
        server.publish({"kind": "log", "level": "critical", "message": MARKUP})
        server.publish({"kind": "account", "equity": 5.0, "note": MARKUP})
        wait_for(lambda: tables_filled(page), "every widget")
        texts = """() => ['#bot-id', '.sym-card .sym-name', '#symbol-tabs .tab-name', '#trade-rows .trade-id',
            '#position-rows .sym-name', '#pnl-rows .sym-name', '#log-lines .msg', '.sym-card-details', '#latest-raw']
            .map(selector => document.querySelector(selector)).map(node => node && node.textContent)
            .concat([document.title, document.getElementById('critical').title])"""
        eventually(lambda: page.evaluate(texts), lambda shown: shown[:7] == [MARKUP] * 7 and MARKUP in (shown[7] or "")
                   and MARKUP in (shown[8] or "").replace('\\"', '"') and MARKUP in shown[9] and MARKUP in shown[10],
                   "the payload's text in every widget")
        page.wait_for_timeout(200)  # time for an injected image to fail and fire
        assert page.evaluate("window.__injected") is None
        assert page.locator("main img, main script, header img").count() == 0


STREAM_ROUTE = "**/api/summary/events"


@pytest.mark.parametrize("case", ["delta after a missed one", "beat after a missed delta"])
def test_a_missed_delta_takes_a_fresh_snapshot_at_once(chromium: Any, server: DashboardServer, case: str) -> None:
    """A delta whose `from` is past the document's seq (or a beat past it)
    means one went missing: the page takes a fresh snapshot at once instead
    of merging on."""
    server.publish({"symbol": "BTC-USD", "price": 500.0})  # seq 1, the truth
    _, _, body = request(server, "GET", "/api/summary")
    snapshot = json.loads(body)
    fake = dict(snapshot["summary"], seq=3, payloads=3, symbols=[dict(snapshot["summary"]["symbols"][0], symbol="FAKE-1")])
    if case.startswith("delta"):
        message = "event: summary\nid: 3\ndata: " + json.dumps({**{k: snapshot[k] for k in (
            "published", "last_published_at", "running", "clients", "liveness")}, "seq": 3, "from": 2, "summary": fake})
    else:
        message = "event: beat\ndata: " + json.dumps({"seq": 3, "published": 3, "clients": 1, "liveness": snapshot["liveness"]})
    first = "retry: 60000\n\nevent: snapshot\nid: 1\ndata: " + json.dumps(snapshot) + "\n\n" + message + "\n\n"
    opened: list[float] = []

    def stream(route: Any) -> None:
        opened.append(time.monotonic())
        if len(opened) == 1:
            route.fulfill(status=200, headers={"Content-Type": "text/event-stream"}, body=first)
        else:
            route.continue_()

    assert server.url is not None
    context = chromium.new_context(locale="en-US")
    try:
        page = context.new_page()
        page.route(STREAM_ROUTE, stream)
        page.goto(server.url)
        # Playwright runs the route handler only while this thread waits in it (here: in evaluate).
        shown = """() => [window.velmarisDashboard.feed().connection, (window.velmarisDashboard.summary() || {}).seq,
            Array.from(document.querySelectorAll('.sym-card'), c => c.dataset.symbol)]"""
        eventually(lambda: (page.evaluate(shown), len(opened)), lambda seen: seen == (["open", 1, ["BTC-USD"]], 2),
                   "the server's own snapshot on a second stream")
        assert opened[1] - opened[0] < 0.9  # at once, not after a reconnect delay
        page.wait_for_timeout(500)  # and no other stream after it
        assert len(opened) == 2 and page.evaluate(shown) == ["open", 1, ["BTC-USD"]]
    finally:
        context.close()


def test_a_new_server_instance_starts_afresh_with_the_restart_noted(chromium: Any, make_server: MakeServer) -> None:
    """The bot's next server reads the session back: an open tab takes the new
    instance's snapshot, and a fresh tab shows the earlier run's trade, the
    restart in the header and a restart mark on the chart."""
    first = make_server(bot_id="restart-bot", symbols=["ETH-USD"])
    first.start()
    first.publish({"symbol": "ETH-USD", "price": 3000.0})
    first.publish({"kind": "trade", "symbol": "ETH-USD", "side": "buy", "qty": 0.5, "price": 3000.0, "id": "before-restart"})
    port = port_of(first)
    assert first.url is not None
    with open_page(chromium, first.url, tolerate="net::ERR_CONNECTION_REFUSED") as page:
        wait_for(lambda: page.text_content(".sym-card-price") == "3,000.00", "the first run's price")
        assert page.locator("#restart-note").is_hidden()
        first.stop()
        second = make_server(bot_id="restart-bot", symbols=["ETH-USD"], port=port)
        second.start()
        second.publish({"symbol": "ETH-USD", "price": 3100.0})
        wait_for(lambda: page.text_content(".sym-card-price") == "3,100.00", "the new run's price")
        served = json.loads(request(second, "GET", "/api/summary")[2])
        shown = lambda tab: (tab.evaluate("() => document.body.dataset.instance"),  # noqa: E731
                             tab.locator("#restart-note").is_visible(), tab.text_content("#restart-note") or "")
        eventually(lambda: shown(page), lambda seen: seen[0] == served["instance"] and seen[1]
                   and re.fullmatch(r"restarted \d\d:\d\d", seen[2]), "the new instance with the restart noted")
        # The page shows the new server's session as it serves it (which goes on
        # from the stored one), with nothing of the page's own earlier state merged in.
        assert served["summary"]["symbols"][0]["updates"] == 2
        eventually(lambda: page.evaluate(SUMMARY_JS)["summary"]["symbols"][0]["updates"], lambda updates: updates == 2,
                   "the served session in the page")
    with open_page(chromium, second.url) as fresh:
        wait_for(lambda: fresh.text_content(".sym-card-price") == "3,100.00", "the new run's price")
        eventually(lambda: (fresh.text_content("#trade-rows") or "", fresh.locator("#restart-note").is_visible()),
                   lambda seen: "before-restart" in seen[0] and seen[1], "the earlier run's trade and the restart note")
        wait_for(lambda: len(fresh.evaluate(CHART_JS)["restarts"]) == 1, "the restart marked on the chart")
