"""encode_payload: the exact JSON of every accepted kind of value, the error
for every refused one, and output that is always safe on one SSE data line."""

from __future__ import annotations

import datetime as dt
import enum
import json
import uuid
from dataclasses import dataclass, field
from decimal import Decimal
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from velmaris.dashboard._encoding import MAX_DEPTH, MAX_PAYLOAD_BYTES, encode_payload
from velmaris.dashboard._stream import plain_json

UTC = dt.UTC


class Side(enum.Enum):
    BUY = "buy"
    SELL = "sell"


class Level(enum.IntEnum):
    TOP = 1


@dataclass
class Quote:
    symbol: str
    bid: Decimal
    at: dt.datetime
    tags: list[str] = field(default_factory=list)


@dataclass
class Box:
    content: Any


class Opaque:
    pass


def nested_lists(depth: int) -> list[Any]:
    """``depth`` lists, each the only item of the one around it."""
    value: list[Any] = []
    for _ in range(depth - 1):
        value = [value]
    return value


def nested_dicts(depth: int) -> dict[str, Any]:
    value: dict[str, Any] = {}
    for _ in range(depth - 1):
        value = {"a": value}
    return value


# -- accepted ------------------------------------------------------------------

ACCEPTED = [
    # JSON's own types, compact.
    ({"symbol": "BTC-USD", "price": 43125.5, "qty": 2, "ok": True, "note": None}, b'{"symbol":"BTC-USD","price":43125.5,"qty":2,"ok":true,"note":null}'),
    ([1, [2, [3, {}]], []], b"[1,[2,[3,{}]],[]]"),
    ((1, ("a", None)), b'[1,["a",null]]'),
    ("null", b'"null"'),
    ({"none": None, "finite": 1e308}, b'{"none":null,"finite":1e+308}'),
    # Dates and times, ISO 8601.
    (dt.datetime(2024, 1, 2, 3, 4, 5, 123456, tzinfo=UTC), b'"2024-01-02T03:04:05.123456+00:00"'),
    (dt.datetime(2024, 1, 2, 3, 4, 5), b'"2024-01-02T03:04:05"'),
    (dt.date(2024, 2, 29), b'"2024-02-29"'),
    (dt.time(9, 30), b'"09:30:00"'),
    # Decimals as numbers with exactly their digits.
    (Decimal("1.50"), b"1.50"),
    (Decimal("-1E+5"), b"-1E+5"),
    (Decimal("0.000000001"), b"1E-9"),
    (Decimal("-0"), b"-0"),
    ([Decimal("123456789012345678901234567890.123456789")], b"[123456789012345678901234567890.123456789]"),
    # Integers past 64 bits stay exact.
    ({"wei": 2**70, "low": -(2**63) - 1}, b'{"wei":1180591620717411303424,"low":-9223372036854775809}'),
    (2**64 - 1, b"18446744073709551615"),
    # Enums, dataclasses, UUIDs.
    ([Side.BUY, Level.TOP], b'["buy",1]'),
    (
        Quote("ETH-USD", Decimal("3000.10"), dt.datetime(2024, 5, 6, tzinfo=UTC), ["x"]),
        b'{"symbol":"ETH-USD","bid":3000.10,"at":"2024-05-06T00:00:00+00:00","tags":["x"]}',
    ),
    (Box({"wei": 2**65}), b'{"content":{"wei":36893488147419103232}}'),
    (uuid.UUID(int=1), b'"00000000-0000-0000-0000-000000000001"'),
    # Keys that convert to exactly one string.
    ({7: "a", 2.5: "b", True: "c", None: "d"}, b'{"7":"a","2.5":"b","true":"c","null":"d"}'),
    ({10**20: 1, "x": {-(10**20): 2**70}}, b'{"100000000000000000000":1,"x":{"-100000000000000000000":1180591620717411303424}}'),
    ({Side.SELL: 1, dt.date(2024, 1, 2): 2}, b'{"sell":1,"2024-01-02":2}'),
    ({"outer": {7: [{8: 9}]}}, b'{"outer":{"7":[{"8":9}]}}'),
    # Text: UTF-8, control characters escaped, line separators escaped.
    ("caf\u00e9 \U0001f600", '"caf\u00e9 \U0001f600"'.encode("utf-8")),
    ("a\r\nb\x00\x1f", b'"a\\r\\nb\\u0000\\u001f"'),
    ("\u2028\u2029", b'"\\u2028\\u2029"'),
]


@pytest.mark.parametrize(("payload", "expected"), ACCEPTED)
def test_accepted_payloads_encode_to_exact_json(payload: Any, expected: bytes) -> None:
    encoded = encode_payload(payload)
    assert encoded == expected
    json.loads(encoded)  # and it is JSON


@pytest.mark.parametrize("make", [nested_lists, nested_dicts], ids=["lists", "dicts"])
def test_nesting_up_to_max_depth_is_accepted(make: Any) -> None:
    encoded = encode_payload(make(MAX_DEPTH))
    assert encoded.count(b"[") + encoded.count(b"{") == MAX_DEPTH


def test_payload_of_exactly_max_bytes_is_accepted() -> None:
    payload = "x" * (MAX_PAYLOAD_BYTES - 2)  # plus two quotes
    assert len(encode_payload(payload)) == MAX_PAYLOAD_BYTES


def test_a_shared_sub_object_is_not_a_cycle() -> None:
    shared = {"px": 1}
    assert encode_payload([shared, shared, {"again": shared}]) == b'[{"px":1},{"px":1},{"again":{"px":1}}]'


json_values = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**80), max_value=2**80)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(st.characters(blacklist_categories=["Cs"])),
    lambda children: st.lists(children, max_size=4)
    | st.dictionaries(st.text(st.characters(blacklist_categories=["Cs"]), max_size=4), children, max_size=4),
    max_leaves=20,
)


@settings(max_examples=300, deadline=None)
@given(json_values)
def test_any_json_value_round_trips_on_one_sse_line(payload: Any) -> None:
    encoded = encode_payload(payload)
    assert b"\r" not in encoded and b"\n" not in encoded
    assert "\u2028" not in encoded.decode("utf-8") and "\u2029" not in encoded.decode("utf-8")
    assert json.loads(encoded) == payload


# -- refused -------------------------------------------------------------------


@pytest.mark.parametrize(
    ("payload", "type_name"),
    [
        ({1, 2}, "'set'"),
        (frozenset(), "'frozenset'"),
        (b"raw", "'bytes'"),
        (bytearray(b"raw"), "'bytearray'"),
        (1j, "'complex'"),
        ({"deep": [{"deeper": (Opaque(),)}]}, "'Opaque'"),
        (Box(Opaque()), "'Opaque'"),
        ({(1, 2): "tuple key"}, "dict key of type 'tuple'"),
        ({"ok": {frozenset(): 1}}, "dict key of type 'frozenset'"),
        ({Decimal("1"): 1}, "dict key of type 'Decimal'"),
        ({1: Opaque()}, "'Opaque'"),  # on the non-str-key path too
    ],
)
def test_unserialisable_payloads_raise_typeerror_naming_the_type(payload: Any, type_name: str) -> None:
    with pytest.raises(TypeError, match="^payload is not JSON-serialisable: ") as caught:
        encode_payload(payload)
    assert type_name in str(caught.value)


def circular_list() -> Any:
    loop: list[Any] = []
    loop.append(loop)
    return loop


def circular_dict() -> Any:
    outer: dict[str, Any] = {}
    outer["inner"] = {"back": [outer]}
    return outer


def circular_dataclass() -> Any:
    box = Box(None)
    box.content = {"box": box}
    return box


@pytest.mark.parametrize(
    ("payload", "message"),
    [
        (float("nan"), "not valid JSON"),
        ({"a": None, "b": [1.0, float("inf")]}, "not valid JSON"),
        ((None, -float("inf")), "not valid JSON"),
        (Box(float("nan")), "not valid JSON"),
        ({1: float("nan")}, "not valid JSON"),  # non-str-key path
        ({float("nan"): 1}, "not valid JSON"),  # a key orjson writes as "null"
        ({"inner": [{float("inf"): 1}]}, "not valid JSON"),
        ({-float("inf"): None, 2: "x"}, "not valid JSON"),
        ({"x": 2**70, "y": float("nan")}, "not valid JSON"),  # widened-integer path
        (Decimal("NaN"), "not valid JSON"),
        ([Decimal("sNaN")], "not valid JSON"),
        ({"p": Decimal("-Infinity")}, "not valid JSON"),
        (circular_list(), "Circular reference detected"),
        (circular_dict(), "Circular reference detected"),
        (circular_dataclass(), "Circular reference detected"),
        (nested_lists(MAX_DEPTH + 1), f"MAX_DEPTH \\({MAX_DEPTH}\\)"),
        (nested_dicts(MAX_DEPTH + 1), "MAX_DEPTH"),
        (nested_lists(100_000), "MAX_DEPTH"),
        ([nested_lists(MAX_DEPTH), circular_list()], "MAX_DEPTH"),  # the depth is hit first
        ("x" * (MAX_PAYLOAD_BYTES - 1), f"MAX_PAYLOAD_BYTES \\({MAX_PAYLOAD_BYTES} bytes\\)"),
        (["\u2028" * (MAX_PAYLOAD_BYTES // 6 + 1)], "MAX_PAYLOAD_BYTES"),  # counted once escaped
        ({1: "a", "1": "b"}, "both written as '1'"),
        ({"inner": {True: 1, "true": 2}}, "'true'"),
        ({None: 1, "null": 2}, "'null'"),
        ({Side.BUY: 1, "buy": 2}, "'buy'"),
        ({10**20: 1, "100000000000000000000": 2}, "same integer"),
        ("lone \ud800 surrogate", "lone surrogate"),
        ({"\udfff": 1}, "lone surrogate"),
    ],
)
def test_invalid_payloads_raise_valueerror(payload: Any, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        encode_payload(payload)


# -- numpy (optional) --------------------------------------------------------------


def test_numpy_values_encode_as_numbers_and_lists() -> None:
    np = pytest.importorskip("numpy")
    payload = {
        "px": np.float64(1.5),
        "half": np.float32(0.25),
        "n": np.int64(-3),
        "flag": np.bool_(True),
        "grid": np.arange(4, dtype=np.int32).reshape(2, 2),
        "series": np.array([0.5, 1.0]),
    }
    assert encode_payload(payload) == b'{"px":1.5,"half":0.25,"n":-3,"flag":true,"grid":[[0,1],[2,3]],"series":[0.5,1.0]}'


@pytest.mark.parametrize(
    ("make", "error", "message"),
    [
        (lambda np: np.float32("nan"), ValueError, "not valid JSON"),
        (lambda np: {"s": np.array([1.0, np.inf])}, ValueError, "not valid JSON"),
        (lambda np: [None, np.array([[0.0], [np.nan]], dtype=np.float16)], ValueError, "not valid JSON"),
        (lambda np: np.array([1 + 2j]), TypeError, "'ndarray' \\(dtype complex128\\)"),
        (lambda np: np.array([Opaque()], dtype=object), TypeError, "'ndarray' \\(dtype object\\)"),
    ],
    ids=["nan-scalar", "inf-array", "nan-2d-float16", "complex", "object"],
)
def test_numpy_values_json_cannot_hold_are_refused(make: Any, error: type, message: str) -> None:
    np = pytest.importorskip("numpy")
    with pytest.raises(error, match=message):
        encode_payload(make(np))


# -- the server core's native encoder --------------------------------------------
#
# DashboardServer.publish encodes plain payloads natively and hands the rest to
# encode_payload; whatever the native encoder writes must be exactly what
# encode_payload writes.


class Plain(dict):  # type: ignore[type-arg]
    pass


any_values = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**70), max_value=2**70)
    | st.floats()
    | st.text()
    | st.sampled_from([Level.TOP, Side.SELL, "\u2028", "\ud800x", 2**64 - 1, -(2**63), 2**64, 1e16, 1e-5, -0.0]),
    lambda children: st.lists(children, max_size=4)
    | st.lists(children, max_size=3).map(tuple)
    | st.dictionaries(st.text(max_size=4) | st.integers(0, 3), children, max_size=4)
    | st.dictionaries(st.text(max_size=2), children, max_size=2).map(Plain),
    max_leaves=20,
)


def general_encoding(payload: Any) -> bytes | tuple[type, str]:
    try:
        return encode_payload(payload)
    except (TypeError, ValueError) as exc:
        return type(exc), str(exc)


@settings(max_examples=1500, deadline=None)
@given(any_values)
def test_native_encoder_writes_what_encode_payload_writes_or_leaves_it(payload: Any) -> None:
    native = plain_json(payload)
    if native is not None:
        assert native == general_encoding(payload)


# Prices and sizes are mostly a few decimals; any float may turn up.
decimal_floats = st.builds(lambda digits, places: digits / 10**places, st.integers(-(10**17), 10**17), st.integers(0, 15))


@settings(max_examples=3000, deadline=None)
@given(st.floats(allow_nan=False, allow_infinity=False) | decimal_floats)
def test_native_encoder_writes_every_float_as_orjson_does(number: float) -> None:
    assert plain_json(number) == encode_payload(number)


@pytest.mark.parametrize(
    "payload",
    [
        {"symbol": "BTC-USD", "price": 64_012.25, "qty": 3, "side": "buy", "ok": True, "note": None},
        [1, (2.5, "x"), {"nested": [[], {}]}],
        {"text": "caf\u00e9 \u2028 \x00 \"q\" \\", "long": "plain ascii run " * 3 + "\n" + "\u20ac\u2029" * 5},
        [2**64 - 1, -(2**63), 1e16, 1e-5, 1e-6, 5e-324, -0.0],
        {"ticks": [[1.5] * 3] * 3},
    ],
    ids=["tick", "containers", "text", "number-edges", "shared"],
)
def test_plain_payloads_are_encoded_natively(payload: Any) -> None:
    assert plain_json(payload) == encode_payload(payload)


def deeply_nested(depth: int) -> Any:
    value: Any = 0
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize(
    "payload",
    [
        float("nan"),
        {"a": [1, float("inf")]},
        {"s": "\ud800"},
        2**64,
        -(2**63) - 1,
        {1: "int key"},
        Level.TOP,
        Plain(a=1),
        Side.SELL,
        Decimal("1.5"),
        deeply_nested(65),
        circular_list(),
    ],
    ids=["nan", "inf-inside", "surrogate", "past-uint64", "past-int64", "int-key", "int-enum", "dict-subclass",
         "enum", "decimal", "deep", "circular"],
)
def test_other_payloads_are_left_to_encode_payload(payload: Any) -> None:
    assert plain_json(payload) is None
