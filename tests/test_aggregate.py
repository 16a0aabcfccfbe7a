"""The session aggregation (native, src/stream/session/aggregate.cpp) through the
_stream.Aggregator type: payload conventions, bounds, JSON it must survive,
escaping of what it writes back, and the reading of times."""

from __future__ import annotations

import json
from datetime import UTC, datetime
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from velmaris.dashboard._stream import Aggregator

RECEIVED = 1_700_000_000.0


def feed(*payloads: Any, raw: bool = False, aggregator: Aggregator | None = None) -> dict[str, Any]:
    """Adds each payload (encoded as the server does, unless `raw` bytes) and
    returns the summary, checking it is ASCII JSON."""
    aggregator = aggregator or Aggregator("bot")
    for seq, payload in enumerate(payloads, 1):
        text = payload if raw else json.dumps(payload, separators=(",", ":")).encode()
        aggregator.add(text, seq, RECEIVED + seq)
    body = aggregator.state_json()
    assert body.isascii()
    return json.loads(body)


def symbol(summary: dict[str, Any], name: str) -> dict[str, Any]:
    [stats] = [item for item in summary["symbols"] if item["symbol"] == name]
    return stats


# -- conventions --------------------------------------------------------------


def test_ticks_give_first_last_min_max_and_change_since_the_first_price() -> None:
    summary = feed(
        {"symbol": "BTC", "price": 100.0, "bid": 99.5},
        {"symbol": "BTC", "volume": 3},  # no price: counted, prices unchanged
        {"symbol": "BTC", "price": 90.0},
        {"symbol": "BTC", "price": "n/a"},
        {"symbol": "BTC", "price": 125.0},
        {"symbol": "BTC", "price": 110.0},
    )
    stats = symbol(summary, "BTC")
    assert (stats["first"], stats["last"], stats["min"], stats["max"]) == (100.0, 110.0, 90.0, 125.0)
    assert stats["updates"] == 6
    assert stats["change"] == pytest.approx(10.0) and stats["change_pct"] == pytest.approx(10.0)
    assert [p for _, p in stats["recent"]] == [100.0, 90.0, 125.0, 110.0]
    assert stats["first_time"] == RECEIVED + 1 and stats["last_time"] == RECEIVED + 6
    assert stats["latest"] == {"symbol": "BTC", "price": 110.0}
    assert summary["seq"] == summary["payloads"] == 6 and summary["message"] is None


def test_a_first_price_of_zero_has_no_percentage_change() -> None:
    stats = symbol(feed({"symbol": "X", "price": 0}, {"symbol": "X", "price": 2}), "X")
    assert (stats["change"], stats["change_pct"]) == (2, None)


TRADE = {"kind": "trade", "symbol": "ETH", "side": "buy", "qty": 0.5, "price": 3000.0}
FILL = {"symbol": "ETH", "side": "buy", "qty": 0.5, "price": 3000.0}


@pytest.mark.parametrize(
    ("payload", "expected"),
    [
        (TRADE, {**FILL, "fee": None, "id": None}),
        ({**TRADE, "side": "SELL", "fee": 1.5, "id": "f-1"}, {**FILL, "side": "sell", "fee": 1.5, "id": "f-1"}),
        ({**TRADE, "id": 12345678901234567890}, {**FILL, "fee": None, "id": 12345678901234567890}),
        ({**TRADE, "fee": "1.5"}, {**FILL, "fee": None, "id": None}),  # a fee must be a number
    ],
    ids=["plain", "upper-case side, fee and id", "numeric id as written", "text fee ignored"],
)
def test_trades_are_kept_with_their_optional_fields(payload: dict[str, Any], expected: dict[str, Any]) -> None:
    summary = feed(payload)
    [trade] = summary["trades"]
    assert {k: v for k, v in trade.items() if k not in ("seq", "time")} == expected
    assert (trade["seq"], trade["time"], summary["trade_count"]) == (1, RECEIVED + 1, 1)
    assert summary["symbols"] == []  # a trade is no price tick


@pytest.mark.parametrize(
    "change",
    [{"side": "hold"}, {"side": None}, {"qty": "1"}, {"price": None}, {"qty": True}],
    ids=["unknown side", "null side", "text qty", "null price", "boolean qty"],
)
def test_a_trade_that_does_not_fit_is_shown_like_any_symbol_payload(change: dict[str, Any]) -> None:
    summary = feed({**TRADE, **change})
    assert summary["trades"] == [] and summary["trade_count"] == 0
    assert symbol(summary, "ETH")["updates"] == 1


def test_positions_by_symbol_follow_the_latest_payload() -> None:
    summary = feed(
        {"kind": "position", "symbol": "ETH", "qty": 2, "avg_price": 3000, "unrealised_pnl": 12.5},
        {"kind": "position", "symbol": "SOL", "qty": -10, "avg_price": 140},
        {"kind": "position", "symbol": "ETH", "qty": 0, "avg_price": 0},
        {"kind": "position", "symbol": "SOL", "qty": "ten", "avg_price": 140},  # does not fit: a tick
    )
    positions = {p["symbol"]: p for p in summary["positions"]}
    assert list(positions) == ["ETH", "SOL"]
    assert (positions["ETH"]["qty"], positions["ETH"]["unrealised_pnl"], positions["ETH"]["seq"]) == (0, None, 3)
    assert (positions["SOL"]["qty"], positions["SOL"]["avg_price"]) == (-10, 140)
    assert symbol(summary, "SOL")["updates"] == 1


def test_accounts_build_the_equity_series_and_stay_the_latest_message() -> None:
    summary = feed(
        {"kind": "account", "equity": 1000.0, "balance": 900.0},
        {"kind": "account", "equity": "lots"},  # does not fit: only a message
        {"kind": "account", "equity": 1010.5, "realised_pnl": -2},
    )
    assert summary["account"] == {"equity": 1010.5, "balance": None, "realised_pnl": -2, "time": RECEIVED + 3, "seq": 3}
    assert summary["equity"]["points"] == [[RECEIVED + 1, 1000.0], [RECEIVED + 3, 1010.5]]
    assert summary["message"]["payload"] == {"kind": "account", "equity": 1010.5, "realised_pnl": -2}


def test_log_lines_keep_level_and_message_cut_to_length() -> None:
    long = "é" * 1200
    summary = feed(
        {"kind": "log", "level": "WARNING", "message": "disk <b>full</b>"},
        {"kind": "log", "level": "info", "message": long},
        {"kind": "log", "level": "info"},  # no message: not a log line
        {"kind": "log", "level": "x" * 40, "message": "odd level"},
    )
    lines = summary["logs"]
    assert [(line["level"], line["seq"]) for line in lines] == [("warning", 1), ("info", 2), ("x" * 15 + "…", 4)]
    assert lines[0]["message"] == "disk <b>full</b>"
    assert lines[1]["message"] == "é" * 999 + "…"


def log(level: str, message: str) -> dict[str, Any]:
    return {"kind": "log", "level": level, "message": message}


@pytest.mark.parametrize(
    ("level", "critical"),
    [("critical", True), ("fatal", True), ("FATAL", True), ("Critical", True), ("error", False), ("crit", False), ("warning", False)],
)
def test_critical_lines_are_kept_apart_from_the_log_window(level: str, critical: bool) -> None:
    summary = feed(log(level, "risk limit breached"), *(log("info", f"tick {i}") for i in range(300)))
    assert len(summary["logs"]) == 200 and summary["logs"][0]["seq"] == 102
    expected = [{"seq": 1, "time": RECEIVED + 1, "level": level.lower(), "message": "risk limit breached"}]
    assert summary["critical"] == ({"count": 1, "lines": expected} if critical else {"count": 0, "lines": []})


def test_critical_lines_count_the_whole_session_and_keep_the_newest() -> None:
    aggregator = Aggregator("bot")
    summary = feed(*(log("fatal" if i % 2 else "critical", f"breach {i}") for i in range(25)), aggregator=aggregator)
    assert summary["limits"]["critical_lines"] == 20
    assert summary["critical"]["count"] == 25
    assert [line["message"] for line in summary["critical"]["lines"]] == [f"breach {i}" for i in range(5, 25)]
    # A dump restored counts again the critical lines among the log lines it holds.
    restored = Aggregator("bot")
    restored.restore(aggregator.dump())
    assert json.loads(restored.state_json())["critical"] == summary["critical"]


def test_payloads_about_no_symbol_are_kept_as_the_latest_message() -> None:
    summary = feed({"symbol": "A", "price": 1}, {"note": "hello"}, [1, 2], {"symbol": 42, "price": 7})
    assert summary["message"] == {"seq": 4, "time": RECEIVED + 4, "bytes": 23, "payload": {"symbol": 42, "price": 7}}
    assert [item["symbol"] for item in summary["symbols"]] == ["A"]


def test_repeated_keys_count_by_their_last_occurrence_and_escaped_keys_are_read() -> None:
    summary = feed(b'{"symbol":"A","price":1,"price":2,"\\u0073ymbol":"B"}', raw=True)
    assert [(s["symbol"], s["last"]) for s in summary["symbols"]] == [("B", 2)]


# -- times ------------------------------------------------------------------------

UTC_NOON = datetime(2024, 5, 1, 12, 0, tzinfo=UTC).timestamp()


@pytest.mark.parametrize(
    ("time", "expected"),
    [
        ("2024-05-01T12:00:00Z", UTC_NOON),
        ("2024-05-01T12:00:00.250Z", UTC_NOON + 0.25),
        ("2024-05-01t12:00z", UTC_NOON),
        ("2024-05-01 12:00:00", UTC_NOON),  # no offset: UTC
        ("2024-05-01T14:30:00+02:30", UTC_NOON),
        ("2024-05-01T09:00:00-0300", UTC_NOON),
        ("2024-02-29T00:00:00Z", datetime(2024, 2, 29, tzinfo=UTC).timestamp()),
        ("1969-12-31T23:59:59Z", -1.0),
        (UTC_NOON, UTC_NOON),
        (1.5, 1.5),
        # Anything else is the receive time.
        ("2023-02-29T00:00:00Z", None),
        ("2024-13-01T00:00:00Z", None),
        ("2024-05-01T24:00:00Z", None),
        ("2024-05-01T12:00:00+24:00", None),
        ("2024-05-01T12:00:00.Z", None),
        ("2024-05-01", None),
        ("yesterday", None),
        ("2024-05-01T12:00:00Z ", None),
        (-1, None),
        (1e11, None),
        (True, None),
        (None, None),
    ],
)
def test_times_are_iso_8601_or_epoch_seconds_else_the_receive_time(time: Any, expected: float | None) -> None:
    stats = symbol(feed({"symbol": "A", "price": 1, "time": time}), "A")
    assert stats["last_time"] == (RECEIVED + 1 if expected is None else expected)


# -- bounds -----------------------------------------------------------------------


def test_symbols_positions_trades_and_logs_are_bounded() -> None:
    aggregator = Aggregator("bot")
    seq = 0

    def add(payload: dict[str, Any]) -> None:
        nonlocal seq
        seq += 1
        aggregator.add(json.dumps(payload).encode(), seq, RECEIVED + seq)

    for index in range(70):
        add({"symbol": f"S{index}", "price": index + 1})
        add({"kind": "position", "symbol": f"S{index}", "qty": 1, "avg_price": 1})
    for index in range(250):
        add({**TRADE, "id": index})
        add({"kind": "log", "level": "info", "message": str(index)})
    summary = json.loads(aggregator.state_json())
    limits = summary["limits"]
    assert len(summary["symbols"]) == limits["max_symbols"] == 64
    assert len(summary["positions"]) == 64 and summary["symbols_dropped"] == 12
    assert [t["id"] for t in summary["trades"]] == list(range(250 - limits["trades"], 250))
    assert [line["message"] for line in summary["logs"]] == [str(i) for i in range(250 - limits["log_lines"], 250)]
    assert summary["trade_count"] == 250


def tick(name: str) -> dict[str, Any]:
    return {"symbol": name, "price": 1.0}


def position(name: str) -> dict[str, Any]:
    return {"kind": "position", "symbol": name, "qty": 1, "avg_price": 1}


def trade(name: str) -> dict[str, Any]:
    return {**TRADE, "symbol": name}


FULL = [f"S{index}" for index in range(64)]


@pytest.mark.parametrize(
    ("payloads", "dropped", "not_kept"),
    [
        # One per payload past the limit, however few symbols they name.
        ([tick(name) for name in FULL] + [tick("X"), tick("Y")] * 3, 6, 2),
        ([tick(name) for name in FULL] + [tick("X")] * 5 + [{"symbol": "X", "note": "no price"}], 6, 1),
        # Each table counts its own payloads: positions and trades have rooms of their own.
        ([tick(name) for name in FULL] + [position("X"), trade("X")], 0, 0),
        ([position(name) for name in FULL] + [position("X")] * 2 + [tick("X")], 2, 1),
        ([trade(name) for name in FULL] + [trade("X")] * 3 + [position("X")], 3, 1),
        # A symbol dropped by two tables is one symbol not kept.
        ([trade(name) for name in FULL] + [tick(name) for name in FULL] + [trade("X"), tick("X")], 2, 1),
    ],
)
def test_symbols_dropped_counts_the_payloads_past_the_limits_and_symbols_not_kept_the_symbols(
        payloads: list[dict[str, Any]], dropped: int, not_kept: int) -> None:
    summary = feed(*payloads)
    assert (summary["symbols_dropped"], summary["symbols_not_kept"]) == (dropped, not_kept)


def test_price_series_thin_by_half_when_full_and_keep_the_latest_prices() -> None:
    aggregator = Aggregator("bot")
    for seq in range(1, 5001):
        aggregator.add(b'{"symbol":"A","price":%d}' % seq, seq, float(seq))
    stats = symbol(json.loads(aggregator.state_json()), "A")
    capacity = 1024
    series = stats["series"]
    # 5000 prices: thinned at 1024 points (stride 2), 2048 and 4096 (stride 8).
    assert series["stride"] == 8 and len(series["points"]) < capacity
    prices = [p for _, p in series["points"]]
    assert prices[0] == 1 and all(b - a == 8 for a, b in zip(prices[512:], prices[513:], strict=False))
    assert prices == sorted(prices)
    assert [p for _, p in stats["recent"]] == list(range(5001 - 600, 5001))
    assert stats["updates"] == 5000 and (stats["first"], stats["last"]) == (1, 5000)


def test_memory_stays_bounded_over_a_long_session() -> None:
    aggregator = Aggregator("bot")
    sizes = []
    for seq in range(1, 60_001):
        aggregator.add(b'{"symbol":"S%d","price":%d.5,"time":%d}' % (seq % 3, seq, seq), seq, float(seq))
        if seq % 20_000 == 0:
            sizes.append(len(aggregator.state_json()))
    assert sizes[-1] < 1.2 * sizes[0], sizes


# -- odd input --------------------------------------------------------------------

ODD_INPUT = [
    b"",
    b"{",
    b'{"symbol":"A"',
    b'{"symbol":"A","price":1}x',
    b'{"symbol":"A","price":01}',
    b'{"symbol":"A","price":1.}',
    b'{"symbol":"A","price":-}',
    b'{"symbol":"A","price":NaN}',
    b'{"symbol":"A\x01","price":1}',
    b'{"symbol":"\\x41","price":1}',
    b'{"symbol":"\\u12","price":1}',
    b'{"symbol":"\xff","price":1}',
    b'{"symbol":"\xed\xa0\x80","price":1}',  # an encoded surrogate is not UTF-8
    b'{"symbol":"A",}',
    b"{'symbol':'A'}",
    b'{"a":[1,2,]}',
    b'{"a":' + b"[" * 300 + b"]" * 300 + b"}",
    b"\x00",
    b"nul",
    b'"unterminated',
]


@pytest.mark.parametrize("text", ODD_INPUT)
def test_unreadable_payloads_are_counted_and_change_no_figures(text: bytes) -> None:
    summary = feed(b'{"symbol":"A","price":5}', text, raw=True)
    assert summary["unreadable"] == 1
    assert symbol(summary, "A")["updates"] == 1
    assert summary["message"] == {"seq": 2, "time": RECEIVED + 2, "bytes": len(text), "payload": None}


@pytest.mark.parametrize(
    ("text", "expected_price"),
    [
        (b' \n{ "symbol" : "A" , "price" : 2.5e1 } \r\n', 25.0),
        (b'{"symbol":"A","price":-0.0}', 0.0),
        (b'{"symbol":"A","price":1e400}', None),  # no finite double: not a price
        (b'{"symbol":"A","price":1e-400}', 0.0),
        (b'{"symbol":"A","price":0.' + b"0" * 400 + b'1}', 0.0),
        (b'{"symbol":"A","price":-1' + b"0" * 400 + b"}", None),
        (b'{"symbol":"A","price":0.0001e+400}', None),
        (b'{"symbol":"A","price":12345e-99999999999999999999}', 0.0),
        (b'{"symbol":"A","price":1,"x":' + b"[" * 200 + b"]" * 200 + b"}", 1.0),
        (b'{"symbol":"A","price":3,"nested":{"symbol":"B","deep":[{"price":9}]}}', 3.0),
    ],
    ids=["spacing", "minus zero", "overflow", "underflow", "long underflow", "long overflow", "overflow with fraction",
         "huge exponent", "deep but allowed", "nested keys ignored"],
)
def test_any_valid_json_is_read(text: bytes, expected_price: float | None) -> None:
    summary = feed(text, raw=True)
    assert summary["unreadable"] == 0
    assert symbol(summary, "A")["last"] == expected_price
    assert [s["symbol"] for s in summary["symbols"]] == ["A"]


@pytest.mark.parametrize(
    "name",
    ["<script>alert(1)</script>", 'quote " and \\ backslash', "line\nbreak\ttab\x7f", "\u2028\u2029", "日本語 😀", "\udcff"],
    ids=["markup", "quote", "controls", "line separators", "non-ASCII", "lone surrogate"],
)
def test_text_is_escaped_on_the_way_out(name: str) -> None:
    # The same symbol published ASCII-escaped (as the server encodes today) and as UTF-8.
    escaped = json.dumps({"symbol": name, "price": 1}).encode()
    utf8 = json.dumps({"symbol": name, "price": 2}, ensure_ascii=False).encode("utf-8", "surrogatepass")
    summary = feed(escaped, utf8, raw=True)  # feed() checks the summary is ASCII JSON
    [stats] = summary["symbols"]
    if name == "\udcff":
        # Escaped, a lone surrogate reads as U+FFFD; raw in UTF-8 it is no JSON.
        assert (stats["symbol"], stats["updates"], summary["unreadable"]) == ("\ufffd", 1, 1)
    else:
        assert (stats["symbol"], stats["updates"], stats["last"]) == (name, 2, 2)


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=200))
def test_random_bytes_never_break_the_summary(data: bytes) -> None:
    summary = feed(b"{" + data, data, raw=True)
    assert summary["payloads"] == 2


JSON_VALUES = st.recursive(
    st.none() | st.booleans() | st.floats(allow_nan=False, allow_infinity=False) | st.integers() | st.text(max_size=8),
    lambda children: st.lists(children, max_size=4) | st.dictionaries(st.text(max_size=6), children, max_size=4),
    max_leaves=20,
)
PAYLOADS = st.fixed_dictionaries(
    {},
    optional={
        "kind": st.sampled_from(["trade", "position", "account", "log", "other"]),
        "symbol": st.sampled_from(["A", "B"]) | JSON_VALUES,
        "price": st.floats(allow_nan=False, allow_infinity=False) | JSON_VALUES,
        "side": st.sampled_from(["buy", "sell", "Buy"]) | JSON_VALUES,
        "qty": st.floats(allow_nan=False, allow_infinity=False) | JSON_VALUES,
        "avg_price": st.floats(allow_nan=False, allow_infinity=False),
        "equity": st.floats(allow_nan=False, allow_infinity=False) | JSON_VALUES,
        "level": st.text(max_size=20),
        "message": st.text(max_size=30),
        "time": st.floats(min_value=0, max_value=2e9) | JSON_VALUES,
        "extra": JSON_VALUES,
    },
)


@settings(max_examples=200, deadline=None)
@given(st.lists(PAYLOADS, max_size=12))
def test_any_sequence_of_payloads_gives_a_consistent_summary(payloads: list[dict[str, Any]]) -> None:
    summary = feed(*payloads)
    assert summary["payloads"] == len(payloads)
    for stats in summary["symbols"]:
        naming = [p for p in payloads if p.get("symbol") == stats["symbol"]]
        # Prices are doubles: an integer past 2**53 is its nearest one.
        prices = [float(p["price"]) for p in naming if type(p.get("price")) in (int, float)]
        assert 1 <= stats["updates"] <= len(naming)
        if stats["last"] is not None:
            assert stats["min"] <= stats["first"] <= stats["max"] and stats["min"] <= stats["last"] <= stats["max"]
            assert stats["last"] in prices and stats["first"] in prices


# -- metrics text -----------------------------------------------------------------


def test_metrics_text_escapes_label_values() -> None:
    aggregator = Aggregator('bot "one"\\\n')
    aggregator.add(b'{"symbol":"a\\"b\\\\c\\nd","price":1.25}', 1, RECEIVED)
    text = aggregator.metrics_text(1, 0, RECEIVED).decode("utf-8")
    assert 'velmaris_dashboard_symbol_price{bot_id="bot \\"one\\"\\\\\\n",symbol="a\\"b\\\\c\\nd"} 1.25\n' in text


@pytest.mark.parametrize(
    ("args", "error"),
    [
        ((b"{}", -1, 0.0), OverflowError),
        (("{}", 1, 0.0), TypeError),
        ((b"{}", 1.0, 0.0), TypeError),
        ((b"{}", 1, "now"), TypeError),
    ],
)
def test_add_checks_its_arguments(args: tuple[Any, ...], error: type[Exception]) -> None:
    with pytest.raises(error):
        Aggregator("bot").add(*args)


def test_the_stub_matches_the_module() -> None:
    from test_typing import run_checker

    result = run_checker("mypy.stubtest", "velmaris.dashboard._stream")
    assert result.returncode == 0, result.stdout + result.stderr


def python_reads(text: bytes) -> bool:
    """Whether Python's own strict reader takes `text` as one JSON document."""

    def refuse(constant: str) -> None:
        raise ValueError(constant)

    try:
        json.loads(text.decode("utf-8"), parse_constant=refuse)
    except (ValueError, RecursionError):
        return False
    return True


MUTATION_BYTES = st.sampled_from(
    list(b'{}[]",:\\/ \t\n-+.0123456789eEtrufalsn') + [0x00, 0x1F, 0x7F, 0xC3, 0xA9, 0xED, 0xFF]
)
EDITS = st.lists(st.tuples(st.integers(0, 10_000), st.integers(0, 2), MUTATION_BYTES), max_size=3)


@settings(max_examples=500, deadline=None)
@given(st.dictionaries(st.text(max_size=6), JSON_VALUES, max_size=5), EDITS)
def test_the_reader_accepts_exactly_what_python_accepts(
    document: dict[str, Any], edits: list[tuple[int, int, int]]
) -> None:
    text = bytearray(json.dumps(document, ensure_ascii=bool(len(document) % 2)).encode("utf-8", "surrogatepass"))
    for position, action, byte in edits:
        position %= len(text) + 1
        if action == 0:
            text.insert(position, byte)
        elif action == 1 and position < len(text):
            del text[position]
        elif position < len(text):
            text[position] = byte
    summary = feed(bytes(text), raw=True)
    assert (summary["unreadable"] == 0) == python_reads(bytes(text)), bytes(text)
