"""Model-based tests of argument binding in ``velmaris.dashboard.runtime``.

A small pure-Python model of the binding rules (count rule, keyword matching
order, missing positional and keyword-only parameters, the ``port``
conversion, truth tests, exact-type tests, their precedence and messages) and
of the bodies runs next to the compiled module.  Hypothesis generates calls of
every callable -- through the class, through an instance, as a constructor
call and as a property read; by keyword dictionary, by keywords written in
source and by the raw fast-call protocol -- with keyword names made at run
time, ``str`` subclasses as keyword names and odd values.  Each call runs
twice, on two identical "worlds" (a recording fake ``DashboardServer``, a fake
``webbrowser`` and pre-built handles): once through the module, once through
the model.  The outcomes (result, or exception type, message, note count and
the traceback entries the module adds) and everything the bodies did to the
world must be equal.

``VELMARIS_FUZZ_PROFILE=long`` selects the long run (bench/fuzz_binding.py),
``VELMARIS_FUZZ_EXAMPLES=<n>`` overrides the number of examples, and
``VELMARIS_FUZZ_STATS=<path>`` makes the module write its call counts there.
"""

from __future__ import annotations

import ctypes
import functools
import json
import keyword
import math
import operator
import os
import pathlib
import sys
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any

import pytest
from hypothesis import HealthCheck, given, reject, settings
from hypothesis import strategies as st

import velmaris.dashboard.runtime as _runtime_module
from conftest import MODULE_NAME

# The module's namespace is patched and its callables are called in every way
# the checker forbids, so it is handled untyped here.
runtime: Any = _runtime_module

ENTRY_PREFIX = MODULE_NAME + "."

# Examples per generated test; every example makes one to four calls.
_EXAMPLES = {"ci": 3000, "long": 60_000}
FUZZ_PROFILE = os.environ.get("VELMARIS_FUZZ_PROFILE", "ci")
if FUZZ_PROFILE not in _EXAMPLES:
    raise RuntimeError(f"VELMARIS_FUZZ_PROFILE must be one of {sorted(_EXAMPLES)}, not {FUZZ_PROFILE!r}")
PROFILE = settings(
    max_examples=int(os.environ.get("VELMARIS_FUZZ_EXAMPLES", _EXAMPLES[FUZZ_PROFILE])),
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
)

STATS = {"examples": 0, "calls": 0, "returned": 0, "raised": 0}


# --------------------------------------------------------------------------
# Probe objects: the odd values handed to the module.


class ProbeError(Exception):
    """Raised on purpose by a probe object or a fake."""


class TruthFailure(ProbeError):
    pass


class IntegerFailure(ProbeError):
    pass


class ComparisonFailure(ProbeError):
    pass


class ServerFailure(ProbeError):
    pass


class BrowserAbort(BaseException):
    """Not an ``Exception``: the browser step must let it through."""


class UndefinedCall(BaseException):
    """The model met a call whose outcome the binding rules leave open."""


class PlainStr(str):
    """A ``str`` subclass that keeps the inherited comparison."""


class RaisingEqStr(str):
    __hash__ = str.__hash__

    def __eq__(self, other: object) -> bool:
        raise ComparisonFailure(f"cannot compare {str.__str__(self)!r}")


class AlwaysEqStr(str):
    __hash__ = str.__hash__

    def __eq__(self, other: object) -> bool:
        return True


LongNamedStr: type[str] = type("L" * 250, (str,), {})


class IntSub(int):
    pass


class RaisingBool:
    def __bool__(self) -> bool:
        raise TruthFailure("truth test refused")


class NonBoolBool:
    def __bool__(self) -> bool:
        return 2  # type: ignore[return-value]  # the truth protocol must reject it


class EqResultRaisesStr(str):
    """Its comparison answers with an object whose truth test raises."""

    __hash__ = str.__hash__

    def __eq__(self, other: object) -> RaisingBool:  # type: ignore[override]
        return RaisingBool()


class EqNotImplementedStr(str):
    """Its comparison defers to the reflected one of ``str``."""

    __hash__ = str.__hash__

    def __eq__(self, other: object) -> bool:
        return NotImplemented


class RaisingIndex:
    def __index__(self) -> int:
        raise IntegerFailure("__index__ refused")


class RaisingInt:
    def __int__(self) -> int:
        raise IntegerFailure("__int__ refused")


class FloatOnly:
    """Passes the number check but has no integer conversion."""

    def __float__(self) -> float:
        return 8787.0


def _runtime_built(text: str) -> str:
    """The same characters as ``text`` in a string object that is not interned."""
    built = text[:1] + text[1:]
    assert len(text) < 2 or built is not sys.intern(text)
    return built


VALUES: dict[str, Callable[[World], object]] = {
    "handle": lambda w: w.handle,
    "trader": lambda w: RecordingTrader(w, "bot-7", ["ETH-USD"]),
    "trader_sub_id": lambda w: RecordingTrader(w, PlainStr("bot-7"), ["ETH-USD"]),
    "trader_no_symbols": lambda w: TraderWithoutSymbols(w, "bot-8", []),
    "trader_sealed": lambda w: SealedTrader(w, "bot-9", ["SOL-USD"]),
    "str_id": lambda w: "bot-a",
    "str_host": lambda w: "127.0.0.1",
    "str_level": lambda w: "warning",
    "str_empty": lambda w: "",
    "str_runtime": lambda w: _runtime_built("localhost"),
    "str_sub": lambda w: PlainStr("127.0.0.1"),
    "str_sub_empty": lambda w: PlainStr(""),
    "str_long_type": lambda w: LongNamedStr("debug"),
    "int_port": lambda w: 8787,
    "int_zero": lambda w: 0,
    "int_one": lambda w: 1,
    "int_neg": lambda w: -1,
    "int_big": lambda w: 2**100,
    "int_sub": lambda w: IntSub(9000),
    "true": lambda w: True,
    "false": lambda w: False,
    "none": lambda w: None,
    "float_port": lambda w: 8787.9,
    "float_zero": lambda w: 0.0,
    "inf": lambda w: math.inf,
    "ninf": lambda w: -math.inf,
    "nan": lambda w: math.nan,
    "complex": lambda w: 1j,
    "bytes": lambda w: b"127.0.0.1",
    "bytes_empty": lambda w: b"",
    "raising_bool": lambda w: RaisingBool(),
    "nonbool_bool": lambda w: NonBoolBool(),
    "raising_index": lambda w: RaisingIndex(),
    "raising_int": lambda w: RaisingInt(),
    "float_only": lambda w: FloatOnly(),
    "list_empty": lambda w: [],
    "symbols": lambda w: ["BTC-USD"],
    "tuple_symbols": lambda w: ("ETH-USD",),
    "dict": lambda w: {"price": 1.5},
    "object": lambda w: object(),
    "path": lambda w: pathlib.Path("/tmp/velmaris-model-logs"),
    "url": lambda w: "http://127.0.0.1:8787/",
}
ALL_VALUES = tuple(VALUES)

# Values that pass binding for each parameter.
VALID: dict[str, tuple[str, ...]] = {
    "self": ("handle",),
    "bot_id": ("str_id", "str_empty", "str_runtime"),
    "symbols": ("symbols", "tuple_symbols", "none", "list_empty", "object"),
    "host": ("str_host", "str_runtime"),
    "port": ("int_port", "int_zero", "int_sub", "true", "float_port", "int_big", "int_neg"),
    "log_level": ("str_level", "str_empty"),
    "log_dir": ("none", "path", "str_empty", "str_id", "false", "list_empty"),
    "owned": ("true", "false", "int_one", "int_zero", "list_empty", "symbols", "none", "str_empty"),
    "auto_open": ("true", "false", "int_one", "int_zero", "list_empty", "symbols", "none", "str_empty"),
    "payload": ("dict", "symbols", "none", "object"),
    "trader": ("trader", "trader", "trader", "trader_sub_id", "trader_no_symbols", "trader_sealed"),
}


# --------------------------------------------------------------------------
# The recording world: fakes for everything a body touches.


@dataclass(frozen=True)
class WorldPlan:
    running: str  # value label of the pre-built handle's ``server.is_running``
    url: str  # value label of its ``server.url``
    owned: str  # value label of its ``_owned_by_trader``
    auto_open: str  # value label of its ``_auto_open``
    start_fails: bool
    browser: str  # "ok", "error", "abort" or "missing"


class RecordingTrader:
    _world: World
    _bot_id: object
    _symbols: object

    def __init__(self, world: World, bot_id: object, symbols: object) -> None:
        object.__setattr__(self, "_world", world)
        object.__setattr__(self, "_bot_id", bot_id)
        object.__setattr__(self, "_symbols", symbols)

    @property
    def bot_id(self) -> object:
        self._world.record("trader.bot_id")
        return self._bot_id

    @property
    def symbols(self) -> object:
        self._world.record("trader.symbols")
        return self._symbols

    def __setattr__(self, name: str, value: object) -> None:
        self._world.record("trader.set", name, self._world.describe(value))
        object.__setattr__(self, name, value)


class TraderWithoutSymbols(RecordingTrader):
    @property
    def symbols(self) -> object:
        self._world.record("trader.symbols")
        raise AttributeError("trader has no symbols")


class SealedTrader(RecordingTrader):
    def __setattr__(self, name: str, value: object) -> None:
        self._world.record("trader.set refused", name)
        raise AttributeError(f"trader is sealed: {name}")


class FakeBrowser:
    """Stands in for the ``webbrowser`` module."""

    def __init__(self, world: World) -> None:
        self._world = world

    def open(self, url: object, *args: object, **kwargs: object) -> bool:
        w = self._world
        w.record("browser.open", w.describe(url), w.describe_all(args), w.describe_items(kwargs.items()))
        if w.plan.browser == "error":
            raise RuntimeError("no display")
        if w.plan.browser == "abort":
            raise BrowserAbort("interrupted")
        return True


PRIMITIVE_TYPES = (type(None), bool, int, float, complex, str, bytes)


class World:
    """One copy of everything a call can reach, recording what happens to it."""

    def __init__(self, plan: WorldPlan) -> None:
        self.plan = plan
        self.events: list[tuple[object, ...]] = []
        self.labels: dict[int, tuple[object, ...]] = {}
        self.labelled: list[tuple[tuple[object, ...], object]] = []
        self.servers: list[object] = []
        self.counter = 0
        self.server_class = _fake_server_class(self)
        self.browser = FakeBrowser(self)
        with self.installed():
            self.handle: Any = runtime.DashboardHandle(bot_id="bot-0", symbols=["BTC-USD"], host="127.0.0.1", port=8787)
        self.label(self.handle, ("handle",))
        self.handle._owned_by_trader = self.value(plan.owned)
        self.handle._auto_open = self.value(plan.auto_open)
        self.handle.server.is_running = self.value(plan.running)
        self.handle.server.url = self.value(plan.url)
        self.events.clear()

    @contextmanager
    def installed(self) -> Iterator[None]:
        saved_server = runtime.DashboardServer
        saved_browser = runtime.webbrowser
        runtime.DashboardServer = self.server_class
        if self.plan.browser == "missing":
            del runtime.webbrowser
        else:
            runtime.webbrowser = self.browser
        try:
            yield
        finally:
            runtime.DashboardServer = saved_server
            runtime.webbrowser = saved_browser

    def record(self, *event: object) -> None:
        self.events.append(event)

    def label(self, obj: object, label: tuple[object, ...]) -> None:
        if type(obj) not in PRIMITIVE_TYPES and id(obj) not in self.labels:
            self.labels[id(obj)] = label
            self.labelled.append((label, obj))

    def value(self, name: str) -> object:
        obj = VALUES[name](self)
        self.counter += 1
        self.label(obj, ("value", name, self.counter))
        return obj

    def name(self, text: str, form: str) -> object:
        if form == "interned":
            return sys.intern(text)
        if form == "runtime":
            return _runtime_built(text)
        if form == "subclass":
            return PlainStr(text)
        if form == "raising_eq":
            return RaisingEqStr(text)
        if form == "always_eq":
            return AlwaysEqStr(text)
        if form == "eq_result_raises":
            return EqResultRaisesStr(text)
        if form == "eq_not_implemented":
            return EqNotImplementedStr(text)
        if form == "int":
            return 7
        if form == "bytes":
            return text.encode()
        raise AssertionError(form)

    def describe(self, obj: object) -> object:
        if type(obj) in PRIMITIVE_TYPES:
            return (type(obj).__name__, repr(obj))
        label = self.labels.get(id(obj))
        if label is not None:
            return label
        if isinstance(obj, pathlib.PurePath):
            return ("path", repr(obj))
        if isinstance(obj, runtime.DashboardHandle):
            # A handle made by the call: from now on it is followed like the others.
            self.label(obj, ("new handle", len(self.labelled)))
            return self.labels[id(obj)]
        if isinstance(obj, self.server_class):
            return ("server", self.servers.index(obj))
        return ("object", type(obj).__qualname__)

    def describe_all(self, values: tuple[object, ...]) -> tuple[object, ...]:
        return tuple(self.describe(v) for v in values)

    def describe_items(self, items: Any) -> tuple[object, ...]:
        return tuple((k, self.describe(v)) for k, v in items)

    def snapshot(self) -> tuple[object, ...]:
        """Everything a body can have changed, in comparable form."""
        objects = tuple(
            (label, self.describe_items((k, v) for k, v in vars(obj).items() if k != "_world"))
            for label, obj in self.labelled
            if hasattr(obj, "__dict__") and not isinstance(obj, type)
        )
        servers = tuple(self.describe_items(vars(s).items()) for s in self.servers)
        return (tuple(self.events), objects, servers)


def _fake_server_class(world: World) -> type:
    def recorded(name: str) -> property:
        """A server attribute whose reads are events."""

        def read(server: Any) -> object:
            world.record("server.get", world.servers.index(server), name)
            return vars(server)["_" + name]

        def write(server: Any, value: object) -> None:
            vars(server)["_" + name] = value

        return property(read, write)

    class FakeServer:
        is_running = recorded("is_running")
        url = recorded("url")

        def __init__(self, *args: object, **kwargs: object) -> None:
            world.record("DashboardServer", world.describe_all(args), world.describe_items(kwargs.items()))
            world.servers.append(self)
            self.is_running = False
            self.url = None

        def start(self) -> None:
            world.record("server.start", world.servers.index(self))
            if world.plan.start_fails:
                raise ServerFailure("port in use")
            self.is_running = True
            self.url = "http://127.0.0.1:8787/"

        def stop(self) -> None:
            world.record("server.stop", world.servers.index(self))
            self.is_running = False

        def publish(self, payload: object) -> None:
            world.record("server.publish", world.servers.index(self), world.describe(payload))

    return FakeServer


# --------------------------------------------------------------------------
# The model of binding.


@dataclass(frozen=True)
class Signature:
    short_name: str
    qualname: str
    positional: tuple[str, ...]  # positional-or-keyword parameters
    required_positional: int
    keyword_only: tuple[str, ...] = ()
    required_keyword_only: tuple[str, ...] = ()
    defaults: tuple[tuple[str, object], ...] = ()
    converts_port: bool = False
    truth_tested: tuple[str, ...] = ()
    exact_types: tuple[tuple[str, type], ...] = ()


def _self_only(name: str) -> Signature:
    return Signature(name, f"DashboardHandle.{name}", ("self",), 1)


SIGNATURES: dict[str, Signature] = {
    "__init__": Signature(
        "__init__",
        "DashboardHandle.__init__",
        ("self",),
        1,
        keyword_only=("bot_id", "symbols", "host", "port", "log_level", "log_dir"),
        required_keyword_only=("bot_id", "symbols", "host", "port"),
        defaults=(("log_level", "warning"), ("log_dir", None)),
        converts_port=True,
        exact_types=(("bot_id", str), ("host", str), ("port", int), ("log_level", str)),
    ),
    "url": _self_only("url"),
    "owned_by_trader": _self_only("owned_by_trader"),
    "mark_owned": Signature("mark_owned", "DashboardHandle.mark_owned", ("self", "owned"), 2, truth_tested=("owned",)),
    "is_running": _self_only("is_running"),
    "start": Signature(
        "start",
        "DashboardHandle.start",
        ("self", "auto_open"),
        1,
        defaults=(("auto_open", True),),
        truth_tested=("auto_open",),
    ),
    "ensure_running": _self_only("ensure_running"),
    "publish": Signature("publish", "DashboardHandle.publish", ("self", "payload"), 2),
    "close": _self_only("close"),
    "_open_browser": _self_only("_open_browser"),
    "start_dashboard": Signature(
        "start_dashboard",
        "start_dashboard",
        ("trader",),
        1,
        keyword_only=("host", "port", "auto_open", "log_level"),
        defaults=(("host", "127.0.0.1"), ("port", 8787), ("auto_open", True), ("log_level", "warning")),
        converts_port=True,
        truth_tested=("auto_open",),
        exact_types=(("host", str), ("port", int), ("log_level", str)),
    ),
}
CALLABLES = tuple(SIGNATURES)
GETTERS = ("url", "owned_by_trader", "is_running")


def _with_entry(exc: BaseException, sig: Signature) -> BaseException:
    """Record the traceback entry the module adds when ``exc`` leaves ``sig``'s callable."""
    exc._model_entries = (ENTRY_PREFIX + sig.qualname, *getattr(exc, "_model_entries", ()))  # type: ignore[attr-defined]
    return exc


def _count_error(sig: Signature, given: int, too_many: bool) -> TypeError:
    low, high = sig.required_positional, len(sig.positional)
    if low == high:
        word, bound = "exactly", low
    elif too_many:
        word, bound = "at most", high
    else:
        word, bound = "at least", low
    plural = "" if bound == 1 else "s"
    return TypeError(f"{sig.short_name}() takes {word} {bound} positional argument{plural} ({given} given)")


def _type_error(param: str, expected: type, value: object) -> TypeError:
    exc = TypeError(
        f"Argument '{param}' has incorrect type (expected {expected.__name__}, got {type(value).__name__[:200]})"
    )
    if isinstance(value, expected):
        exc.add_note("subclass")
    return exc


def truth(value: object) -> bool:
    if value is True:
        return True
    if value is False or value is None:
        return False
    return operator.truth(value)


def _number_check(value: object) -> bool:
    kind = type(value)
    return any(hasattr(kind, slot) for slot in ("__index__", "__int__", "__float__")) or isinstance(value, complex)


def _match_keyword(sig: Signature, key: object, unfilled: tuple[str, ...], by_position: tuple[str, ...]) -> str:
    if not isinstance(key, str):
        raise _with_entry(TypeError(f"{sig.short_name}() keywords must be strings"), sig)
    try:
        for name in unfilled:
            if key == name if type(key) is str else bool(key == name):
                return name
        for name in by_position:
            if key == name if type(key) is str else bool(key == name):
                raise TypeError(
                    f"{sig.short_name}() got multiple values for keyword argument '{str.__str__(key)}'"
                )
    except Exception as exc:
        raise _with_entry(exc, sig)  # noqa: B904 - the caught exception itself, with its entry
    raise _with_entry(TypeError(f"{sig.short_name}() got an unexpected keyword argument '{str.__str__(key)}'"), sig)


def bind(sig: Signature, args: list[object], keywords: list[tuple[object, object]], by_dict: bool) -> dict[str, object]:
    """Bound values for the body, or the exception binding raises."""
    if by_dict and any(not isinstance(key, str) for key, _ in keywords):
        raise TypeError("keywords must be strings")  # the interpreter's check, before binding
    n = len(args)
    low, high = sig.required_positional, len(sig.positional)
    bound: dict[str, object] = {}
    if not keywords:
        if n < low or n > high:
            raise _with_entry(_count_error(sig, n, too_many=n > high), sig)
        bound.update(zip(sig.positional, args, strict=False))
        if sig.required_keyword_only:
            missing = sig.required_keyword_only[0]
            raise _with_entry(TypeError(f"{sig.short_name}() needs keyword-only argument {missing}"), sig)
    else:
        if n > high:
            raise _with_entry(_count_error(sig, n, too_many=True), sig)
        bound.update(zip(sig.positional, args, strict=False))
        unfilled = sig.positional[n:] + sig.keyword_only
        for key, value in keywords:
            target = _match_keyword(sig, key, unfilled, sig.positional[:n])
            if target in bound:
                raise UndefinedCall(f"two keywords match {target}")
            bound[target] = value
        for position in range(n, low):
            if sig.positional[position] not in bound:
                raise _with_entry(_count_error(sig, position, too_many=False), sig)
        for name in sig.required_keyword_only:
            if name not in bound:
                raise _with_entry(TypeError(f"{sig.short_name}() needs keyword-only argument {name}"), sig)
    passed = set(bound)
    for name, default in sig.defaults:
        bound.setdefault(name, default)
    try:
        if sig.converts_port and type(bound["port"]) is not int:
            if not _number_check(bound["port"]):
                raise _type_error("port", int, bound["port"])
            bound["port"] = int(bound["port"])  # type: ignore[call-overload]
        for name in sig.truth_tested:
            if name in passed:
                bound[name] = truth(bound[name])
    except Exception as exc:
        raise _with_entry(exc, sig)  # noqa: B904 - the caught exception itself, with its entry
    for name, expected in sig.exact_types:
        if type(bound[name]) is not expected:
            raise _type_error(name, expected, bound[name])  # no traceback entry for this one
    return bound


# --------------------------------------------------------------------------
# The model of the bodies.


def global_lookup(name: str) -> Any:
    namespace = vars(runtime)
    if name in namespace:
        return namespace[name]
    import builtins

    try:
        return getattr(builtins, name)
    except AttributeError:
        raise NameError(f"name '{name}' is not defined") from None


def _call_method(obj: Any, name: str, keywords: list[tuple[object, object]]) -> object:
    function = vars(runtime.DashboardHandle).get(name)
    if function is not None and getattr(type(obj), name, None) is function and name not in vars(obj):
        return model_invoke(name, [obj], keywords, by_dict=False)
    return getattr(obj, name)(**dict(keywords))  # type: ignore[arg-type]


def _construct(cls: Any, keywords: list[tuple[object, object]]) -> object:
    assert cls is runtime.DashboardHandle
    obj = object.__new__(cls)
    model_invoke("__init__", [obj], keywords, by_dict=True)
    return obj


def _body_init(b: dict[str, Any]) -> None:
    server_class = global_lookup("DashboardServer")
    log_dir = b["log_dir"]
    if not truth(log_dir):
        log_dir = global_lookup("Path")("logs")
    server = server_class(
        bot_id=b["bot_id"],
        symbols=b["symbols"],
        host=b["host"],
        port=b["port"],
        log_level=b["log_level"],
        log_dir=log_dir,
    )
    b["self"].server = server
    b["self"]._owned_by_trader = False
    b["self"]._auto_open = True


def _body_url(b: dict[str, Any]) -> object:
    value = b["self"].server.url
    if type(value) is str or value is None:
        return value
    raise TypeError(f"Expected str, got {type(value).__name__[:200]}")


def _body_mark_owned(b: dict[str, Any]) -> None:
    b["self"]._owned_by_trader = True if b["owned"] else False


def _body_start(b: dict[str, Any]) -> None:
    handle, flag = b["self"], b["auto_open"]
    handle._auto_open = True if flag else False
    if truth(handle.server.is_running):
        return
    handle.server.start()
    if flag:
        _call_method(handle, "_open_browser", [])


def _body_ensure_running(b: dict[str, Any]) -> None:
    handle = b["self"]
    if truth(handle.server.is_running):
        return
    value = handle._auto_open if truth(handle._owned_by_trader) else False
    _call_method(handle, "start", [(sys.intern("auto_open"), value)])


def _body_open_browser(b: dict[str, Any]) -> None:
    with global_lookup("suppress")(Exception):
        opener = global_lookup("webbrowser").open
        opener(b["self"].server.url, new=2, autoraise=True)


def _body_start_dashboard(b: dict[str, Any]) -> object:
    handle_class = global_lookup("DashboardHandle")
    trader = b["trader"]
    bot_id = trader.bot_id
    symbols = trader.symbols
    handle = _construct(
        handle_class,
        [("bot_id", bot_id), ("symbols", symbols), ("host", b["host"]), ("port", b["port"]), ("log_level", b["log_level"])],
    )
    trader._dashboard_handle = handle
    _call_method(handle, "start", [("auto_open", True if b["auto_open"] else False)])
    return handle


BODIES: dict[str, Callable[[dict[str, Any]], object]] = {
    "__init__": _body_init,
    "url": _body_url,
    "owned_by_trader": lambda b: b["self"]._owned_by_trader,
    "mark_owned": _body_mark_owned,
    "is_running": lambda b: b["self"].server.is_running,
    "start": _body_start,
    "ensure_running": _body_ensure_running,
    "publish": lambda b: b["self"].server.publish(b["payload"]),
    "close": lambda b: b["self"].server.stop(),
    "_open_browser": _body_open_browser,
    "start_dashboard": _body_start_dashboard,
}


def model_invoke(name: str, args: list[object], keywords: list[tuple[object, object]], by_dict: bool) -> object:
    sig = SIGNATURES[name]
    bound = bind(sig, args, keywords, by_dict)
    try:
        result = BODIES[name](bound)
    except (Exception, BrowserAbort) as exc:
        raise _with_entry(exc, sig)  # noqa: B904 - the caught exception itself, with its entry
    return None if name not in GETTERS and name != "start_dashboard" else result


# --------------------------------------------------------------------------
# Call plans and their two executions.


@dataclass(frozen=True)
class CallPlan:
    target: str
    route: str  # "class", "instance", "construct", "property" or "module"
    protocol: str  # "dict", "literal" or "vector" ("none" for a property read)
    bound_self: str | None  # value label of the instance for the "instance" route
    args: tuple[str, ...]  # value labels, after any instance
    keywords: tuple[tuple[str, str, str], ...]  # (name text, name form, value label)


@dataclass
class Materialized:
    plan: CallPlan
    self_obj: object
    args: list[object]
    keywords: list[tuple[object, object]]


def materialize(world: World, plan: CallPlan) -> Materialized:
    self_obj = world.value(plan.bound_self) if plan.bound_self is not None else None
    args = [world.value(label) for label in plan.args]
    if plan.protocol == "dict":
        kwargs: dict[object, object] = {}
        for text, form, label in plan.keywords:
            kwargs[world.name(text, form)] = world.value(label)
        keywords = list(kwargs.items())
    else:
        keywords = [(world.name(text, form), world.value(label)) for text, form, label in plan.keywords]
    return Materialized(plan, self_obj, args, keywords)


def _function(target: str) -> Any:
    if target == "start_dashboard":
        return runtime.start_dashboard
    member = vars(runtime.DashboardHandle)[target]
    return member.fget if target in GETTERS else member


_vectorcall = ctypes.pythonapi.PyObject_Vectorcall
_vectorcall.restype = ctypes.py_object
_vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object]


def vectorcall(callee: object, args: list[object], keywords: list[tuple[object, object]]) -> object:
    """Call through the fast-call protocol with any objects as keyword names."""
    stack_type: Any = ctypes.py_object * max(1, len(args) + len(keywords))
    stack = stack_type(*args, *(v for _, v in keywords))
    names = tuple(k for k, _ in keywords) if keywords else ctypes.py_object()
    return _vectorcall(callee, stack, len(args), names)


@functools.lru_cache(maxsize=4096)
def _literal_call(n_args: int, names: tuple[str, ...]) -> Any:
    parts = [f"a{i}" for i in range(n_args)] + [f"{name}=k{i}" for i, name in enumerate(names)]
    return compile(f"callee({', '.join(parts)})", "<generated call>", "eval")


def _module_entries(exc: BaseException) -> tuple[str, ...]:
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        name = tb.tb_frame.f_code.co_name
        if name.startswith(ENTRY_PREFIX):
            entries.append(name)
        tb = tb.tb_next
    return tuple(entries)


def _raised(world: World, exc: BaseException, entries: tuple[str, ...]) -> tuple[object, ...]:
    return ("raised", type(exc).__qualname__, str(exc), len(getattr(exc, "__notes__", ())), entries)


def call_module(world: World, m: Materialized) -> tuple[object, ...]:
    plan = m.plan
    try:
        if plan.route == "property":
            result = getattr(m.self_obj, plan.target)
        else:
            if plan.route == "construct":
                callee = runtime.DashboardHandle
            elif plan.route == "instance":
                function = _function(plan.target)
                if m.self_obj is world.handle and plan.target not in (*GETTERS, "start_dashboard"):
                    callee = getattr(world.handle, plan.target)
                else:
                    callee = function.__get__(m.self_obj, type(m.self_obj))
            else:
                callee = _function(plan.target)
            if plan.protocol == "dict":
                result = callee(*m.args, **dict(m.keywords))  # type: ignore[arg-type]  # any keys on purpose
            elif plan.protocol == "literal":
                names = tuple(k for k, _ in m.keywords)
                namespace: dict[str, object] = {"callee": callee}
                namespace.update((f"a{i}", v) for i, v in enumerate(m.args))
                namespace.update((f"k{i}", v) for i, (_, v) in enumerate(m.keywords))
                result = eval(_literal_call(len(m.args), names), namespace)  # noqa: S307 - generated calls
            else:
                result = vectorcall(callee, m.args, m.keywords)
    except (Exception, BrowserAbort) as exc:
        return _raised(world, exc, _module_entries(exc))
    return ("returned", world.describe(result))


def call_model(world: World, m: Materialized) -> tuple[object, ...]:
    plan = m.plan
    try:
        if plan.route == "construct":
            # A class call reaches __init__ through the interpreter with a keyword dictionary.
            result = object.__new__(runtime.DashboardHandle)
            model_invoke("__init__", [result, *m.args], m.keywords, by_dict=True)
        elif plan.route in ("instance", "property"):
            result = model_invoke(plan.target, [m.self_obj, *m.args], m.keywords, by_dict=plan.protocol == "dict")
        else:
            result = model_invoke(plan.target, list(m.args), m.keywords, by_dict=plan.protocol == "dict")
    except (Exception, BrowserAbort) as exc:
        return _raised(world, exc, tuple(getattr(exc, "_model_entries", ())))
    return ("returned", world.describe(result))


def run_plan(world_plan: WorldPlan, calls: list[CallPlan]) -> None:
    """Run the calls on a model world and a module world; both must agree after each call."""
    expected_world = World(world_plan)
    actual_world = World(world_plan)
    for plan in calls:
        with expected_world.installed():
            try:
                expected = call_model(expected_world, materialize(expected_world, plan))
            except UndefinedCall:
                reject()
        with actual_world.installed():
            actual = call_module(actual_world, materialize(actual_world, plan))
        STATS["calls"] += 1
        STATS[str(actual[0])] += 1
        assert actual[:2] != ("raised", "SystemError"), actual
        assert actual == expected, plan
        assert actual_world.snapshot() == expected_world.snapshot(), plan
    STATS["examples"] += 1


# --------------------------------------------------------------------------
# Strategies.

PARAMETER_NAMES = ("self", "bot_id", "symbols", "host", "port", "log_level", "log_dir", "owned", "auto_open", "payload", "trader")
# "handle" is a local variable of start_dashboard's code object, not a parameter.
OTHER_NAMES = ("handle", "url", "server", "hos", "Host", "port_", "bøt_id", "", "1st")
ALL_NAMES = PARAMETER_NAMES + OTHER_NAMES
NAME_FORMS = (
    "interned", "runtime", "subclass", "raising_eq", "always_eq", "eq_result_raises", "eq_not_implemented", "int", "bytes"
)


def _routes(target: str) -> tuple[str, ...]:
    if target == "start_dashboard":
        return ("module", "module", "instance")
    if target == "__init__":
        return ("construct", "class", "instance")
    if target in GETTERS:
        return ("class", "instance", "property")
    return ("class", "instance")


@st.composite
def world_plans(draw: st.DrawFn) -> WorldPlan:
    return WorldPlan(
        running=draw(st.sampled_from(("false", "false", "true", "int_zero", "str_empty", "str_id", "raising_bool"))),
        url=draw(st.sampled_from(("url", "none", "int_port", "str_sub"))),
        owned=draw(st.sampled_from(("false", "true", "int_one", "list_empty"))),
        auto_open=draw(st.sampled_from(("true", "false", "int_one", "int_zero"))),
        start_fails=draw(st.integers(0, 3)) == 0,
        browser=draw(st.sampled_from(("ok", "ok", "error", "abort", "missing"))),
    )


@st.composite
def call_plans(draw: st.DrawFn) -> CallPlan:
    target = draw(st.sampled_from(CALLABLES))
    route = draw(st.sampled_from(_routes(target)))
    if route == "property":
        return CallPlan(target, route, "none", "handle", (), ())
    sig = SIGNATURES[target]
    protocol = draw(st.sampled_from(("dict", "literal", "vector")))
    mode = draw(st.sampled_from(("valid", "mixed", "wild")))

    def value_for(param: str | None) -> str:
        if param in VALID and (mode == "valid" or (mode == "mixed" and draw(st.booleans()))):
            return draw(st.sampled_from(VALID[param]))
        return draw(st.sampled_from(ALL_VALUES))

    implicit_self = route in ("instance", "construct")
    bound_self = None
    if route == "instance":
        # Reading a function through None gives the function itself, so None is never bound.
        selves = ("handle", "handle", *(v for v in ALL_VALUES if v != "none"))
        bound_self = "handle" if mode == "valid" else draw(st.sampled_from(selves))
    positional = sig.positional[1:] if implicit_self else sig.positional

    if mode == "valid":
        # Every required parameter given once, by position or by name.
        required_left = max(0, sig.required_positional - (1 if implicit_self else 0))
        n = draw(st.integers(required_left, len(positional)))
        args = tuple(value_for(p) for p in positional[:n])
        optional = [p for p in positional[n:] + sig.keyword_only]
        chosen = [
            p
            for p in optional
            if p in positional[:required_left] or p in sig.required_keyword_only or draw(st.booleans())
        ]
        names = draw(st.permutations(chosen))
        forms: tuple[str, ...] = (
            ("interned",) if protocol == "literal" else ("interned", "runtime", "subclass", "eq_not_implemented")
        )
    else:
        n = draw(st.integers(0, len(positional) + 1))
        args = tuple(value_for(positional[i] if i < len(positional) else None) for i in range(n))
        own = positional + sig.keyword_only or ALL_NAMES
        any_name = st.one_of(st.sampled_from(own), st.sampled_from(own), st.sampled_from(ALL_NAMES))
        names = draw(st.lists(any_name, max_size=6, unique=True))
        if protocol == "literal":
            names = [t for t in names if t.isascii() and t.isidentifier() and not keyword.iskeyword(t)]
            forms = ("interned",)
        else:
            forms = NAME_FORMS
    keywords = []
    seen_always_eq = False
    for text in names:
        form = draw(st.sampled_from(forms))
        if form == "always_eq":
            # A second name equal to everything would match one parameter twice.
            form = "runtime" if seen_always_eq else form
            seen_always_eq = True
        keywords.append((text, form, value_for(text)))
    return CallPlan(target, route, protocol, bound_self, args, tuple(keywords))


@pytest.fixture(scope="module", autouse=True)
def _write_stats() -> Iterator[None]:
    yield
    path = os.environ.get("VELMARIS_FUZZ_STATS")
    if path:
        pathlib.Path(path).write_text(json.dumps({"profile": FUZZ_PROFILE, **STATS}) + "\n")


@PROFILE
@given(world=world_plans(), calls=st.lists(call_plans(), min_size=1, max_size=4))
def test_generated_calls_behave_like_the_model(world: WorldPlan, calls: list[CallPlan]) -> None:
    run_plan(world, calls)


# --------------------------------------------------------------------------
# The model itself, held to the documented behaviour: each case runs through
# the model and the module, and the message is also checked literally.

QUIET = WorldPlan("false", "url", "false", "true", start_fails=False, browser="ok")
GOOD_INIT = (("bot_id", "interned", "str_id"), ("symbols", "interned", "symbols"), ("host", "interned", "str_host"))


def _plan(target: str, route: str, args: tuple[str, ...] = (), keywords: tuple[tuple[str, str, str], ...] = (), bound_self: str | None = None, protocol: str = "dict") -> CallPlan:
    return CallPlan(target, route, protocol, bound_self, args, keywords)


def _kw(*items: tuple[str, str]) -> tuple[tuple[str, str, str], ...]:
    return tuple((name, "interned", label) for name, label in items)


ANCHORS = [
    (_plan("__init__", "construct"), "TypeError", "__init__() needs keyword-only argument bot_id", 0),
    (_plan("__init__", "construct", ("int_one",)), "TypeError", "__init__() takes exactly 1 positional argument (2 given)", 0),
    (_plan("__init__", "construct", keywords=GOOD_INIT), "TypeError", "__init__() needs keyword-only argument port", 0),
    (
        _plan("__init__", "construct", keywords=GOOD_INIT + _kw(("auto_open", "true"))),
        "TypeError",
        "__init__() got an unexpected keyword argument 'auto_open'",
        0,
    ),
    (
        _plan("__init__", "construct", keywords=GOOD_INIT + _kw(("port", "str_id"))),
        "TypeError",
        "Argument 'port' has incorrect type (expected int, got str)",
        0,
    ),
    (
        _plan("__init__", "construct", keywords=GOOD_INIT + _kw(("port", "none"))),
        "TypeError",
        "Argument 'port' has incorrect type (expected int, got NoneType)",
        0,
    ),
    (
        _plan("__init__", "construct", keywords=_kw(("bot_id", "str_id"), ("symbols", "symbols"), ("host", "str_sub"), ("port", "int_port"))),
        "TypeError",
        "Argument 'host' has incorrect type (expected str, got PlainStr)",
        1,
    ),
    (
        _plan("__init__", "construct", keywords=_kw(("bot_id", "str_id"), ("symbols", "symbols"), ("host", "int_one"), ("port", "int_port"))),
        "TypeError",
        "Argument 'host' has incorrect type (expected str, got int)",
        0,
    ),
    (
        _plan("__init__", "construct", keywords=_kw(("bot_id", "int_one"), ("symbols", "symbols"), ("host", "none"), ("port", "str_id"))),
        "TypeError",
        "Argument 'port' has incorrect type (expected int, got str)",
        0,
    ),
    (
        _plan("__init__", "construct", keywords=_kw(("bot_id", "int_one"), ("symbols", "symbols"), ("host", "none"), ("port", "int_port"))),
        "TypeError",
        "Argument 'bot_id' has incorrect type (expected str, got int)",
        0,
    ),
    (
        _plan("__init__", "construct", keywords=_kw(("bot_id", "str_id"), ("symbols", "symbols"), ("host", "none"), ("port", "int_port"))),
        "TypeError",
        "Argument 'host' has incorrect type (expected str, got NoneType)",
        0,
    ),
    (_plan("mark_owned", "instance", bound_self="handle"), "TypeError", "mark_owned() takes exactly 2 positional arguments (1 given)", 0),
    (
        _plan("mark_owned", "class", keywords=_kw(("self", "handle"))),
        "TypeError",
        "mark_owned() takes exactly 2 positional arguments (1 given)",
        0,
    ),
    (
        _plan("publish", "instance", ("dict",), _kw(("payload", "dict")), bound_self="handle"),
        "TypeError",
        "publish() got multiple values for keyword argument 'payload'",
        0,
    ),
    (_plan("publish", "class", keywords=_kw(("payload", "dict"))), "TypeError", "publish() takes exactly 2 positional arguments (0 given)", 0),
    (
        _plan("start", "instance", ("true", "false"), bound_self="handle"),
        "TypeError",
        "start() takes at most 2 positional arguments (3 given)",
        0,
    ),
    (_plan("start", "class"), "TypeError", "start() takes at least 1 positional argument (0 given)", 0),
    (_plan("start", "class", keywords=_kw(("auto_open", "true"))), "TypeError", "start() takes at least 1 positional argument (0 given)", 0),
    (_plan("start", "instance", ("raising_bool",), bound_self="handle"), "TruthFailure", "truth test refused", 0),
    (_plan("start_dashboard", "module"), "TypeError", "start_dashboard() takes exactly 1 positional argument (0 given)", 0),
    (
        _plan("start_dashboard", "module", ("trader", "int_one")),
        "TypeError",
        "start_dashboard() takes exactly 1 positional argument (2 given)",
        0,
    ),
    (
        _plan("start_dashboard", "module", ("trader",), _kw(("port", "str_id"), ("auto_open", "raising_bool"))),
        "TypeError",
        "Argument 'port' has incorrect type (expected int, got str)",
        0,
    ),
    (
        _plan("start_dashboard", "module", ("trader",), _kw(("host", "int_one"), ("auto_open", "raising_bool"))),
        "TruthFailure",
        "truth test refused",
        0,
    ),
    (
        _plan("start_dashboard", "module", ("trader",), _kw(("log_level", "str_long_type"))),
        "TypeError",
        f"Argument 'log_level' has incorrect type (expected str, got {'L' * 200})",
        1,
    ),
    (
        _plan("start", "class", keywords=(("handle", "int", "true"),), protocol="vector"),
        "TypeError",
        "start() keywords must be strings",
        0,
    ),
    (_plan("start", "class", keywords=(("handle", "int", "true"),)), "TypeError", "keywords must be strings", 0),
    (_plan("url", "property", bound_self="handle", protocol="none"), None, None, 0),
]


@pytest.mark.parametrize(("plan", "error", "message", "notes"), ANCHORS)
def test_model_and_module_agree_on_documented_cases(plan: CallPlan, error: str | None, message: str | None, notes: int) -> None:
    world = World(QUIET)
    with world.installed():
        outcome = call_model(world, materialize(world, plan))
    if error is None:
        assert outcome[0] == "returned"
    else:
        assert outcome[:4] == ("raised", error, message, notes)
    run_plan(QUIET, [plan])


@pytest.mark.parametrize(
    ("plan", "entries"),
    [
        (_plan("__init__", "construct"), ("DashboardHandle.__init__",)),
        (_plan("__init__", "construct", keywords=GOOD_INIT + _kw(("port", "int_port"), ("log_level", "none"))), ()),
        (_plan("start", "instance", ("raising_bool",), bound_self="handle"), ("DashboardHandle.start",)),
        (_plan("start_dashboard", "module", ("trader_sub_id",)), ("start_dashboard",)),
    ],
)
def test_model_places_traceback_entries_as_documented(plan: CallPlan, entries: tuple[str, ...]) -> None:
    world = World(QUIET)
    with world.installed():
        outcome = call_model(world, materialize(world, plan))
    assert outcome[4] == tuple(ENTRY_PREFIX + e for e in entries)
    run_plan(QUIET, [plan])
