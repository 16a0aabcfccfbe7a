"""The CSV exports' cells (native, src/stream/session/csv_cells.cpp): floats in
plain decimal notation with a point, counts as integers, empty cells only for
absent values, the formula guard; and every export read by pandas and polars
at their default settings, each column typed as documented in
docs/dashboard.md."""

from __future__ import annotations

import csv
import io
import json
import re
import sys
from decimal import Decimal
from typing import Any

import pytest
from hypothesis import given
from hypothesis import strategies as st

from server_support import MakeServer, request, wait_until
from velmaris.dashboard._stream import Aggregator
from velmaris.dashboard.server import DashboardServer

try:
    import pandas as pd
    import polars as pl
except ImportError:  # the readers are test extras; the wheel's check installs none
    pd = pl = None

#: The tests that read the exports back with the readers themselves.
needs_readers = pytest.mark.skipif(pd is None or pl is None, reason="pandas and polars are not installed")

T0 = 1_700_000_000.0
DECIMAL = re.compile(r"-?[0-9]+\.[0-9]+")


def cells(data: bytes) -> list[dict[str, str]]:
    return list(csv.DictReader(io.StringIO(data.decode("utf-8"), newline="")))


def feed(*payloads: dict[str, Any]) -> Aggregator:
    aggregator = Aggregator("bot", started_at=T0)
    for seq, payload in enumerate(payloads, 1):
        aggregator.add(json.dumps(payload).encode(), seq, T0)
    return aggregator


def qty_cell(value: float) -> str:
    aggregator = feed({"kind": "trade", "symbol": "A", "side": "buy", "qty": value, "price": 1, "time": T0})
    return cells(aggregator.csv("trades"))[0]["qty"]


# The extremes are written in full: the largest double as its 309 digits, the
# smallest subnormal after 323 zeros. Long, but exact, without an exponent, and
# both readers take them back to the same double.
@pytest.mark.parametrize(
    ("value", "text"),
    [
        (0.0, "0.0"),
        (-0.0, "-0.0"),
        (2, "2.0"),
        (2.0, "2.0"),
        (100000.0, "100000.0"),
        (0.0000118, "0.0000118"),
        (1e-7, "0.0000001"),
        (-1.5, "-1.5"),
        (1e21, "1000000000000000000000.0"),
        (1e23, "99999999999999991611392.0"),  # whole values past 2**53 keep the double's exact digits
        (123456789.125, "123456789.125"),
        (0.1 + 0.2, "0.30000000000000004"),
        (sys.float_info.max, f"{int(sys.float_info.max)}.0"),
        (sys.float_info.min, "0." + "0" * 307 + "22250738585072014"),
        (5e-324, "0." + "0" * 323 + "5"),
        (-5e-324, "-0." + "0" * 323 + "5"),
    ],
)
def test_floats_are_plain_decimals_with_a_point(value: float, text: str) -> None:
    cell = qty_cell(value)
    assert cell == text
    if pd is None or pl is None:
        return  # the text is checked; reading it back needs the readers
    frame = pl.read_csv(io.StringIO(f"x\n{cell}\n"))
    assert frame.schema["x"] == pl.Float64 and frame["x"][0] == value
    assert pd.read_csv(io.StringIO(f"x\n{cell}\n"))["x"][0] == value


@given(st.floats(allow_nan=False, allow_infinity=False))
def test_every_float_is_the_shortest_decimal_that_reads_back(value: float) -> None:
    cell = qty_cell(value)
    assert DECIMAL.fullmatch(cell), cell
    assert float(cell) == value and str(float(cell)) == str(value)  # the sign of zero too
    if abs(value) < 2**53:  # below that, Python's repr holds the same shortest digits
        assert Decimal(cell) == Decimal(repr(value))


def test_the_json_documents_keep_their_own_number_format() -> None:
    aggregator = feed({"kind": "trade", "symbol": "A", "side": "buy", "qty": 100000.0, "price": 2.0, "time": T0})
    assert b'"qty":1e+05,"price":2,' in aggregator.summary_json()
    assert cells(aggregator.csv("trades"))[0]["qty"] == "100000.0"


def test_a_value_beyond_the_doubles_is_empty_as_the_json_is_null() -> None:
    tick = {"symbol": "A", "price": 1, "volume": 1e308, "time": T0}
    aggregator = feed(tick, tick)
    assert json.loads(aggregator.candles_json("A", tf="1m"))["candles"][0][5] is None
    row = cells(aggregator.csv("candles", "A", "1m"))[0]
    assert (row["volume"], row["ticks"], row["open"]) == ("", "2", "1.0")


DEFUSED = [
    "=1+1", "+1", "-2", "@SUM(A1)", "\tplain", "\rplain",
    " =1+1", "   -2", "\n=1+1", "\r\n@SUM(A1)", "\t\v\f+1", "\u00a0=1", "\u3000=1",
    "\uff1d1+1", "\uff0b1", "\uff0d2", "\uff20SUM(A1)", " \uff1d1",
    "\u200b=1+1", "\u200b\uff1d1", "\u200c\u200d\u2060\ufeff-2", " \u200b\n =1",
]
LEFT_AS_THEY_ARE = [
    "", "plain", " plain", "\nplain", "\u200bplain", "a=1", "1-2", "'=1", "\u3000text", "\uff58=1", "\u2212 minus",
    " ", "\u200b",
]


@pytest.mark.parametrize("text", DEFUSED + LEFT_AS_THEY_ARE)
def test_text_a_spreadsheet_would_run_starts_with_an_apostrophe(text: str) -> None:
    aggregator = feed({"kind": "log", "level": "info", "message": text, "time": T0},
                      {"kind": "trade", "symbol": "A", "side": "sell", "qty": -1, "price": -2.5, "fee": -0.5,
                       "id": -7, "time": T0})
    written = cells(aggregator.csv("log"))[0]["message"]
    assert written == ("'" + text if text in DEFUSED else text)
    # Numbers the core writes are never defused, whatever their sign.
    trade = cells(aggregator.csv("trades"))[0]
    assert (trade["qty"], trade["price"], trade["fee"], trade["id"]) == ("-1.0", "-2.5", "-0.5", "-7")


# -- every export byte for byte --------------------------------------------------

# One session touching every kind of cell: a text id that needs quotes, a numeric
# id past 2**64 as written, no id, fees and balances present and absent, a symbol
# and a message a spreadsheet would run, a message with quotes and a line end, a
# candle without volumes (its volume the tick count) and one with them.
SESSION = [
    {"symbol": "A", "price": 10, "time": T0 + 0.25},
    {"symbol": "A", "price": 12.5, "volume": 3, "time": T0 + 61},
    {"symbol": "A", "price": 11, "volume": 0.5, "time": T0 + 62},
    {"kind": "trade", "symbol": "A", "side": "buy", "qty": 2, "price": 10.5, "fee": 0.01, "id": "T,1", "time": T0 + 1},
    {"kind": "trade", "symbol": "=B", "side": "sell", "qty": 0.5, "price": 12, "id": 12345678901234567890,
     "time": T0 + 61.5},
    {"kind": "trade", "symbol": "A", "side": "sell", "qty": 1.5, "price": 11, "time": T0 + 62.125},
    {"kind": "account", "equity": 1000, "time": T0},
    {"kind": "account", "equity": 1001.5, "balance": 990, "realised_pnl": -2.25, "time": T0 + 61},
    {"kind": "log", "level": "info", "message": 'said "hi"\nthen left', "time": T0 + 2},
    {"kind": "log", "level": "warning", "message": "-1 left", "time": T0 + 63},
]
CANDLES_HEADER = b"start,open,high,low,close,volume,ticks,buys,sells\r\n"


@pytest.mark.parametrize(
    ("args", "expected"),
    [
        (("trades",),
         b"seq,time,symbol,side,qty,price,fee,id\r\n"
         b'4,2023-11-14T22:13:21.000Z,A,buy,2.0,10.5,0.01,"T,1"\r\n'
         b"5,2023-11-14T22:14:21.500Z,'=B,sell,0.5,12.0,,12345678901234567890\r\n"
         b"6,2023-11-14T22:14:22.125Z,A,sell,1.5,11.0,,\r\n"),
        (("equity",),
         b"seq,time,equity,balance,realised_pnl\r\n"
         b"7,2023-11-14T22:13:20.000Z,1000.0,,\r\n"
         b"8,2023-11-14T22:14:21.000Z,1001.5,990.0,-2.25\r\n"),
        (("log",),
         b"seq,time,level,message\r\n"
         b'9,2023-11-14T22:13:22.000Z,info,"said ""hi""\nthen left"\r\n'
         b"10,2023-11-14T22:14:23.000Z,warning,'-1 left\r\n"),
        (("candles", "A", "1m"),
         CANDLES_HEADER + b"2023-11-14T22:13:00.000Z,10.0,10.0,10.0,10.0,1.0,1,1,0\r\n"
         b"2023-11-14T22:14:00.000Z,12.5,12.5,11.0,11.0,3.5,2,0,1\r\n"),
        (("candles", "A", "1s"),
         CANDLES_HEADER + b"2023-11-14T22:13:20.000Z,10.0,10.0,10.0,10.0,1.0,1,0,0\r\n"
         b"2023-11-14T22:14:21.000Z,12.5,12.5,12.5,12.5,3.0,1,0,0\r\n"
         b"2023-11-14T22:14:22.000Z,11.0,11.0,11.0,11.0,0.5,1,0,1\r\n"),
        (("candles", "Z", "1m"), CANDLES_HEADER),
    ],
    ids=["trades", "equity", "log", "candles 1m", "candles 1s", "candles of an unknown symbol"],
)
def test_every_export_is_written_byte_for_byte(args: tuple[str, ...], expected: bytes) -> None:
    assert feed(*SESSION).csv(*args) == expected


# -- every export through both readers -----------------------------------------

FLOAT, INTEGER, TEXT, TIME = "float", "integer", "text", "time"
COLUMNS = {
    "/api/trades.csv": {"seq": INTEGER, "time": TIME, "symbol": TEXT, "side": TEXT, "qty": FLOAT, "price": FLOAT,
                        "fee": FLOAT, "id": TEXT},
    "/api/equity.csv": {"seq": INTEGER, "time": TIME, "equity": FLOAT, "balance": FLOAT, "realised_pnl": FLOAT},
    "/api/log.csv": {"seq": INTEGER, "time": TIME, "level": TEXT, "message": TEXT},
    "/api/candles.csv?symbol=A&tf=1s": {"start": TIME, "open": FLOAT, "high": FLOAT, "low": FLOAT, "close": FLOAT,
                                        "volume": FLOAT, "ticks": INTEGER, "buys": INTEGER, "sells": INTEGER},
}
ROWS = 160
WHOLE = 150  # float columns hold whole numbers in their first 150 rows


def pandas_kind(dtype: Any) -> str:
    api = pd.api.types
    if api.is_datetime64_any_dtype(dtype):
        return TIME
    if api.is_float_dtype(dtype):
        return FLOAT
    if api.is_integer_dtype(dtype):
        return INTEGER
    return TEXT if api.is_string_dtype(dtype) else str(dtype)


def polars_kind(dtype: Any) -> str:
    if dtype == pl.Datetime:
        return TIME
    if dtype.is_float():
        return FLOAT
    if dtype.is_integer():
        return INTEGER
    return TEXT if dtype == pl.String else str(dtype)


def whole_then_fractional(i: int, whole: float) -> float:
    return whole + i if i < WHOLE else whole + i + 0.5


def publish_session(server: DashboardServer) -> dict[str, dict[str, list[Any]]]:
    """A session whose float columns hold whole numbers for their first 150
    rows and whose optional columns are empty in some rows; gives the values
    each export's columns must read back as (None where a value is absent)."""
    expected: dict[str, dict[str, list[Any]]] = {path: {name: [] for name in COLUMNS[path]} for path in COLUMNS}
    trades, equity = expected["/api/trades.csv"], expected["/api/equity.csv"]
    for i in range(ROWS):
        server.publish({"symbol": "A", "price": whole_then_fractional(i, 100), "volume": 2 if i < WHOLE else 0.25,
                        "time": T0 + i})
        trade = {"kind": "trade", "symbol": "A", "side": "buy", "qty": whole_then_fractional(i, 1),
                 "price": whole_then_fractional(i, 100), "id": f"T-{i}", "time": T0 + i + 0.5}
        if i % 3 == 0:
            trade["fee"] = whole_then_fractional(i, 0)
        server.publish(trade)
        for name in ("qty", "price", "fee"):
            trades[name].append(trade.get(name))
        account = {"kind": "account", "equity": whole_then_fractional(i, 1000), "time": T0 + i}
        if i % 2:
            account["balance"] = whole_then_fractional(i, -500)
        if i % 4 == 1:
            account["realised_pnl"] = whole_then_fractional(i, -3)
        server.publish(account)
        for name in ("equity", "balance", "realised_pnl"):
            equity[name].append(account.get(name))
        server.publish({"kind": "log", "level": "warning" if i % 5 else "info", "message": f"step {i}: ok",
                        "time": T0 + i})
    return expected


def export(server: DashboardServer, path: str) -> bytes:
    status, _, body = request(server, "GET", path)
    assert status == 200
    return body


@needs_readers
def test_every_export_reads_typed_in_pandas_and_polars(make_server: MakeServer) -> None:
    server = make_server()
    server.start()
    expected = publish_session(server)
    assert wait_until(lambda: export(server, "/api/log.csv").count(b"\r\n") == ROWS + 1)
    for path, columns in COLUMNS.items():
        body = export(server, path)
        times = [name for name, kind in columns.items() if kind == TIME]
        pandas_frame = pd.read_csv(io.BytesIO(body), parse_dates=times)
        polars_frame = pl.read_csv(body, try_parse_dates=True)
        assert list(pandas_frame.columns) == list(polars_frame.columns) == list(columns), path
        assert len(pandas_frame) == len(polars_frame) >= ROWS, path
        assert {name: pandas_kind(dtype) for name, dtype in pandas_frame.dtypes.items()} == columns, path
        assert {name: polars_kind(dtype) for name, dtype in polars_frame.schema.items()} == columns, path
        for name, values in expected[path].items():
            if values:
                assert polars_frame[name].to_list() == values, (path, name)
                assert [None if pd.isna(v) else v for v in pandas_frame[name]] == values, (path, name)
        if path.startswith("/api/candles"):
            assert polars_frame.null_count().row(0) == (0,) * len(columns)  # nothing in a candle is absent
            assert polars_frame["volume"].to_list()[:WHOLE] == [2.0] * WHOLE


@needs_readers
def test_a_column_with_no_value_at_all_is_empty_cells(make_server: MakeServer) -> None:
    """No reader can type a column that holds no value: pandas makes it float,
    polars text; either way every cell is missing, never a word for it."""
    server = make_server()
    server.start()
    for i in range(3):
        server.publish({"kind": "trade", "symbol": "A", "side": "sell", "qty": 1, "price": 2, "time": T0 + i})
    assert wait_until(lambda: export(server, "/api/trades.csv").count(b"\r\n") == 4)
    body = export(server, "/api/trades.csv")
    assert all(line.endswith(b",,") for line in body.split(b"\r\n")[1:-1])  # fee and id
    polars_frame = pl.read_csv(body)
    assert polars_frame["fee"].null_count() == polars_frame["id"].null_count() == 3
    assert pd.read_csv(io.BytesIO(body))[["fee", "id"]].isna().all().all()
