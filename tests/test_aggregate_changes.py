"""Change tracking of the session summary (native, src/stream/
session/changes.cpp, session/delta.cpp) through _stream.Aggregator: the
delta consumer's coalesced deltas (merged as the page merges them, they give
the summary exactly), the store consumer's plain rows at its own pace, and a
dump restored into a fresh aggregator."""

from __future__ import annotations

import json
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from summary_merge import apply_summary_delta
from velmaris.dashboard._stream import Aggregator

T0 = 1_700_000_000.0


class Feed:
    def __init__(self, aggregator: Aggregator | None = None, seq: int = 0) -> None:
        self.aggregator = aggregator or Aggregator("bot", started_at=T0)
        self.seq = seq

    def __call__(self, *payloads: dict[str, Any]) -> None:
        for payload in payloads:
            self.seq += 1
            self.aggregator.add(json.dumps(payload).encode(), self.seq, T0 + self.seq * 0.25)


def json_of(data: bytes) -> dict[str, Any]:
    value: dict[str, Any] = json.loads(data)
    return value


SYMBOLS = ["A", "B", "C"]
SESSION_PAYLOADS = st.one_of(
    st.builds(lambda s, p, t, v: {"symbol": s, "price": p, "time": T0 + t, **({"volume": v} if v else {})},
              st.sampled_from(SYMBOLS), st.integers(1, 200), st.integers(0, 400), st.integers(0, 3)),
    st.builds(lambda s, side, q, p, f, t: {"kind": "trade", "symbol": s, "side": side, "qty": q, "price": p,
                                            "fee": f, "time": T0 + t},
              st.sampled_from(SYMBOLS), st.sampled_from(["buy", "sell"]), st.integers(0, 3), st.integers(1, 200),
              st.sampled_from([0, 0.5]), st.integers(0, 400)),
    st.builds(lambda s, q, a: {"kind": "position", "symbol": s, "qty": q, "avg_price": a},
              st.sampled_from(SYMBOLS), st.integers(-3, 3), st.integers(1, 200)),
    st.builds(lambda e, d: {"kind": "account", "equity": e, "time": T0 + d * 86_400},
              st.integers(900, 1100), st.integers(-2, 2)),
    st.builds(lambda n, level: {"kind": "log", "level": level, "message": f"line {n}"}, st.integers(),
              st.sampled_from(["info", "info", "critical", "fatal"])),
    st.builds(lambda n: {"note": n}, st.integers()),
)


@settings(max_examples=150, deadline=None)
@given(st.lists(st.lists(SESSION_PAYLOADS, max_size=12), max_size=8))
def test_deltas_merged_into_the_first_summary_give_every_later_one(batches: list[list[dict[str, Any]]]) -> None:
    feed = Feed()
    feed({"symbol": "A", "price": 1})
    feed.aggregator.track("delta", True)
    page = json_of(feed.aggregator.summary_json())
    for batch in batches:
        feed(*batch)
        apply_summary_delta(page, json_of(feed.aggregator.delta_json()))
        assert page == json_of(feed.aggregator.summary_json())


def test_a_delta_carries_each_changed_row_once_and_only_what_changed() -> None:
    feed = Feed()
    feed({"symbol": "A", "price": 1}, {"symbol": "B", "price": 1})
    feed.aggregator.track("delta", True)
    feed(*({"symbol": "A", "price": 100 + n, "time": T0 + n * 0.01} for n in range(300)))
    feed(*({"kind": "trade", "symbol": "A", "side": "buy", "qty": 1, "price": 1, "id": n} for n in range(250)))
    delta = json_of(feed.aggregator.delta_json())
    assert [row["symbol"] for row in delta["symbols"]] == ["A"] and delta["symbols"][0]["last"] == 399
    assert "series" not in delta["symbols"][0]
    assert {tf: len(rows) for tf, rows in delta["candles"]["A"].items()} == {"1s": 3, "1m": 1, "5m": 1, "1h": 1}
    assert [t["id"] for t in delta["trades"]] == list(range(50, 250))  # no more than the summary shows
    assert [row["symbol"] for row in delta["pnl"]] == ["A"] and "figures" in delta
    assert [row["realised"] for row in delta["daily"]] == [0]
    assert not {"positions", "logs", "critical", "equity", "account", "message", "runs"} & delta.keys()
    # Nothing since: the counters alone.
    assert set(json_of(feed.aggregator.delta_json())) == {"seq", "payloads", "unreadable", "symbols_dropped",
                                                          "symbols_not_kept", "trade_count", "late_dropped"}


def test_the_equity_series_is_sent_whole_when_it_is_thinned() -> None:
    feed = Feed()
    feed.aggregator.track("delta", True)
    feed(*({"kind": "account", "equity": n} for n in range(1000)))
    assert "reset" not in json_of(feed.aggregator.delta_json())["equity"]
    feed(*({"kind": "account", "equity": n} for n in range(30)))  # past 1024 points: thinned
    equity = json_of(feed.aggregator.delta_json())["equity"]
    assert equity["reset"] is True and equity["stride"] == 2 and len(equity["points"]) == 515


def test_the_store_consumer_takes_plain_rows_at_its_own_pace() -> None:
    feed = Feed()
    feed({"symbol": "A", "price": 1})
    aggregator = feed.aggregator
    assert aggregator.take_changes("store")["symbols"] == []  # not tracked yet: nothing
    aggregator.track("store", True)
    aggregator.track("delta", True)
    feed({"symbol": "A", "price": 2, "time": T0}, {"symbol": "A", "price": 3, "time": T0 + 0.5})
    feed({"kind": "trade", "symbol": "A", "side": "buy", "qty": 2, "price": 3, "time": T0 + 0.7})
    feed({"kind": "log", "level": "warning", "message": "hm"}, {"kind": "account", "equity": 10})
    aggregator.delta_json()  # the other consumer's take leaves the store's marks alone
    changes = aggregator.take_changes("store")
    [symbol] = changes["symbols"]
    assert (symbol["symbol"], symbol["last"], symbol["updates"], symbol["has_series"]) == ("A", 3, 3, False)
    assert [(c["tf"], c["start"], c["close"], c["ticks"], c["buys"]) for c in changes["candles"]] == [
        ("1s", T0, 3, 3, 1), ("1m", T0 - 20, 3, 3, 1), ("5m", T0 - 200, 3, 3, 1), ("1h", T0 - 800, 3, 3, 1)]
    assert [(t["seq"], t["qty"], t["id_kind"]) for t in changes["trades"]] == [(4, 2, "none")]
    assert [line["message"] for line in changes["logs"]] == ["hm"]
    assert [(p["seq"], p["equity"]) for p in changes["equity"]] == [(6, 10)]
    assert changes["account"]["equity"] == 10 and changes["message"]["seq"] == 6
    assert changes["pnl"][0]["qty"] == 2 and changes["session"]["seq"] == 6 and changes["runs"] is None
    [day] = changes["daily"]
    assert day["has_equity"] and day["equity_close"] == 10
    # Taken: nothing is left until something changes, and then only that.
    again = aggregator.take_changes("store")
    assert all(not again[key] for key in ("symbols", "candles", "trades", "logs", "equity", "pnl", "daily"))
    assert again["session"] is None and again["account"] is None
    feed({"kind": "log", "level": "info", "message": "next"})
    assert [line["seq"] for line in aggregator.take_changes("store")["logs"]] == [7]


def test_the_store_consumer_learns_what_left_memory_before_it_took_it() -> None:
    feed = Feed()
    feed.aggregator.track("store", True)
    feed(*({"kind": "log", "level": "info", "message": str(n)} for n in range(5010)))
    changes = feed.aggregator.take_changes("store")
    assert len(changes["logs"]) == 5000 and changes["lost_logs"] == 10
    assert changes["logs"][0]["message"] == "10"
    feed.aggregator.track("store", False)
    feed({"symbol": "A", "price": 1})
    feed.aggregator.track("store", True)  # back on: from now, not from before
    assert feed.aggregator.take_changes("store")["symbols"] == []


def full_session(feed: Feed) -> None:
    feed(*({"symbol": s, "price": 100 + n % 7, "volume": n % 3, "time": T0 + n * 0.4, "note": "é"}
           for n in range(3000) for s in ("A", "B")))
    feed({"symbol": "A", "price": 1, "time": T0 - 5000})  # a late tick
    feed(*({"kind": "trade", "symbol": "A", "side": "buy" if n % 3 else "sell", "qty": 1 + n % 2,
            "price": 100 + n % 5, "fee": 0.1, "id": f"f-{n}", "time": T0 + n} for n in range(400)))
    feed({"kind": "position", "symbol": "B", "qty": -2, "avg_price": 101, "unrealised_pnl": 1.5})
    feed(*({"kind": "account", "equity": 1000 + n % 50, "realised_pnl": n, "time": T0 + n * 3600}
           for n in range(1200)))
    feed(*({"kind": "log", "level": "info", "message": f"line {n}"} for n in range(300)))
    # A round trip left open at a loss so far: its end decides a win after the restore.
    feed({"kind": "trade", "symbol": "T", "side": "buy", "qty": 2, "price": 100},
         {"kind": "trade", "symbol": "T", "side": "sell", "qty": 1, "price": 90})
    feed({"note": "the latest plain message"})


def test_a_dump_restored_into_a_fresh_aggregator_gives_the_same_summary_and_the_same_future() -> None:
    original = Feed()
    full_session(original)
    original.aggregator.start_run(T0 + 10)
    restored = Feed(Aggregator("bot"), original.seq)
    restored.aggregator.restore(original.aggregator.dump())
    assert restored.aggregator.state_json() == original.aggregator.state_json()
    assert restored.aggregator.published == original.aggregator.published == 0
    for feed in (original, restored):
        feed({"kind": "trade", "symbol": "A", "side": "sell", "qty": 5, "price": 99, "time": T0 + 30})
        feed({"symbol": "A", "price": 104, "time": T0 + 30.5})
        feed({"kind": "account", "equity": 999, "time": T0 + 30})
        feed({"kind": "trade", "symbol": "T", "side": "sell", "qty": 1, "price": 105})
    assert json_of(original.aggregator.summary_json())["pnl"][-1]["wins"] == 0
    assert restored.aggregator.state_json() == original.aggregator.state_json()
    assert restored.aggregator.csv("trades") == original.aggregator.csv("trades")
    assert restored.aggregator.csv("candles", "A", "1m") == original.aggregator.csv("candles", "A", "1m")


def test_a_restore_without_series_starts_them_from_the_last_price() -> None:
    original = Feed()
    full_session(original)
    rows = original.aggregator.dump()
    for symbol in rows["symbols"]:
        symbol["has_series"] = False
    rows["session"]["has_equity_series"] = False
    restored = Aggregator("bot")
    restored.restore(rows)
    mine, theirs = json_of(restored.state_json()), json_of(original.aggregator.state_json())
    assert [s["series"]["points"] for s in mine["symbols"]] == [[[s["last_time"], s["last"]]] for s in
                                                                 theirs["symbols"]]
    assert mine["equity"] == theirs["equity"]  # rebuilt from every account point, as it was made
    for key in ("pnl", "figures", "daily", "candles", "trades", "logs", "positions"):
        assert mine[key] == theirs[key], key


@pytest.mark.parametrize(
    ("change", "error", "message"),
    [
        (lambda rows: rows.pop("symbols"), KeyError, "a row lacks symbols"),
        (lambda rows: rows["trades"][0].pop("has_fee"), KeyError, "a row lacks has_fee"),
        (lambda rows: rows["symbols"][0].pop("recent"), KeyError, "a row lacks recent"),
        (lambda rows: rows["trades"].__setitem__(0, 1), TypeError, "a row must be a dict, not int"),
        (lambda rows: rows["candles"][0].update(tf="2m"), ValueError, "unknown timeframe 2m"),
        (lambda rows: rows["trades"][0].update(qty="1"), TypeError, "real number"),
        (lambda rows: rows["session"].update(has_equity=1), TypeError, "has_equity must be a bool"),
        (lambda rows: rows["candles"][0].update(ticks=2**40), OverflowError, "ticks is too large"),
    ],
    ids=["missing list", "missing field", "missing recent points", "not a dict", "unknown timeframe",
         "text for a number", "int for a bool", "count too large"],
)
def test_restore_refuses_rows_it_cannot_read_and_keeps_its_state(
    change: Any, error: type[Exception], message: str
) -> None:
    original = Feed()
    original({"symbol": "A", "price": 1}, {"kind": "trade", "symbol": "A", "side": "buy", "qty": 1, "price": 1})
    rows = original.aggregator.dump()
    change(rows)
    target = Feed()
    target({"symbol": "Z", "price": 5})
    before = target.aggregator.state_json()
    with pytest.raises(error, match=message):
        target.aggregator.restore(rows)
    assert target.aggregator.state_json() == before
