"""start_dashboard: building, attaching and starting a handle for a trader."""

from __future__ import annotations

import gc
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pytest

from conftest import (
    SERVER_KEYWORDS,
    EventLog,
    FakeServer,
    FakeWebbrowser,
    browser_open,
    entry,
    entry_names,
)

HANDLE_KEYWORDS = ["bot_id", "symbols", "host", "port", "log_level"]
SD = entry("start_dashboard")
INIT = entry("DashboardHandle.__init__")
START = entry("DashboardHandle.start")
OPEN_BROWSER = entry("DashboardHandle._open_browser")
ABSENT = object()


class RecordingTrader:
    """A trader that logs reads and stores of its attributes; `fake_store_error` makes stores fail."""

    def __init__(self, events: EventLog, **attributes: Any) -> None:
        object.__setattr__(self, "fake_events", events)
        object.__setattr__(self, "fake_store_error", None)
        for name, value in attributes.items():
            object.__setattr__(self, name, value)

    def __getattribute__(self, name: str) -> Any:
        if not name.startswith(("fake_", "__")):
            object.__getattribute__(self, "fake_events").append(("trader.get", name))
        return object.__getattribute__(self, name)

    def __setattr__(self, name: str, value: Any) -> None:
        self.fake_events.append(("trader.set", name, value))
        if self.fake_store_error is not None:
            raise self.fake_store_error
        object.__setattr__(self, name, value)


def fresh_str(text: str) -> str:
    return "".join(list(text))


@pytest.fixture
def trader(events: EventLog) -> RecordingTrader:
    return RecordingTrader(events, bot_id=fresh_str("bot-42"), symbols=["BTC-USD", "ETH-USD"])


@dataclass
class HandleLog:
    cls: type[Any]
    init_kwargs: list[dict[str, Any]] = field(default_factory=list)
    start_kwargs: list[dict[str, Any]] = field(default_factory=list)


@pytest.fixture
def handle_log(runtime: Any, events: EventLog, server_class: type[FakeServer],
               browser: FakeWebbrowser) -> HandleLog:
    """A recording DashboardHandle subclass installed under the module's DashboardHandle name."""
    log = HandleLog(cls=object)

    class Handle(runtime.DashboardHandle):  # type: ignore[name-defined,misc]
        def __init__(self, *args: Any, **kwargs: Any) -> None:
            events.append(("DashboardHandle", args, list(kwargs)))
            log.init_kwargs.append(kwargs)
            super().__init__(*args, **kwargs)

        def start(self, *args: Any, **kwargs: Any) -> Any:
            events.append(("handle.start", args, list(kwargs)))
            log.start_kwargs.append(kwargs)
            return super().start(*args, **kwargs)

        def mark_owned(self, *args: Any, **kwargs: Any) -> Any:
            events.append(("handle.mark_owned", args, list(kwargs)))
            return super().mark_owned(*args, **kwargs)

    log.cls = Handle
    runtime.DashboardHandle = Handle
    return log


def started_events(handle: Any, flag: bool = True) -> list[Any]:
    steps = [("trader.set", "_dashboard_handle", handle), ("handle.start", (), ["auto_open"]),
             ("server.get", "is_running"), ("server.get", "start"), ("server.start", (), [])]
    if flag:
        steps += [("webbrowser.get", "open"), ("server.get", "url"), browser_open()]
    return steps


@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
def test_start_dashboard_builds_attaches_and_starts_a_handle(runtime: Any, trader: RecordingTrader,
                                                             events: EventLog, handle_log: HandleLog,
                                                             browser: FakeWebbrowser, by_keyword: bool) -> None:
    bot_id, symbols = vars(trader)["bot_id"], vars(trader)["symbols"]

    handle = runtime.start_dashboard(trader=trader) if by_keyword else runtime.start_dashboard(trader)

    assert type(handle) is handle_log.cls
    assert events == [("trader.get", "bot_id"), ("trader.get", "symbols"),
                      ("DashboardHandle", (), HANDLE_KEYWORDS), ("DashboardServer", (), SERVER_KEYWORDS),
                      *started_events(handle)]
    assert vars(trader)["_dashboard_handle"] is handle
    passed, = handle_log.init_kwargs
    assert passed["bot_id"] is bot_id and passed["symbols"] is symbols
    assert passed["host"] == "127.0.0.1" and type(passed["host"]) is str
    assert passed["port"] == 8787 and type(passed["port"]) is int
    assert passed["log_level"] == "warning" and type(passed["log_level"]) is str
    assert handle.server.fake_kwargs["log_dir"] == Path("logs")
    assert handle_log.start_kwargs[0]["auto_open"] is True
    assert handle.owned_by_trader is False
    assert handle._auto_open is True
    assert len(browser.fake_calls) == 1


def test_start_dashboard_hands_on_the_bound_settings(runtime: Any, trader: RecordingTrader,
                                                     handle_log: HandleLog) -> None:
    host, log_level, port = fresh_str("0.0.0.0"), fresh_str("info"), int("50002")

    runtime.start_dashboard(trader, host=host, port=port, log_level=log_level)
    runtime.start_dashboard(trader, port=9000.5)

    first, second = handle_log.init_kwargs
    assert first["host"] is host and first["log_level"] is log_level and first["port"] is port
    assert type(second["port"]) is int and second["port"] == 9000


@pytest.mark.parametrize(("auto_open", "flag"), [
    (ABSENT, True), (True, True), (False, False), (0, False), ("", False), (None, False), ([1], True), (2, True),
], ids=["absent", "True", "False", "zero", "empty-str", "None", "list", "two"])
def test_start_dashboard_passes_the_browser_flag_as_a_bool_keyword(runtime: Any, trader: RecordingTrader,
                                                                   events: EventLog, handle_log: HandleLog,
                                                                   auto_open: Any, flag: bool) -> None:
    if auto_open is ABSENT:
        handle = runtime.start_dashboard(trader)
    else:
        handle = runtime.start_dashboard(trader, auto_open=auto_open)

    assert events[4:] == started_events(handle, flag)
    assert handle_log.start_kwargs == [{"auto_open": flag}]
    assert handle_log.start_kwargs[0]["auto_open"] is flag
    assert handle._auto_open is flag
    assert not any(event[0] == "handle.mark_owned" for event in events)


@pytest.mark.parametrize("flag", [True, False])
def test_already_running_server_gets_no_browser_but_the_flag(runtime: Any, trader: RecordingTrader,
                                                             events: EventLog, server_class: type[FakeServer],
                                                             handle_log: HandleLog, flag: bool) -> None:
    class RunningServer(server_class):  # type: ignore[misc,valid-type]
        def __init__(self, **kwargs: Any) -> None:
            super().__init__(**kwargs)
            self.fake_set(is_running=True)

    runtime.DashboardServer = RunningServer

    handle = runtime.start_dashboard(trader, auto_open=flag)

    assert events[4:] == [("trader.set", "_dashboard_handle", handle), ("handle.start", (), ["auto_open"]),
                          ("server.get", "is_running")]
    assert handle._auto_open is flag


def test_second_start_replaces_the_handle_without_closing_the_first(runtime: Any, trader: RecordingTrader,
                                                                    events: EventLog, handle_log: HandleLog,
                                                                    server_class: type[FakeServer]) -> None:
    first = runtime.start_dashboard(trader)
    second = runtime.start_dashboard(trader)

    assert first is not second and first.server is not second.server
    assert vars(trader)["_dashboard_handle"] is second
    assert [event[0] for event in events].count("DashboardServer") == 2
    assert not any(event[0] == "server.stop" for event in events)
    assert ("trader.get", "_dashboard_handle") not in events
    assert vars(first.server)["is_running"] is True


@dataclass
class FailureCase:
    """One row of the failure table: how to break the call, and what it must leave behind."""

    arrange: Callable[[Any, RecordingTrader, type[FakeServer], FakeWebbrowser], tuple[tuple[Any, ...],
                                                                                               dict[str, Any]]]
    error: type[BaseException]
    entries: list[str]
    trader_reads: list[str]
    stored: bool = False
    server: str = "none"  # none, created, start-failed or started
    message: str | None = None


def _call(*args: Any, **kwargs: Any) -> tuple[tuple[Any, ...], dict[str, Any]]:
    return args, kwargs


def _without(name: str) -> Callable[..., tuple[tuple[Any, ...], dict[str, Any]]]:
    def arrange(runtime: Any, trader: RecordingTrader, *fakes: Any) -> tuple[tuple[Any, ...], dict[str, Any]]:
        object.__delattr__(trader, name)
        return _call(trader)

    return arrange


def _arrange_server_error(runtime: Any, trader: RecordingTrader, server_class: type[FakeServer],
                          browser: FakeWebbrowser) -> tuple[tuple[Any, ...], dict[str, Any]]:
    def failing_server(**kwargs: Any) -> None:
        server_class.events.append(("DashboardServer", (), list(kwargs)))
        raise OSError("port taken")

    runtime.DashboardServer = failing_server
    return _call(trader)


def _arrange_start_error(runtime: Any, trader: RecordingTrader, server_class: type[FakeServer],
                         browser: FakeWebbrowser) -> tuple[tuple[Any, ...], dict[str, Any]]:
    class FailingStart(server_class):  # type: ignore[misc,valid-type]
        def __init__(self, **kwargs: Any) -> None:
            super().__init__(**kwargs)
            self.fake_call_errors["start"] = ConnectionError("cannot serve")

    runtime.DashboardServer = FailingStart
    return _call(trader)


def _arrange_interrupt(runtime: Any, trader: RecordingTrader, server_class: type[FakeServer],
                       browser: FakeWebbrowser) -> tuple[tuple[Any, ...], dict[str, Any]]:
    browser.fake_open_error = KeyboardInterrupt()
    return _call(trader)


def _arrange_refusing_trader(runtime: Any, trader: RecordingTrader, server_class: type[FakeServer],
                             browser: FakeWebbrowser) -> tuple[tuple[Any, ...], dict[str, Any]]:
    object.__setattr__(trader, "fake_store_error", AttributeError("frozen trader"))
    return _call(trader)


def _arrange_no_handle_class(runtime: Any, trader: RecordingTrader, server_class: type[FakeServer],
                             browser: FakeWebbrowser) -> tuple[tuple[Any, ...], dict[str, Any]]:
    del runtime.DashboardHandle
    return _call(trader)


def _arrange_str_subclass_bot_id(runtime: Any, trader: RecordingTrader, server_class: type[FakeServer],
                                 browser: FakeWebbrowser) -> tuple[tuple[Any, ...], dict[str, Any]]:
    object.__setattr__(trader, "bot_id", type("BotId", (str,), {})("bot-42"))
    return _call(trader)


FAILURES: dict[str, FailureCase] = {
    "second-positional": FailureCase(lambda r, t, s, b: _call(t, "extra"), TypeError, [SD], []),
    "host-None": FailureCase(lambda r, t, s, b: _call(t, host=None), TypeError, [], []),
    "port-str": FailureCase(lambda r, t, s, b: _call(t, port="8787"), TypeError, [SD], []),
    "no-DashboardHandle": FailureCase(_arrange_no_handle_class, NameError, [SD], [],
                                      message="name 'DashboardHandle' is not defined"),
    "no-bot_id": FailureCase(_without("bot_id"), AttributeError, [SD], ["bot_id"]),
    "no-symbols": FailureCase(_without("symbols"), AttributeError, [SD], ["bot_id", "symbols"]),
    "bot_id-str-subclass": FailureCase(_arrange_str_subclass_bot_id, TypeError, [SD], ["bot_id", "symbols"]),
    "server-constructor-raises": FailureCase(_arrange_server_error, OSError, [SD, INIT], ["bot_id", "symbols"]),
    "trader-refuses-the-handle": FailureCase(_arrange_refusing_trader, AttributeError, [SD], ["bot_id", "symbols"],
                                             server="created"),
    "server-start-raises": FailureCase(_arrange_start_error, ConnectionError, [SD, START], ["bot_id", "symbols"],
                                       stored=True, server="start-failed"),
    "browser-interrupted": FailureCase(_arrange_interrupt, KeyboardInterrupt, [SD, START, OPEN_BROWSER],
                                       ["bot_id", "symbols"], stored=True, server="started"),
}


@pytest.mark.parametrize("case", list(FAILURES.values()), ids=list(FAILURES))
def test_start_dashboard_failures(runtime: Any, trader: RecordingTrader, events: EventLog,
                                  server_class: type[FakeServer], browser: FakeWebbrowser, case: FailureCase) -> None:
    args, kwargs = case.arrange(runtime, trader, server_class, browser)

    with pytest.raises(case.error) as excinfo:
        runtime.start_dashboard(*args, **kwargs)

    error = excinfo.value
    assert type(error) is case.error
    if case.message is not None:
        assert str(error) == case.message
    assert entry_names(error) == case.entries
    assert [event[1] for event in events if event[0] == "trader.get"] == case.trader_reads
    assert ("_dashboard_handle" in vars(trader)) is case.stored
    server_calls = [event[0] for event in events if event[0].startswith("server.") and event[0] != "server.get"]
    assert server_calls == {"none": [], "created": [], "start-failed": ["server.start"],
                            "started": ["server.start"]}[case.server]
    assert len(server_class.created) == (0 if case.server == "none" else 1)
    if case.server != "started":
        assert not any(event[0] == "webbrowser.open" for event in events)
    if case.stored:
        assert vars(trader)["_dashboard_handle"].server is server_class.created[0]()
    if case.server == "created":  # built, never started, and dropped with its handle
        events.clear()
        object.__setattr__(trader, "fake_store_error", None)
        del excinfo, error
        gc.collect()
        assert server_class.created[0]() is None


def test_failed_start_leaves_the_handle_attached_for_a_retry(runtime: Any, trader: RecordingTrader,
                                                             server_class: type[FakeServer],
                                                             browser: FakeWebbrowser) -> None:
    args, kwargs = _arrange_start_error(runtime, trader, server_class, browser)
    with pytest.raises(ConnectionError):
        runtime.start_dashboard(*args, **kwargs)
    handle = vars(trader)["_dashboard_handle"]
    del handle.server.fake_call_errors["start"]

    handle.ensure_running()

    assert vars(handle.server)["is_running"] is True
