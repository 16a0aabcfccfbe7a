"""The stand-ins and helpers that scripts/stress.py's cases share: a
dashboard server and a browser whose failures are switched on per
instance, objects whose ``__bool__``, ``__index__``, ``__eq__`` or
``__exit__`` raise, traders of every shape, the checked call ``expect``
with its counters, ``patched`` for the runtime module's names, and a raw
vectorcall for keyword names the interpreter would not pass.  Nothing here
runs a case or opens a socket; the cases live in stress_binding.py and
stress_core.py.
"""

from __future__ import annotations

import contextlib
import ctypes
from collections.abc import Callable, Iterator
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
