"""Type information for the compiled ``velmaris.dashboard.runtime`` module.

The module is a C++ extension, so editors, ``mypy`` and other type checkers
read its interface from this file.
"""

import os
from collections.abc import Sequence
from dataclasses import dataclass

from velmaris.dashboard.server import DashboardServer
from velmaris.trader import Trader

@dataclass
class DashboardOptions:
    """Dashboard settings with the defaults that ``start_dashboard`` uses."""

    host: str = "127.0.0.1"
    port: int = 8787
    auto_open: bool = True
    log_level: str = "warning"

class DashboardHandle:
    """Thin wrapper around DashboardServer that keeps track of ownership."""

    server: DashboardServer
    # Ownership and browser flags; read them through ``owned_by_trader`` and
    # change them through ``mark_owned`` and ``start``.
    _owned_by_trader: bool
    _auto_open: bool

    def __init__(
        self,
        *,
        bot_id: str,
        symbols: Sequence[str],
        host: str,
        port: int,
        log_level: str = "warning",
        log_dir: str | os.PathLike[str] | None = None,
    ) -> None: ...
    @property
    def url(self) -> str | None: ...
    @property
    def owned_by_trader(self) -> bool: ...
    def mark_owned(self, owned: bool) -> None: ...
    @property
    def is_running(self) -> bool: ...
    def start(self, auto_open: bool = True) -> None: ...
    def ensure_running(self) -> None: ...
    def publish(self, payload: object) -> None: ...
    def close(self) -> None: ...
    def _open_browser(self) -> None: ...

def start_dashboard(
    trader: Trader,
    *,
    host: str = "127.0.0.1",
    port: int = 8787,
    auto_open: bool = True,
    log_level: str = "warning",
) -> DashboardHandle:
    """Public helper that starts the embedded dashboard for a Trader instance."""
