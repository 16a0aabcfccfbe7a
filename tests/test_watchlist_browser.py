"""The page of a bot trading dozens of symbols, in headless Chromium: the
candle chart on the first screen at desktop and phone sizes in both themes,
the watchlist sorted, searched and picked from (mouse, keyboard, the chart's
finder), pins that outlive a reload, the positions and P&L tables sorted,
every symbol of a raised limit listed and the symbols past a limit named."""

from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

sync_api = pytest.importorskip("playwright.sync_api", reason="Playwright for Python is not installed")

from server_support import CHROMIUM, WAIT_MS, MakeServer, eventually, open_page  # noqa: E402
from velmaris.dashboard.server import DashboardServer  # noqa: E402

pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="no chromium on PATH (Debian package 'chromium')")

SYMBOLS = [f"S{index:02d}-USD" for index in range(64)]
BIGGEST_MOVER = "S37-USD"  # +9 %, every other symbol within ±3 %
BIGGEST_LOSER = "S21-USD"  # realised -50 on its round trip, every other one within ±3

ROWS_JS = "() => window.velmarisDashboard.watchlist()"
CHARTED_JS = "() => (document.querySelector('#symbol-tabs [aria-selected=\"true\"]') || {dataset: {}}).dataset.symbol"
# The chart's box, what scrolls sideways, and the page's width against the window's.
CHART_BOX_JS = """() => {
    const box = document.getElementById('chart-host').getBoundingClientRect();
    const sideways = Array.from(document.querySelectorAll('body *')).filter(node =>
        /(auto|scroll)/.test(getComputedStyle(node).overflowX) && node.scrollWidth > node.clientWidth + 1).length;
    const row = document.querySelector('#watch-rows tr');
    const cellsIn = row ? Array.from(row.cells).filter(td => { const cell = td.getBoundingClientRect();
        return cell.width > 0 && cell.left >= -0.5 && cell.right <= innerWidth + 0.5; }).length : 0;
    return {top: box.top, bottom: box.bottom, height: box.height, innerHeight, sideways, cellsIn,
            fits: document.documentElement.scrollWidth <= innerWidth,
            rows: window.velmarisDashboard.watchlist().length, tabs: document.querySelectorAll('.symbol-tab').length};
}"""


def change_of(index: int) -> float:
    return 9.0 if SYMBOLS[index] == BIGGEST_MOVER else (index % 7) - 3.0


def realised_of(index: int) -> float:
    return -50.0 if SYMBOLS[index] == BIGGEST_LOSER else (index % 5) - 2.0


@pytest.fixture
def busy_bot(make_server: MakeServer) -> DashboardServer:
    """64 symbols, each with a price move, a round trip and a position."""
    server = make_server(bot_id="busy-bot", symbols=[])
    server.start()
    for index, symbol in enumerate(SYMBOLS):
        server.publish({"symbol": symbol, "price": 100.0, "volume": 1})
        server.publish({"symbol": symbol, "price": round(100.0 * (1 + change_of(index) / 100), 4), "volume": 1})
        server.publish({"kind": "trade", "symbol": symbol, "side": "buy", "qty": 1, "price": 100.0})
        server.publish(
            {"kind": "trade", "symbol": symbol, "side": "sell", "qty": 1, "price": 100.0 + realised_of(index)}
        )
        server.publish({"kind": "position", "symbol": symbol, "qty": index - 32, "avg_price": 100.0})
    return server


@pytest.fixture
def page(chromium: Any, busy_bot: DashboardServer) -> Iterator[Any]:
    assert busy_bot.url is not None
    with open_page(chromium, busy_bot.url) as page:
        eventually(lambda: page.evaluate(ROWS_JS), lambda rows: len(rows) == 64, "64 rows in the watchlist")
        yield page


@pytest.mark.parametrize("theme", ["light", "dark"])
@pytest.mark.parametrize(("width", "height", "whole"), [(1280, 900, True), (390, 844, False)])
def test_with_64_symbols_the_chart_is_on_the_first_screen(
    chromium: Any, busy_bot: DashboardServer, tmp_path: Path, width: int, height: int, whole: bool, theme: str
) -> None:
    """The whole chart at a desktop's size, its top on a phone's (under the
    figures and the watchlist there); every column of a watchlist row in the
    window, and the page never wider than it."""
    assert busy_bot.url is not None
    context = chromium.new_context(viewport={"width": width, "height": height}, color_scheme=theme, locale="en-US")
    try:
        with open_page(chromium, busy_bot.url, context=context) as page:
            # No strip of 64 tabs either: the charted symbol's tab alone, none pinned.
            eventually(
                lambda: page.evaluate(CHART_BOX_JS),
                lambda box: (
                    box["rows"] == 64
                    and box["height"] > 200
                    and box["fits"]
                    and box["sideways"] == 0
                    and 0 <= box["top"] < height
                    and (box["bottom"] <= height or not whole)
                    and box["tabs"] == 1
                    and box["cellsIn"] == 9
                ),
                "the chart on the first screen",
            )
            page.screenshot(path=str(tmp_path / f"watchlist-{width}-{theme}.png"))
    finally:
        context.close()


def head_button(page: Any, table: str, column: str) -> Any:
    return page.locator(f'#{table} th[data-sort="{column}"] button')


def symbols_in(page: Any, body: str) -> list[str]:
    return list(page.evaluate(f"() => Array.from(document.querySelectorAll('#{body} tr'), tr => tr.dataset.symbol)"))


@pytest.mark.parametrize(
    ("table", "body", "column", "clicks", "first", "last"),
    [
        # Numbers sort biggest first, the second click the other way.
        ("watchlist", "watch-rows", "change", 1, BIGGEST_MOVER, None),
        ("watchlist", "watch-rows", "realised", 1, None, BIGGEST_LOSER),
        ("watchlist", "watch-rows", "realised", 2, BIGGEST_LOSER, None),
        ("watchlist", "watch-rows", "position", 1, SYMBOLS[63], SYMBOLS[0]),
        # Text from A, numerically: S09 before S10.
        ("watchlist", "watch-rows", "symbol", 2, SYMBOLS[63], SYMBOLS[0]),
        ("pnl", "pnl-rows", "realised", 1, None, BIGGEST_LOSER),
        ("positions", "position-rows", "qty", 1, SYMBOLS[63], SYMBOLS[0]),
    ],
)
def test_sorting_by_a_column_orders_the_rows_by_the_cores_figures(
    page: Any, table: str, body: str, column: str, clicks: int, first: str | None, last: str | None
) -> None:
    for _ in range(clicks):
        head_button(page, table, column).click()
    way = "descending" if clicks % 2 == (0 if column == "symbol" else 1) else "ascending"
    eventually(
        lambda: (page.get_attribute(f'#{table} th[data-sort="{column}"]', "aria-sort"), symbols_in(page, body)),
        lambda seen: (
            seen[0] == way
            and len(seen[1]) == 64
            and (first is None or seen[1][0] == first)
            and (last is None or seen[1][-1] == last)
        ),
        f"{table} sorted by {column}, {way}",
    )


@pytest.mark.parametrize(
    ("query", "expected"),
    [
        ("s1", [f"S1{digit}-USD" for digit in range(10)]),
        ("S37", [BIGGEST_MOVER]),
        ("usd", SYMBOLS),  # the start of a part of the name
        ("x", []),
    ],
)
def test_a_search_shows_only_the_matching_rows(page: Any, query: str, expected: list[str]) -> None:
    page.fill("#watch-search", query)
    eventually(lambda: page.evaluate(ROWS_JS), lambda rows: rows == expected, f"the rows matching {query!r}")
    assert page.locator("#no-match").is_visible() == (expected == [])
    page.fill("#watch-search", "")
    eventually(lambda: len(page.evaluate(ROWS_JS)), lambda count: count == 64, "every row again")


@pytest.mark.parametrize("width", [1280, 390])
def test_axe_finds_nothing_serious_with_64_symbols_and_a_pin(
    chromium: Any, busy_bot: DashboardServer, width: int
) -> None:
    from axe_playwright_python.sync_playwright import Axe

    def serious(page: Any) -> list[Any]:
        return [
            (v["id"], [n["target"] for n in v["nodes"]][:3])
            for v in Axe().run(page).response["violations"]
            if v["impact"] in ("serious", "critical")
        ]

    assert busy_bot.url is not None
    with open_page(chromium, busy_bot.url, width) as page:
        eventually(lambda: len(page.evaluate(ROWS_JS)), lambda count: count == 64, "64 rows")
        page.click('#watch-rows tr[data-symbol="S03-USD"] .pin')
        head_button(page, "watchlist", "change").click()
        eventually(lambda: serious(page), lambda found: found == [], "no serious finding of axe", timeout=30)


def test_a_pinned_symbol_stays_first_with_its_tab_and_card_after_a_reload(page: Any) -> None:
    pinned = "S42-USD"
    head_button(page, "watchlist", "change").click()
    page.click(f'#watch-rows tr[data-symbol="{pinned}"] .pin')
    shown = """() => [window.velmarisDashboard.watchlist()[0],
        document.querySelector('#watch-rows tr[data-symbol="S42-USD"] .pin').getAttribute('aria-pressed'),
        Array.from(document.querySelectorAll('#symbol-tabs .symbol-tab'), tab => tab.dataset.symbol).includes('S42-USD'),
        Array.from(document.querySelectorAll('.sym-card'), card => card.dataset.symbol)]"""
    eventually(
        lambda: page.evaluate(shown),
        lambda seen: seen == [pinned, "true", True, [pinned]],
        "the pinned symbol first, with its tab and its card",
    )
    page.reload()
    page.wait_for_function("() => document.getElementById('conn').dataset.state === 'live'", timeout=WAIT_MS)
    eventually(
        lambda: page.evaluate(shown),
        lambda seen: seen == [pinned, "true", True, [pinned]],
        "the pin remembered after a reload",
    )
    page.click(f'#watch-rows tr[data-symbol="{pinned}"] .pin')
    eventually(lambda: page.evaluate(shown)[1:], lambda seen: seen == ["false", False, []], "the pin taken off")


def test_a_row_picked_by_mouse_keyboard_or_the_finder_is_charted(page: Any) -> None:
    page.click('#watch-rows tr[data-symbol="S07-USD"] td.range')
    marked = (
        "() => Array.from(document.querySelectorAll('#watch-rows tr[aria-current=\"true\"]'), tr => tr.dataset.symbol)"
    )
    eventually(
        lambda: (page.evaluate(CHARTED_JS), page.evaluate(marked)),
        lambda seen: seen == ("S07-USD", ["S07-USD"]),
        "the clicked row charted and marked",
    )
    page.focus('#watch-rows tr[data-symbol="S07-USD"] .watch-pick')
    page.keyboard.press("ArrowDown")
    eventually(
        lambda: (page.evaluate(CHARTED_JS), page.evaluate("() => document.activeElement.textContent")),
        lambda seen: seen == ("S08-USD", "S08-USD"),
        "the next row charted and focused",
    )
    page.keyboard.press("ArrowUp")
    page.keyboard.press("ArrowUp")
    eventually(lambda: page.evaluate(CHARTED_JS), lambda symbol: symbol == "S06-USD", "two rows up charted")
    # The finder above the chart: Enter charts the first symbol the text starts.
    page.fill("#symbol-find", "s5")
    page.press("#symbol-find", "Enter")
    eventually(lambda: page.evaluate(CHARTED_JS), lambda symbol: symbol == "S50-USD", "the finder's symbol charted")
    assert page.input_value("#symbol-find") == ""


@pytest.mark.parametrize(
    ("limit", "published", "note"),
    [
        (200, 200, None),
        (
            64,
            100,
            "36 symbols not kept: this server keeps 64 (DashboardServer.max_symbols); their payloads were dropped.",
        ),
        (64, 65, "1 symbol not kept: this server keeps 64 (DashboardServer.max_symbols); their payloads were dropped."),
    ],
)
def test_every_symbol_kept_is_listed_and_those_past_the_limit_are_named(
    chromium: Any,
    make_server: MakeServer,
    monkeypatch: pytest.MonkeyPatch,
    limit: int,
    published: int,
    note: str | None,
) -> None:
    monkeypatch.setattr(DashboardServer, "max_symbols", limit)
    server = make_server(bot_id="wide-bot", symbols=[])
    server.start()
    names = [f"P{index:03d}" for index in range(published)]
    for name in names:
        server.publish({"symbol": name, "price": 10.0})
    assert server.url is not None
    with open_page(chromium, server.url) as page:
        eventually(lambda: page.evaluate(ROWS_JS), lambda rows: rows == names[:limit], f"the {limit} symbols kept")
        eventually(
            lambda: (page.locator("#not-kept").is_visible(), page.text_content("#not-kept")),
            lambda seen: seen == ((True, note) if note else (False, "")),
            "the note of symbols not kept",
        )
