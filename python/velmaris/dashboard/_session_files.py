"""Which running server of this process holds each session database, so
that a new server of the same bot and log directory can take the file over
from one that nothing references any more.

A server object nobody holds is freed, but its core and log thread go on
serving, unreachable, with the file's lock (and the port): the bot replaced
the handle on its trader with a new ``start_dashboard``, say. This keeps,
per file, the running server weakly and what stops its run strongly, so
that the new server, as it starts, stops that run and reads the file back
(``Core.take_store_over``). A holder that is still referenced is never
touched: its file stays its own, and the new server keeps its session in
memory. No weak-reference callbacks (see ``_process``): all of it runs in
the starting server's ``start()``, with signals held back.
"""

from __future__ import annotations

import os
import sys
import threading
import weakref
from pathlib import Path
from typing import TYPE_CHECKING, Final, Protocol

from ._logs import DashboardLog, LogThread

if TYPE_CHECKING:
    from ._stream import Core


class DashboardServer(Protocol):
    """What this module reads of a server (server.py imports this module,
    so it does not import server.py back)."""

    @property
    def bot_id(self) -> str: ...
    @property
    def database_file(self) -> Path | None: ...

__all__ = ["hold", "let_go", "take_over"]


class _Holder:
    """A running server that holds a session database, and its run."""

    __slots__ = ("server", "bot_id", "core", "log", "log_thread")

    def __init__(self, server: DashboardServer, core: Core, log: DashboardLog, log_thread: LogThread) -> None:
        self.server = weakref.ref(server)
        self.bot_id = server.bot_id
        self.core = core
        self.log = log
        self.log_thread = log_thread

    def stop(self, timeout: float) -> None:
        """Stops the run of a server that is gone, as its stop() would have."""
        self.core.stop()
        try:
            self.log_thread.finish(timeout)
            self.log.info(
                "dashboard of bot %r stopped: nothing referenced it any more, and a new dashboard of the bot "
                "took its session database over",
                self.bot_id,
            )
        finally:
            self.log.close()


_lock = threading.Lock()
_holders: Final[dict[str, _Holder]] = {}


def hold(server: DashboardServer, core: Core, log: DashboardLog, log_thread: LogThread) -> None:
    """Records ``server``, just started, as its database's holder if it writes it."""
    if server.database_file is None or core.store_status()["state"] != "persisting":
        return
    with _lock:
        _holders[os.path.abspath(server.database_file)] = _Holder(server, core, log, log_thread)


def let_go(server: DashboardServer) -> None:
    """Forgets ``server`` as its database's holder (it stops)."""
    if server.database_file is None:
        return
    key = os.path.abspath(server.database_file)
    with _lock:
        holder = _holders.get(key)
        if holder is not None and holder.server() is server:
            del _holders[key]


def take_over(server: DashboardServer, core: Core, timeout: float) -> None:
    """As ``server`` starts: if another server of this process held its
    database when it was made, and that one has stopped since or nothing
    references it any more (its run is stopped here, and one line says so
    on standard error), the file becomes ``server``'s, read back afresh,
    provided it has published nothing yet. Otherwise nothing changes."""
    if server.database_file is None or core.published != 0 or core.store_status()["state"] != "failed":
        return
    key = os.path.abspath(server.database_file)
    with _lock:
        holder = _holders.get(key)
        if holder is not None and holder.server() is not None:
            return  # still someone's: its file stays its own
        _holders.pop(key, None)
    if holder is not None:
        holder.stop(timeout)
    if core.take_store_over() and holder is not None:
        print(
            f"velmaris dashboard: the dashboard of bot {server.bot_id!r} takes its session database "
            f"{server.database_file} over from an earlier dashboard of the bot that nothing referenced any more "
            "(that one is stopped, its port freed)",
            file=sys.stderr,
            flush=True,
        )


def _forget_in_forked_child() -> None:
    # The child's servers are all stopped, and the files their parent's.
    global _lock
    _lock = threading.Lock()
    _holders.clear()


os.register_at_fork(after_in_child=_forget_in_forked_child)
