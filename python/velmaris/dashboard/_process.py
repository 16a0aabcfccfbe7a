"""What the dashboard servers need of the bot's process, in one place: a
Ctrl-C held back while a server starts or stops, the stop of running servers
at interpreter exit, and a clean slate in a child made by fork().

The registries hold servers weakly, never keeping one alive, and without
weak-reference callbacks: a callback would run Python code wherever a server
happens to be freed, and a Ctrl-C raised in it would be lost (printed as
"Exception ignored").
"""

from __future__ import annotations

import atexit
import os
import threading
import weakref
from typing import Final, Protocol

from ._stream import defer_signals, reset_deferred_signals_after_fork, resume_signals

__all__ = ["SIGNALS_DEFERRED", "all_servers", "running_servers"]


class _Server(Protocol):
    def stop(self) -> None: ...
    def _forget_after_fork(self) -> None: ...


class _SignalsDeferred:
    """``with SIGNALS_DEFERRED:`` holds the interpreter's signal handlers
    back while the block runs in the main thread: a Ctrl-C, or anything
    else a handler raises, arrives once the block is done, never halfway
    through it. (Other threads run no signal handlers.) Blocks nest."""

    __slots__ = ()

    def __enter__(self) -> None:
        defer_signals()

    def __exit__(self, *exc_info: object) -> None:
        resume_signals()


SIGNALS_DEFERRED: Final = _SignalsDeferred()


class _ServerSet:
    """Servers, held weakly; the dead ones are dropped as others come and go."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._refs: list[weakref.ref[_Server]] = []

    def add(self, server: _Server) -> None:
        with self._lock:
            self._refs = [ref for ref in self._refs if ref() is not None]
            self._refs.append(weakref.ref(server))

    def discard(self, server: _Server) -> None:
        with self._lock:
            self._refs = [ref for ref in self._refs if (alive := ref()) is not None and alive is not server]

    def alive(self) -> list[_Server]:
        with self._lock:
            refs = list(self._refs)
        return [server for ref in refs if (server := ref()) is not None]

    def __contains__(self, server: object) -> bool:
        return any(found is server for found in self.alive())

    def forget_lock_after_fork(self) -> None:
        # Another thread may have held it at the fork.
        self._lock = threading.Lock()


#: Servers running now. Those still running when the interpreter exits are
#: stopped first, so their last log records are written. (The core's own
#: exit hook stops any thread left after that.)
running_servers: Final = _ServerSet()
#: Every server, for a child made by fork().
all_servers: Final = _ServerSet()


@atexit.register
def _stop_running_servers() -> None:
    for server in running_servers.alive():
        server.stop()


def _forget_servers_in_forked_child() -> None:
    # In the child the core threads and the log threads are gone; each core
    # has closed the child's copies of its descriptors already (in the
    # core's own fork handler), so the parent's close() frees its port and
    # ends its streams whatever the child does.
    reset_deferred_signals_after_fork()
    all_servers.forget_lock_after_fork()
    running_servers.forget_lock_after_fork()
    for server in all_servers.alive():
        server._forget_after_fork()


os.register_at_fork(after_in_child=_forget_servers_in_forked_child)
