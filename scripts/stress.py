#!/usr/bin/env python3
"""Short stress run of every operation of velmaris.dashboard.runtime.

Made for memory checkers (scripts/valgrind-stress.sh runs it under valgrind's
memcheck): it drives every callable of the module through its success paths
and its error paths -- binding errors of each kind, failing servers, a failing
browser, a failing ``__exit__``, failing attribute stores, missing module
names, odd ``url`` values -- plus the function objects' attributes, and a few
start/stop cycles of the real dashboard server on 127.0.0.1, with traffic of
every kind through its native core (streams, refused requests, the token), and
its session database (read back into the summary, started again, refused, damaged,
trimmed).  Each case checks
the kind of its outcome, so a silent change of path shows up as a failure.

    python scripts/stress.py [--rounds N] [--no-real-server]
"""

from __future__ import annotations

import argparse
import contextlib
import copy
import ctypes
import gc
import inspect
import json
import math
import pickle
import sys
import tempfile
import time
import types
import warnings
import weakref
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import velmaris.dashboard.runtime as _runtime_module

rt: Any = _runtime_module
URL = "http://127.0.0.1:8787/"


class Planted(Exception):
    """Raised on purpose by the stand-ins below."""


class Interrupt(BaseException):
    """Not an Exception: the browser step lets it through."""


class Server:
    """A dashboard server stand-in whose failures are switched on per instance."""

    fail_on: frozenset[str] = frozenset()

    def __init__(self, **kwargs: Any) -> None:
        if "init" in self.fail_on:
            raise Planted("init")
        self.kwargs = kwargs
        self.is_running: Any = False
        self.url: Any = URL
        self.published: list[Any] = []

    def start(self) -> None:
        if "start" in self.fail_on:
            raise Planted("start")
        self.is_running = True

    def stop(self) -> None:
        if "stop" in self.fail_on:
            raise Planted("stop")
        self.is_running = False

    def publish(self, payload: Any) -> None:
        if "publish" in self.fail_on:
            raise Planted("publish")
        self.published.append(payload)


def server_failing(*steps: str) -> type[Server]:
    return type("FailingServer", (Server,), {"fail_on": frozenset(steps)})


class UnreadableServer(Server):
    def __getattribute__(self, name: str) -> Any:
        if name in ("is_running", "url"):
            raise Planted(name)
        return super().__getattribute__(name)


class Browser:
    def __init__(self, error: BaseException | None = None) -> None:
        self.error = error
        self.opened: list[Any] = []

    def open(self, url: Any, new: int = 0, autoraise: bool = True) -> bool:
        self.opened.append(url)
        if self.error is not None:
            raise self.error
        return True


class RaisingBool:
    def __bool__(self) -> bool:
        raise Planted("bool")


class RaisingIndex:
    def __index__(self) -> int:
        raise Planted("index")


class RaisingEqStr(str):
    __hash__ = str.__hash__

    def __eq__(self, other: object) -> bool:
        raise Planted("eq")


class SubStr(str):
    pass


class ExitRaises:
    def __enter__(self) -> None:
        return None

    def __exit__(self, *exc: Any) -> bool:
        raise Planted("exit")


class ExitTruthRaises:
    def __enter__(self) -> None:
        return None

    def __exit__(self, *exc: Any) -> RaisingBool:
        return RaisingBool()


class NoEnter:
    def __exit__(self, *exc: Any) -> None:
        return None


class Trader:
    def __init__(self, bot_id: Any = "bot-s", symbols: Any = ("BTC-USD",)) -> None:
        self.bot_id = bot_id
        self.symbols = symbols


class TraderWithoutSymbols:
    bot_id = "bot-s"


class SealedTrader(Trader):
    def __setattr__(self, name: str, value: Any) -> None:
        if name == "_dashboard_handle":
            raise Planted("sealed")
        super().__setattr__(name, value)


class Counters:
    calls = 0
    raised = 0


def expect(error: type[BaseException] | None, call: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
    """Call and check the kind of outcome: ``None`` means it must return."""
    Counters.calls += 1
    try:
        result = call(*args, **kwargs)
    except BaseException as exc:
        if error is None or not isinstance(exc, error):
            raise AssertionError(f"{call!r}{args}{kwargs}: unexpected {exc!r}") from exc
        if isinstance(exc, SystemError):
            raise
        Counters.raised += 1
        return exc
    if error is not None:
        raise AssertionError(f"{call!r}{args}{kwargs}: returned {result!r}, expected {error.__name__}")
    return result


@contextlib.contextmanager
def patched(**names: Any) -> Iterator[None]:
    """Replace (or, with the value ``...``, remove) module names for the duration."""
    namespace = vars(rt)
    saved = {name: namespace[name] for name in names if name in namespace}
    try:
        for name, value in names.items():
            if value is ...:
                namespace.pop(name, None)
            else:
                namespace[name] = value
        yield
    finally:
        for name in names:
            namespace.pop(name, None)
        namespace.update(saved)


_vectorcall = ctypes.pythonapi.PyObject_Vectorcall
_vectorcall.restype = ctypes.py_object
_vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object]


def vectorcall(callee: Any, args: tuple[Any, ...], names: tuple[Any, ...], values: tuple[Any, ...]) -> Any:
    stack_type: Any = ctypes.py_object * max(1, len(args) + len(values))
    stack = stack_type(*args, *values)
    return _vectorcall(callee, stack, len(args), names if names else ctypes.py_object())


def new_handle(cls: Any = None, **overrides: Any) -> Any:
    arguments: dict[str, Any] = {"bot_id": "bot-s", "symbols": ["BTC-USD"], "host": "127.0.0.1", "port": 8787}
    arguments.update(overrides)
    return (cls or rt.DashboardHandle)(**arguments)


def binding_errors() -> None:
    H = rt.DashboardHandle
    h = new_handle()
    good = {"bot_id": "b", "symbols": [], "host": "127.0.0.1"}
    expect(TypeError, H)
    expect(TypeError, H, 1)
    expect(TypeError, H, **good)
    expect(TypeError, H, **good, port=1, auto_open=True)
    for port, error in [("8787", TypeError), (None, TypeError), (1j, TypeError), (math.nan, ValueError),
                        (math.inf, OverflowError), (RaisingIndex(), Planted), (b"1", TypeError)]:
        expect(error, H, **good, port=port)
    for bad in ("bot_id", "host"):
        expect(TypeError, H, **{**good, bad: SubStr("x")}, port=1)
        expect(TypeError, H, **{**good, bad: 5}, port=1)
    expect(TypeError, H, **good, port=1, log_level=None)
    expect(TypeError, H, **good, port=1, log_level=type("L" * 300, (str,), {})("x"))
    expect(TypeError, lambda: H(**{1: 2}))  # type: ignore[arg-type]
    expect(TypeError, vectorcall, H.__init__, (h,), (7,), (1,))
    expect(TypeError, vectorcall, h.start, (), (b"auto_open",), (True,))
    # Keyword names that are not the interned parameter names, passed in a dictionary.
    expect(Planted, lambda: h.start(**{RaisingEqStr("auto_open"): True}))
    expect(None, lambda: h.start(**{SubStr("auto_open"): False}))
    expect(None, lambda: h.start(**{"".join(["auto", "_open"]): False}))
    expect(TypeError, h.start, 1, 2)
    expect(TypeError, H.start)
    expect(TypeError, H.start, auto_open=True)
    expect(Planted, h.start, RaisingBool())
    expect(TypeError, h.start, nope=1)
    expect(TypeError, h.mark_owned)
    expect(TypeError, H.mark_owned, self=h)
    expect(Planted, h.mark_owned, RaisingBool())
    expect(TypeError, h.publish, 1, payload=2)
    expect(TypeError, H.publish, payload=1)
    expect(TypeError, h.publish)
    for name in ("ensure_running", "close", "_open_browser"):
        expect(TypeError, getattr(H, name))
        expect(TypeError, getattr(h, name), 1)
        expect(TypeError, getattr(h, name), self=h)
    for name in ("url", "owned_by_trader", "is_running"):
        getter = vars(H)[name].fget
        expect(TypeError, getter)
        expect(TypeError, getter, h, 1)
        expect(TypeError, getter, h, x=1)
    t = Trader()
    expect(TypeError, rt.start_dashboard)
    expect(TypeError, rt.start_dashboard, t, 1)
    expect(TypeError, rt.start_dashboard, t, port="x", auto_open=RaisingBool())
    expect(Planted, rt.start_dashboard, t, host=1, auto_open=RaisingBool())
    expect(TypeError, rt.start_dashboard, t, host=None)
    expect(TypeError, rt.start_dashboard, t, trader=t)
    expect(TypeError, rt.start_dashboard, t, handle=1)


def lifecycle(browser: Browser) -> None:
    t = Trader()
    for log_dir in (None, "", "logs-x", Path("/tmp/velmaris-stress"), 0, [1]):
        h = new_handle(log_dir=log_dir)
        assert h.server.kwargs["log_dir"] is log_dir if log_dir else isinstance(h.server.kwargs["log_dir"], Path)
    expect(Planted, new_handle, log_dir=RaisingBool())
    h = expect(None, rt.start_dashboard, t)
    assert t._dashboard_handle is h and h.is_running is True
    expect(None, rt.start_dashboard, trader=t, host="localhost", port=8787.9, auto_open=False, log_level="info")
    h = new_handle(port=True)
    for flag in (True, False, 0, 1, "", [1], None):
        expect(None, h.start, flag)
        expect(None, h.start, auto_open=flag)
        expect(None, h.close)
        expect(None, h.start)
    owned_values: tuple[object, ...] = (True, False, 1, [], None)
    for owned in owned_values:
        expect(None, h.mark_owned, owned)
        expect(None, h.close)
        expect(None, h.ensure_running)
        expect(None, h.ensure_running)
    h._auto_open = 1
    h.mark_owned(True)
    h.close()
    expect(None, h.ensure_running)
    for payload in ({"p": 1}, None, [1, 2], h):
        expect(None, h.publish, payload)
        expect(None, rt.DashboardHandle.publish, h, payload=payload)
    for url in ("http://x/", None):
        h.server.url = url
        assert expect(None, getattr, h, "url") is url
    for not_a_url in (5, SubStr("http://x/"), b"http://x/"):
        h.server.url = not_a_url
        expect(TypeError, getattr, h, "url")
    h.server.url = URL
    h.server.is_running = "yes"
    assert h.is_running == "yes"
    h._owned_by_trader = 7
    assert h.owned_by_trader == 7
    expect(None, h._open_browser)
    expect(None, vars(rt.DashboardHandle)["close"], self=h)
    expect(None, vectorcall, rt.DashboardHandle.start, (h,), ("".join(["auto", "_open"]),), (False,))
    assert browser.opened


def refuse_handle(**kwargs: Any) -> None:
    raise Planted("no handle")


def failure_paths(browser: Browser) -> None:
    t = Trader()
    h = new_handle()
    for error in (RuntimeError("no display"), Planted("open")):
        browser.error = error
        expect(None, h._open_browser)
        h.close()
        expect(None, h.start)
    browser.error = Interrupt("stop")
    expect(Interrupt, h._open_browser)
    h.close()
    expect(Interrupt, h.start)
    expect(Interrupt, rt.start_dashboard, t)
    browser.error = None
    try:
        raise KeyError("being handled")
    except KeyError:
        expect(None, h._open_browser)
        assert isinstance(sys.exc_info()[1], KeyError)
    with patched(webbrowser=...):
        expect(None, h._open_browser)
    with patched(webbrowser=types.SimpleNamespace()):
        expect(None, h._open_browser)
    managers: list[tuple[type, type[BaseException] | None]] = [
        (ExitRaises, Planted), (ExitTruthRaises, None), (NoEnter, AttributeError), (object, AttributeError)]
    for manager, outcome in managers:
        with patched(suppress=lambda *exc, m=manager: m()):
            expect(outcome, h._open_browser)
    browser.error = Interrupt("stop")
    with patched(suppress=lambda *exc: ExitTruthRaises()):
        expect(Planted, h._open_browser)
    browser.error = None
    with patched(suppress=...):
        expect(NameError, h._open_browser)
    for steps in (("start",), ("stop",), ("publish",)):
        with patched(DashboardServer=server_failing(*steps)):
            f = new_handle()
            expect(Planted if "stop" in steps else None, f.close)
            expect(Planted if "start" in steps else None, f.start)
            expect(Planted if "publish" in steps else None, f.publish, 1)
            expect(Planted if "start" in steps else None, rt.start_dashboard, t)
    with patched(DashboardServer=server_failing("init")):
        expect(Planted, new_handle)
        expect(Planted, rt.start_dashboard, t)
    with patched(DashboardServer=UnreadableServer):
        u = new_handle()
        for call in (u.start, u.ensure_running):
            expect(Planted, call)
        expect(Planted, getattr, u, "url")
        expect(Planted, getattr, u, "is_running")
        expect(None, u._open_browser)
    with patched(DashboardServer=...):
        expect(NameError, new_handle, log_dir=RaisingBool())
        expect(NameError, rt.start_dashboard, t)
    with patched(Path=...):
        expect(NameError, new_handle)
        expect(None, new_handle, log_dir="set")
    with patched(DashboardHandle=...):
        expect(NameError, rt.start_dashboard, t)
    with patched(DashboardHandle=refuse_handle):
        expect(Planted, rt.start_dashboard, t)
    traders: list[tuple[object, type[BaseException]]] = [
        (TraderWithoutSymbols(), AttributeError), (SealedTrader(), Planted), (Trader(bot_id=SubStr("b")), TypeError),
        (Trader(bot_id=1), TypeError), (5, AttributeError)]
    for trader, failure in traders:
        expect(failure, rt.start_dashboard, trader)

    class Guarded(rt.DashboardHandle):  # type: ignore[misc]
        refuse: str | None = None

        def __setattr__(self, name: str, value: Any) -> None:
            if name == self.refuse:
                raise Planted(name)
            super().__setattr__(name, value)

    for name in ("server", "_owned_by_trader", "_auto_open"):
        Guarded.refuse = name
        expect(Planted, new_handle, Guarded)
    Guarded.refuse = None
    g = new_handle(Guarded)
    Guarded.refuse = "_auto_open"
    expect(Planted, g.start)
    Guarded.refuse = "_owned_by_trader"
    expect(Planted, g.mark_owned, True)
    Guarded.refuse = None
    del g._owned_by_trader
    expect(AttributeError, getattr, g, "owned_by_trader")
    g.close()
    expect(AttributeError, g.ensure_running)
    for odd in (None, 5, "s", object()):
        for name in ("start", "ensure_running", "publish", "close"):
            function = vars(rt.DashboardHandle)[name]
            args = (odd, 1) if name == "publish" else (odd,)
            expect(AttributeError, function, *args)
        expect(None, rt.DashboardHandle._open_browser, odd)  # the missing server is suppressed
        expect(AttributeError, vars(rt.DashboardHandle)["url"].fget, odd)
        expect(AttributeError, rt.DashboardHandle.__init__, odd, bot_id="b", symbols=[], host="h", port=1)


def function_objects() -> None:
    functions = [f for f in vars(rt.DashboardHandle).values() if type(f) is type(rt.start_dashboard)]
    functions += [vars(rt.DashboardHandle)[p].fget for p in ("url", "owned_by_trader", "is_running")]
    functions.append(rt.start_dashboard)
    for f in functions:
        for attribute in ("__name__", "__qualname__", "__module__", "__doc__", "__dict__", "__globals__",
                          "__closure__", "__code__", "__defaults__", "__kwdefaults__", "__annotations__"):
            getattr(f, attribute)
        repr(f)
        hash(f)
        assert copy.copy(f) is f and copy.deepcopy(f) is f
        f.__reduce__()
        weakref.ref(f)
        inspect.signature(f)
        f.__get__(object(), object)
        name, qualname = f.__name__, f.__qualname__
        f.__name__ = SubStr("renamed")
        f.__qualname__ = "Renamed.renamed"
        expect(TypeError, setattr, f, "__name__", 5)
        expect(TypeError, delattr, f, "__qualname__")
        f.__name__, f.__qualname__ = name, qualname
        module = f.__module__
        del f.__module__
        f.__module__ = module
        doc = f.__doc__
        f.__doc__ = "changed"
        del f.__doc__
        f.__doc__ = doc
        annotations = f.__annotations__
        f.__annotations__ = None
        assert f.__annotations__ == {}
        expect(TypeError, setattr, f, "__annotations__", [])
        f.__annotations__ = annotations
        f.extra = [f]  # a cycle through the function's own dictionary
        del f.extra
        for attribute in ("__globals__", "__closure__", "__code__"):
            expect(AttributeError, setattr, f, attribute, None)
        defaults, kwdefaults = f.__defaults__, f.__kwdefaults__
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            f.__defaults__ = (False,)
            f.__kwdefaults__ = {}
            del f.__defaults__
            del f.__kwdefaults__
            f.__defaults__, f.__kwdefaults__ = defaults, kwdefaults
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            expect(RuntimeWarning, setattr, f, "__defaults__", (1,))
        expect(TypeError, setattr, f, "__defaults__", [1])
        expect(TypeError, setattr, f, "__kwdefaults__", [1])
        assert f.__defaults__ == defaults and f.__kwdefaults__ == kwdefaults
    expect(TypeError, type(rt.start_dashboard))
    pickle.dumps(rt.start_dashboard)
    h = new_handle()
    assert h.start.__func__ is rt.DashboardHandle.start
    expect(AttributeError, setattr, h, "url", 1)
    expect(AttributeError, delattr, h, "owned_by_trader")
    rt.DashboardOptions()
    rt.DashboardOptions(host="h", port=1, auto_open=False, log_level="debug")


def reimport() -> None:
    module = sys.modules.pop("velmaris.dashboard.runtime")
    import importlib

    again = importlib.import_module("velmaris.dashboard.runtime")
    assert again is module


def real_server_cycles(cycles: int) -> None:
    from velmaris.dashboard.server import DashboardServer

    browser = Browser()
    with tempfile.TemporaryDirectory() as log_dir, patched(DashboardServer=DashboardServer, webbrowser=browser):
        h = new_handle(port=0, log_dir=log_dir)
        for _ in range(cycles):
            h.start()
            assert h.is_running is True and isinstance(h.url, str)
            h.publish({"price": 1.5})
            expect(TypeError, h.publish, {"bad": object()})
            h.close()
            assert h.is_running is False
            h.mark_owned(True)
            h.ensure_running()
            h.close()
        with contextlib.chdir(log_dir):
            t = Trader()
            rt.start_dashboard(t, port=0, auto_open=False).close()
            expect(ValueError, rt.start_dashboard, t, port=70000)


def _exchange(port: int, data: bytes, rcvbuf: int | None = None) -> bytes:
    import socket

    with socket.socket() as sock:
        if rcvbuf is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.settimeout(10)
        sock.connect(("127.0.0.1", port))
        sock.sendall(data)
        received = b""
        while chunk := sock.recv(65536):
            received += chunk
        return received


def core_traffic(rounds: int) -> None:
    """The server core's paths with real sockets: event and summary streams
    that read, lag, stall, overflow or resume, state, page, candle and CSV
    requests, every kind of refused request, the token, and stop with
    clients attached."""
    import socket
    from urllib.parse import urlsplit

    from velmaris.dashboard.server import DashboardServer

    class QuickServer(DashboardServer):
        header_timeout = idle_timeout = stall_timeout = 0.5
        queue_events = 8
        history_limit = 20
        max_connections = 9  # 7 for streams

    refused = [
        (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc", b"405"),
        (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc", b"400"),
        (b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", b"400"),
        (b"GET / HTTP/1.1\r\nHost: [::1]junk\r\n\r\n", b"403"),
        (b"GET / HTTP/2.0\r\n\r\n", b"505"),
        (b"GET /" + b"x" * 9000 + b" HTTP/1.1\r\n\r\n", b"414"),
        (b"GET / HTTP/1.1\r\n" + b"X: y\r\n" * 70 + b"\r\n", b"431"),
        (b"\x00\xff garbage\r\n\r\n", b"400"),
        (b"GET /missing HTTP/1.1\r\nHost: localhost\r\n\r\n", b"404"),
        (b"GET / HTTP/1.1\nHost: localhost\n\n", b"400"),
        (b"\r\n\n\rGET / HTTP/1.1\r\nHost: localhost\r\n\r\n", b"400"),
    ]
    with tempfile.TemporaryDirectory() as log_dir:
        server = QuickServer(bot_id="stress", symbols=["A"], port=0, log_level="debug", log_dir=log_dir)
        for round_ in range(rounds):
            QuickServer.require_token = round_ % 2 == 1
            server.start()
            assert server.url is not None
            port = urlsplit(server.url).port
            assert port is not None
            token = server.url.partition("?token=")[2]
            query = f"?token={token}" if token else ""
            readers = []
            for since in ("", "&since=1", "&since=99999999999999999999", "&since=%C2%B2"):
                sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                sock.sendall(f"GET /api/events?x=1{since}{query.replace('?', '&')} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                readers.append(sock)
            stalled = socket.socket()
            stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stalled.connect(("127.0.0.1", port))
            stalled.sendall(f"GET /api/events{query} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            # A summary stream that stops reading overflows its queue (fresh
            # snapshots replace its deltas) until it is reset.
            stalled_summary = socket.socket()
            stalled_summary.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stalled_summary.connect(("127.0.0.1", port))
            stalled_summary.sendall(f"GET /api/summary/events{query} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            # The streams' share is full: one more of either kind is refused, requests still pass.
            last_stream = socket.create_connection(("127.0.0.1", port), timeout=10)
            last_stream.sendall(f"GET /api/summary/events{query} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            readers.append(last_stream)
            deadline = time.monotonic() + 20
            while server.stream_clients < 7 and time.monotonic() < deadline:
                time.sleep(0.05)
            for path in ("/api/events", "/api/summary/events"):
                refused_stream = _exchange(port, f"GET {path}{query} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                assert refused_stream.startswith(b"HTTP/1.1 503") and b"Retry-After: 5" in refused_stream, refused_stream[:80]
            # Every kind of payload, over several fan-outs: candles (a late
            # tick among them), fills by average cost, equity, log lines.
            for n in range(40):
                at = 1_700_000_000 + n - (30 if n % 9 == 8 else 0)
                server.publish({"symbol": "A", "price": 100 + n % 7, "volume": n % 3, "time": at})
                server.publish({"kind": "trade", "symbol": "A", "side": "sell" if n % 3 else "buy", "qty": 1 + n % 2,
                                "price": 100 + n % 5, "fee": 0.1, "time": at})
                server.publish({"kind": "position", "symbol": "A", "qty": n % 4 - 1, "avg_price": 101})
                server.publish({"kind": "account", "equity": 1000 - n * (n % 5), "realised_pnl": n})
                server.publish({"kind": "log", "level": "info", "message": f"=line {n}"})
                time.sleep(0.005)
            for n in range(60):
                server.publish({"n": n, "pad": "p" * (n * 500)})
                time.sleep(0.005)  # a delta each, more than a stalled reader's kernel buffers hold
            for data, status in refused:
                answer = _exchange(port, data)
                if token and status in (b"404", b"405"):
                    status = b"401"  # routing comes after the token
                assert answer.startswith(b"HTTP/1.1 " + status), (data[:40], answer[:40])
            state = _exchange(port, f"GET /api/state{query} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            assert state.startswith(b"HTTP/1.1 200"), state[:40]
            page = _exchange(port, f"HEAD /{query} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n".encode())
            assert page.startswith(b"HTTP/1.1 200"), page[:40]
            downloads = ["/api/summary", "/api/candles?symbol=A&tf=1s&limit=5", "/api/candles?symbol=A&since=1700000010",
                         "/api/candles.csv?symbol=A&tf=1m", "/api/trades.csv", "/api/equity.csv", "/api/log.csv"]
            for path, status in [(path, b"200") for path in downloads] + [("/api/candles?symbol=A&tf=2m", b"400")]:
                target = path + ("&" if "?" in path else "?") + f"token={token}" if token else path
                answer = _exchange(port, f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
                assert answer.startswith(b"HTTP/1.1 " + status), (path, answer[:40])
            if token:
                assert _exchange(port, b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").startswith(b"HTTP/1.1 401")
            for sock in readers[:2]:
                with contextlib.suppress(OSError):  # reset already if this took long
                    sock.recv(65536)
            # The stalled stream is reset once its unsent bytes stop moving.
            deadline = time.monotonic() + 30
            while server.stream_clients > 5 and time.monotonic() < deadline:
                time.sleep(0.05)
            half = socket.create_connection(("127.0.0.1", port))
            half.sendall(b"GET /api/state HTTP/1.1\r\nHo")
            server.stop()  # with every kind of client attached
            for sock in (*readers, stalled, stalled_summary, half):
                sock.close()
            Counters.calls += len(refused) + len(downloads) + 6
        QuickServer.require_token = False


def session_database(rounds: int) -> None:
    """The session database's paths: a fresh file, reading it back into the
    summary, writing every kind of payload, a stopped dashboard started
    again, a file in use, one written by another dashboard meanwhile, a
    damaged file, another program's file, retention by size, and the rows'
    way in and out alone."""
    from velmaris.dashboard._stream import Aggregator, store_rows
    from velmaris.dashboard.server import DashboardServer, database_file_name

    class SmallServer(DashboardServer):
        history_limit = 50
        retention_bytes = 64 * 1024

    def payload(n: int, round_: int) -> dict[str, object]:
        symbol = ("A", "B")[n % 2]
        kinds: list[dict[str, object]] = [
            {"symbol": symbol, "price": 100 + n % 13, "volume": n % 3, "time": 1_714_564_800 + n},
            {"kind": "trade", "symbol": symbol, "side": ("buy", "sell")[n % 2], "qty": 1 + n % 2, "price": 100 + n % 5,
             "fee": 0.1, "id": n},
            {"kind": "position", "symbol": symbol, "qty": n % 3 - 1, "avg_price": 101},
            {"kind": "account", "equity": 1000 + n, "realised_pnl": n / 10},
            {"kind": "log", "level": "info", "message": "m" * (n % 50)},
            {"n": n, "round": round_, "pad": "q" * (n % 7) * 300},
        ]
        return kinds[n % len(kinds)]

    with tempfile.TemporaryDirectory() as log_dir:
        first_seq = 1
        for round_ in range(rounds):
            server = SmallServer(bot_id="stress", symbols=["A"], port=0, log_dir=log_dir)
            assert server.database_status()["state"] == "closed"
            assert server._core.runs[-1]["first_seq"] == first_seq
            server.start()
            busy = SmallServer(bot_id="stress", symbols=["A"], port=0, log_dir=log_dir)
            assert busy.database_status()["state"] == "failed"  # the first one serves
            for n in range(300):
                server.publish(payload(n, round_))
            server.stop()
            server.publish({"while": "stopped"})
            server.start()  # writes it, as the same run
            server.stop()
            first_seq += 301
            del busy, server
            gc.collect()
            Counters.calls += 3
        stale = SmallServer(bot_id="stress", symbols=["A"], port=0, log_dir=log_dir)
        fresh = SmallServer(bot_id="stress", symbols=["A"], port=0, log_dir=log_dir)
        fresh.start()
        fresh.publish({"fresh": 1})
        fresh.stop()
        stale.start()
        assert stale.database_status()["state"] == "failed"  # the file moved on since it read it
        stale.stop()
        del stale, fresh
        summary = Aggregator("stress")
        for n in range(120):
            summary.add(json.dumps(payload(n, 0)).encode(), n + 1, 1_714_564_800.0 + n)
        rows = summary.dump()
        assert store_rows(Path(log_dir) / "rows.sqlite3", rows)["summary"]["trades"] == rows["trades"]
        Counters.calls += 2
        path = Path(log_dir) / database_file_name("stress")
        for content in (b"not a database" * 300, b"SQLite format 3\x00" + bytes(4080)):
            path.write_bytes(content)
            for suffix in ("-wal", "-shm"):
                Path(f"{path}{suffix}").unlink(missing_ok=True)
            server = SmallServer(bot_id="stress", symbols=["A"], port=0, log_dir=log_dir)
            assert server.database_status()["state"] == "failed"
            server.publish({"in": "memory"})
            assert path.read_bytes() == content
            del server
            Counters.calls += 1


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--real-server-cycles", type=int, default=2)
    parser.add_argument("--no-real-server", action="store_true")
    options = parser.parse_args()
    browser = Browser()
    with patched(DashboardServer=Server, webbrowser=browser):
        for _ in range(options.rounds):
            binding_errors()
            lifecycle(browser)
            failure_paths(browser)
            function_objects()
            reimport()
            gc.collect()
    if not options.no_real_server:
        real_server_cycles(options.real_server_cycles)
        core_traffic(options.rounds)
        session_database(options.rounds)
    gc.collect()
    print(f"stress: {Counters.calls} checked calls, {Counters.raised} of them raised as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
