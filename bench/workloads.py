"""What the benchmark measures: the implementations, their fakes and the operations.

Three implementations of the dashboard handle are driven through the same
operations, with the same do-nothing fake server and fake browser:

- ``module``: the compiled ``velmaris.dashboard.runtime``;
- ``floor``: the minimal C extension in ``bench/floor`` (the lower bound);
- ``plain``: the plain-Python twin in ``bench/plain_twin.py``.

Each operation is one Python statement, compiled into the same timing loop for
every implementation, so the three differ only in the objects the loop uses.
"""

from __future__ import annotations

import importlib
import importlib.util
import itertools
import sys
import time
import types
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

BENCH_DIR = Path(__file__).resolve().parent
REPO_DIR = BENCH_DIR.parent

IMPLEMENTATIONS = ("module", "floor", "plain")
MODULE_NAME = "velmaris.dashboard.runtime"
FLOOR_MODULE_NAME = "velmaris_bench_floor"
PLAIN_MODULE_NAME = "plain_twin"


class FakeServer:
    """A dashboard server that does nothing: plain attributes and empty methods."""

    def __init__(
        self, *, bot_id: object, symbols: object, host: object, port: object, log_level: object, log_dir: object
    ) -> None:
        self.is_running = False
        self.url = "http://127.0.0.1:8787/"

    def start(self) -> None:
        pass

    def stop(self) -> None:
        pass

    def publish(self, payload: object) -> None:
        pass


def _fake_open(url: object, new: int = 0, autoraise: bool = True) -> bool:
    return True


def make_fake_browser() -> types.ModuleType:
    """Stands in for the ``webbrowser`` module: ``open`` is a plain function of a module, as in the real one."""
    browser = types.ModuleType("fake_webbrowser")
    browser.open = _fake_open  # type: ignore[attr-defined]
    return browser


class FakeTrader:
    def __init__(self) -> None:
        self.bot_id = "bench-bot"
        self.symbols = ("BTC-USD", "ETH-USD")
        # Present from the start, so storing the handle replaces a value as on a long-lived trader.
        self._dashboard_handle: object = None


def ensure_velmaris_importable() -> None:
    """Lets the plain twin import ``velmaris.dashboard.server`` from the work tree when it is not installed."""
    if importlib.util.find_spec("velmaris") is None:
        sys.path.append(str(REPO_DIR / "python"))


def load_implementation(name: str, floor_dir: Path | None = None, *, use_fakes: bool = True) -> types.ModuleType:
    """Imports one implementation and, unless told not to, points it at the fakes.

    The implementations look their globals up at each use, so rebinding ``DashboardServer`` and
    ``webbrowser`` in the module's namespace is all it takes.
    """
    ensure_velmaris_importable()
    if name == "module":
        module = importlib.import_module(MODULE_NAME)
    elif name == "floor":
        if floor_dir is None:
            raise ValueError("the floor needs the directory it was built into")
        if str(floor_dir) not in sys.path:
            sys.path.insert(0, str(floor_dir))
        module = importlib.import_module(FLOOR_MODULE_NAME)
    elif name == "plain":
        if str(BENCH_DIR) not in sys.path:
            sys.path.insert(0, str(BENCH_DIR))
        module = importlib.import_module(PLAIN_MODULE_NAME)
    else:
        raise ValueError(f"unknown implementation {name!r}")
    if use_fakes:
        module.DashboardServer = FakeServer  # type: ignore[attr-defined]
        module.webbrowser = make_fake_browser()  # type: ignore[attr-defined]
    return module


def _handle(impl: types.ModuleType, *, running: bool) -> Any:
    handle = impl.DashboardHandle(bot_id="bench-bot", symbols=("BTC-USD",), host="127.0.0.1", port=8787)
    handle.server.is_running = running
    return handle


@dataclass(frozen=True)
class Operation:
    """One measured call: a statement and the local names it uses, built per implementation."""

    name: str
    statement: str
    setup: Callable[[types.ModuleType], dict[str, Any]]
    unroll: int = 10
    #: An extra operation, not one of the issue's list: reported, but not held to the floor target.
    extra: bool = False
    #: The exception the statement must raise; the timed loop catches it.
    raises: type[BaseException] | None = None

    @property
    def timed_statement(self) -> str:
        if self.raises is None:
            return self.statement
        return f"try:\n    {self.statement}\nexcept {self.raises.__name__}:\n    pass"


def _running_handle(impl: types.ModuleType) -> dict[str, Any]:
    return {"h": _handle(impl, running=True), "p": {"price": 1.0}}


def _stopped_handle(impl: types.ModuleType) -> dict[str, Any]:
    # The fake's start() leaves it stopped and the handle is never owned, so every call takes
    # the full restart path, for all three implementations, with nothing to reset in between.
    return {"h": _handle(impl, running=False)}


def _construction(impl: types.ModuleType) -> dict[str, Any]:
    return {
        "Handle": impl.DashboardHandle,
        "bot_id": "bench-bot",
        "symbols": ("BTC-USD",),
        "host": "127.0.0.1",
        "port": 8787,
        "log_level": "info",
        "log_dir": Path("bench-logs"),
    }


def _start_dashboard(impl: types.ModuleType) -> dict[str, Any]:
    return {"start_dashboard": impl.start_dashboard, "trader": FakeTrader()}


OPERATIONS: tuple[Operation, ...] = (
    Operation("publish(p)", "h.publish(p)", _running_handle),
    Operation("ensure_running() running", "h.ensure_running()", _running_handle),
    Operation("ensure_running() restart", "h.ensure_running()", _stopped_handle),
    Operation("start() running", "h.start()", _running_handle),
    Operation("is_running", "h.is_running", _running_handle),
    Operation("url", "h.url", _running_handle),
    Operation("owned_by_trader", "h.owned_by_trader", _running_handle),
    Operation("mark_owned(True)", "h.mark_owned(True)", _running_handle),
    Operation(
        "DashboardHandle(**kw, log_dir)",
        "Handle(bot_id=bot_id, symbols=symbols, host=host, port=port, log_level=log_level, log_dir=log_dir)",
        _construction,
        unroll=5,
    ),
    Operation(
        "DashboardHandle(**kw) default log_dir",
        "Handle(bot_id=bot_id, symbols=symbols, host=host, port=port)",
        _construction,
        unroll=5,
    ),
    Operation(
        "start_dashboard(t, auto_open=False)", "start_dashboard(trader, auto_open=False)", _start_dashboard, unroll=5
    ),
    Operation("start(bogus=1) -> TypeError", "h.start(bogus=1)", _running_handle, unroll=5, raises=TypeError),
    Operation("close()", "h.close()", _running_handle, extra=True),
    Operation("_open_browser()", "h._open_browser()", _running_handle, unroll=5, extra=True),
)


def operation_by_name(name: str) -> Operation:
    for operation in OPERATIONS:
        if operation.name == name:
            return operation
    raise KeyError(f"unknown operation {name!r}; known: {', '.join(op.name for op in OPERATIONS)}")


TimingLoop = Callable[[int], int]


def make_timing_loop(operation: Operation, impl: types.ModuleType) -> TimingLoop:
    """Compiles ``loops`` repetitions of the unrolled statement into a function of local variables only.

    The objects the statement uses are bound as parameter defaults, so the loop reads them as fast
    locals; the timing functions of the three implementations have identical byte code.
    """
    namespace = operation.setup(impl)
    parameters = "".join(f", {name}={name}" for name in namespace)
    body = "\n".join(
        "        " + line for _ in range(operation.unroll) for line in operation.timed_statement.splitlines()
    )
    source = (
        f"def timing_loop(loops, _repeat=_repeat, _clock=_clock{parameters}):\n"
        f"    iterations = _repeat(None, loops)\n"
        f"    started = _clock()\n"
        f"    for _ in iterations:\n"
        f"{body}\n"
        f"    return _clock() - started\n"
    )
    scope: dict[str, Any] = {"_repeat": itertools.repeat, "_clock": time.perf_counter_ns, **namespace}
    exec(compile(source, f"<bench {operation.name}>", "exec"), scope)
    loop: TimingLoop = scope["timing_loop"]
    return loop


def check_operation(operation: Operation, impl: types.ModuleType) -> None:
    """Runs the statement once outside the timing loop so a broken operation fails loudly, not as a fast no-op."""
    namespace = operation.setup(impl)
    code = compile(operation.statement, f"<check {operation.name}>", "exec")
    if operation.raises is None:
        exec(code, {}, namespace)
        return
    try:
        exec(code, {}, namespace)
    except operation.raises:
        return
    raise AssertionError(f"{operation.name}: expected {operation.raises.__name__}, nothing was raised")
