"""Liveness on the page in headless Chromium: a frozen bot process (SIGSTOP)
shows "not responding" in the page and the title within 10 s and live again
after SIGCONT; a bot that stops publishing shows "bot silent" with its age; a
critical log line stays flagged in every tab until acknowledged; and eight
tabs of one dashboard share one stream, all live, also after the tab holding
it goes."""

from __future__ import annotations

import os
import re
import signal
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

pytest.importorskip("playwright.sync_api", reason="Playwright for Python is not installed")

from server_support import (  # noqa: E402
    CHROMIUM,
    MakeServer,
    eventually,
    open_page,
    running_demo,
    wait_for,
    wait_for_connection,
)
from velmaris.dashboard.server import DashboardServer  # noqa: E402

pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="no chromium on PATH (Debian package 'chromium')")

STATE_JS = """() => ({state: document.getElementById('conn').dataset.state, title: document.title,
    pill: document.getElementById('conn').textContent.trim(), banner: document.getElementById('stale').hidden ? null
    : document.getElementById('stale').textContent, icon: document.getElementById('favicon').dataset.state,
    stale: document.body.classList.contains('stale'), flag: document.getElementById('critical').hidden ? null
    : document.getElementById('critical-text').textContent})"""


def test_a_frozen_bot_process_is_not_responding_within_ten_seconds(chromium: Any, tmp_path: Path) -> None:
    with running_demo(["--port", "0"], tmp_path) as demo:
        url, _ = demo.wait_for_url()
        with open_page(chromium, url) as page:
            os.kill(demo.process.pid, signal.SIGSTOP)
            try:
                # Two heartbeat intervals (4 s each) without any message.
                eventually(lambda: page.evaluate(STATE_JS), lambda shown: shown["state"] == "not-responding"
                           and shown["title"] == "⚠ not responding · velmaris-demo" and shown["pill"] == "Not responding"
                           and "not responding: nothing received for" in (shown["banner"] or "") and shown["stale"]
                           and shown["icon"] == "not-responding", "not responding in the page and the title")
            finally:
                os.kill(demo.process.pid, signal.SIGCONT)
            eventually(lambda: page.evaluate(STATE_JS), lambda shown: shown["state"] == "live"
                       and shown["title"] == "live · velmaris-demo" and shown["banner"] is None and not shown["stale"],
                       "live again")


@pytest.fixture
def server(make_server: MakeServer) -> DashboardServer:
    server = make_server(bot_id="quiet-bot", symbols=["BTC-USD"])
    server.start()
    return server


def test_a_bot_that_stops_publishing_is_silent_with_its_age(chromium: Any, server: DashboardServer) -> None:
    for price in (100.0, 100.5, 101.0):
        server.publish({"symbol": "BTC-USD", "price": price})
    assert server.url is not None
    with open_page(chromium, server.url) as page:
        # Silent after 10 s without a publish (the floor); beats keep coming.
        eventually(lambda: page.evaluate(STATE_JS), lambda shown: shown["state"] == "silent"
                   and shown["title"] == "⚠ bot silent · quiet-bot" and shown["pill"] == "Bot silent" and shown["icon"] == "silent"
                   and re.search(r"published nothing for 1\d s\.", shown["banner"] or "") and not shown["stale"],
                   "bot silent with its age", timeout=20)
        age = lambda: int(re.search(r"for (\d+) s", page.text_content("#card-update .card-sub") or "").group(1))  # noqa: E731
        first = age()
        wait_for(lambda: age() >= first + 2, "the silent age ticking")
        server.publish({"symbol": "BTC-USD", "price": 102.0})
        eventually(lambda: page.evaluate(STATE_JS), lambda shown: shown["state"] == "live" and shown["title"] == "live · quiet-bot",
                   "live again after a publish")


def shown_in(tab: Any, check: Any, what: str) -> dict[str, Any]:
    """STATE_JS of `tab` once `check` holds for it. The tab is brought to the
    front first: one the browser counts as hidden renders nothing until shown."""
    tab.bring_to_front()
    return eventually(lambda: tab.evaluate(STATE_JS), check, what)


# How the newest critical and error lines look: their left rule and badge colours (null until both are shown).
LINE_LOOKS_JS = """() => ['critical', 'error'].map(level => {
    const line = document.querySelector(`#log-lines li[data-level="${level}"]`);
    if (!line) return null;
    const badge = getComputedStyle(line.querySelector('.lvl'));
    return [getComputedStyle(line).borderLeftColor, badge.backgroundColor];
})"""


def test_a_critical_log_line_is_flagged_in_every_tab_until_acknowledged(chromium: Any, server: DashboardServer) -> None:
    server.publish({"kind": "log", "level": "error", "message": "order rejected"})
    assert server.url is not None
    context = chromium.new_context(locale="en-US")
    try:
        with open_page(chromium, server.url, context=context) as first, open_page(chromium, server.url, context=context) as second:
            tabs = (first, second)
            for tab in tabs:
                shown_in(tab, lambda shown: shown["title"] == "live · quiet-bot" and shown["flag"] is None, "no flag yet")
            server.publish({"kind": "log", "level": "critical", "message": "exchange connection lost"})
            for tab in tabs:
                shown_in(tab, lambda shown: shown["title"] == "‼ 1 critical · live · quiet-bot" and shown["flag"] == "1 critical"
                         and shown["icon"] == "live!", "the critical line flagged in the title, the header and the icon")
            # Critical lines look unlike errors: a filled badge and a rule on the left.
            first.bring_to_front()
            eventually(lambda: first.evaluate(LINE_LOOKS_JS), lambda looks: None not in looks and looks[0] != looks[1]
                       and looks[0][1] != "rgba(0, 0, 0, 0)", "a critical line that looks unlike an error")
            first.click("#critical")
            for tab in tabs:
                shown_in(tab, lambda shown: shown["title"] == "live · quiet-bot" and shown["flag"] is None and shown["icon"] == "live",
                         "the flag gone once acknowledged")
            first.bring_to_front()
            first.reload()
            wait_for_connection(first, "live")
            # The acknowledgement holds for the page loaded again.
            shown_in(first, lambda shown: shown["title"] == "live · quiet-bot" and shown["flag"] is None, "still acknowledged")
            server.publish({"kind": "log", "level": "fatal", "message": "out of margin"})
            shown_in(first, lambda shown: shown["title"].startswith("‼ 1 critical") and shown["flag"] == "1 critical",
                     "a new critical line flagged")
    finally:
        context.close()


# The log pane's newest line: the page has rendered the document it holds.
NEWEST_LOG_JS = "() => { const line = document.querySelector('#log-lines li'); return line ? line.textContent : null; }"


def test_a_critical_line_past_the_log_window_is_flagged_in_a_new_tab_until_acknowledged(
    chromium: Any, server: DashboardServer
) -> None:
    server.publish({"kind": "log", "level": "critical", "message": "risk limit breached"})
    for i in range(300):
        server.publish({"kind": "log", "level": "info", "message": f"heartbeat {i}"})
    assert server.url is not None
    context = chromium.new_context(locale="en-US")
    try:
        with open_page(chromium, server.url, context=context) as tab:
            tab.bring_to_front()
            eventually(lambda: (tab.evaluate(STATE_JS), tab.get_attribute("#critical", "title") or ""),
                       lambda seen: seen[0]["flag"] == "1 critical" and seen[0]["title"].startswith("‼ 1 critical · ")
                       and seen[0]["icon"].endswith("!") and "risk limit breached" in seen[1],
                       "the critical line flagged though the log holds only info lines")
            tab.click("#critical")
            shown_in(tab, lambda shown: shown["flag"] is None and "critical" not in shown["title"], "acknowledged")
            tab.reload()
            # The log shown, the flag is as the document left it (the bot may be silent by then).
            eventually(lambda: (tab.evaluate(NEWEST_LOG_JS) or "", tab.evaluate(STATE_JS)),
                       lambda seen: "heartbeat 299" in seen[0] and seen[1]["flag"] is None and "critical" not in seen[1]["title"],
                       "no flag after the reload")
        with open_page(chromium, server.url, context=context, state=None) as tab:
            eventually(lambda: (tab.evaluate(NEWEST_LOG_JS) or "", tab.evaluate(STATE_JS)),
                       lambda seen: "heartbeat 299" in seen[0] and seen[1]["flag"] is None, "no flag in a new tab")
            server.publish({"kind": "log", "level": "fatal", "message": "out of margin"})
            shown_in(tab, lambda shown: shown["flag"] == "1 critical", "only the new line flagged")
    finally:
        context.close()


TABS = 8
PRICE_JS = "() => document.querySelector('.sym-card-price') ? document.querySelector('.sym-card-price').textContent : null"
ROLE_JS = "() => window.velmarisDashboard.feed().role"


def test_eight_tabs_share_one_stream_and_all_stay_live(chromium: Any, server: DashboardServer) -> None:
    """Browsers allow about six connections per host: a stream per tab would
    stall the seventh. One tab holds the stream, the others follow it."""
    server.publish({"symbol": "BTC-USD", "price": 100.0})
    assert server.url is not None
    context = chromium.new_context(locale="en-US")
    try:
        tabs = []
        for _ in range(TABS):
            tab = context.new_page()
            tab.goto(server.url)
            tabs.append(tab)
        for tab in tabs:
            tab.bring_to_front()
            wait_for_connection(tab, "live")
        roles = lambda: sorted(tab.evaluate(ROLE_JS) for tab in tabs)  # noqa: E731
        eventually(roles, lambda seen: seen == ["follower"] * (TABS - 1) + ["leader"], "one leader and seven followers")
        eventually(lambda: server.stream_clients, lambda count: count == 1, "one stream for eight tabs")
        for price, text in [(101.25, "101.25"), (102.5, "102.50")]:
            server.publish({"symbol": "BTC-USD", "price": price})
            for tab in tabs:
                tab.bring_to_front()
                wait_for(lambda tab=tab, text=text: tab.evaluate(PRICE_JS) == text, f"{text} in every tab")
        # The leader goes: the next tab in line opens the stream.
        leader = next(tab for tab in tabs if tab.evaluate(ROLE_JS) == "leader")
        leader.close()
        tabs.remove(leader)
        wait_for(lambda: roles().count("leader") == 1, "a new leader")
        wait_for(lambda: server.stream_clients == 1, "one stream again")
        server.publish({"symbol": "BTC-USD", "price": 103.0})
        for tab in tabs:
            tab.bring_to_front()
            wait_for(lambda tab=tab: tab.evaluate(PRICE_JS) == "103.00", "a price after the leader left")
        summaries = lambda: [tab.evaluate("() => window.velmarisDashboard.summary().summary") for tab in tabs]  # noqa: E731
        eventually(summaries, lambda seen: all(summary == seen[0] for summary in seen), "the same document in every tab")
    finally:
        context.close()


@pytest.fixture
def no_web_locks(chromium: Any) -> Iterator[Any]:
    context = chromium.new_context(locale="en-US")
    context.add_init_script("Object.defineProperty(Navigator.prototype, 'locks', {get: () => undefined});")
    yield context
    context.close()


def test_without_web_locks_each_tab_holds_its_own_stream(no_web_locks: Any, server: DashboardServer) -> None:
    server.publish({"symbol": "BTC-USD", "price": 100.0})
    assert server.url is not None
    tabs = [no_web_locks.new_page() for _ in range(2)]
    for tab in tabs:
        tab.bring_to_front()
        tab.goto(server.url)
        wait_for_connection(tab, "live")
        eventually(lambda tab=tab: tab.evaluate(ROLE_JS), lambda role: role == "solo", "a tab on its own")
    eventually(lambda: server.stream_clients, lambda count: count == 2, "a stream per tab")
    server.publish({"symbol": "BTC-USD", "price": 99.5})
    for tab in tabs:
        tab.bring_to_front()
        wait_for(lambda tab=tab: tab.evaluate(PRICE_JS) == "99.50", "the price in each tab")
