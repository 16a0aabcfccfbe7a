"""Embedded web dashboard for velmaris trading bots.

Nothing is imported eagerly: ``start_dashboard``, ``DashboardHandle`` and
``DashboardOptions`` are loaded from the compiled runtime on first use.
``TraderLike`` describes the bot object ``start_dashboard`` accepts, for type
checkers.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Protocol

__all__ = ["DashboardHandle", "DashboardOptions", "TraderLike", "start_dashboard"]

if TYPE_CHECKING:
    from .runtime import DashboardHandle, DashboardOptions, start_dashboard

# The names the compiled runtime provides, loaded on first use.
_RUNTIME_NAMES = frozenset({"DashboardHandle", "DashboardOptions", "start_dashboard"})


class TraderLike(Protocol):
    """What ``start_dashboard`` needs of a bot object.

    It reads ``bot_id`` (exactly a ``str``) and ``symbols`` (the symbols the
    bot trades) and stores the new handle as ``_dashboard_handle``.
    ``velmaris.trader.Trader`` is one such object; a class of your own, a
    dataclass for example, serves as well::

        @dataclass
        class MyBot:
            bot_id: str
            symbols: list[str]
            _dashboard_handle: DashboardHandle | None = field(default=None, init=False)
    """

    @property
    def bot_id(self) -> str:
        """The bot's name, shown on its dashboard."""
        ...

    @property
    def symbols(self) -> Sequence[str]:
        """The symbols the bot trades; the dashboard has a row for each."""
        ...

    @property
    def _dashboard_handle(self) -> DashboardHandle | None:
        """The handle ``start_dashboard`` stored here last, or ``None``."""
        ...

    @_dashboard_handle.setter
    def _dashboard_handle(self, handle: DashboardHandle) -> None: ...


def __getattr__(name: str) -> Any:
    if name in _RUNTIME_NAMES:
        from . import runtime

        return getattr(runtime, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
