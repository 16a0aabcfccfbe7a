"""DashboardHandle construction, its state, the read-only properties and mark_owned."""

from __future__ import annotations

import builtins
import gc
import weakref
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

from conftest import (
    DEFAULT_URL,
    SERVER_KEYWORDS,
    EventLog,
    FakeServer,
    HandleFactory,
    TruthTrap,
    entry,
    entry_names,
)

INIT_ENTRY = entry("DashboardHandle.__init__")


def fresh_str(text: str) -> str:
    """An equal string that is a distinct, non-interned object, so identity checks mean something."""
    return "".join(list(text))


def base_arguments() -> dict[str, Any]:
    return {"bot_id": "bot-1", "symbols": ["BTC-USD"], "host": "127.0.0.1", "port": 8787}


# --- construction ----------------------------------------------------------------------------


def test_constructor_passes_every_value_by_keyword_in_order(runtime: Any, server_class: type[FakeServer],
                                                             events: EventLog) -> None:
    bot_id, host, log_level, log_dir = fresh_str("bot-7"), fresh_str("10.0.0.1"), fresh_str("debug"), fresh_str("var")
    symbols = ("ETH-USD", "BTC-USD")
    port = int("50001")  # not a cached small int: identity shows it is handed on unchanged

    handle = runtime.DashboardHandle(bot_id=bot_id, symbols=symbols, host=host, port=port, log_level=log_level,
                                     log_dir=log_dir)

    assert events == [("DashboardServer", (), SERVER_KEYWORDS)]
    server = handle.server
    assert server is server_class.created[0]()
    passed = handle.server.fake_kwargs
    for name, value in zip(SERVER_KEYWORDS, (bot_id, symbols, host, port, log_level, log_dir), strict=True):
        assert passed[name] is value, name
    assert handle._owned_by_trader is False
    assert handle._auto_open is True
    assert handle.owned_by_trader is False


def test_constructor_defaults_and_does_not_start_the_server(runtime: Any, server_class: type[FakeServer],
                                                           events: EventLog) -> None:
    handle = runtime.DashboardHandle(**base_arguments())

    assert events == [("DashboardServer", (), SERVER_KEYWORDS)]
    passed = handle.server.fake_kwargs
    assert passed["log_level"] == "warning" and type(passed["log_level"]) is str
    assert type(passed["log_dir"]) is type(Path("logs"))
    assert passed["log_dir"] == Path("logs")
    assert not passed["log_dir"].is_absolute()


class FalsyRecorder:
    def __init__(self) -> None:
        self.tests = 0

    def __bool__(self) -> bool:
        self.tests += 1
        return False


@pytest.mark.parametrize("log_dir", [None, "", 0, [], FalsyRecorder()], ids=["None", "empty-str", "zero", "empty-list",
                                                                              "falsy-object"])
def test_falsy_log_dir_becomes_path_of_logs(runtime: Any, server_class: type[FakeServer], events: EventLog,
                                            log_dir: Any) -> None:
    made = object()

    def recording_path(*args: Any, **kwargs: Any) -> object:
        events.append(("Path", args, kwargs))
        return made

    runtime.Path = recording_path
    handle = runtime.DashboardHandle(**base_arguments(), log_dir=log_dir)

    assert events == [("Path", ("logs",), {}), ("DashboardServer", (), SERVER_KEYWORDS)]
    assert handle.server.fake_kwargs["log_dir"] is made
    if isinstance(log_dir, FalsyRecorder):
        assert log_dir.tests == 1


@pytest.mark.parametrize("log_dir", [fresh_str("var/log"), Path("logs"), Path(""), [0], object()],
                         ids=["str", "path", "empty-path", "list", "object"])
def test_truthy_log_dir_is_passed_on_without_looking_up_path(runtime: Any, server_class: type[FakeServer],
                                                             log_dir: Any) -> None:
    del runtime.Path  # a lookup would now fail with NameError

    handle = runtime.DashboardHandle(**base_arguments(), log_dir=log_dir)

    assert handle.server.fake_kwargs["log_dir"] is log_dir


def test_server_class_is_looked_up_before_log_dir_is_tested(runtime: Any) -> None:
    del runtime.DashboardServer
    log_dir = TruthTrap(RuntimeError("log_dir must not be tested"))

    with pytest.raises(NameError) as excinfo:
        runtime.DashboardHandle(**base_arguments(), log_dir=log_dir)

    assert str(excinfo.value) == "name 'DashboardServer' is not defined"
    assert log_dir.tests == 0
    assert entry_names(excinfo.value) == [INIT_ENTRY]


def test_server_class_is_looked_up_at_each_construction_and_falls_back_to_builtins(
        runtime: Any, server_class: type[FakeServer], monkeypatch: pytest.MonkeyPatch) -> None:
    first = runtime.DashboardHandle(**base_arguments())
    replacement = type("ReplacementServer", (server_class,), {})
    runtime.DashboardServer = replacement
    second = runtime.DashboardHandle(**base_arguments())
    del runtime.DashboardServer
    fallback = type("BuiltinServer", (server_class,), {})
    monkeypatch.setattr(builtins, "DashboardServer", fallback, raising=False)
    third = runtime.DashboardHandle(**base_arguments())

    assert [type(h.server) for h in (first, second, third)] == [server_class, replacement, fallback]


def test_log_dir_truth_error_passes_out_before_path_and_server(runtime: Any, server_class: type[FakeServer],
                                                               events: EventLog) -> None:
    error = ValueError("no truth for you")
    del runtime.Path

    with pytest.raises(ValueError) as excinfo:
        runtime.DashboardHandle(**base_arguments(), log_dir=TruthTrap(error))

    assert excinfo.value is error
    assert entry_names(error) == [INIT_ENTRY]
    assert events == []


def test_missing_path_fails_only_when_the_default_is_needed(runtime: Any, server_class: type[FakeServer],
                                                           events: EventLog) -> None:
    del runtime.Path

    with pytest.raises(NameError) as excinfo:
        runtime.DashboardHandle(**base_arguments(), log_dir="")

    assert str(excinfo.value) == "name 'Path' is not defined"
    assert entry_names(excinfo.value) == [INIT_ENTRY]
    assert events == []


def test_path_error_passes_out_unchanged(runtime: Any, server_class: type[FakeServer], events: EventLog) -> None:
    error = OSError("no path")

    def failing_path(*args: Any) -> None:
        raise error

    runtime.Path = failing_path
    with pytest.raises(OSError) as excinfo:
        runtime.DashboardHandle(**base_arguments())

    assert excinfo.value is error
    assert entry_names(error) == [INIT_ENTRY]
    assert events == []


def test_server_constructor_error_passes_out_and_nothing_is_stored(runtime: Any, recording_handle_class: type[Any],
                                                                   events: EventLog) -> None:
    error = RuntimeError("port in use")

    def failing_server(**kwargs: Any) -> None:
        events.append(("DashboardServer", (), list(kwargs)))
        raise error

    runtime.DashboardServer = failing_server
    with pytest.raises(RuntimeError) as excinfo:
        recording_handle_class(**base_arguments())

    assert excinfo.value is error
    assert entry_names(error) == [INIT_ENTRY]
    assert events == [("DashboardServer", (), SERVER_KEYWORDS)]


STORES = ["server", "_owned_by_trader", "_auto_open"]


def test_constructor_stores_by_ordinary_assignment_in_order(runtime: Any, server_class: type[FakeServer],
                                                            recording_handle_class: type[Any], events: EventLog) -> None:
    handle = recording_handle_class(**base_arguments())

    taken = events.take()
    assert [event[:2] for event in taken] == [("DashboardServer", ()), ("handle.set", "server"),
                                              ("handle.set", "_owned_by_trader"), ("handle.set", "_auto_open")]
    assert taken[1][2] is server_class.created[0]()
    assert taken[2][2] is False
    assert taken[3][2] is True
    assert handle.server is server_class.created[0]()


@pytest.mark.parametrize("failing", STORES)
def test_failed_store_ends_construction_and_releases_instance(runtime: Any, server_class: type[FakeServer],
                                                              recording_handle_class: type[Any], events: EventLog,
                                                              failing: str) -> None:
    error = AttributeError(f"cannot store {failing}")
    recording_handle_class.store_errors[failing] = error
    instances: list[weakref.ref[Any]] = []
    original_setattr: Callable[[Any, str, Any], None] = vars(recording_handle_class)["__setattr__"]

    def tracking_setattr(self: Any, name: str, value: Any) -> None:
        if not instances:
            instances.append(weakref.ref(self))
        original_setattr(self, name, value)

    recording_handle_class.__setattr__ = tracking_setattr
    with pytest.raises(AttributeError) as excinfo:
        recording_handle_class(**base_arguments())

    assert excinfo.value is error
    assert entry_names(error) == [INIT_ENTRY]
    attempted = [event[1] for event in events if event[0] == "handle.set"]
    assert attempted == STORES[:STORES.index(failing) + 1]
    recording_handle_class.store_errors.clear()
    events.clear()  # the log holds the values that were stored
    del excinfo, error
    gc.collect()
    assert instances[0]() is None, "the half-built handle is kept alive"
    assert server_class.created[0]() is None, "the server of a failed construction is kept alive"


@pytest.mark.parametrize("failing", STORES)
def test_failed_store_on_reinitialisation_keeps_later_attributes(make_handle: HandleFactory, recording_handle_class: type[Any],
                                                                 failing: str) -> None:
    handle = make_handle(recording_handle_class)
    old_server = handle.server
    handle.mark_owned(True)
    handle._auto_open = False
    recording_handle_class.store_errors[failing] = KeyError(failing)

    with pytest.raises(KeyError):
        handle.__init__(**base_arguments())

    recording_handle_class.store_errors.clear()
    position = STORES.index(failing)
    assert (handle.server is old_server) == (position <= 0)
    assert handle._owned_by_trader is (True if position <= 1 else False)
    assert handle._auto_open is False


# --- properties --------------------------------------------------------------------------------


class Address(str):
    pass


def test_url_returns_exact_str_or_none_unchanged(make_handle: HandleFactory, recording_handle_class: type[Any],
                                                 events: EventLog) -> None:
    handle = make_handle(recording_handle_class)
    address = fresh_str(DEFAULT_URL)
    handle.server.fake_set(url=address)
    events.clear()

    assert handle.url is address
    assert events.take() == [("handle.get", "url"), ("handle.get", "server"), ("server.get", "url")]
    handle.server.fake_set(url=None)
    assert handle.url is None


@pytest.mark.parametrize(("value", "type_name"), [
    (8787, "int"),
    (Address(DEFAULT_URL), "Address"),
    (DEFAULT_URL.encode(), "bytes"),
    (type("U" * 250, (), {})(), "U" * 200),
], ids=["int", "str-subclass", "bytes", "long-type-name"])
def test_url_refuses_anything_but_str_or_none(runtime: Any, make_handle: HandleFactory, value: Any,
                                              type_name: str) -> None:
    handle = make_handle()
    handle.server.fake_set(url=value)
    getter = vars(runtime.DashboardHandle)["url"].fget

    for read in (lambda: handle.url, lambda: getter(handle)):  # the property, and its getter called directly
        with pytest.raises(TypeError) as excinfo:
            read()
        assert excinfo.value.args == (f"Expected str, got {type_name}",)
        assert entry_names(excinfo.value) == [entry("DashboardHandle.url")]


@pytest.mark.parametrize("member", ["url", "is_running"])
def test_server_read_errors_pass_out_of_properties(make_handle: HandleFactory, member: str) -> None:
    handle = make_handle()
    error = ConnectionError(member)
    handle.server.fake_read_errors[member] = error

    with pytest.raises(ConnectionError) as excinfo:
        getattr(handle, member)

    assert excinfo.value is error
    assert entry_names(error) == [entry(f"DashboardHandle.{member}")]


@pytest.mark.parametrize("member", ["url", "is_running"])
def test_missing_server_attribute_passes_out_of_properties(make_handle: HandleFactory, member: str) -> None:
    handle = make_handle()
    del handle.server

    with pytest.raises(AttributeError) as excinfo:
        getattr(handle, member)

    assert entry_names(excinfo.value) == [entry(f"DashboardHandle.{member}")]


@pytest.mark.parametrize("value", [0, "yes", None, object()], ids=["zero", "str", "None", "object"])
def test_is_running_returns_the_servers_value_unchanged(make_handle: HandleFactory, recording_handle_class: type[Any],
                                                        events: EventLog, value: Any) -> None:
    handle = make_handle(recording_handle_class)
    handle.server.fake_set(is_running=value)
    events.clear()

    assert handle.is_running is value
    assert events == [("handle.get", "is_running"), ("handle.get", "server"), ("server.get", "is_running")]


def test_properties_follow_a_replaced_server(make_handle: HandleFactory) -> None:
    handle = make_handle()
    replacement = type("OtherServer", (), {"url": fresh_str("http://other/"), "is_running": "running"})()
    handle.server = replacement

    assert handle.url is replacement.url
    assert handle.is_running is replacement.is_running


@pytest.mark.parametrize("value", [1, "", None, object()], ids=["one", "empty-str", "None", "object"])
def test_owned_by_trader_returns_the_stored_value_unchanged(make_handle: HandleFactory, value: Any) -> None:
    handle = make_handle()
    handle._owned_by_trader = value

    assert handle.owned_by_trader is value


def test_owned_by_trader_without_the_attribute_raises(make_handle: HandleFactory) -> None:
    handle = make_handle()
    del handle._owned_by_trader

    with pytest.raises(AttributeError) as excinfo:
        handle.owned_by_trader

    assert entry_names(excinfo.value) == [entry("DashboardHandle.owned_by_trader")]


def test_properties_are_read_only_and_not_hidden_by_instance_entries(make_handle: HandleFactory) -> None:
    handle = make_handle()

    with pytest.raises(AttributeError):
        handle.url = "http://elsewhere/"
    with pytest.raises(AttributeError):
        handle.is_running = True
    with pytest.raises(AttributeError):
        del handle.owned_by_trader
    handle.__dict__.update(url="shadow", is_running="shadow", owned_by_trader="shadow")
    assert handle.url == DEFAULT_URL
    assert handle.is_running is False
    assert handle.owned_by_trader is False


# --- mark_owned --------------------------------------------------------------------------------


@pytest.mark.parametrize(("owned", "stored"), [
    (True, True), (1, True), ("yes", True), ([0], True), ([1], True),
    (False, False), (None, False), (0, False), ("", False), ([], False),
])
def test_mark_owned_stores_the_bool_singletons(make_handle: HandleFactory, recording_handle_class: type[Any],
                                               events: EventLog, owned: Any, stored: bool) -> None:
    handle = make_handle(recording_handle_class)
    handle.mark_owned(not stored)  # start from the opposite value
    events.clear()

    assert handle.mark_owned(owned) is None
    taken = events.take()
    assert taken[:1] == [("handle.get", "mark_owned")]
    assert len(taken) == 2 and taken[1][:2] == ("handle.set", "_owned_by_trader") and taken[1][2] is stored
    assert handle.owned_by_trader is stored


def test_mark_owned_by_keyword(make_handle: HandleFactory) -> None:
    handle = make_handle()

    handle.mark_owned(owned=1)

    assert handle._owned_by_trader is True


def test_mark_owned_truth_error_writes_nothing(make_handle: HandleFactory, recording_handle_class: type[Any],
                                               events: EventLog) -> None:
    handle = make_handle(recording_handle_class)
    error = ArithmeticError("undecidable")

    with pytest.raises(ArithmeticError) as excinfo:
        handle.mark_owned(TruthTrap(error))

    assert excinfo.value is error
    assert entry_names(error) == [entry("DashboardHandle.mark_owned")]
    assert events == [("handle.get", "mark_owned")]
    assert vars(handle)["_owned_by_trader"] is False


def test_mark_owned_store_error_passes_out(make_handle: HandleFactory, recording_handle_class: type[Any]) -> None:
    handle = make_handle(recording_handle_class)
    error = PermissionError("frozen")
    recording_handle_class.store_errors["_owned_by_trader"] = error

    with pytest.raises(PermissionError) as excinfo:
        handle.mark_owned(True)

    assert excinfo.value is error
    assert entry_names(error) == [entry("DashboardHandle.mark_owned")]
