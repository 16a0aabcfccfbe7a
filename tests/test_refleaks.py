"""Reference leaks: every operation, on its success and error paths, repeated after a warm-up,
must leave the interpreter's allocated blocks and its arguments' reference counts where they were;
handles, servers and function objects are freed when their last reference goes."""

from __future__ import annotations

import gc
import itertools
import subprocess
import sys
import textwrap
import weakref
from collections.abc import Callable
from typing import Any

import pytest

URL = "http://127.0.0.1:8787/"
WARM_UP = 200
ROUNDS = 2000
# A leak of one block per call shows up as at least ROUNDS blocks. What remains is churn of the
# interpreter's own caches (free lists, method cache, dict resizes), which does not grow with the
# number of calls and stays well below this.
SLACK = 64

Operation = Callable[[], None]


class Fresh:
    """Makes a new exception instance per raise: re-raising one instance would grow its traceback."""

    @staticmethod
    def error(kind: type[BaseException] = RuntimeError) -> BaseException:
        return kind("fresh")


class LeanServer:
    """A server that keeps no reference to anything it is given."""

    def __init__(self, **kwargs: Any) -> None:
        self.is_running = False
        self.url = URL

    def start(self) -> None:
        self.is_running = True

    def stop(self) -> None:
        self.is_running = False

    def publish(self, payload: Any) -> None:
        pass


class FailingServer(LeanServer):
    def start(self) -> None:
        raise Fresh.error(ConnectionError)

    def stop(self) -> None:
        raise Fresh.error(OSError)

    def publish(self, payload: Any) -> None:
        raise Fresh.error(BrokenPipeError)


class UnreadableServer(LeanServer):
    @property  # type: ignore[override]
    def is_running(self) -> bool:
        raise Fresh.error(TimeoutError)

    @is_running.setter
    def is_running(self, value: bool) -> None:
        pass

    @property  # type: ignore[override]
    def url(self) -> str:
        raise Fresh.error(AttributeError)

    @url.setter
    def url(self, value: str) -> None:
        pass


def broken_server(**kwargs: Any) -> None:
    raise Fresh.error(ValueError)


class LeanBrowser:
    def __init__(self, error: type[BaseException] | None = None) -> None:
        self.error = error

    def open(self, url: Any, new: int = 0, autoraise: bool = True) -> bool:
        if self.error is not None:
            raise Fresh.error(self.error)
        return True


class TruthBomb:
    def __bool__(self) -> bool:
        raise Fresh.error(ArithmeticError)


class Manager:
    """A context manager whose failures are chosen per test."""

    def __init__(self, enter_fails: bool = False, exit_fails: bool = False, exit_result: Any = True) -> None:
        self.enter_fails = enter_fails
        self.exit_fails = exit_fails
        self.exit_result = exit_result

    def __enter__(self) -> None:
        if self.enter_fails:
            raise Fresh.error(RuntimeError)

    def __exit__(self, *args: Any) -> Any:
        if self.exit_fails:
            raise Fresh.error(ZeroDivisionError)
        return self.exit_result


class ExitOnly:
    def __exit__(self, *args: Any) -> bool:
        return True


class Trader:
    def __init__(self, bot_id: Any, symbols: Any) -> None:
        self.bot_id = bot_id
        self.symbols = symbols


class RefusingTrader(Trader):
    def __setattr__(self, name: str, value: Any) -> None:
        if name == "_dashboard_handle":
            raise Fresh.error(AttributeError)
        super().__setattr__(name, value)


class BotId(str):
    pass


def expect(error: type[BaseException] | tuple[type[BaseException], ...], call: Callable[..., Any], *args: Any,
           **kwargs: Any) -> None:
    try:
        call(*args, **kwargs)
    except error:
        return
    raise AssertionError(f"{call!r} did not raise {error!r}")


class Tracked:
    """The arguments whose reference counts must not change."""

    def __init__(self) -> None:
        self.bot_id = "".join(["bot", "-leak"])
        self.symbols = ["BTC-USD", "ETH-USD"]
        self.host = "".join(["127.0.0.", "1"])
        self.log_level = "".join(["warn", "ing"])
        self.log_dir = "".join(["var/", "logs"])
        self.payload = {"equity": 1000.25}
        self.trader = Trader(self.bot_id, self.symbols)

    def objects(self) -> dict[str, Any]:
        return dict(vars(self))


DELETE = object()


class Case:
    def __init__(self, build: Callable[[Any, Tracked], Operation], install: dict[str, Any] | None = None) -> None:
        self.build = build
        self.install = install or {}


CASES: dict[str, Case] = {}


def case(name: str, **install: Any) -> Callable[[Callable[[Any, Tracked], Operation]], None]:
    def register(build: Callable[[Any, Tracked], Operation]) -> None:
        CASES[name] = Case(build, install)

    return register


def handle_of(rt: Any, t: Tracked, cls: type[Any] | None = None) -> Any:
    return (cls or rt.DashboardHandle)(bot_id=t.bot_id, symbols=t.symbols, host=t.host, port=8787,
                                       log_level=t.log_level, log_dir=t.log_dir)


def with_server(rt: Any, t: Tracked, server: Any) -> Any:
    handle = handle_of(rt, t)
    handle.server = server
    return handle


# --- construction ------------------------------------------------------------------------------

@case("construct")
def _(rt: Any, t: Tracked) -> Operation:
    return lambda: handle_of(rt, t) and None


@case("construct-default-log-dir-float-port")
def _(rt: Any, t: Tracked) -> Operation:
    return lambda: rt.DashboardHandle(bot_id=t.bot_id, symbols=t.symbols, host=t.host, port=8787.5) and None


@case("construct-reinitialise")
def _(rt: Any, t: Tracked) -> Operation:
    handle = handle_of(rt, t)
    return lambda: handle.__init__(bot_id=t.bot_id, symbols=t.symbols, host=t.host, port=8787, log_dir=t.log_dir)


@case("construct-binding-errors")
def _(rt: Any, t: Tracked) -> Operation:
    def run() -> None:
        cls = rt.DashboardHandle
        expect(TypeError, cls)
        expect(TypeError, cls, t.bot_id)
        expect(TypeError, cls, symbols=t.symbols, host=t.host, port=8787)
        expect(TypeError, cls, bot_id=t.bot_id, symbols=t.symbols, host=t.host, port=8787, auto_open=True)
        expect(TypeError, cls, bot_id=t.bot_id, symbols=t.symbols, host=None, port=8787, log_dir=t.log_dir)
        expect(TypeError, cls, bot_id=t.bot_id, symbols=t.symbols, host=t.host, port="8787", log_dir=t.log_dir)
        expect(TypeError, cls, bot_id=BotId("b"), symbols=t.symbols, host=t.host, port=8787, log_level=t.log_level)
        expect(OverflowError, cls, bot_id=t.bot_id, symbols=t.symbols, host=t.host, port=float("inf"))
        expect(TypeError, cls, bot_id=t.bot_id, symbols=t.symbols, host=t.host, port=8787, **{"bot_id2": 1})
        expect(TypeError, cls, t.bot_id, bot_id=t.bot_id, symbols=t.symbols, host=t.host, port=8787)

    return run


@case("construct-server-raises", DashboardServer=broken_server)
def _(rt: Any, t: Tracked) -> Operation:
    return lambda: expect(ValueError, handle_of, rt, t)


@case("construct-log-dir-truth-raises")
def _(rt: Any, t: Tracked) -> Operation:
    bomb = TruthBomb()
    return lambda: expect(ArithmeticError, rt.DashboardHandle, bot_id=t.bot_id, symbols=t.symbols, host=t.host,
                          port=8787, log_dir=bomb)


@case("construct-no-path", Path=DELETE)
def _(rt: Any, t: Tracked) -> Operation:
    return lambda: expect(NameError, rt.DashboardHandle, bot_id=t.bot_id, symbols=t.symbols, host=t.host, port=1)


@case("construct-no-server-class", DashboardServer=DELETE)
def _(rt: Any, t: Tracked) -> Operation:
    return lambda: expect(NameError, handle_of, rt, t)


for _failing in ("server", "_owned_by_trader", "_auto_open"):
    def _build(rt: Any, t: Tracked, failing: str = _failing) -> Operation:
        class Refusing(rt.DashboardHandle):  # type: ignore[name-defined,misc]
            def __setattr__(self, name: str, value: Any) -> None:
                if name == failing:
                    raise Fresh.error(AttributeError)
                super().__setattr__(name, value)

        return lambda: expect(AttributeError, handle_of, rt, t, Refusing)

    CASES[f"construct-store-fails-{_failing}"] = Case(_build)


# --- properties and mark_owned -----------------------------------------------------------------

@case("properties")
def _(rt: Any, t: Tracked) -> Operation:
    handle = handle_of(rt, t)

    def run() -> None:
        handle.url, handle.is_running, handle.owned_by_trader

    return run


@case("property-errors")
def _(rt: Any, t: Tracked) -> Operation:
    handle = handle_of(rt, t)
    unreadable = with_server(rt, t, UnreadableServer())
    missing = handle_of(rt, t)
    del missing._owned_by_trader
    servers = [type("S", (), {"url": value})() for value in (8787, BotId(URL), b"url")]

    def run() -> None:
        for server in servers:
            handle.server = server
            expect(TypeError, getattr, handle, "url")
        expect(TimeoutError, getattr, unreadable, "is_running")
        expect(AttributeError, getattr, unreadable, "url")
        expect(AttributeError, getattr, missing, "owned_by_trader")
        expect(AttributeError, setattr, handle, "url", URL)

    return run


@case("mark_owned")
def _(rt: Any, t: Tracked) -> Operation:
    handle = handle_of(rt, t)
    bomb = TruthBomb()

    def run() -> None:
        handle.mark_owned(1)
        handle.mark_owned(owned=[])
        expect(ArithmeticError, handle.mark_owned, bomb)
        expect(TypeError, handle.mark_owned)
        expect(TypeError, handle.mark_owned, 1, 2)
        expect(TypeError, rt.DashboardHandle.mark_owned, self=handle)

    return run


# --- lifecycle -----------------------------------------------------------------------------------

@case("start-close-ensure_running", webbrowser=LeanBrowser())
def _(rt: Any, t: Tracked) -> Operation:
    handle = handle_of(rt, t)
    owned = handle_of(rt, t)
    owned.mark_owned(True)

    def run() -> None:
        handle.start()
        handle.start(auto_open=False)  # running: only the flag
        handle.ensure_running()
        handle.close()
        handle.ensure_running()  # restart, not owned
        handle.close()
        owned.start(True)
        owned.close()
        owned.ensure_running()  # restart with the browser
        owned.close()
        handle.publish(t.payload)
        handle.publish(payload=t.payload)

    return run


@case("lifecycle-errors", webbrowser=LeanBrowser())
def _(rt: Any, t: Tracked) -> Operation:
    failing = with_server(rt, t, FailingServer())
    unreadable = with_server(rt, t, UnreadableServer())
    bomb = TruthBomb()

    class Refusing(rt.DashboardHandle):  # type: ignore[name-defined,misc]
        def __setattr__(self, name: str, value: Any) -> None:
            if name == "_auto_open":
                raise Fresh.error(AttributeError)
            super().__setattr__(name, value)

    refusing = handle_of(rt, t)
    refusing.__class__ = Refusing
    no_owner = handle_of(rt, t)
    del no_owner._owned_by_trader
    bombed_owner = handle_of(rt, t)
    bombed_owner._owned_by_trader = bomb

    def run() -> None:
        expect(ConnectionError, failing.start)
        expect(ConnectionError, failing.ensure_running)
        expect(OSError, failing.close)
        expect(BrokenPipeError, failing.publish, t.payload)
        expect(TimeoutError, unreadable.start, False)
        expect(TimeoutError, unreadable.ensure_running)
        expect(ArithmeticError, failing.start, bomb)
        expect(AttributeError, refusing.start)
        expect(AttributeError, no_owner.ensure_running)
        expect(ArithmeticError, bombed_owner.ensure_running)
        expect(TypeError, failing.start, 1, 2)
        expect(TypeError, failing.publish)
        expect(TypeError, failing.publish, t.payload, payload=t.payload)
        expect(TypeError, rt.DashboardHandle.start)
        expect(TypeError, failing.close, t.payload)

    return run


@case("open-browser", webbrowser=LeanBrowser())
def _(rt: Any, t: Tracked) -> Operation:
    handle = handle_of(rt, t)
    no_url = with_server(rt, t, UnreadableServer())
    return lambda: (handle._open_browser(), no_url._open_browser()) and None


@case("open-browser-suppressed-error", webbrowser=LeanBrowser(RuntimeError))
def _(rt: Any, t: Tracked) -> Operation:
    handle = handle_of(rt, t)
    return lambda: (handle._open_browser(), handle.start(), handle.close()) and None


@case("open-browser-interrupted", webbrowser=LeanBrowser(KeyboardInterrupt))
def _(rt: Any, t: Tracked) -> Operation:
    handle = handle_of(rt, t)

    def run() -> None:
        expect(KeyboardInterrupt, handle._open_browser)
        expect(KeyboardInterrupt, handle.start)
        handle.close()

    return run


@case("open-browser-without-webbrowser", webbrowser=DELETE)
def _(rt: Any, t: Tracked) -> Operation:
    handle = handle_of(rt, t)
    return lambda: handle._open_browser()


@case("open-browser-without-suppress", suppress=DELETE)
def _(rt: Any, t: Tracked) -> Operation:
    handle = handle_of(rt, t)
    return lambda: expect(NameError, handle._open_browser)


@case("open-browser-manager-failures", webbrowser=LeanBrowser(RuntimeError))
def _(rt: Any, t: Tracked) -> Operation:
    handle = handle_of(rt, t)
    managers: list[tuple[Any, type[BaseException] | None]] = [
        (Manager(exit_fails=True), ZeroDivisionError),
        (Manager(exit_result=TruthBomb()), ArithmeticError),
        (Manager(exit_result=0), RuntimeError),
        (Manager(enter_fails=True), RuntimeError),
        (ExitOnly(), AttributeError),
        (object(), AttributeError),
        (Manager(), None),
    ]
    current: list[Any] = [None]
    rt.suppress = lambda exception_class: current[0]

    def run() -> None:
        for manager, error in managers:
            current[0] = manager
            if error is None:
                handle._open_browser()
            else:
                expect(error, handle._open_browser)
        current[0] = None

    return run


# --- start_dashboard -----------------------------------------------------------------------------

@case("start_dashboard", webbrowser=LeanBrowser())
def _(rt: Any, t: Tracked) -> Operation:
    def run() -> None:
        rt.start_dashboard(t.trader)
        rt.start_dashboard(trader=t.trader, host=t.host, port=8787.0, auto_open=0, log_level=t.log_level)

    return run


@case("start_dashboard-binding-errors", webbrowser=LeanBrowser())
def _(rt: Any, t: Tracked) -> Operation:
    bomb = TruthBomb()

    def run() -> None:
        sd = rt.start_dashboard
        expect(TypeError, sd)
        expect(TypeError, sd, t.trader, t.host)
        expect(TypeError, sd, t.trader, host=None)
        expect(TypeError, sd, t.trader, host=BotId("h"))
        expect(TypeError, sd, t.trader, port="8787")
        expect(TypeError, sd, t.trader, log_level=1)
        expect(ArithmeticError, sd, t.trader, auto_open=bomb)
        expect(TypeError, sd, t.trader, owner=True)
        expect(TypeError, sd, t.trader, trader=t.trader)

    return run


@case("start_dashboard-trader-errors", webbrowser=LeanBrowser())
def _(rt: Any, t: Tracked) -> Operation:
    no_bot_id = type("NoBotId", (), {"symbols": t.symbols})()
    no_symbols = type("NoSymbols", (), {"bot_id": t.bot_id})()
    subclass_id = Trader(BotId("bot"), t.symbols)
    refusing = RefusingTrader(t.bot_id, t.symbols)

    def run() -> None:
        expect(AttributeError, rt.start_dashboard, no_bot_id)
        expect(AttributeError, rt.start_dashboard, no_symbols)
        expect(TypeError, rt.start_dashboard, subclass_id)
        expect(AttributeError, rt.start_dashboard, refusing)

    return run


@case("start_dashboard-no-handle-class", DashboardHandle=DELETE)
def _(rt: Any, t: Tracked) -> Operation:
    return lambda: expect(NameError, rt.start_dashboard, t.trader)


@case("start_dashboard-server-raises", DashboardServer=broken_server)
def _(rt: Any, t: Tracked) -> Operation:
    return lambda: expect(ValueError, rt.start_dashboard, t.trader)


@case("start_dashboard-start-raises", DashboardServer=FailingServer)
def _(rt: Any, t: Tracked) -> Operation:
    return lambda: expect(ConnectionError, rt.start_dashboard, t.trader)


@case("start_dashboard-browser-interrupted", webbrowser=LeanBrowser(KeyboardInterrupt))
def _(rt: Any, t: Tracked) -> Operation:
    return lambda: expect(KeyboardInterrupt, rt.start_dashboard, t.trader)


def block_growth(operation: Operation, rounds: int) -> int:
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in itertools.repeat(None, rounds):
        operation()
    gc.collect()
    return sys.getallocatedblocks() - before


@pytest.mark.parametrize("name", list(CASES))
def test_repeated_operations_do_not_leak(runtime: Any, name: str) -> None:
    leak_case = CASES[name]
    runtime.DashboardServer = LeanServer
    for attribute, value in leak_case.install.items():
        if value is DELETE:
            delattr(runtime, attribute)
        else:
            setattr(runtime, attribute, value)
    tracked = Tracked()
    operation = leak_case.build(runtime, tracked)
    for _ in range(WARM_UP):
        operation()
    assert sys.exception() is None
    counts = {key: sys.getrefcount(value) for key, value in tracked.objects().items()}

    growth = block_growth(operation, ROUNDS)
    if growth > SLACK:  # measure again before calling it a leak: a cache may have grown once
        growth = block_growth(operation, ROUNDS)

    assert growth <= SLACK, f"{growth} blocks more after {ROUNDS} rounds"
    assert {key: sys.getrefcount(value) for key, value in tracked.objects().items()} == counts


# --- objects are freed with their last reference -------------------------------------------------


class Freed:
    """Weak references with callbacks, to see an object go the moment its last reference does."""

    def __init__(self) -> None:
        self.names: list[str] = []
        self.refs: list[weakref.ref[Any]] = []

    def watch(self, name: str, obj: Any) -> None:
        self.refs.append(weakref.ref(obj, lambda ref: self.names.append(name)))


def test_handle_and_server_are_freed_with_the_last_reference(runtime: Any) -> None:
    runtime.DashboardServer = LeanServer
    runtime.webbrowser = LeanBrowser(RuntimeError)
    tracked = Tracked()
    handle = handle_of(runtime, tracked)
    handle.start()
    handle.publish(tracked.payload)
    handle.mark_owned(True)
    handle.close()
    handle.ensure_running()
    handle.url, handle.is_running, handle.owned_by_trader
    freed = Freed()
    freed.watch("handle", handle)
    freed.watch("server", handle.server)

    del handle

    assert sorted(freed.names) == ["handle", "server"]


def test_handle_and_server_are_freed_after_error_paths(runtime: Any) -> None:
    runtime.DashboardServer = FailingServer
    runtime.webbrowser = LeanBrowser(KeyboardInterrupt)
    tracked = Tracked()
    handle = handle_of(runtime, tracked)
    expect(ConnectionError, handle.start)
    expect(OSError, handle.close)
    handle.server = LeanServer()
    expect(KeyboardInterrupt, handle.start)
    freed = Freed()
    freed.watch("handle", handle)
    freed.watch("server", handle.server)

    del handle

    assert sorted(freed.names) == ["handle", "server"]


def test_the_trader_owns_the_handle_and_the_handle_not_the_trader(runtime: Any) -> None:
    runtime.DashboardServer = LeanServer
    runtime.webbrowser = LeanBrowser()
    tracked = Tracked()
    trader = Trader(tracked.bot_id, tracked.symbols)
    handle = runtime.start_dashboard(trader)
    freed = Freed()
    freed.watch("trader", trader)
    freed.watch("handle", handle)
    freed.watch("server", handle.server)

    del handle
    assert freed.names == []
    kept = vars(trader)["_dashboard_handle"]
    del trader
    assert freed.names == ["trader"]
    del kept
    assert sorted(freed.names) == ["handle", "server", "trader"]


def test_nothing_survives_a_trader_that_refuses_the_handle(runtime: Any) -> None:
    servers = Freed()

    class WatchedServer(LeanServer):
        def __init__(self, **kwargs: Any) -> None:
            super().__init__(**kwargs)
            servers.watch("server", self)

    runtime.DashboardServer = WatchedServer
    tracked = Tracked()

    expect(AttributeError, runtime.start_dashboard, RefusingTrader(tracked.bot_id, tracked.symbols))

    assert servers.names == ["server"]


CHILD = textwrap.dedent("""
    import gc, weakref
    import velmaris.dashboard.runtime as rt

    gone = []
    def release(owner, name):
        function = vars(owner)[name]
        if isinstance(function, property):
            function = function.fget
        ref = weakref.ref(function, lambda r: gone.append(name))
        delattr(owner, name)
        return function, ref

    # With no cycle, reference counting frees a function object as soon as it is dropped.
    function, ref = release(rt, "start_dashboard")
    del function
    assert gone == ["start_dashboard"], gone

    # A function whose __dict__ refers back to itself is found and freed by the collector.
    gc.disable()
    for name in ("close", "url"):
        function, ref = release(rt.DashboardHandle, name)
        function.myself = function
        del function
        assert ref() is not None, name
        gc.collect()
        assert ref() is None, name
    print("freed", gone)
""")


def test_function_objects_are_freed_and_collected() -> None:
    done = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=60)

    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "freed ['start_dashboard', 'close', 'url']"
