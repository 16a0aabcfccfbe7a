"""The trader's figures of the session summary (native, src/stream/
session/pnl.cpp) through _stream.Aggregator: P&L by average cost on tables
of fills, unrealised P&L at live marks, the totals and where realised P&L
comes from, drawdown, daily P&L, liveness on a controlled clock, and runs."""

from __future__ import annotations

import json
from typing import Any

import pytest

from velmaris.dashboard._stream import Aggregator

DAY = 86_400.0
T0 = 19_000 * DAY  # 2022-01-08T00:00:00Z


class Session:
    """An aggregator fed payload by payload, publish times on a clock of its own."""

    def __init__(self) -> None:
        self.aggregator = Aggregator("bot", started_at=T0)
        self.seq = 0
        self.clock = T0

    def add(self, payload: dict[str, Any], at: float | None = None) -> Session:
        self.seq += 1
        self.clock = self.clock + 1 if at is None else at
        self.aggregator.add(json.dumps(payload).encode(), self.seq, self.clock)
        return self

    def fill(self, side: str, qty: float, price: float, fee: float | None = None, symbol: str = "A",
             time: float | None = None) -> Session:
        payload: dict[str, Any] = {"kind": "trade", "symbol": symbol, "side": side, "qty": qty, "price": price}
        if fee is not None:
            payload["fee"] = fee
        if time is not None:
            payload["time"] = time
        return self.add(payload)

    def summary(self) -> dict[str, Any]:
        summary: dict[str, Any] = json.loads(self.aggregator.summary_json())
        return summary

    def pnl(self, symbol: str = "A") -> dict[str, Any]:
        [row] = [row for row in self.summary()["pnl"] if row["symbol"] == symbol]
        return row

    def liveness(self, now: float) -> dict[str, Any]:
        liveness: dict[str, Any] = json.loads(self.aggregator.liveness_json(now, 4.0))
        return liveness


B, S = "buy", "sell"
FILLS = [
    # (fills as (side, qty, price, fee), expected qty, avg_cost, realised, round_trips, wins)
    pytest.param([(B, 1, 100, None), (B, 1, 110, None)], 2, 105, 0, 0, 0, id="adding to a long averages the cost"),
    pytest.param([(B, 2, 100, None), (S, 1, 110, None)], 1, 100, 10, 0, 0, id="partial close keeps the cost"),
    pytest.param([(B, 1, 100, 1), (S, 1, 110, 1)], 0, 0, 8, 1, 1, id="round trip net of fees"),
    pytest.param([(B, 1, 100, 1), (S, 1, 100.5, 1)], 0, 0, -1.5, 1, 0, id="fees turn a gain into a loss"),
    pytest.param([(S, 2, 50, None), (B, 1, 40, None), (B, 1, 45, None)], 0, 0, 15, 1, 1, id="short round trip"),
    pytest.param([(B, 1, 100, None), (S, 3, 90, None)], -2, 90, -10, 1, 0, id="flip long to short"),
    pytest.param([(B, 1, 100, None), (S, 3, 90, None), (B, 2, 80, None)], 0, 0, 10, 2, 1,
                 id="the flipped remainder is the next round trip"),
    pytest.param([(S, 1, 10, None), (B, 3, 12, 0.5)], 2, 12, -2.5, 1, 0, id="flip short to long, fee on the flip"),
    pytest.param([(B, 0.1, 10, None), (B, 0.2, 10, None), (S, 0.3, 11, None)], 0, 0, 0.3, 1, 1,
                 id="0.1 + 0.2 - 0.3 is flat"),
    pytest.param([(B, 0, 10, 0.25)], 0, 0, -0.25, 0, 0, id="a fill of no size still pays its fee"),
]


@pytest.mark.parametrize(("fills", "qty", "avg_cost", "realised", "round_trips", "wins"), FILLS)
def test_fills_by_average_cost(fills: list[tuple[str, float, float, float | None]], qty: float, avg_cost: float,
                               realised: float, round_trips: int, wins: int) -> None:
    session = Session()
    for side, size, price, fee in fills:
        session.fill(side, size, price, fee)
    row = session.pnl()
    assert row["qty"] == pytest.approx(qty, abs=1e-12) and row["avg_cost"] == pytest.approx(avg_cost)
    assert row["realised"] == pytest.approx(realised)
    assert (row["round_trips"], row["wins"]) == (round_trips, wins)
    assert row["win_rate"] == (wins / round_trips if round_trips else None)
    assert row["trades"] == len(fills) and row["volume"] == pytest.approx(sum(f[1] for f in fills))
    assert row["fees"] == pytest.approx(sum(f[3] or 0 for f in fills))
    assert row["notional"] == pytest.approx(sum(f[1] * f[2] for f in fills))


def test_win_rate_and_totals_over_several_symbols() -> None:
    session = Session()
    session.fill(B, 1, 100, 1).fill(S, 1, 110, 1)  # A: +8, a win
    session.fill(B, 2, 50, symbol="B").fill(S, 2, 45, symbol="B")  # B: -10, a loss
    session.fill(B, 1, 20, symbol="C").fill(S, 1, 25, symbol="C")  # C: +5, a win
    figures = session.summary()["figures"]
    assert (figures["trades"], figures["round_trips"], figures["wins"]) == (6, 3, 2)
    assert figures["win_rate"] == pytest.approx(2 / 3)
    assert (figures["realised"], figures["realised_source"], figures["fees"]) == (3, "trades", 2)
    assert figures["unrealised"] == 0 and figures["total"] == 3


def test_unrealised_follows_the_mark_and_prefers_the_bots_position() -> None:
    session = Session().fill(B, 2, 100)
    row = session.pnl()
    # No tick yet: the last fill's price is the mark.
    assert (row["mark"], row["unrealised"], row["unrealised_source"]) == (100, 0, "trades")
    session.add({"symbol": "A", "price": 103})
    row, summary = session.pnl(), session.summary()
    assert (row["mark"], row["unrealised"], row["unrealised_source"]) == (103, 6, "trades")
    assert summary["figures"]["unrealised"] == 6 and summary["figures"]["total"] == 6
    # The bot's own position (qty and average price) is what is valued once it reports one.
    session.add({"kind": "position", "symbol": "A", "qty": 3, "avg_price": 101, "unrealised_pnl": 0.5})
    session.add({"symbol": "A", "price": 104})
    row, [position] = session.pnl(), session.summary()["positions"]
    assert (row["unrealised"], row["unrealised_source"]) == (9, "position")
    assert (position["mark"], position["unrealised"], position["unrealised_pnl"]) == (104, 9, 0.5)
    # A position in a symbol never traded is valued by its ticks alone; without one, it has no mark.
    session.add({"kind": "position", "symbol": "Z", "qty": -1, "avg_price": 10})
    assert session.summary()["positions"][1]["unrealised"] is None
    session.add({"symbol": "Z", "price": 8})
    summary = session.summary()
    assert summary["positions"][1]["unrealised"] == 2 and summary["figures"]["unrealised"] == 11


def test_realised_comes_from_the_account_once_it_reports_it() -> None:
    session = Session().fill(B, 1, 100).fill(S, 1, 104)
    session.add({"kind": "account", "equity": 1000, "realised_pnl": 3.5})
    session.add({"kind": "account", "equity": 1001})  # no realised_pnl: the last one stands
    figures = session.summary()["figures"]
    assert (figures["realised"], figures["realised_source"], figures["realised_trades"]) == (3.5, "account", 4)


def test_drawdown_from_the_equity_peak() -> None:
    session = Session()
    figures = session.summary()["figures"]
    assert all(figures[key] is None for key in ("equity", "equity_peak", "drawdown", "drawdown_pct", "max_drawdown"))
    for equity in (1000, 1200, 900, 1100):
        session.add({"kind": "account", "equity": equity})
    figures = session.summary()["figures"]
    assert (figures["equity"], figures["equity_peak"], figures["drawdown"], figures["max_drawdown"]) == (1100, 1200, 100,
                                                                                                        300)
    assert figures["drawdown_pct"] == pytest.approx(100 / 12) and figures["max_drawdown_pct"] == pytest.approx(25)


def test_daily_pnl_by_utc_day() -> None:
    session = Session()
    session.add({"kind": "account", "equity": 1000, "time": T0 + 10})
    session.fill(B, 1, 100, time=T0 + 20).fill(S, 1, 110, 0.5, time=T0 + 30)
    session.add({"kind": "account", "equity": 1200, "time": T0 + 40})
    session.add({"kind": "account", "equity": 1150, "time": T0 + 35})  # back-dated: not the day's close
    session.fill(B, 1, 100, time=T0 + DAY + 5).fill(S, 1, 90, time=T0 + DAY + 6)  # a day of fills only
    session.add({"kind": "account", "equity": 900, "time": T0 + 2 * DAY + 1})
    daily = session.summary()["daily"]
    assert daily == [
        {"day": "2022-01-08", "realised": 9.5, "equity_close": 1200, "pnl": 200},
        {"day": "2022-01-09", "realised": -10, "equity_close": None, "pnl": -10},
        {"day": "2022-01-10", "realised": 0, "equity_close": 900, "pnl": -300},
    ]


def test_daily_rows_keep_ninety_days_and_measure_from_the_close_that_left() -> None:
    session = Session()
    for day in range(92):
        session.add({"kind": "account", "equity": 1000 + day, "time": T0 + day * DAY})
    daily = session.summary()["daily"]
    assert len(daily) == 90 and daily[0]["day"] == "2022-01-10"
    assert daily[0]["pnl"] == 1 and all(row["pnl"] == 1 for row in daily)
    session.add({"kind": "account", "equity": 5, "time": T0})  # older than every day kept: ignored
    assert session.summary()["daily"] == daily


@pytest.mark.parametrize(
    ("gaps", "silent_after"),
    [
        ([], 10),  # fewer than two gaps: the floor
        ([1.0], 10),
        ([1.0] * 30, 10),  # 3 x 1 s is under the floor
        ([5.0] * 30, 15),
        ([5.0] * 9 + [100.0], 15),  # one long gap in ten is past the 90th percentile
        ([5.0] * 8 + [100.0] * 2, 300),
        ([2000.0] * 3, 3600),  # the ceiling
    ],
)
def test_a_bot_is_silent_after_three_times_its_usual_gap(gaps: list[float], silent_after: float) -> None:
    session = Session()
    assert session.liveness(T0 + 1) == {"state": "waiting", "last_publish_at": None, "publish_age": None,
                                        "silent_after": 10, "heartbeat": 4}
    at = T0 + 1
    session.add({"n": 0}, at=at)
    for gap in gaps:
        at += gap
        session.add({"n": 1}, at=at)
    live = session.liveness(at + silent_after - 0.5)
    assert (live["state"], live["silent_after"], live["last_publish_at"]) == ("live", silent_after, at)
    assert live["publish_age"] == silent_after - 0.5
    assert session.liveness(at + silent_after + 0.5)["state"] == "silent"


def test_a_new_run_waits_for_its_first_publish_and_counts_only_its_own() -> None:
    session = Session().add({"n": 1}).add({"n": 2})
    session.aggregator.start_run(T0 + 100)
    assert session.liveness(T0 + 101)["state"] == "waiting" and session.aggregator.published == 0
    session.add({"n": 3}, at=T0 + 102)
    assert session.aggregator.published == 1 and session.liveness(T0 + 103)["state"] == "live"
    assert session.summary()["runs"] == [
        {"run": 1, "started_at": T0, "ended_at": None, "first_seq": 1},
        {"run": 2, "started_at": T0 + 100, "ended_at": None, "first_seq": 3},
    ]
