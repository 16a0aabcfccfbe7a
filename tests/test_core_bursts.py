"""A bot that publishes in bursts while no client is connected (a backtest's
replay, a catch-up after a reconnect): the core takes every payload, so the
summary counts them all and the session database holds every one, with no
hole in its history. Each burst fills the core's queue past the point where
a publisher wakes the core, more than once within the pause the core keeps
after taking events."""

from __future__ import annotations

import sqlite3
import time

import pytest

from server_support import MakeServer, get_state
from store_support import written
from velmaris.dashboard.server import DashboardServer

BURSTS = 40
BURST = 2500  # over twice the queue's wake-up mark, within its bound
# How long the core may take to catch up: seconds here, many times that
# under ThreadSanitizer on a busy machine.
CATCH_UP_SECONDS = 120


@pytest.mark.parametrize("persistence", [True, False], ids=["database", "memory"])
def test_every_payload_of_a_bursty_bot_reaches_the_summary(
    make_server: MakeServer, monkeypatch: pytest.MonkeyPatch, persistence: bool
) -> None:
    monkeypatch.setattr(DashboardServer, "persistence", persistence)
    server = make_server()
    server.start()
    n = 0
    for _ in range(BURSTS):
        for _ in range(BURST):
            server.publish({"symbol": "BTC-USD", "price": 100.0 + n % 50, "time": 1_714_564_800 + n / 1000})
            n += 1
        time.sleep(0.05)  # far shorter than the core's idle sleep
    if persistence:
        assert written(server, n, timeout=CATCH_UP_SECONDS)
    deadline = time.monotonic() + CATCH_UP_SECONDS
    while (summary := get_state(server)["summary"])["payloads"] < n and time.monotonic() < deadline:
        time.sleep(0.05)
    assert summary["payloads"] == n
    assert summary["symbols"][0]["updates"] == n
    if persistence:
        assert server.database_file is not None
        with sqlite3.connect(f"file:{server.database_file}?mode=ro", uri=True) as db:
            # The history is 1000 events long: the last 1000, none missing.
            assert db.execute("SELECT count(*), min(seq), max(seq) FROM events").fetchone() == (1000, n - 999, n)
