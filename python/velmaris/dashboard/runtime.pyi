"""Type information for the compiled ``velmaris.dashboard.runtime`` module.

The module is a C++ extension, so editors, ``mypy`` and other type checkers
read its interface, and the documentation they show, from this file.
"""

from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

from velmaris.dashboard import TraderLike
from velmaris.dashboard.server import DashboardServer

@dataclass
class DashboardOptions:
    """Dashboard settings with the defaults that ``start_dashboard`` uses.

    The fields are exactly ``start_dashboard``'s keyword parameters, so
    ``start_dashboard(bot, **dataclasses.asdict(options))`` applies them.
    """

    host: str = "127.0.0.1"
    """Address the server listens on; a loopback address keeps it local."""
    port: int = 8787
    """Port the server listens on; ``0`` picks a free one."""
    auto_open: bool = True
    """Whether starting the server opens the dashboard in a new browser tab."""
    log_level: str = "warning"
    """Level of the server's log file: debug, info, warning, error or critical."""

class DashboardHandle:
    """Thin wrapper around DashboardServer that keeps track of ownership.

    A bot's control over one dashboard server: start, restart, publish,
    close, and whether the bot owns the dashboard. Usually made by
    ``start_dashboard``. The handle takes no locks: a bot that drives one
    handle from several threads serialises those calls itself.
    """

    server: DashboardServer
    """The web server behind this handle, created by the constructor."""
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
        log_dir: Path | None = None,
    ) -> None:
        """Create the dashboard server for a bot, without starting it.

        ``bot_id``, ``host`` and ``log_level`` must be exactly ``str`` and
        ``port`` an ``int`` (another number is converted with ``int()``).
        ``log_dir`` is the directory of the server's log file; ``None`` (or
        any false value) means ``Path("logs")``, relative to the working
        directory. The new handle is not owned and its browser flag is set.
        Raises ``TypeError`` for a wrong call; whatever the server raises
        while being created passes through.
        """

    @property
    def url(self) -> str | None:
        """The dashboard's address (``"http://127.0.0.1:8787/"``) while the
        server runs, else ``None``."""

    @property
    def owned_by_trader(self) -> bool:
        """``True`` once the bot has called ``mark_owned(True)``."""

    def mark_owned(self, owned: bool) -> None:
        """Record whether the bot owns this dashboard (by ``owned``'s truth
        value). An owned handle reopens the browser when ``ensure_running``
        restarts its server."""

    @property
    def is_running(self) -> bool:
        """Whether the server is serving, as the server reports it."""

    def start(self, auto_open: bool = True) -> None:
        """Start the server unless it runs, then open the dashboard in a new
        browser tab when ``auto_open`` is true.

        ``auto_open`` is recorded as the browser flag either way; on a running
        server nothing else happens. A browser that cannot be opened is
        ignored; what the server's ``start()`` raises (``OSError`` when the
        address cannot be bound) passes through.
        """

    def ensure_running(self) -> None:
        """Restart the server if it has stopped; a no-op while it runs.

        An owned handle restarts with its browser flag; one that is not owned
        restarts without opening a browser (and clears the flag). Call it
        periodically to recover from a stopped server.
        """

    def publish(self, payload: object) -> None:
        """Send ``payload`` (any JSON-serialisable value) to every open
        dashboard page, and keep it for pages that connect later.

        Works while the server is stopped too. A payload with a ``"symbol"``
        key fills that symbol's row, a numeric ``"price"`` its chart. Raises
        ``TypeError`` or ``ValueError`` for a payload that is not JSON.
        """

    def close(self) -> None:
        """Stop the server. The handle stays usable: ``start()`` or
        ``ensure_running()`` starts it again."""

    def _open_browser(self) -> None:
        """Open ``url`` in a new browser tab, ignoring any failure derived
        from ``Exception``."""

def start_dashboard(
    trader: TraderLike,
    *,
    host: str = "127.0.0.1",
    port: int = 8787,
    auto_open: bool = True,
    log_level: str = "warning",
) -> DashboardHandle:
    """Public helper that starts the embedded dashboard for a Trader instance.

    ``trader`` is any object with ``bot_id`` (a ``str``) and ``symbols`` that
    accepts the attribute ``_dashboard_handle`` (see ``TraderLike``). Builds a
    ``DashboardHandle`` (its log file goes to ``logs/dashboard.log`` under the
    working directory), stores it on the trader as ``_dashboard_handle``,
    starts it with ``auto_open`` and returns it. The handle is not owned until
    the bot calls ``mark_owned(True)``.

    Raises ``TypeError`` for a wrong call, ``AttributeError`` for a trader
    without ``bot_id`` or ``symbols``, ``OSError`` when the address cannot be
    bound (``port=0`` picks a free port); the handle is stored on the trader
    before it is started, so a bot can retry with ``ensure_running()``.
    """
