"""The dashboard page in headless Chromium (Debian's chromium, driven by
Playwright) against real servers: the demo's live prices and charts with a
symbol named in markup, payload markup shown as text, a lost connection
greying the figures with their age and the page reconnecting by itself, and
a refused (503) stream retried by hand until a place frees."""

from __future__ import annotations

import re
import socket
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

sync_api = pytest.importorskip("playwright.sync_api", reason="Playwright for Python is not installed")

from server_support import (  # noqa: E402
    CHROMIUM,
    WAIT_MS,
    MakeServer,
    eventually,
    open_page,
    port_of,
    running_demo,
    wait_for,
    wait_for_connection,
)
from velmaris.dashboard.server import DashboardServer  # noqa: E402

pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="no chromium on PATH (Debian package 'chromium')")

SCREENSHOT = Path("/tmp/velmaris-dashboard.png")
SCRIPT_SYMBOL = "<script>window.__injected = 'symbol'</script>"
SCRIPT_NOTE = "<script>window.__injected = 'note'</script><img src=x onerror=\"window.__injected = 'img'\">"

CARDS_JS = """() => Array.from(document.querySelectorAll('.sym-card')).map(card => ({
    symbol: card.querySelector('.sym-name').textContent,
    price: card.querySelector('.sym-card-price').textContent,
    updates: Number(card.querySelector('.sym-card-count').textContent.split(' ')[0].replace(/,/g, '')),
    details: card.querySelector('.sym-card-details').textContent,
}))"""

# The stale banner's text (null while hidden), the marks of stale figures, the title, the first price.
STALE_JS = """() => ({banner: document.getElementById('stale').hidden ? null : document.getElementById('stale-text').textContent,
    stale: document.body.classList.contains('stale'), filter: getComputedStyle(document.querySelector('main')).filter,
    title: document.title, price: document.querySelector('.sym-card-price').textContent})"""

# How many pixels of a canvas hold something.
INKED_JS = """(selector) => Array.from(document.querySelectorAll(selector)).map(canvas => {
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let inked = 0;
    for (let i = 3; i < data.length; i += 4) if (data[i] > 0) inked++;
    return inked;
})"""


@pytest.fixture
def page(chromium: Any) -> Iterator[Any]:
    """A fresh page that fails the test on any script error or console error
    (a Content-Security-Policy violation is reported as one)."""
    context = chromium.new_context(viewport={"width": 1280, "height": 1000}, locale="en-US")
    page = context.new_page()
    problems: list[str] = []
    page.on("pageerror", lambda error: problems.append(f"page error: {error}"))
    page.on("console", lambda message: problems.append(f"console: {message.text}") if message.type == "error" else None)
    yield page
    context.close()
    assert problems == []


def test_demo_dashboard_shows_live_prices_charts_and_text_only_symbols(page: Any, tmp_path: Path) -> None:
    with running_demo(["--port", "0", "--symbols", f"BTC-USD,{SCRIPT_SYMBOL}"], tmp_path) as demo:
        url, _ = demo.wait_for_url()
        page.goto(url)
        wait_for_connection(page, "live")
        eventually(lambda: page.text_content("#bot-id"), lambda text: text == "velmaris-demo", "the bot's id")

        # Prices arrive in both cards, including the one named with markup.
        def priced(cards: list[dict[str, Any]]) -> bool:
            return {card["symbol"] for card in cards} == {"BTC-USD", SCRIPT_SYMBOL} and len(cards) == 2 and all(
                card["updates"] >= 8 and card["price"].replace(",", "").replace(".", "", 1).isdigit()
                and "bid: " in card["details"] and "volume: " in card["details"] for card in cards)

        eventually(lambda: page.evaluate(CARDS_JS), priced, "eight prices per symbol")

        # The candles, the sparklines and the equity curve are drawn.
        wait_for(lambda: page.evaluate("() => window.velmarisDashboard.chart().visible") >= 2, "candles in the chart")
        eventually(lambda: page.evaluate(INKED_JS, ".candle-chart-base"), lambda inked: min(inked) > 2000, "the candles drawn")
        eventually(lambda: page.evaluate(INKED_JS, ".spark canvas"), lambda inked: min(inked) > 100, "the sparklines drawn")
        wait_for(lambda: page.evaluate(INKED_JS, "#equity-plot canvas")[0] > 500, "the equity curve")

        # The account summary (no symbol) is shown raw.
        page.wait_for_function(
            "() => document.getElementById('latest-raw').textContent.includes('\"kind\": \"account\"')", timeout=WAIT_MS
        )
        assert page.evaluate("window.__injected") is None
        assert page.locator("main script").count() == 0
        page.screenshot(path=str(SCREENSHOT), full_page=True)


@pytest.fixture
def server(make_server: MakeServer) -> DashboardServer:
    server = make_server(bot_id="<b>bot</b>", symbols=["ETH-USD"])
    server.start()
    return server


def test_a_lost_connection_greys_the_figures_with_their_age_and_the_page_reconnects(
    chromium: Any, server: DashboardServer, tmp_path: Path
) -> None:
    server.publish({"symbol": "ETH-USD", "price": 42.0})
    server.publish({"kind": "alert", "note": SCRIPT_NOTE})
    assert server.url is not None
    # The browser reports each refused reconnection attempt on the console.
    with open_page(chromium, server.url, 375, tolerate="net::ERR_CONNECTION_REFUSED") as page:
        eventually(lambda: (page.text_content("#bot-id"), page.text_content("#latest-raw") or ""), lambda shown: shown[0] == "<b>bot</b>"
                   and '"<script>window.__injected' in shown[1] and "<img src=x onerror=" in shown[1], "the payload's markup as text")
        assert page.locator("#latest-raw *").count() == 0
        assert page.locator("#stale").is_hidden()

        server.stop()
        wait_for_connection(page, "disconnected")
        # The figures stay, greyed and marked stale.
        eventually(lambda: page.evaluate(STALE_JS), lambda shown: re.search(r"Disconnected from the dashboard server \d+ s ago",
                   shown["banner"] or "") and shown["stale"] and shown["filter"] == "grayscale(1)"
                   and shown["title"] == "⚠ disconnected · <b>bot</b>" and shown["price"] == "42.00", "the figures marked stale")
        page.screenshot(path=str(tmp_path / "dashboard-disconnected-375.png"), full_page=True)

        # What is published while the server is down shows once it is back.
        server.publish({"symbol": "ETH-USD", "price": 3123.5})
        server.start()
        wait_for_connection(page, "live")
        wait_for(lambda: page.text_content(".sym-card-price") == "3,123.50", "the price published while stopped")
        server.publish({"symbol": "ETH-USD", "price": 3130.25})
        wait_for(lambda: page.text_content(".sym-card-price") == "3,130.25", "a live price after reconnecting")
        eventually(lambda: page.evaluate(STALE_JS), lambda shown: shown["banner"] is None and not shown["stale"]
                   and shown["filter"] == "none", "nothing marked stale")
        page.wait_for_timeout(200)  # give an injected image time to fail and fire
        assert page.evaluate("window.__injected") is None


def test_a_page_whose_stream_is_refused_retries_and_goes_live_once_a_place_frees(
    chromium: Any, make_server: MakeServer, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(DashboardServer, "max_connections", 8)  # 6 places for streams
    server = make_server(symbols=["ETH-USD"])
    server.start()
    server.publish({"symbol": "ETH-USD", "price": 2000.0})
    holders = [socket.create_connection(("127.0.0.1", port_of(server)), timeout=5) for _ in range(6)]
    context = chromium.new_context()
    try:
        for sock in holders:
            sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        wait_for(lambda: server.stream_clients == 6, "six streams")
        page = context.new_page()
        assert server.url is not None
        assert page.goto(server.url).status == 200
        # The stream is refused (503), which the browser never retries by itself.
        wait_for_connection(page, "disconnected")
        holders.pop().close()
        wait_for_connection(page, "live")
        wait_for(lambda: page.text_content(".sym-card-price") == "2,000.00", "the snapshot's price")
        server.publish({"symbol": "ETH-USD", "price": 2001.0})
        wait_for(lambda: page.text_content(".sym-card-price") == "2,001.00", "a live price")
    finally:
        context.close()
        for sock in holders:
            sock.close()
