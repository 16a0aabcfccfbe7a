"""A minimal trader object carrying what the dashboard needs of a bot."""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    # The runtime imports this module while it loads when TYPE_CHECKING is
    # forced on, so take the (possibly half-loaded) module, not a name from it.
    from .dashboard import runtime

__all__ = ["Trader"]


class Trader:
    """A trading bot's identity and the symbols it trades.

    ``start_dashboard`` stores its handle on the trader as ``_dashboard_handle``.
    """

    bot_id: str
    symbols: list[str]
    _dashboard_handle: runtime.DashboardHandle | None

    def __init__(self, bot_id: str, symbols: Sequence[str] = ()) -> None:
        if type(bot_id) is not str:
            raise TypeError(f"bot_id must be a str, not {type(bot_id).__name__}")
        self.bot_id = bot_id
        self.symbols = list(symbols)
        self._dashboard_handle = None

    @property
    def dashboard(self) -> runtime.DashboardHandle | None:
        """The handle of the dashboard started for this trader, if any."""
        return self._dashboard_handle

    def __repr__(self) -> str:
        return f"Trader(bot_id={self.bot_id!r}, symbols={self.symbols!r})"
