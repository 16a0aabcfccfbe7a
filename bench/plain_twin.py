"""Plain-Python twin of ``velmaris.dashboard.runtime``, the benchmark's baseline.

This is what the framework would ship without a compiled runtime: the same
bodies written as ordinary Python (``dataclass``, ``def``, ``property``). It
makes the same lookups in the same order as the compiled module: module
globals (``DashboardServer``, ``Path``, ``DashboardHandle``, ``suppress``,
``webbrowser``) are read at each use, the handle's attributes and methods are
read on the instance at each use, and the argument checks (integer conversion
of ``port``, truth tests of the flags, exact-type tests) raise the same
messages. Argument binding itself is the interpreter's own.
"""

from __future__ import annotations

import webbrowser
from contextlib import suppress
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, NoReturn, Optional, Sequence

from velmaris.dashboard.server import DashboardServer

if TYPE_CHECKING:
    from velmaris.trader import Trader

__all__ = ["DashboardHandle", "DashboardOptions", "start_dashboard"]


def _number_like(value: object) -> bool:
    """The interpreter's number check: the type converts to an integer, an index or a float."""
    value_type = type(value)
    return (
        hasattr(value_type, "__index__")
        or hasattr(value_type, "__int__")
        or hasattr(value_type, "__float__")
        or issubclass(value_type, complex)
    )


def _incorrect_type(parameter: str, expected: type, value: object) -> TypeError:
    error = TypeError(
        f"Argument '{parameter:.200s}' has incorrect type "
        f"(expected {expected.__name__:.200s}, got {type(value).__name__:.200s})"
    )
    if isinstance(value, expected):
        error.add_note(
            "Subclasses of built-in types are rejected here: the exact type is required."
        )
    return error


def _port_as_int(port: object) -> int:
    """Integer conversion of a ``port`` that is not an exact ``int`` (the slow path)."""
    if _number_like(port):
        number: Any = port
        return int(number)
    raise _incorrect_type("port", int, port)


def _reject(parameter: str, expected: type, value: object) -> NoReturn:
    raise _incorrect_type(parameter, expected, value)


@dataclass
class DashboardOptions:
    host: str = "127.0.0.1"
    port: int = 8787
    auto_open: bool = True
    log_level: str = "warning"


class DashboardHandle:
    """Thin wrapper around the dashboard server process."""

    def __init__(
        self,
        *,
        bot_id: str,
        symbols: Sequence[str],
        host: str,
        port: int,
        log_level: str = "warning",
        log_dir: Optional[Path] = None,
    ) -> None:
        if type(port) is not int:
            port = _port_as_int(port)
        if type(bot_id) is not str:
            _reject("bot_id", str, bot_id)
        if type(host) is not str:
            _reject("host", str, host)
        if type(log_level) is not str:
            _reject("log_level", str, log_level)
        self.server = DashboardServer(
            bot_id=bot_id,
            symbols=symbols,
            host=host,
            port=port,
            log_level=log_level,
            log_dir=log_dir if log_dir else Path("logs"),
        )
        self._owned_by_trader = False
        self._auto_open = True

    @property
    def url(self) -> Optional[str]:
        value = self.server.url
        if value is None or type(value) is str:
            return value
        raise TypeError(f"Expected str, got {type(value).__name__:.200s}")

    @property
    def owned_by_trader(self) -> bool:
        return self._owned_by_trader

    def mark_owned(self, owned: bool) -> None:
        self._owned_by_trader = True if owned else False

    @property
    def is_running(self) -> bool:
        return self.server.is_running

    def start(self, auto_open: bool = True) -> None:
        flag = True if auto_open else False
        self._auto_open = flag
        if self.server.is_running:
            return
        self.server.start()
        if flag:
            self._open_browser()

    def ensure_running(self) -> None:
        if self.server.is_running:
            return
        value = self._auto_open if self._owned_by_trader else False
        self.start(auto_open=value)

    def publish(self, payload: Any) -> None:
        self.server.publish(payload)

    def close(self) -> None:
        self.server.stop()

    def _open_browser(self) -> None:
        with suppress(Exception):
            webbrowser.open(self.server.url, new=2, autoraise=True)  # type: ignore[arg-type]


def start_dashboard(
    trader: "Trader",
    *,
    host: str = "127.0.0.1",
    port: int = 8787,
    auto_open: bool = True,
    log_level: str = "warning",
) -> "DashboardHandle":
    """
    Public helper that starts the embedded dashboard for a Trader instance.
    """
    if type(port) is not int:
        port = _port_as_int(port)
    flag = True if auto_open else False
    if type(host) is not str:
        _reject("host", str, host)
    if type(log_level) is not str:
        _reject("log_level", str, log_level)
    handle = DashboardHandle(
        bot_id=trader.bot_id,
        symbols=trader.symbols,
        host=host,
        port=port,
        log_level=log_level,
    )
    trader._dashboard_handle = handle  # type: ignore[assignment]  # the twin stands in for the runtime's handle
    handle.start(auto_open=flag)
    return handle
