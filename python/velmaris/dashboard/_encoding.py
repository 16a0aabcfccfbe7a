"""Encoding of published payloads into the JSON the dashboard stores and streams.

``encode_payload(payload)`` returns compact JSON as UTF-8 ``bytes``, encoded
once by orjson in the publishing thread. Besides JSON's own types (``dict``,
``list``, ``tuple``, ``str``, ``int``, ``float``, ``bool``, ``None``) it
accepts what trading code publishes:

* ``datetime``, ``date`` and ``time`` as ISO 8601 strings
  (``"2024-01-02T03:04:05.123456+00:00"``);
* ``Decimal`` as a JSON number with exactly its digits (``Decimal("1.50")``
  is ``1.50``, ``Decimal("-1E+5")`` is ``-1E+5``);
* enums as their value, dataclasses as objects of their fields, ``UUID`` as
  a string;
* numpy scalars and arrays (numpy is never imported here; orjson knows them);
* integers outside the 64-bit range, as exact JSON numbers;
* dict keys that are not strings but convert unambiguously: ``int``,
  ``float``, ``bool``, ``None``, enums, dates and times (``{1: "a"}`` is
  ``{"1":"a"}``). Two keys of one dict that convert to the same text, such
  as ``1`` and ``"1"``, are a ``ValueError``: one of them would be lost.

What the page could not read, or could not be told apart, is refused:

* any other type (``set``, ``bytes``, arbitrary objects, tuple keys...):
  ``TypeError("payload is not JSON-serialisable: ...")`` naming the type;
* NaN and infinities (``float``, numpy or ``Decimal``): ``ValueError("payload
  is not valid JSON: ...")``, as JSON has no such numbers;
* strings with lone surrogates (not text, so not UTF-8): ``ValueError``;
* circular references: ``ValueError`` saying "Circular reference detected";
* more than ``MAX_DEPTH`` containers nested in each other: ``ValueError``;
* an encoding longer than ``MAX_PAYLOAD_BYTES``: ``ValueError`` naming it.

The output is safe as one Server-Sent Events ``data:`` line: it has no raw
CR or LF (control characters in strings are escaped and nothing is
indented), U+2028 and U+2029 are written as ``\\u2028``/``\\u2029``, and
every other non-ASCII character is plain UTF-8 (the stream is served as
UTF-8).

Cost: the common payload (string keys, finite numbers, no ``None``) is one
orjson call, a decode and two string searches, a few hundred nanoseconds for a tick. A
payload whose JSON contains ``null`` is also walked once in Python to tell a
``None`` from a NaN (orjson writes NaN as ``null``); non-string keys,
64-bit overflows and errors take slower paths of their own.
"""

from __future__ import annotations

import dataclasses
import datetime
import enum
import json
import math
import sys
import uuid
from collections.abc import Iterator
from decimal import Decimal
from typing import Any, Final

import orjson

__all__ = ["MAX_DEPTH", "MAX_PAYLOAD_BYTES", "encode_payload"]

#: Most containers (dicts, lists, tuples, dataclass instances) nested in one
#: another, the payload itself counting as one; orjson's own limit.
MAX_DEPTH: Final = 254
#: Most bytes of JSON one payload may encode to (1 MiB). The stream and the
#: history are sized to keep several of the largest.
MAX_PAYLOAD_BYTES: Final = 1024 * 1024

_OPTIONS: Final = orjson.OPT_SERIALIZE_NUMPY
_dumps: Final = orjson.dumps
_Fragment: Final = orjson.Fragment
_JSONEncodeError: Final = orjson.JSONEncodeError

# Key types orjson converts under OPT_NON_STR_KEYS.
_KEY_TYPES: Final = (str, int, float, type(None), enum.Enum, datetime.date, datetime.time, uuid.UUID)
_INTEGER_RANGE_ERRORS: Final = ("Integer exceeds 64-bit range", "Dict integer key must be within 64-bit range")
_INT64_MIN: Final = -(2**63)
_UINT64_MAX: Final = 2**64 - 1


class _NotFinite(ValueError):
    pass


def _default(value: object) -> object:
    """orjson calls this for every object it does not know itself."""
    if isinstance(value, Decimal):
        if not value.is_finite():
            raise _NotFinite(f"{value!r} is not a finite number")
        return _Fragment(str(value))
    dtype = getattr(value, "dtype", None)
    suffix = f" (dtype {dtype})" if dtype is not None else ""
    raise TypeError(f"it contains an object of type {type(value).__qualname__!r}{suffix}")


def encode_payload(payload: object) -> bytes:
    """``payload`` as compact UTF-8 JSON; see the module's documentation for
    what is accepted and the errors for what is not."""
    try:
        data = _dumps(payload, default=_default, option=_OPTIONS)
    except _JSONEncodeError as exc:
        data = _encode_unusual(payload, exc)
    # Searching bytes costs ~0.4 us per search here (the bytes "in" test
    # tries the needle as an int first); the decoded str is far cheaper to
    # search, and knows whether it is ASCII without a scan.
    text = data.decode()
    if not text.isascii() and ("\u2028" in text or "\u2029" in text):
        # Line separators are legal in JSON, not in older JavaScript parsers.
        data = data.replace(b"\xe2\x80\xa8", b"\\u2028").replace(b"\xe2\x80\xa9", b"\\u2029")
    if len(data) > MAX_PAYLOAD_BYTES:
        raise ValueError(
            f"payload is too large: it encodes to {len(data)} bytes of JSON, "
            f"more than MAX_PAYLOAD_BYTES ({MAX_PAYLOAD_BYTES} bytes)"
        )
    if "null" in text:
        _refuse_non_finite(payload)
    return data


def _encode_unusual(payload: object, first: orjson.JSONEncodeError) -> bytes:
    """The paths past orjson's fast one: non-string keys, huge integers, and
    turning its errors into the documented ones."""
    options = _OPTIONS
    subject = payload
    exc: orjson.JSONEncodeError = first
    for _ in range(3):
        message = str(exc)
        if message == "Dict key must be str" and not options & orjson.OPT_NON_STR_KEYS:
            options |= orjson.OPT_NON_STR_KEYS
        elif message in _INTEGER_RANGE_ERRORS and subject is payload:
            subject = _widen_integers(payload)
        else:
            raise _documented_error(payload, exc) from None
        try:
            data = _dumps(subject, default=_default, option=options)
        except _JSONEncodeError as again:
            exc = again
            continue
        if options & orjson.OPT_NON_STR_KEYS:
            _refuse_duplicate_keys(data)
        return data
    raise _documented_error(payload, exc) from None


def _documented_error(payload: object, exc: orjson.JSONEncodeError) -> Exception:
    cause = exc.__cause__
    if isinstance(cause, _NotFinite):
        return ValueError(f"payload is not valid JSON: {cause}")
    if isinstance(cause, TypeError):
        return TypeError(f"payload is not JSON-serialisable: {cause}")
    message = str(exc)
    if message == "Recursion limit reached":
        if _has_cycle(payload):
            return ValueError("payload is not valid JSON: Circular reference detected")
        return ValueError(f"payload is nested more than MAX_DEPTH ({MAX_DEPTH}) levels deep")
    if "surrogates not allowed" in message:
        return ValueError("payload is not valid JSON: a string contains a lone surrogate (U+D800 to U+DFFF)")
    if message.startswith("Dict key must"):
        key_type = _unsupported_key_type(payload)
        return TypeError(f"payload is not JSON-serialisable: it contains a dict key of type {key_type!r}")
    if message in _INTEGER_RANGE_ERRORS:
        return ValueError("payload is not valid JSON: an integer inside an object orjson writes itself exceeds the 64-bit range")
    return TypeError(f"payload is not JSON-serialisable: {message}")


def _children(value: object) -> Iterator[object] | None:
    """What orjson descends into below ``value``, or None for a leaf."""
    if isinstance(value, dict):
        return iter(value.values())
    if isinstance(value, (list, tuple)):
        return iter(value)
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return (getattr(value, field.name) for field in dataclasses.fields(value))
    return None


def _has_cycle(payload: object) -> bool:
    """Whether a container contains itself within MAX_DEPTH levels (else the
    payload is merely too deep). Iterative, so it never hits Python's own
    recursion limit."""
    root = _children(payload)
    if root is None:
        return False
    on_path = {id(payload)}
    stack: list[tuple[int, Iterator[object]]] = [(id(payload), root)]
    budget = 1_000_000  # shared sub-containers are walked once per path
    while stack and budget > 0:
        owner, items = stack[-1]
        for child in items:
            budget -= 1
            grandchildren = _children(child)
            if grandchildren is None:
                continue
            if id(child) in on_path:
                return True
            if len(stack) >= MAX_DEPTH:
                return False
            on_path.add(id(child))
            stack.append((id(child), grandchildren))
            break
        else:
            stack.pop()
            on_path.discard(owner)
    return False


def _widen_integers(value: object, depth: int = 0) -> object:
    """A copy of the containers of ``value`` with every integer orjson cannot
    write (outside int64..uint64) as an exact JSON number, or as a string
    where it is a key."""
    if depth > MAX_DEPTH:
        return value  # orjson reports the depth (or cycle) on the retry
    if type(value) is int:
        if _INT64_MIN <= value <= _UINT64_MAX:
            return value
        return _Fragment(str(value))
    if isinstance(value, dict):
        widened = {_widen_key(key): _widen_integers(item, depth + 1) for key, item in value.items()}
        if len(widened) < len(value):
            raise ValueError("payload is not valid JSON: two keys of one dict are written as the same integer")
        return widened
    if isinstance(value, (list, tuple)):
        return [_widen_integers(item, depth + 1) for item in value]
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return {
            field.name: _widen_integers(getattr(value, field.name), depth + 1)
            for field in dataclasses.fields(value)
        }
    return value


def _widen_key(key: object) -> object:
    if type(key) is int and not _INT64_MIN <= key <= _UINT64_MAX:
        return str(key)
    return key


def _unsupported_key_type(payload: object) -> str:
    stack = [payload]
    while stack:
        value = stack.pop()
        if isinstance(value, dict):
            for key in value:
                if not isinstance(key, _KEY_TYPES):
                    return type(key).__qualname__
        children = _children(value)
        if children is not None:
            stack.extend(children)
    return "unknown"


def _reject_duplicates(pairs: list[tuple[str, Any]]) -> None:
    if len(pairs) > 1:
        seen: set[str] = set()
        for key, _ in pairs:
            if key in seen:
                raise ValueError(
                    f"payload is not valid JSON: two keys of one dict are both written as {key!r}"
                )
            seen.add(key)


def _refuse_duplicate_keys(data: bytes) -> None:
    """Converted keys can collide ({1: a, "1": b}); the page would keep only
    the last, so such a payload is refused instead."""
    json.loads(data, object_pairs_hook=_reject_duplicates)


def _refuse_non_finite(payload: object) -> None:
    """orjson writes NaN and infinities as null (as a key too: ``"null"``):
    find them, since the JSON says null for them and for None alike."""
    stack = [payload]
    while stack:
        value = stack.pop()
        if isinstance(value, dict):
            stack.extend(key for key in value if type(key) is not str)
        if isinstance(value, float):
            if not math.isfinite(value):
                raise ValueError(f"payload is not valid JSON: it contains the number {value!r}")
            continue
        if isinstance(value, (str, int)):
            continue
        if isinstance(value, enum.Enum):
            stack.append(value.value)
            continue
        children = _children(value)
        if children is not None:
            stack.extend(children)
            continue
        kind = getattr(getattr(value, "dtype", None), "kind", None)
        if kind in ("f", "c") and not _numpy_all_finite(value):
            raise ValueError(f"payload is not valid JSON: it contains a NaN or infinite numpy value ({value!r})")


def _numpy_all_finite(value: Any) -> bool:
    # numpy is loaded: ``value`` is one of its objects.
    numpy = sys.modules.get("numpy")
    if numpy is None:
        return True
    return bool(numpy.isfinite(value).all())
