"""A minimal trader object carrying what the dashboard needs of a bot."""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .dashboard.runtime import DashboardHandle

__all__ = ["Trader"]


class Trader:
    """A trading bot's identity and the symbols it trades.

    ``start_dashboard`` stores its handle on the trader as ``_dashboard_handle``.
    """

    bot_id: str
    symbols: list[str]
    _dashboard_handle: DashboardHandle | None

    def __init__(self, bot_id: str, symbols: Sequence[str] = ()) -> None:
        if type(bot_id) is not str:
            raise TypeError(f"bot_id must be a str, not {type(bot_id).__name__}")
        self.bot_id = bot_id
        self.symbols = list(symbols)
        self._dashboard_handle = None

    @property
    def dashboard(self) -> DashboardHandle | None:
        """The handle of the dashboard started for this trader, if any."""
        return self._dashboard_handle

    def __repr__(self) -> str:
        return f"Trader(bot_id={self.bot_id!r}, symbols={self.symbols!r})"
