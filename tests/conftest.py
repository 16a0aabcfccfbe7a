"""Shared fixtures: the runtime module with its namespace restored after each test,
recording stand-ins for the dashboard server, the browser module and the handle,
and real servers on 127.0.0.1, their event streams and a headless Chromium (with
their helpers in server_support.py)."""

from __future__ import annotations

import importlib
import signal
import socket
import weakref
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import TYPE_CHECKING, Any

import pytest

if TYPE_CHECKING:
    # Imported where used: loading the server here would import the package
    # before the tests of how it loads.
    from server_support import EventStream, MakeServer, StartServer
    from velmaris.dashboard.server import DashboardServer

# A suite started in the background of a shell without job control (a script's
# `cmd &`, some CI runners) inherits Ctrl-C ignored, and so would every bot and
# demo it starts: the tests that stop them with SIGINT need its usual handling.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

MODULE_NAME = "velmaris.dashboard.runtime"
DEFAULT_URL = "http://127.0.0.1:8787/"
SERVER_KEYWORDS = ["bot_id", "symbols", "host", "port", "log_level", "log_dir"]

Event = tuple[Any, ...]


class EventLog(list[Event]):
    """Ordered record of what the module did to the fakes."""

    def take(self) -> list[Event]:
        """Return the events so far and start afresh."""
        taken = list(self)
        self.clear()
        return taken


def frame_names(exc: BaseException) -> list[str]:
    """The code names of every traceback entry of `exc`, outermost first."""
    names = []
    tb = exc.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def entry_names(exc: BaseException) -> list[str]:
    """Names of the traceback entries the module added to `exc`, outermost first."""
    return [name for name in frame_names(exc) if name.startswith(MODULE_NAME + ".")]


def entry(member: str) -> str:
    """The traceback entry name of a module member, e.g. entry("DashboardHandle.start")."""
    return f"{MODULE_NAME}.{member}"


def logged_read(fake: Any, name: str, who: str, events: EventLog) -> Any:
    """A fake's attribute read: logged as (who.get, name) and raising what
    ``fake_read_errors`` names, unless the name is the test's own (``fake_``) or a dunder."""
    if not name.startswith(("fake_", "__")):
        events.append((f"{who}.get", name))
        error = object.__getattribute__(fake, "fake_read_errors").get(name)
        if error is not None:
            raise error
    return object.__getattribute__(fake, name)


class FakeServer:
    """Stands in for DashboardServer and logs every read, store and call made on it.

    Names starting with ``fake_`` belong to the tests and are not logged. Reads listed in
    ``fake_read_errors`` and calls listed in ``fake_call_errors`` raise the given exception.
    """

    events: EventLog
    created: list[weakref.ref[FakeServer]]

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        cls = type(self)
        cls.events.append(("DashboardServer", args, list(kwargs)))
        cls.created.append(weakref.ref(self))
        object.__setattr__(self, "fake_kwargs", kwargs)
        object.__setattr__(self, "fake_read_errors", {})
        object.__setattr__(self, "fake_call_errors", {})
        object.__setattr__(self, "is_running", False)
        object.__setattr__(self, "url", DEFAULT_URL)

    def fake_set(self, **attributes: Any) -> None:
        """Configure the server without logging a store."""
        for name, value in attributes.items():
            object.__setattr__(self, name, value)

    def __getattribute__(self, name: str) -> Any:
        return logged_read(self, name, "server", object.__getattribute__(self, "events"))

    def __setattr__(self, name: str, value: Any) -> None:
        type(self).events.append(("server.set", name))
        object.__setattr__(self, name, value)

    def fake_record_call(self, name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
        type(self).events.append((f"server.{name}", args, list(kwargs)))
        error = self.fake_call_errors.get(name)
        if error is not None:
            raise error

    def start(self, *args: Any, **kwargs: Any) -> str:
        self.fake_record_call("start", args, kwargs)
        object.__setattr__(self, "is_running", True)
        return "ignored result of start"

    def stop(self, *args: Any, **kwargs: Any) -> str:
        self.fake_record_call("stop", args, kwargs)
        object.__setattr__(self, "is_running", False)
        return "ignored result of stop"

    def publish(self, *args: Any, **kwargs: Any) -> str:
        self.fake_record_call("publish", args, kwargs)
        return "ignored result of publish"


class FakeWebbrowser:
    """Stands in for the webbrowser module; logs reads of its attributes and calls of `open`."""

    def __init__(self, events: EventLog) -> None:
        self.fake_events = events
        self.fake_calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = []
        self.fake_open_error: BaseException | None = None
        self.fake_read_errors: dict[str, BaseException] = {}

    def __getattribute__(self, name: str) -> Any:
        return logged_read(self, name, "webbrowser", object.__getattribute__(self, "fake_events"))

    def open(self, *args: Any, **kwargs: Any) -> bool:
        self.fake_events.append(("webbrowser.open", args, list(kwargs)))
        self.fake_calls.append((args, kwargs))
        if self.fake_open_error is not None:
            raise self.fake_open_error
        return False  # a browser module reporting failure changes nothing


class TruthTrap:
    """An object whose truth test raises `error` and counts the attempts."""

    def __init__(self, error: BaseException) -> None:
        self.error = error
        self.tests = 0

    def __bool__(self) -> bool:
        self.tests += 1
        raise self.error


def browser_open(url: Any = DEFAULT_URL) -> Event:
    """The event of the one browser call the module makes."""
    return ("webbrowser.open", (url,), ["new", "autoraise"])


@pytest.fixture
def runtime() -> Iterator[Any]:
    """The extension module; names a test adds, replaces or deletes are put back afterwards."""
    module = importlib.import_module(MODULE_NAME)
    namespace = vars(module)
    saved = dict(namespace)
    yield module
    for name in [name for name in namespace if name not in saved]:
        del namespace[name]
    for name, value in saved.items():
        if name not in namespace or namespace[name] is not value:
            namespace[name] = value


@pytest.fixture
def events() -> EventLog:
    return EventLog()


@pytest.fixture
def server_class(runtime: Any, events: EventLog) -> type[FakeServer]:
    """A FakeServer class logging into `events`, installed as the module's DashboardServer."""
    cls = type("FakeServer", (FakeServer,), {"events": events, "created": []})
    runtime.DashboardServer = cls
    return cls


@pytest.fixture
def browser(runtime: Any, events: EventLog) -> FakeWebbrowser:
    """A fake webbrowser module installed in place of the real one."""
    fake = FakeWebbrowser(events)
    runtime.webbrowser = fake
    return fake


@pytest.fixture
def recording_handle_class(runtime: Any, events: EventLog) -> type[Any]:
    """A DashboardHandle subclass that logs reads and stores of its instance attributes.

    A name in ``store_errors`` makes the store of that attribute raise the given exception.
    """

    class RecordingHandle(runtime.DashboardHandle):  # type: ignore[name-defined,misc]
        store_errors: dict[str, BaseException] = {}

        def __getattribute__(self, name: str) -> Any:
            if not name.startswith("__"):
                events.append(("handle.get", name))
            return super().__getattribute__(name)

        def __setattr__(self, name: str, value: Any) -> None:
            events.append(("handle.set", name, value))
            error = type(self).store_errors.get(name)
            if error is not None:
                raise error
            super().__setattr__(name, value)

    return RecordingHandle


HandleFactory = Callable[..., Any]


@pytest.fixture
def make_handle(runtime: Any, server_class: type[FakeServer], browser: FakeWebbrowser,
                events: EventLog) -> HandleFactory:
    """Build a handle (of `cls`, default DashboardHandle) on a fake server; the log starts empty."""

    def make(cls: type[Any] | None = None, **overrides: Any) -> Any:
        arguments: dict[str, Any] = {"bot_id": "bot-1", "symbols": ["BTC-USD"], "host": "127.0.0.1", "port": 8787}
        arguments.update(overrides)
        handle = (cls or runtime.DashboardHandle)(**arguments)
        events.clear()
        return handle

    return make


# -- real servers, their streams and a browser ------------------------------------


@pytest.fixture
def make_server(tmp_path: Path) -> Iterator[MakeServer]:
    """Builds servers on 127.0.0.1:0 logging under tmp_path; stops them all afterwards."""
    from velmaris.dashboard.server import DashboardServer

    servers: list[DashboardServer] = []

    def make(**overrides: Any) -> DashboardServer:
        settings: dict[str, Any] = {
            "bot_id": "test-bot",
            "symbols": ["BTC-USD", "ETH-USD"],
            "host": "127.0.0.1",
            "port": 0,
            "log_level": "warning",
            "log_dir": tmp_path / "logs",
        }
        settings.update(overrides)
        server = DashboardServer(**settings)
        servers.append(server)
        return server

    yield make
    for server in servers:
        server.stop()


@pytest.fixture
def start_server(make_server: MakeServer, monkeypatch: pytest.MonkeyPatch) -> StartServer:
    """Start a server from make_server with class-level limits (``history_limit=5``,
    ``max_connections=20``, ...) set for this test only."""
    from velmaris.dashboard.server import DashboardServer

    def start(**limits: Any) -> DashboardServer:
        for name, value in limits.items():
            monkeypatch.setattr(DashboardServer, name, value)  # fails on a name the class lacks
        server = make_server()
        server.start()
        return server

    return start


@pytest.fixture
def server(start_server: StartServer) -> DashboardServer:
    return start_server()


@pytest.fixture
def open_stream() -> Iterator[Callable[..., EventStream]]:
    from server_support import EventStream

    streams: list[EventStream] = []

    def open_(server: DashboardServer, **kwargs: Any) -> EventStream:
        stream = EventStream(server, **kwargs)
        streams.append(stream)
        return stream

    yield open_
    for stream in streams:
        stream.close()


@pytest.fixture(scope="module")
def chromium() -> Iterator[Any]:
    """One headless Chromium (Debian's, driven by Playwright) for a test module."""
    from server_support import CHROMIUM

    sync_api = pytest.importorskip("playwright.sync_api", reason="Playwright for Python is not installed")
    if CHROMIUM is None:
        pytest.skip("no chromium on PATH (Debian package 'chromium')")
    with sync_api.sync_playwright() as playwright:
        browser = playwright.chromium.launch(executable_path=CHROMIUM, headless=True)
        yield browser
        browser.close()


@pytest.fixture
def taken_port() -> Iterator[int]:
    """A port on 127.0.0.1 another socket listens on for the whole test."""
    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        yield blocker.getsockname()[1]
