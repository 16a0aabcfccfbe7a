"""The OpenAPI document of the endpoints (GET /api/openapi.json, the same as
_stream.openapi_document()): a valid OpenAPI 3.1 document whose schemas hold
for what a server writes, fed with every payload convention over two runs
(/api/state, /api/summary, /api/candles, the summary stream's snapshot,
deltas and beats) and reject what it never writes; served under the Host
and token rules of the other /api documents."""

from __future__ import annotations

import copy
import json
import time
from collections.abc import Callable
from typing import Any

import pytest

from server_support import MakeServer, SummaryStream, eventually, request
from velmaris.dashboard import _stream
from velmaris.dashboard.server import DashboardServer

jsonschema = pytest.importorskip("jsonschema", reason="jsonschema is not installed")
openapi_spec_validator = pytest.importorskip("openapi_spec_validator", reason="openapi-spec-validator is not installed")
Draft202012Validator = jsonschema.Draft202012Validator
FormatChecker = jsonschema.FormatChecker
validate_openapi = openapi_spec_validator.validate

T0 = 1_700_000_000.0
DOCUMENT: dict[str, Any] = json.loads(_stream.openapi_document())

# Every convention, and each of its optional parts both given and left out.
FIRST_RUN: list[Any] = [
    {"symbol": "BTC-USD", "price": 64_000.5, "volume": 2, "time": T0},
    {"symbol": "ETH-USD", "price": 3_000, "bid": 2_999, "ask": 3_001, "time": T0 + 1},
    {"symbol": "BTC-USD", "price": 64_010, "qty": 0.5, "time": T0 + 61},
    {
        "kind": "trade",
        "symbol": "BTC-USD",
        "side": "buy",
        "qty": 0.1,
        "price": 64_000,
        "id": "f-1",
        "fee": 1.5,
        "time": T0 + 2,
    },
    {"kind": "trade", "symbol": "BTC-USD", "side": "SELL", "qty": 0.1, "price": 64_100, "id": 17, "time": T0 + 62},
    {"kind": "account", "equity": 100_250.5, "balance": 98_000, "realised_pnl": 120.5},
    {"kind": "log", "level": "warning", "message": "order rejected: rate limit"},
]
SECOND_RUN: list[Any] = [
    {"symbol": "BTC-USD", "price": 63_900, "time": T0 + 3_600},
    {"symbol": "XRP-USD", "note": "halted"},
    {"kind": "trade", "symbol": "ETH-USD", "side": "buy", "qty": 1, "price": 3_000},
    {"kind": "trade", "symbol": "BTC-USD", "side": "buy", "qty": 0.2, "price": 63_950, "id": 18.5, "fee": 0},
    {"kind": "position", "symbol": "BTC-USD", "qty": -0.25, "avg_price": 63_990, "unrealised_pnl": -5.6},
    {"kind": "position", "symbol": "SOL-USD", "qty": 3, "avg_price": 150},
    {"kind": "account", "equity": 100_100},
    {"kind": "log", "level": "critical", "message": "x" * 1_200},
    {"kind": "status", "ticks_done": 3, "nested": {"list": [1, None, "two"]}},
    [1, 2, 3],
]


def validator(name: str) -> Any:
    """A validator of the named component schema, its $refs resolved in the document."""
    schema = {"$ref": f"#/components/schemas/{name}", "components": DOCUMENT["components"]}
    return Draft202012Validator(schema, format_checker=FormatChecker())


def assert_valid(name: str, value: Any) -> None:
    errors = sorted(validator(name).iter_errors(value), key=lambda error: list(error.absolute_path))
    assert not errors, f"{name}: " + "; ".join(f"{list(e.absolute_path)}: {e.message[:300]}" for e in errors[:5])


def get_json(server: DashboardServer, path: str) -> Any:
    status, headers, body = request(server, "GET", path)
    assert (status, headers["Content-Type"]) == (200, "application/json"), body
    return json.loads(body)


@pytest.fixture(scope="module")
def documents(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Any]:
    """What a second run of a bot serves, its summary stream from its start
    (the snapshot, every delta and a beat) as (event, data) included; made
    once for the module's tests, which only read it."""
    log_dir = tmp_path_factory.mktemp("openapi") / "logs"

    def make() -> DashboardServer:
        return DashboardServer(bot_id="openapi", symbols=["BTC-USD"], host="127.0.0.1", port=0, log_dir=log_dir)

    first = make()
    first.start()
    try:
        for payload in FIRST_RUN:
            first.publish(payload)
        eventually(
            lambda: get_json(first, "/api/summary")["seq"],
            lambda seq: seq == len(FIRST_RUN),
            "the first run's payloads in its summary",
        )
    finally:
        first.stop()
    second = make()  # the same database: its second run
    second.start()
    try:
        stream = SummaryStream(second)
        events = [stream.next()]
        for payload in SECOND_RUN:
            second.publish(payload)
            time.sleep(0.03)  # several deltas, not one
        last = len(FIRST_RUN) + len(SECOND_RUN)
        while events[-1][0] != "summary" or events[-1][2]["seq"] < last:
            events.append(stream.next())
        second.heartbeat_interval = 0.2
        while events[-1][0] != "beat":
            events.append(stream.next())
        stream.close()
        return {
            "state": get_json(second, "/api/state"),
            "summary": get_json(second, "/api/summary"),
            "candles": [
                get_json(second, f"/api/candles?symbol={symbol}&tf={tf}")
                for symbol in ("BTC-USD", "ETH-USD", "NONE")
                for tf in ("1s", "1m", "1h")
            ]
            + [get_json(second, "/api/candles?symbol=BTC-USD&since=0&limit=1")],
            "events": [(event, data) for event, _, data in events],
        }
    finally:
        second.stop()


def test_the_document_is_valid_openapi_and_served_as_written(make_server: MakeServer) -> None:
    validate_openapi(DOCUMENT)
    Draft202012Validator.check_schema({"components": DOCUMENT["components"]})
    server = make_server()
    server.start()
    status, headers, body = request(server, "GET", "/api/openapi.json")
    assert (status, headers["Content-Type"]) == (200, "application/json")
    assert body.decode() == _stream.openapi_document()
    assert set(DOCUMENT["paths"]) >= {
        "/api/state",
        "/api/summary",
        "/api/candles",
        "/api/summary/events",
        "/api/events",
        "/metrics",
        "/api/openapi.json",
        "/api/trades.csv",
    }


def test_the_session_covers_every_optional_value(documents: dict[str, Any]) -> None:
    """The documents below are validated with each optional field both given
    and absent (null), so a schema without its null (or with it only) fails."""
    summary = documents["state"]["summary"]
    trades = {type(trade["id"]) for trade in summary["trades"]}
    assert trades == {str, int, float, type(None)}
    assert {trade["fee"] is None for trade in summary["trades"]} == {True, False}
    assert {row["unrealised_pnl"] is None for row in summary["positions"]} == {True, False}
    assert {row["mark"] is None for row in summary["positions"]} == {True, False}
    assert {row["first"] is None for row in summary["symbols"]} == {True, False}
    assert {row["equity_close"] is None for row in summary["daily"]} == {True, False}
    assert summary["account"]["balance"] is None and summary["message"]["payload"] is not None
    assert [run["ended_at"] is None for run in summary["runs"]] == [False, True]


@pytest.mark.parametrize(
    ("what", "schema", "pick"),
    [
        ("state", "State", lambda d: [d["state"]]),
        ("summary", "Summary", lambda d: [d["summary"]]),
        ("candles", "CandleQuery", lambda d: d["candles"]),
        ("snapshot", "Summary", lambda d: [data for event, data in d["events"] if event == "snapshot"]),
        ("deltas", "SummaryDelta", lambda d: [data for event, data in d["events"] if event == "summary"]),
        ("beats", "Beat", lambda d: [data for event, data in d["events"] if event == "beat"]),
    ],
)
def test_what_the_server_writes_holds_to_its_schema(
    documents: dict[str, Any], what: str, schema: str, pick: Callable[[dict[str, Any]], list[Any]]
) -> None:
    values = pick(documents)
    assert values, what
    for value in values:
        assert_valid(schema, value)


def test_the_deltas_carry_every_member_the_schema_describes(documents: dict[str, Any]) -> None:
    """The deltas validated above are not empty ones: together they carry every
    member a delta's summary may hold but `runs`, which changes only as a run
    starts, before a stream of it can open."""
    carried = {key for event, data in documents["events"] if event == "summary" for key in data["summary"]}
    described = set(DOCUMENT["components"]["schemas"]["DeltaSummary"]["properties"])
    assert described - carried == {"runs"}


def drop(key: str) -> Callable[[dict[str, Any]], None]:
    return lambda row: row.pop(key)


def put(key: str, value: Any) -> Callable[[dict[str, Any]], None]:
    return lambda row: row.__setitem__(key, value)


@pytest.mark.parametrize(
    ("schema", "where", "change"),
    [
        ("Summary", ("summary", "trades", 0), drop("id")),
        ("Summary", ("summary", "trades", 0), put("side", "hold")),
        ("Summary", ("summary", "trades", 0), put("id", True)),
        ("Summary", ("summary", "trades", 0), put("extra", 1)),
        ("Summary", ("summary", "symbols", 0), put("series", {"stride": 1, "skipped": 0, "points": []})),
        ("Summary", ("summary", "daily", 0), put("day", "yesterday")),
        ("Summary", ("summary", "figures"), put("realised_source", "guess")),
        ("Summary", ("summary", "figures"), put("trades", 1.5)),
        ("Summary", ("summary",), put("unknown", 0)),
        ("Summary", ("summary",), drop("trade_count")),
        ("Summary", ("summary", "candles", "symbols", "BTC-USD"), drop("1h")),
        ("Summary", ("summary", "candles", "symbols", "BTC-USD", "1m", 0), lambda candle: candle.append(0)),
        ("Summary", ("liveness",), put("state", "asleep")),
        ("Summary", (), put("history", [])),
        ("State", ("summary", "symbols", 0), drop("recent")),
        ("State", ("summary", "positions", 0), put("qty", None)),
        ("CandleQuery", (), put("tf", "7m")),
    ],
    ids=lambda value: value if isinstance(value, str) else None,
)
def test_the_schemas_reject_what_the_server_never_writes(
    documents: dict[str, Any], schema: str, where: tuple[Any, ...], change: Callable[[Any], None]
) -> None:
    source = {"Summary": documents["summary"], "State": documents["state"], "CandleQuery": documents["candles"][1]}
    value = copy.deepcopy(source[schema])
    target = value
    for step in where:
        target = target[step]
    change(target)
    assert not validator(schema).is_valid(value)


def test_the_document_is_refused_like_the_state(make_server: MakeServer, monkeypatch: pytest.MonkeyPatch) -> None:
    token = "t0ken-for-the-openapi-tests_0123456789"
    monkeypatch.setattr(DashboardServer, "require_token", True)
    monkeypatch.setenv("VELMARIS_DASHBOARD_TOKEN", token)
    server = make_server()
    server.start()
    for path in ("/api/state", "/api/openapi.json"):
        cases = [
            (path, "127.0.0.1", 401, {"error": "the dashboard's token is missing or wrong"}),
            (f"{path}?token=wrong", "127.0.0.1", 401, {"error": "the dashboard's token is missing or wrong"}),
            (f"{path}?token={token}", "rebound.example", 403, {"error": "unexpected Host header"}),
        ]
        for target, host, status, body in cases:
            got, headers, raw = request(server, "GET", target, host=host)
            assert (got, headers["Content-Type"], json.loads(raw)) == (status, "application/json", body), target
        got, headers, raw = request(server, "GET", f"{path}?token={token}")
        assert got == 200 and headers["Set-Cookie"].startswith("velmaris_dashboard_"), path
        cookie = headers["Set-Cookie"].split(";")[0]
        assert request(server, "GET", path, headers={"Cookie": cookie})[0] == 200
