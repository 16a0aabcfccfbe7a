"""The dashboard page in headless Chromium (Debian's chromium, driven by
Playwright): live prices in symbol rows, charts, text-only rendering of payload
data and reconnection after a restart."""

from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

sync_api = pytest.importorskip("playwright.sync_api", reason="Playwright for Python is not installed")

from server_support import CHROMIUM, WAIT_MS, MakeServer, running_demo, wait_for, wait_for_connection  # noqa: E402
from velmaris.dashboard.server import DashboardServer  # noqa: E402

pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="no chromium on PATH (Debian package 'chromium')")

SCREENSHOT = Path("/tmp/velmaris-dashboard.png")
SCRIPT_SYMBOL = "<script>window.__injected = 'symbol'</script>"
SCRIPT_NOTE = "<script>window.__injected = 'note'</script><img src=x onerror=\"window.__injected = 'img'\">"

ROWS_JS = """() => Array.from(document.querySelectorAll('#symbol-rows tr')).map(tr => ({
    symbol: tr.querySelector('.sym-name').textContent,
    price: tr.querySelector('.price').textContent,
    updates: Number(tr.querySelector('.count').textContent.replace(/,/g, '')),
    details: tr.querySelector('.details').textContent,
}))"""

# How many pixels of each symbol's chart canvas hold something.
INKED_PIXELS_JS = """() => Object.fromEntries(Array.from(document.querySelectorAll('#charts canvas')).map(canvas => {
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let inked = 0;
    for (let i = 3; i < data.length; i += 4) if (data[i] > 0) inked++;
    return [canvas.closest('figure').dataset.symbol, {inked, points: Number(canvas.dataset.points)}];
}))"""


@pytest.fixture
def page(chromium: Any) -> Iterator[Any]:
    """A fresh page that fails the test on any script error or console error
    (a Content-Security-Policy violation is reported as one)."""
    context = chromium.new_context(viewport={"width": 1280, "height": 1000}, locale="en-US")
    page = context.new_page()
    problems: list[str] = []

    def on_console(message: Any) -> None:
        if message.type == "error":
            problems.append(f"console: {message.text}")

    page.on("pageerror", lambda error: problems.append(f"page error: {error}"))
    page.on("console", on_console)
    yield page
    context.close()
    assert problems == []


def test_demo_dashboard_shows_live_prices_charts_and_text_only_symbols(page: Any, tmp_path: Path) -> None:
    with running_demo(["--port", "0", "--symbols", f"BTC-USD,{SCRIPT_SYMBOL}"], tmp_path) as demo:
        url, _ = demo.wait_for_url()
        page.goto(url)
        wait_for_connection(page, "live")
        assert page.text_content("#bot-id") == "velmaris-demo"

        # Prices arrive in both rows, including the one named with markup.
        wait_for(lambda: all(row["updates"] >= 8 for row in page.evaluate(ROWS_JS)), "eight prices per symbol")
        rows = {row["symbol"]: row for row in page.evaluate(ROWS_JS)}
        assert set(rows) == {"BTC-USD", SCRIPT_SYMBOL}
        for row in rows.values():
            assert row["price"].replace(",", "").replace(".", "", 1).isdigit(), row
            assert "bid: " in row["details"] and "volume: " in row["details"]

        # Each symbol's chart has drawn a line from its points.
        charts = page.evaluate(INKED_PIXELS_JS)
        assert set(charts) == {"BTC-USD", SCRIPT_SYMBOL}
        for chart in charts.values():
            assert chart["points"] >= 8 and chart["inked"] > 500, chart

        # The account summary (no symbol) is shown raw.
        page.wait_for_function(
            "() => document.getElementById('latest-raw').textContent.includes('\"kind\": \"account\"')", timeout=WAIT_MS
        )

        assert page.evaluate("window.__injected") is None
        assert page.locator("#symbol-rows script, #charts script").count() == 0
        page.screenshot(path=str(SCREENSHOT), full_page=True)


@pytest.fixture
def server(make_server: MakeServer) -> DashboardServer:
    server = make_server(bot_id="<b>bot</b>", symbols=["ETH-USD"])
    server.start()
    return server


def test_payload_markup_is_shown_as_text_and_the_page_reconnects(page: Any, server: DashboardServer) -> None:
    assert server.url is not None
    page.goto(server.url)
    wait_for_connection(page, "live")
    assert page.text_content("#bot-id") == "<b>bot</b>"

    server.publish({"kind": "alert", "note": SCRIPT_NOTE})
    page.wait_for_function("() => document.getElementById('latest-raw').textContent.includes('alert')", timeout=WAIT_MS)
    raw = page.text_content("#latest-raw")
    assert raw is not None and '"<script>window.__injected' in raw and "<img src=x onerror=" in raw
    assert page.locator("#latest-raw *").count() == 0
    page.wait_for_timeout(200)  # give an injected image time to fail and fire
    assert page.evaluate("window.__injected") is None

    # A restart drops the stream; the page notices, reconnects on its own and
    # shows what was published while the server was down.
    server.stop()
    wait_for_connection(page, "reconnecting")
    server.publish({"symbol": "ETH-USD", "price": 3123.5})
    server.start()
    wait_for_connection(page, "live")
    wait_for(lambda: page.evaluate(ROWS_JS)[0]["price"] == "3,123.50", "the price published while stopped")
    server.publish({"symbol": "ETH-USD", "price": 3130.25})
    wait_for(lambda: page.evaluate(ROWS_JS)[0]["updates"] == 2, "a live price after reconnecting")
    assert page.evaluate(ROWS_JS)[0]["price"] == "3,130.25"


def test_a_page_whose_stream_is_refused_loads_and_goes_live_once_a_place_frees(
    chromium: Any, make_server: MakeServer, monkeypatch: pytest.MonkeyPatch
) -> None:
    import socket

    from server_support import port_of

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
        # The state is read and shown; the stream is refused (503) and retried.
        wait_for(lambda: [row["price"] for row in page.evaluate(ROWS_JS)] == ["2,000.00"], "the state's price")
        wait_for_connection(page, "reconnecting")
        holders.pop().close()
        wait_for_connection(page, "live")
        server.publish({"symbol": "ETH-USD", "price": 2001.0})
        wait_for(lambda: [row["price"] for row in page.evaluate(ROWS_JS)] == ["2,001.00"], "a live price")
    finally:
        context.close()
        for sock in holders:
            sock.close()
