"""Candles of the session summary (native, src/stream/session/candles.cpp)
through _stream.Aggregator: open/high/low/close and volume from known ticks,
bucket edges, late ticks, missing times, the trades counted in each candle,
the bounds, and the /api/candles query."""

from __future__ import annotations

import json
from typing import Any

import pytest

from velmaris.dashboard._stream import Aggregator

RECEIVED = 1_700_000_000.0  # a payload without a time lands at RECEIVED + seq
COLUMNS = ["start", "open", "high", "low", "close", "volume", "ticks", "buys", "sells"]


def fed(*payloads: dict[str, Any]) -> Aggregator:
    aggregator = Aggregator("bot")
    for seq, payload in enumerate(payloads, 1):
        aggregator.add(json.dumps(payload).encode(), seq, RECEIVED + seq)
    return aggregator


def candles(aggregator: Aggregator, tf: str, symbol: str = "A", **query: Any) -> list[list[float]]:
    document = json.loads(aggregator.candles_json(symbol, tf, **query))
    assert document["columns"] == COLUMNS and (document["symbol"], document["tf"]) == (symbol, tf)
    rows: list[list[float]] = document["candles"]
    return rows


def tick(price: float, time: float | None = None, **extra: Any) -> dict[str, Any]:
    payload = {"symbol": "A", "price": price, **extra}
    if time is not None:
        payload["time"] = time
    return payload


def trade(side: str, time: float) -> dict[str, Any]:
    return {"kind": "trade", "symbol": "A", "side": side, "qty": 1, "price": 1, "time": time}


CASES = [
    # (ticks, timeframe, expected [start, open, high, low, close, volume, ticks, buys, sells])
    pytest.param([tick(10, 100.1), tick(12, 100.4), tick(9, 100.6), tick(11, 100.9)], "1s",
                 [[100, 10, 12, 9, 11, 4, 4, 0, 0]], id="ohlc of one bucket, volume is the tick count"),
    pytest.param([tick(1, 59.999), tick(2, 60.0), tick(3, 119.5)], "1m",
                 [[0, 1, 1, 1, 1, 1, 1, 0, 0], [60, 2, 3, 2, 3, 2, 2, 0, 0]], id="bucket edges: a start opens the next"),
    pytest.param([tick(1, 3599.9), tick(2, 3600)], "1h",
                 [[0, 1, 1, 1, 1, 1, 1, 0, 0], [3600, 2, 2, 2, 2, 1, 1, 0, 0]], id="hour edge"),
    pytest.param([tick(1, 299), tick(2, 300), tick(3, 599.99)], "5m",
                 [[0, 1, 1, 1, 1, 1, 1, 0, 0], [300, 2, 3, 2, 3, 2, 2, 0, 0]], id="five-minute edge"),
    pytest.param([tick(2, 10.5), tick(1, 10.2)], "1s",
                 [[10, 1, 2, 1, 2, 2, 2, 0, 0]], id="a late tick earlier than the open becomes the open"),
    pytest.param([tick(1, 5.0), tick(2, 7.0), tick(9, 5.5)], "1s",
                 [[5, 1, 9, 1, 9, 2, 2, 0, 0], [7, 2, 2, 2, 2, 1, 1, 0, 0]], id="a late tick updates its closed candle"),
    pytest.param([tick(1, 5.5), tick(2, 5.5)], "1s",
                 [[5, 1, 2, 1, 2, 2, 2, 0, 0]], id="a tick at the close time replaces the close"),
    pytest.param([tick(1, 10), tick(3, 12), tick(2, 11)], "1s",
                 [[10, 1, 1, 1, 1, 1, 1, 0, 0], [11, 2, 2, 2, 2, 1, 1, 0, 0], [12, 3, 3, 3, 3, 1, 1, 0, 0]],
                 id="a missing older bucket is inserted in order"),
    pytest.param([tick(1), tick(2)], "1s",
                 [[RECEIVED + 1, 1, 1, 1, 1, 1, 1, 0, 0], [RECEIVED + 2, 2, 2, 2, 2, 1, 1, 0, 0]],
                 id="no time: the receive time"),
    pytest.param([tick(1, 10.1, volume=2.5), tick(2, 10.2, volume=0.5), tick(3, 10.3)], "1s",
                 [[10, 1, 3, 1, 3, 3.0, 3, 0, 0]], id="volumes add up once any tick has one"),
    pytest.param([tick(1, 10.1, qty=4), tick(2, 10.2, volume=-1, qty=1)], "1s",
                 [[10, 1, 2, 1, 2, 5, 2, 0, 0]], id="qty stands in for volume; a negative volume does not count"),
    pytest.param([tick(1, 10.1, volume="3"), tick(2, 10.2, volume=None)], "1s",
                 [[10, 1, 2, 1, 2, 2, 2, 0, 0]], id="a volume that is no number is none"),
    pytest.param([tick(1, 10.1), trade("buy", 10.5), trade("sell", 10.9), trade("BUY", 10.0), trade("sell", 11.0)],
                 "1s", [[10, 1, 1, 1, 1, 1, 1, 2, 1]], id="trades count in their candle and never make one"),
    pytest.param([tick(1, 10.1), {"symbol": "A", "note": "no price", "time": 12}], "1s",
                 [[10, 1, 1, 1, 1, 1, 1, 0, 0]], id="a payload without a price makes no candle"),
]


@pytest.mark.parametrize(("ticks", "tf", "expected"), CASES)
def test_candles_from_known_ticks(ticks: list[dict[str, Any]], tf: str, expected: list[list[float]]) -> None:
    assert candles(fed(*ticks), tf) == expected


def test_every_timeframe_buckets_the_same_ticks() -> None:
    aggregator = fed(tick(1, 3599.5), tick(5, 3600.2), tick(3, 3661.0), tick(4, 3900.0))
    assert [c[0] for c in candles(aggregator, "1s")] == [3599, 3600, 3661, 3900]
    assert [c[0] for c in candles(aggregator, "1m")] == [3540, 3600, 3660, 3900]
    assert candles(aggregator, "5m") == [[3300, 1, 1, 1, 1, 1, 1, 0, 0], [3600, 5, 5, 3, 3, 2, 2, 0, 0],
                                         [3900, 4, 4, 4, 4, 1, 1, 0, 0]]
    assert candles(aggregator, "1h") == [[0, 1, 1, 1, 1, 1, 1, 0, 0], [3600, 5, 5, 3, 4, 3, 3, 0, 0]]


def test_books_are_bounded_and_late_ticks_older_than_a_full_book_are_counted() -> None:
    aggregator = Aggregator("bot")
    bound = json.loads(aggregator.state_json())["limits"]["candles"]["1s"]
    assert bound == 1800
    for seq in range(1, bound + 11):
        aggregator.add(json.dumps(tick(seq, 1000.0 + seq)).encode(), seq, RECEIVED)
    kept = candles(aggregator, "1s")
    assert len(kept) == bound and kept[0][0] == 1011 and kept[-1][0] == 1000 + bound + 10
    seq = bound + 11
    aggregator.add(json.dumps(tick(7, 1005.0)).encode(), seq, RECEIVED)  # older than the oldest kept
    aggregator.add(json.dumps(tick(8, 1500.5)).encode(), seq + 1, RECEIVED)  # inside the range: an update
    summary = json.loads(aggregator.state_json())
    assert summary["late_dropped"] == 1  # for 1s only: the 1m book still holds that minute
    assert candles(aggregator, "1s") == kept[:489] + [[1500, 500, 500, 8, 8, 2, 2, 0, 0]] + kept[490:]
    assert candles(aggregator, "1m")[0][0] == 960


def test_the_documents_show_the_newest_candles_of_each_timeframe() -> None:
    aggregator = fed(*(tick(n, 100.0 + n) for n in range(200)))
    shown = json.loads(aggregator.summary_json())["candles"]
    assert shown["columns"] == COLUMNS and shown["shown"] == 120
    books = shown["symbols"]["A"]
    assert [c[0] for c in books["1s"]] == list(range(180, 300))
    assert books["1m"] == candles(aggregator, "1m") and len(books["1h"]) == 1


@pytest.mark.parametrize(
    ("query", "starts"),
    [
        ({}, [10, 11, 12, 13, 14]),
        ({"limit": 2}, [13, 14]),
        ({"since": 12}, [12, 13, 14]),
        ({"since": 11.5, "limit": 2}, [12, 13]),
        ({"since": 99}, []),
    ],
    ids=["all", "the newest N", "since a start", "since, then the first N", "since past the end"],
)
def test_candle_query_and_the_trades_in_its_range(query: dict[str, Any], starts: list[int]) -> None:
    aggregator = fed(*(tick(n, 10.0 + n) for n in range(5)), trade("buy", 11.5), trade("sell", 13.2),
                     {**trade("buy", 12.5), "symbol": "B"})
    document = json.loads(aggregator.candles_json("A", "1s", **query))
    assert [c[0] for c in document["candles"]] == starts
    inside = [t for t in (11.5, 13.2) if starts and starts[0] <= t < starts[-1] + 1]
    assert [t["time"] for t in document["trades"]] == inside


def test_unknown_symbols_have_no_candles_and_unknown_timeframes_are_refused() -> None:
    aggregator = fed(tick(1, 10))
    assert candles(aggregator, "1m", symbol="nope") == []
    with pytest.raises(ValueError, match="tf must be one of"):
        aggregator.candles_json("A", "2m")
