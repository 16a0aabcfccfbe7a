"""Argument binding of every callable: count and keyword messages, the port conversion, the
truth tests, the exact-type tests, the order in which failures are reported, keyword names
that are not literal strings, traceback entries and global lookup (the url result test is
with the properties, in test_handle).

Each failing call of the table runs through every call route the interpreter offers: an
ordinary call, the type's tp_call slot with an argument tuple and keyword dictionary, the
fast call protocol with a keyword-name tuple, and, for methods, a bound method (the class
call for the constructor).  All routes must bind alike."""

from __future__ import annotations

import math
import sys
import types
from collections.abc import Callable
from importlib import import_module
from typing import Any, NamedTuple

import pytest

from conftest import MODULE_NAME, TruthTrap, entry_names

# Typed as Any: the tests hand the callables values that their annotations rule out.
runtime: Any = import_module(MODULE_NAME)

try:
    import _testcapi
except ImportError:  # pragma: no cover - the interpreter's test module is optional
    _testcapi = None

Handle = runtime.DashboardHandle


def count_message(name: str, word: str, bound: int, given: int) -> str:
    plural = "" if bound == 1 else "s"
    return f"{name}() takes {word} {bound} positional argument{plural} ({given} given)"


def type_message(parameter: str, expected: str, got: str) -> str:
    return f"Argument '{parameter}' has incorrect type (expected {expected}, got {got})"


def conversion_error(value: Any) -> tuple[type[BaseException], str]:
    """What the interpreter's own int() raises for `value`."""
    try:
        int(value)
    except Exception as exc:  # noqa: BLE001 - whatever int() raises is the expectation
        return type(exc), str(exc)
    raise AssertionError(f"int({value!r}) did not fail")


class Untouchable:
    """Stands in for a server or a trader and records every attribute read or write."""

    def __init__(self) -> None:
        object.__setattr__(self, "touched", [])

    def __getattribute__(self, name: str) -> Any:
        if name != "touched":
            object.__getattribute__(self, "touched").append(name)
        return object.__getattribute__(self, name)

    def __setattr__(self, name: str, value: Any) -> None:
        self.touched.append(f"set {name}")
        object.__setattr__(self, name, value)


class TruthError(Exception):
    pass


class S(str):
    pass


LongNamedStr = type("N" * 250, (str,), {})


class IntSubclass(int):
    pass


class IndexOnly:
    def __index__(self) -> int:
        return 4242


# Placeholders in the case table, replaced by fresh objects for every run.
SELF = "<the handle>"
TRADER = "<the trader>"
TRAP = "<a truth trap>"

VALID_INIT = {"bot_id": "bot", "symbols": ["BTC"], "host": "127.0.0.1", "port": 8787}


def init_with(**changes: Any) -> dict[str, Any]:
    arguments = dict(VALID_INIT)
    arguments.update(changes)
    return {name: value for name, value in arguments.items() if value is not MISSING}


MISSING = object()


class Case(NamedTuple):
    id: str
    target: str  # qualified name
    args: tuple[Any, ...]
    kwargs: dict[str, Any]
    error: type[BaseException]
    message: str
    entry: bool  # whether the callable adds its traceback entry
    notes: int = 0
    trap_tested: bool | None = None  # for calls holding a TRAP: must its truth test run?


def count_case(id: str, target: str, args: tuple[Any, ...], kwargs: dict[str, Any],
               word: str, bound: int, given: int) -> Case:
    name = target.rpartition(".")[2]
    return Case(id, target, args, kwargs, TypeError, count_message(name, word, bound, given), True)


def keyword_case(id: str, target: str, args: tuple[Any, ...], kwargs: dict[str, Any], message: str) -> Case:
    return Case(id, target, args, kwargs, TypeError, message, True)


def type_case(id: str, target: str, kwargs: dict[str, Any], parameter: str, expected: str, got: str,
              notes: int = 0, args: tuple[Any, ...] | None = None) -> Case:
    if args is None:
        args = (SELF,) if target == "DashboardHandle.__init__" else (TRADER,)
    return Case(id, target, args, kwargs, TypeError, type_message(parameter, expected, got), False, notes)


def port_case(id: str, target: str, value: Any) -> Case:
    error, message = conversion_error(value)
    args = (SELF,) if target == "DashboardHandle.__init__" else (TRADER,)
    kwargs = init_with(port=value) if target == "DashboardHandle.__init__" else {"port": value}
    return Case(id, target, args, kwargs, error, message, True)


INIT = "DashboardHandle.__init__"
START = "DashboardHandle.start"
MARK = "DashboardHandle.mark_owned"
PUBLISH = "DashboardHandle.publish"
HELPER = "start_dashboard"

CASES = [
    # -- counts and missing parameters ---------------------------------------------------
    keyword_case("init-no-arguments", INIT, (SELF,), {}, "__init__() needs keyword-only argument bot_id"),
    count_case("init-extra-positional", INIT, (SELF, 1), {}, "exactly", 1, 2),
    count_case("init-count-before-keywords", INIT, (SELF, 1), {"bogus": 1}, "exactly", 1, 2),
    count_case("init-nothing-at-all", INIT, (), {}, "exactly", 1, 0),
    count_case("init-self-missing-behind-keywords", INIT, (), {"bot_id": "bot"}, "exactly", 1, 0),
    keyword_case("init-missing-port", INIT, (SELF,), init_with(port=MISSING),
                 "__init__() needs keyword-only argument port"),
    keyword_case("init-missing-symbols-first", INIT, (SELF,), {"port": 1, "host": "h", "bot_id": "b"},
                 "__init__() needs keyword-only argument symbols"),
    keyword_case("init-missing-bot-id-with-keywords", INIT, (SELF,), {"host": "h"},
                 "__init__() needs keyword-only argument bot_id"),
    keyword_case("init-self-by-name-then-missing-bot-id", INIT, (), {"self": SELF},
                 "__init__() needs keyword-only argument bot_id"),
    keyword_case("init-unexpected-before-missing", INIT, (SELF,),
                 {"bot_id": "b", "symbols": [], "host": "h", "auto_open": True},
                 "__init__() got an unexpected keyword argument 'auto_open'"),
    keyword_case("init-self-twice", INIT, (SELF,), {"self": SELF},
                 "__init__() got multiple values for keyword argument 'self'"),
    count_case("url-nothing", "DashboardHandle.url", (), {}, "exactly", 1, 0),
    count_case("url-extra", "DashboardHandle.url", (SELF, 1), {}, "exactly", 1, 2),
    count_case("owned-by-trader-extra", "DashboardHandle.owned_by_trader", (SELF, 1), {}, "exactly", 1, 2),
    keyword_case("is-running-unexpected", "DashboardHandle.is_running", (SELF,), {"x": 1},
                 "is_running() got an unexpected keyword argument 'x'"),
    count_case("mark-owned-without-owned", MARK, (SELF,), {}, "exactly", 2, 1),
    count_case("mark-owned-self-by-name-only", MARK, (), {"self": SELF}, "exactly", 2, 1),
    count_case("mark-owned-owned-by-name-only", MARK, (), {"owned": True}, "exactly", 2, 0),
    count_case("mark-owned-extra", MARK, (SELF, 1, 2), {}, "exactly", 2, 3),
    keyword_case("mark-owned-keyword-before-missing", MARK, (SELF,), {"bogus": 1},
                 "mark_owned() got an unexpected keyword argument 'bogus'"),
    keyword_case("mark-owned-twice", MARK, (SELF, True), {"owned": True},
                 "mark_owned() got multiple values for keyword argument 'owned'"),
    count_case("start-too-many", START, (SELF, 1, 2), {}, "at most", 2, 3),
    count_case("start-too-many-before-keywords", START, (SELF, 1, 2), {"bogus": 1}, "at most", 2, 3),
    count_case("start-nothing", START, (), {}, "at least", 1, 0),
    count_case("start-auto-open-only", START, (), {"auto_open": True}, "at least", 1, 0),
    keyword_case("start-unexpected", START, (SELF,), {"auto": 1},
                 "start() got an unexpected keyword argument 'auto'"),
    keyword_case("start-auto-open-twice", START, (SELF, True), {"auto_open": False},
                 "start() got multiple values for keyword argument 'auto_open'"),
    keyword_case("start-self-twice", START, (SELF,), {"self": SELF},
                 "start() got multiple values for keyword argument 'self'"),
    count_case("ensure-running-extra", "DashboardHandle.ensure_running", (SELF, 1), {}, "exactly", 1, 2),
    count_case("close-nothing", "DashboardHandle.close", (), {}, "exactly", 1, 0),
    keyword_case("open-browser-unexpected", "DashboardHandle._open_browser", (SELF,), {"new": 2},
                 "_open_browser() got an unexpected keyword argument 'new'"),
    keyword_case("publish-payload-twice", PUBLISH, (SELF, 1), {"payload": 2},
                 "publish() got multiple values for keyword argument 'payload'"),
    count_case("publish-payload-by-name-only", PUBLISH, (), {"payload": 1}, "exactly", 2, 0),
    count_case("publish-extra", PUBLISH, (SELF, 1, 2), {}, "exactly", 2, 3),
    count_case("publish-without-payload", PUBLISH, (SELF,), {}, "exactly", 2, 1),
    count_case("helper-nothing", HELPER, (), {}, "exactly", 1, 0),
    count_case("helper-extra", HELPER, (TRADER, 2), {}, "exactly", 1, 2),
    count_case("helper-count-before-keywords", HELPER, (TRADER, 2), {"host": 1}, "exactly", 1, 2),
    count_case("helper-trader-missing-behind-keywords", HELPER, (), {"host": "h"}, "exactly", 1, 0),
    keyword_case("helper-keywords-in-order-unexpected-first", HELPER, (TRADER,), {"bogus": 1, "trader": 2},
                 "start_dashboard() got an unexpected keyword argument 'bogus'"),
    keyword_case("helper-keywords-in-order-multiple-first", HELPER, (TRADER,), {"trader": 2, "bogus": 1},
                 "start_dashboard() got multiple values for keyword argument 'trader'"),
    keyword_case("helper-keyword-before-missing-trader", HELPER, (), {"bogus": 1},
                 "start_dashboard() got an unexpected keyword argument 'bogus'"),
    keyword_case("helper-no-self", HELPER, (TRADER,), {"self": 1},
                 "start_dashboard() got an unexpected keyword argument 'self'"),
    keyword_case("init-keyword-before-conversion", INIT, (SELF,), init_with(port="8787", bogus=1),
                 "__init__() got an unexpected keyword argument 'bogus'"),
    # -- the port conversion ---------------------------------------------------------------
    Case("init-port-str", INIT, (SELF,), init_with(port="8787"), TypeError,
         type_message("port", "int", "str"), True),
    Case("init-port-bytes", INIT, (SELF,), init_with(port=b"8787"), TypeError,
         type_message("port", "int", "bytes"), True),
    Case("init-port-none", INIT, (SELF,), init_with(port=None), TypeError,
         type_message("port", "int", "NoneType"), True),
    Case("helper-port-str", HELPER, (TRADER,), {"port": "8787"}, TypeError,
         type_message("port", "int", "str"), True),
    port_case("init-port-complex", INIT, 1j),
    port_case("init-port-infinite", INIT, math.inf),
    port_case("helper-port-nan", HELPER, math.nan),
    # -- exact-type tests --------------------------------------------------------------------
    type_case("init-bot-id-int", INIT, init_with(bot_id=1), "bot_id", "str", "int"),
    type_case("init-bot-id-none", INIT, init_with(bot_id=None), "bot_id", "str", "NoneType"),
    type_case("init-host-str-subclass", INIT, init_with(host=S("h")), "host", "str", "S", notes=1),
    type_case("init-host-int", INIT, init_with(host=1), "host", "str", "int"),
    type_case("init-log-level-bytes", INIT, init_with(log_level=b"debug"), "log_level", "str", "bytes"),
    type_case("init-host-long-type-name", INIT, init_with(host=LongNamedStr("h")), "host", "str",
              "N" * 200, notes=1),
    type_case("helper-host-none", HELPER, {"host": None}, "host", "str", "NoneType"),
    type_case("helper-log-level-str-subclass", HELPER, {"log_level": S("debug")}, "log_level", "str", "S",
              notes=1),
    # -- truth tests ---------------------------------------------------------------------------
    Case("start-auto-open-truth-raises", START, (SELF,), {"auto_open": TRAP}, TruthError, "no truth here",
         True, trap_tested=True),
    Case("start-positional-truth-raises", START, (SELF, TRAP), {}, TruthError, "no truth here",
         True, trap_tested=True),
    Case("mark-owned-truth-raises", MARK, (SELF, TRAP), {}, TruthError, "no truth here",
         True, trap_tested=True),
    Case("helper-auto-open-truth-raises", HELPER, (TRADER,), {"auto_open": TRAP}, TruthError,
         "no truth here", True, trap_tested=True),
    # -- precedence between failures -------------------------------------------------------
    Case("init-port-before-bot-id-and-host", INIT, (SELF,), init_with(bot_id=1, host=None, port="x"),
         TypeError, type_message("port", "int", "str"), True),
    type_case("init-bot-id-before-host", INIT, init_with(bot_id=1, host=None, port=1), "bot_id", "str", "int"),
    type_case("init-host-before-log-level", INIT, init_with(host=None, log_level=1), "host", "str",
              "NoneType"),
    type_case("init-log-level-last", INIT, init_with(log_level=1), "log_level", "str", "int"),
    Case("helper-port-before-truth-test", HELPER, (TRADER,), {"port": "x", "auto_open": TRAP}, TypeError,
         type_message("port", "int", "str"), True, trap_tested=False),
    Case("helper-truth-test-before-host", HELPER, (TRADER,), {"host": 1, "auto_open": TRAP}, TruthError,
         "no truth here", True, trap_tested=True),
    type_case("helper-host-before-log-level", HELPER, {"log_level": 1, "host": 1}, "host", "str", "int"),
    type_case("helper-log-level-after-port-conversion", HELPER, {"log_level": 1, "port": 8787.5},
              "log_level", "str", "int"),
]


def target_function(qualname: str) -> Any:
    if qualname == HELPER:
        return runtime.start_dashboard
    member = vars(Handle)[qualname.removeprefix("DashboardHandle.")]
    return member.fget if isinstance(member, property) else member


class Prepared(NamedTuple):
    args: tuple[Any, ...]
    kwargs: dict[str, Any]
    handle: Any
    trader: Untouchable
    trap: TruthTrap


def prepare(case: Case) -> Prepared:
    handle = Handle.__new__(Handle)
    handle.server = Untouchable()
    handle._owned_by_trader = "ownership as it was"
    handle._auto_open = "browser flag as it was"
    trader = Untouchable()
    trap = TruthTrap(TruthError("no truth here"))
    replacements = {SELF: handle, TRADER: trader, TRAP: trap}

    def fill(value: Any) -> Any:
        return replacements.get(value, value) if isinstance(value, str) else value

    return Prepared(tuple(fill(a) for a in case.args), {k: fill(v) for k, v in case.kwargs.items()},
                    handle, trader, trap)


Route = Callable[[Any, tuple[Any, ...], dict[str, Any]], Any]


def call_route(func: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
    return func(*args, **kwargs)


def tp_call_route(func: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
    return type(func).__call__(func, *args, **kwargs)


def vectorcall_route(func: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
    if _testcapi is None:
        pytest.skip("_testcapi is not available")
    return _testcapi.pyobject_vectorcall(func, (*args, *kwargs.values()), tuple(kwargs) or None)


def bound_route(func: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
    instance, *rest = args
    if func is Handle.__init__:
        return Handle(*rest, **kwargs)
    return getattr(instance, func.__name__)(*rest, **kwargs)


ROUTES: dict[str, Route] = {
    "call": call_route,
    "tp_call": tp_call_route,
    "vectorcall": vectorcall_route,
    "bound": bound_route,
}


def route_applies(case: Case, route: str) -> bool:
    if route != "bound":
        return True
    getter = isinstance(vars(Handle).get(case.target.removeprefix("DashboardHandle.")), property)
    return bool(case.args) and case.args[0] == SELF and not getter


CASE_ROUTES = [pytest.param(case, route, id=f"{case.id}-{route}")
               for case in CASES for route in ROUTES if route_applies(case, route)]


@pytest.mark.parametrize(("case", "route"), CASE_ROUTES)
def test_binding_failure(case: Case, route: str, runtime: Any, server_class: Any) -> None:
    prepared = prepare(case)
    handle_state = dict(vars(prepared.handle))
    func = target_function(case.target)

    with pytest.raises(case.error) as excinfo:
        ROUTES[route](func, prepared.args, prepared.kwargs)

    exc = excinfo.value
    assert type(exc) is case.error
    assert str(exc) == case.message
    assert len(getattr(exc, "__notes__", [])) == case.notes
    if case.notes:
        assert all(type(note) is str and note for note in exc.__notes__)
    expected_entries = [f"{MODULE_NAME}.{case.target}"] if case.entry else []
    assert entry_names(exc) == expected_entries
    if case.trap_tested is not None:
        assert prepared.trap.tests == (1 if case.trap_tested else 0)
    # No part of a body ran.
    assert vars(prepared.handle) == handle_state
    assert prepared.handle.server.touched == []
    assert prepared.trader.touched == []
    assert server_class.created == []


# --- keyword names that are not literal strings -------------------------------------------


def built(text: str) -> str:
    """An equal string that is not the interned literal."""
    name = "".join(list(text))
    assert name == text and name is not sys.intern(text)
    return name


class KeywordSubclass(str):
    pass


class LooksLike(str):
    """A keyword name whose equality answers for another name than its content."""

    target = ""

    def __eq__(self, other: object) -> bool:
        return other == self.target

    __hash__ = str.__hash__


class ComparisonError(Exception):
    pass


class RaisingEquality(str):
    def __eq__(self, other: object) -> bool:
        raise ComparisonError(f"cannot compare with {other}")

    __hash__ = str.__hash__


def looks_like(target: str, content: str = "zzz") -> str:
    cls = type("LooksLike", (LooksLike,), {"target": target, "__hash__": str.__hash__})
    instance: str = cls(content)
    return instance


KEYWORD_ROUTES = ["call", "tp_call", "vectorcall"]


@pytest.mark.parametrize("route", KEYWORD_ROUTES)
@pytest.mark.parametrize("make_name", [built, KeywordSubclass, lambda text: looks_like(text)],
                         ids=["built-at-run-time", "str-subclass", "equal-by-__eq__-only"])
def test_keyword_names_bind_by_content_or_equality(make_name: Callable[[str], str], route: str,
                                                  server_class: Any) -> None:
    handle = Handle.__new__(Handle)
    kwargs = {make_name("bot_id"): "bot", "symbols": [], make_name("host"): "10.0.0.1", "port": 1}
    ROUTES[route](Handle.__init__, (handle,), kwargs)
    server_kwargs = handle.server.fake_kwargs
    assert (server_kwargs["bot_id"], server_kwargs["host"]) == ("bot", "10.0.0.1")


@pytest.mark.parametrize("route", KEYWORD_ROUTES)
@pytest.mark.parametrize("make_name", [built, KeywordSubclass, lambda text: looks_like(text, "zzz")],
                         ids=["built-at-run-time", "str-subclass", "equal-by-__eq__-only"])
def test_keyword_names_matching_a_filled_positional(make_name: Callable[[str], str], route: str) -> None:
    handle = Handle.__new__(Handle)
    name = make_name("payload")
    with pytest.raises(TypeError) as excinfo:
        ROUTES[route](Handle.publish, (handle, 1), {name: 2})
    assert str(excinfo.value) == f"publish() got multiple values for keyword argument '{str.__str__(name)}'"


@pytest.mark.parametrize("route", KEYWORD_ROUTES)
def test_keyword_name_whose_comparison_raises_ends_binding(route: str, server_class: Any) -> None:
    handle = Handle.__new__(Handle)
    kwargs = {"bot_id": "bot", "symbols": [], RaisingEquality("host"): "h", "port": 1}
    with pytest.raises(ComparisonError):
        ROUTES[route](Handle.__init__, (handle,), kwargs)
    assert server_class.created == []


@pytest.mark.parametrize("route", KEYWORD_ROUTES)
def test_equal_content_of_a_subclass_name_does_not_decide(route: str) -> None:
    # Content says "host", equality says otherwise: the name matches nothing.
    handle = Handle.__new__(Handle)
    name = looks_like("nothing at all", "host")
    with pytest.raises(TypeError) as excinfo:
        ROUTES[route](Handle.__init__, (handle,), {**VALID_INIT, name: "h"})
    assert str(excinfo.value) == "__init__() got an unexpected keyword argument 'host'"


@pytest.mark.skipif(_testcapi is None, reason="_testcapi is not available")
@pytest.mark.parametrize(("func", "args", "name"), [
    (Handle.start, lambda h: (h, 1), "start"),
    (runtime.start_dashboard, lambda h: (h, 1), "start_dashboard"),
    (Handle.__init__, lambda h: (h, "bot", 1), "__init__"),
], ids=["start", "start_dashboard", "__init__"])
def test_fast_call_with_a_keyword_name_that_is_not_a_string(func: Any, args: Callable[[Any], tuple[Any, ...]],
                                                           name: str) -> None:
    handle = Handle.__new__(Handle)
    arguments = args(handle)
    kwnames = ("bot_id", 1) if name == "__init__" else (1,)
    with pytest.raises(TypeError) as excinfo:
        _testcapi.pyobject_vectorcall(func, arguments, kwnames)
    assert str(excinfo.value) == f"{name}() keywords must be strings"
    assert entry_names(excinfo.value) == [f"{MODULE_NAME}.{func.__qualname__}"]


@pytest.mark.parametrize("route", ["call", "tp_call"])
@pytest.mark.parametrize("keywords", [{1: 2}, {"auto_open": True, 2: 3}], ids=["only", "after-a-string"])
def test_keyword_dictionary_with_a_key_that_is_not_a_string(route: str, keywords: dict[Any, Any]) -> None:
    handle = Handle.__new__(Handle)
    handle._auto_open = "untouched"
    with pytest.raises(TypeError) as excinfo:
        ROUTES[route](Handle.start, (handle,), keywords)
    assert str(excinfo.value) == "keywords must be strings"
    assert entry_names(excinfo.value) == []
    assert handle._auto_open == "untouched"


# --- what reaches the body --------------------------------------------------------------


@pytest.mark.parametrize(("value", "expected"), [
    (8787.9, 8787),
    (True, 1),
    (IntSubclass(5), 5),
    (IndexOnly(), 4242),
    (-3.5, -3),
], ids=["float", "bool", "int-subclass", "index-only", "negative-float"])
@pytest.mark.parametrize("target", ["constructor", "helper"])
def test_port_is_converted_to_an_exact_int(value: Any, expected: int, target: str, server_class: Any,
                                           browser: Any) -> None:
    if target == "constructor":
        handle = Handle(bot_id="bot", symbols=[], host="h", port=value)
    else:
        handle = runtime.start_dashboard(types.SimpleNamespace(bot_id="bot", symbols=[]), port=value,
                                         auto_open=False)
    port = handle.server.fake_kwargs["port"]
    assert type(port) is int and port == expected


def test_an_exact_int_port_is_passed_unchanged(server_class: Any) -> None:
    port = 10**30 + 7  # no small-int cache could hand back the same object
    handle = Handle(bot_id="bot", symbols=[], host="h", port=port)
    assert handle.server.fake_kwargs["port"] is port


def test_a_numeric_string_is_not_a_number(server_class: Any) -> None:
    with pytest.raises(TypeError) as excinfo:
        Handle(bot_id="bot", symbols=[], host="h", port="8787")
    assert str(excinfo.value) == type_message("port", "int", "str")


class CountingTruth:
    def __init__(self, truth: bool) -> None:
        self.truth = truth
        self.tests = 0

    def __bool__(self) -> bool:
        self.tests += 1
        return self.truth


def test_truth_protocol_runs_once_per_flag() -> None:
    handle = Handle.__new__(Handle)
    flag = CountingTruth(True)
    handle.mark_owned(flag)
    assert flag.tests == 1 and handle._owned_by_trader is True

    class Running:
        is_running = True

    handle.server = Running()
    flag = CountingTruth(False)
    handle.start(flag)
    assert flag.tests == 1 and handle._auto_open is False


def test_instance_and_trader_bind_by_name(server_class: Any, browser: Any) -> None:
    handle = Handle.__new__(Handle)
    Handle.__init__(self=handle, bot_id="bot", symbols=[], host="h", port=1)
    server = handle.server
    Handle.close(self=handle)
    assert ("server.stop", (), []) in server_class.events

    trader = types.SimpleNamespace(bot_id="bot", symbols=["ETH"])
    started = runtime.start_dashboard(trader=trader, auto_open=False)
    assert trader._dashboard_handle is started
    assert started.server.fake_kwargs["symbols"] is trader.symbols
    assert server is not started.server


def test_defaults_fill_absent_parameters(server_class: Any, browser: Any) -> None:
    handle = Handle(bot_id="bot", symbols=[], host="h", port=1)
    kwargs = handle.server.fake_kwargs
    assert kwargs["log_level"] == "warning" and kwargs["log_dir"] == runtime.Path("logs")

    started = runtime.start_dashboard(types.SimpleNamespace(bot_id="bot", symbols=[]))
    kwargs = started.server.fake_kwargs
    assert (kwargs["host"], kwargs["port"], kwargs["log_level"]) == ("127.0.0.1", 8787, "warning")
    assert type(kwargs["port"]) is int
    assert started._auto_open is True and len(browser.fake_calls) == 1


# --- global lookup and the url result test ------------------------------------------------


def test_global_lookup_falls_back_to_builtins(runtime: Any, server_class: Any,
                                              monkeypatch: pytest.MonkeyPatch) -> None:
    import builtins

    del runtime.DashboardServer
    monkeypatch.setattr(builtins, "DashboardServer", server_class, raising=False)
    handle = Handle(bot_id="bot", symbols=[], host="h", port=1)
    assert type(handle.server) is server_class


def test_global_lookup_failure_names_the_missing_name(runtime: Any) -> None:
    del runtime.DashboardServer
    log_dir = TruthTrap(TruthError("no truth here"))
    with pytest.raises(NameError) as excinfo:
        Handle(bot_id="bot", symbols=[], host="h", port=1, log_dir=log_dir)
    assert str(excinfo.value) == "name 'DashboardServer' is not defined"
    assert entry_names(excinfo.value) == [f"{MODULE_NAME}.DashboardHandle.__init__"]
    assert log_dir.tests == 0

    del runtime.DashboardHandle
    trader = Untouchable()
    with pytest.raises(NameError) as excinfo:
        runtime.start_dashboard(trader)
    assert str(excinfo.value) == "name 'DashboardHandle' is not defined"
    assert entry_names(excinfo.value) == [f"{MODULE_NAME}.start_dashboard"]
    assert trader.touched == []


def test_replaced_module_names_are_used_by_the_next_call(runtime: Any, server_class: Any) -> None:
    first = Handle(bot_id="bot", symbols=[], host="h", port=1)
    other = type("OtherServer", (server_class,), {})
    runtime.DashboardServer = other
    second = Handle(bot_id="bot", symbols=[], host="h", port=1)
    assert type(first.server) is server_class and type(second.server) is other
