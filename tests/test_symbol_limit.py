"""DashboardServer.max_symbols: the symbols a server keeps, the values it
refuses, the symbols it does not keep counted once each (also after a
server read back more symbols than it keeps), and the bound on how many
dropped symbols it tells apart."""

from __future__ import annotations

import json
from typing import Any

import pytest

from server_support import MakeServer, eventually, request
from velmaris.dashboard._stream import Aggregator
from velmaris.dashboard.server import DashboardServer


def summary_of(server: DashboardServer) -> dict[str, Any]:
    summary: dict[str, Any] = json.loads(request(server, "GET", "/api/summary")[2])["summary"]
    return summary


def publish_symbols(server: DashboardServer, count: int, ticks: int = 1) -> None:
    for tick in range(ticks):
        for index in range(count):
            server.publish({"symbol": f"SYM{index:03d}", "price": 100.0 + index + tick})


@pytest.mark.parametrize(
    ("limit", "published", "kept", "not_kept"),
    [
        (200, 200, 200, 0),  # a larger limit keeps them all
        (200, 236, 200, 36),
        (3, 10, 3, 7),  # a smaller one
        (64, 64, 64, 0),  # the default's edge
    ],
)
def test_the_server_keeps_max_symbols_and_counts_each_symbol_past_it_once(
    make_server: MakeServer, monkeypatch: pytest.MonkeyPatch, limit: int, published: int, kept: int, not_kept: int
) -> None:
    monkeypatch.setattr(DashboardServer, "max_symbols", limit)
    server = make_server(symbols=[])
    server.start()
    publish_symbols(server, published, ticks=3)
    summary = eventually(lambda: summary_of(server), lambda s: s["seq"] == 3 * published, "every tick in the summary")
    assert summary["limits"]["max_symbols"] == limit
    assert len(summary["symbols"]) == kept
    assert [row["symbol"] for row in summary["symbols"]] == [f"SYM{index:03d}" for index in range(kept)]
    # Payloads (three ticks of each symbol past the limit) against symbols.
    assert (summary["symbols_dropped"], summary["symbols_not_kept"]) == (3 * not_kept, not_kept)


@pytest.mark.parametrize(
    ("value", "error"),
    [(0, ValueError), (-1, ValueError), (100_001, ValueError), ("64", TypeError), (2.5, TypeError)],
)
def test_a_limit_out_of_range_or_not_an_int_is_refused_when_the_server_is_made(
    make_server: MakeServer, monkeypatch: pytest.MonkeyPatch, value: object, error: type[Exception]
) -> None:
    monkeypatch.setattr(DashboardServer, "max_symbols", value)
    with pytest.raises(error):
        make_server()


def test_a_server_reading_back_more_symbols_than_it_keeps_counts_each_left_out_when_it_comes_again(
    make_server: MakeServer, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(DashboardServer, "max_symbols", 70)
    first = make_server(bot_id="limit-bot", symbols=[])
    first.start()
    publish_symbols(first, 70)
    eventually(lambda: summary_of(first), lambda s: len(s["symbols"]) == 70, "70 symbols kept")
    first.stop()
    monkeypatch.setattr(DashboardServer, "max_symbols", 64)
    second = make_server(bot_id="limit-bot", symbols=[])
    second.start()
    summary = summary_of(second)
    assert [row["symbol"] for row in summary["symbols"]] == [f"SYM{index:03d}" for index in range(64)]
    assert summary["symbols_not_kept"] == 0
    # Published again (twice), each symbol left out counts once; a new one too.
    publish_symbols(second, 70, ticks=2)
    second.publish({"symbol": "NEW", "price": 1.0})
    summary = eventually(lambda: summary_of(second), lambda s: s["symbols_dropped"] == 13, "the new payloads dropped")
    assert summary["symbols_not_kept"] == 7


def test_dropped_symbols_are_told_apart_up_to_ten_thousand() -> None:
    aggregator = Aggregator("bot")
    names = [f"S{index}" for index in range(64 + 10_050)]
    for seq, name in enumerate(names + names[64:164], 1):
        aggregator.add(json.dumps({"symbol": name, "price": 1.0}).encode(), seq, 1_700_000_000.0 + seq)
    summary = json.loads(aggregator.state_json())
    assert summary["symbols_dropped"] == 10_050 + 100
    assert summary["symbols_not_kept"] == 10_000
