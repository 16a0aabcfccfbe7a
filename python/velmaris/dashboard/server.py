"""Local web dashboard server of a velmaris trading bot.

The serving is done by a native core (``velmaris.dashboard._stream.Core``):
one thread of its own, outside the interpreter, owns the listening socket and
every connection, and answers every request: the page (``GET /``), the JSON
documents (``/api/state``, ``/api/summary``, ``/api/candles``), the event
streams (``/api/events``, ``/api/summary/events``), the CSV downloads,
``/metrics`` and ``/api/openapi.json``, the OpenAPI 3.1 document that
describes them all (``_stream.openapi_document()``; docs/dashboard.md says
the rest).

``publish`` encodes the payload once on the caller's thread and hands the
bytes to the core under a short lock; no Python thread is woken. Python is
involved in little else: it binds the socket, starts and stops the core, and
writes the core's log records (taken in batches by a thread that sleeps
until there are some).

The server stays out of the bot's way: ``start()`` and ``stop()`` hold the
interpreter's signal handlers back while they change anything, so a Ctrl-C
finds the server either running or stopped, never half of either; the bot's
logging configuration is never changed (see ``_logs``); and a child made by
``fork()`` finds every server stopped, its copies of their sockets closed,
free to start its own.

The session is kept in a SQLite database in the log directory
(``database_file_name(bot_id)``), written by the core's own writer thread and
read back by the next server of the same bot and log directory; set
``DashboardServer.persistence = False`` to keep it in memory only.
"""

from __future__ import annotations

import errno
import json
import os
import secrets
import socket
import sys
import threading
from collections.abc import Iterable
from pathlib import Path
from typing import Any, Final

from . import _network, _session_files
from ._database import DATABASE_SUFFIX, database_file_name
from ._encoding import MAX_PAYLOAD_BYTES, encode_payload
from ._logs import LOGGER_NAME, DashboardLog, LogThread, make_log_dir
from ._page_document import load_page
from ._process import SIGNALS_DEFERRED, all_servers, running_servers
from ._settings import (
    DEFAULT_HOST,
    DEFAULT_LOG_DIR,
    DEFAULT_LOG_LEVEL,
    DEFAULT_PORT,
    LOG_LEVELS,
    checked_bot_id,
    checked_log_dir,
    checked_log_level,
    checked_port,
    package_version,
    symbol_tuple,
)
from ._stream import Core

__all__ = [
    "DATABASE_SUFFIX",
    "DEFAULT_HOST",
    "DEFAULT_LOG_LEVEL",
    "DEFAULT_PORT",
    "LOGGER_NAME",
    "LOG_LEVELS",
    "DashboardServer",
    "checked_port",
    "database_file_name",
    "package_version",
]



class DashboardServer:
    """The local web dashboard of one trading bot.

    Construct it with keywords, ``start()`` it, ``publish(payload)`` JSON data
    from any thread, and ``stop()`` it. State (the published count, the latest
    payload and a bounded history) lives in the object, so it survives a stop
    and is shown again after the next ``start()``.

    Bound to a loopback address, it answers only requests whose Host header
    names this machine. Bound to any other address it is reachable from the
    network: it says so once and requires a token, which ``url`` carries.
    """

    #: Most entries kept in the history and in the replay window of streams.
    history_limit: int = 1000
    #: Most bytes of JSON text kept in that history.
    history_bytes: int = 8 * 1024 * 1024
    #: Most symbols the session summary keeps (their statistics, candles,
    #: positions and P&L rows); payloads of any further symbol are dropped and
    #: counted, and the page says how many symbols were not kept. A symbol
    #: takes about 2 MiB once all its candles are kept, and about 30 kB of
    #: each page document (docs/dashboard.md, "Limits").
    max_symbols: int = 64
    #: Seconds stop() waits for the log thread to finish.
    stop_timeout: float = 5.0
    #: Most connections at once (the core also never uses more than a quarter
    #: of the process's file-descriptor limit, which ``start()`` raises
    #: towards its hard limit). A quarter of them are kept for requests:
    #: event streams take at most the rest, and a stream past that is
    #: refused with 503 and ``Retry-After``. Past the cap, the connection
    #: that has waited longest for a request makes room, else a new one is
    #: refused.
    max_connections: int = 4096
    #: Seconds a client has to send a whole request head.
    header_timeout: float = 5.0
    #: Seconds an idle keep-alive connection stays open.
    idle_timeout: float = 15.0
    #: Seconds a client with output waiting may accept nothing before it is dropped.
    stall_timeout: float = 20.0
    #: Most events and bytes queued for one stream client before the oldest go.
    queue_events: int = 1000
    queue_bytes: int = 4 * 1024 * 1024
    #: Require the token even on a loopback address (it always is elsewhere).
    require_token: bool = False
    #: Keep the session in a SQLite database in ``log_dir`` (``database_file``),
    #: read back by the next server of the same ``bot_id`` and ``log_dir``.
    #: False keeps it in memory only, as before.
    persistence: bool = True
    #: Retention of that database, enforced by its writer: rows older than
    #: this many days go, and the oldest ones while it holds more bytes.
    retention_days: float = 30.0
    retention_bytes: int = 1024**3

    def __init__(
        self,
        *,
        bot_id: str,
        symbols: Iterable[str],
        host: str = DEFAULT_HOST,
        port: int = DEFAULT_PORT,
        log_level: str = DEFAULT_LOG_LEVEL,
        log_dir: str | os.PathLike[str] = DEFAULT_LOG_DIR,
    ) -> None:
        checked_bot_id(bot_id)
        if not isinstance(host, str):
            raise TypeError(f"host must be a str, not {type(host).__name__}")
        checked_port(port)
        level_name = checked_log_level(log_level)
        level = LOG_LEVELS[level_name]
        directory = checked_log_dir(log_dir)

        self.bot_id: Final[str] = bot_id
        self.symbols: Final[tuple[str, ...]] = symbol_tuple(symbols)
        self.host: Final[str] = host
        self.port: Final[int] = port
        self.log_level: Final[str] = level_name
        self.log_dir: Final[Path] = directory
        #: The session database (None when ``persistence`` is off).
        self.database_file: Final[Path | None] = (
            self.log_dir / database_file_name(bot_id) if self.persistence else None
        )
        if self.database_file is not None:
            try:
                make_log_dir(self.log_dir)
            except (OSError, ValueError):  # ValueError: a NUL in the path
                pass  # the core's warning says why the database cannot be kept

        self._level = level
        self._instance = secrets.token_hex(8)
        self._core = Core(
            # For /metrics labels: lone surrogates cannot be UTF-8, they show as "?".
            bot_id=bot_id.encode("utf-8", "replace").decode("utf-8"),
            version=package_version(),
            state_fields=_state_fields(bot_id, self.symbols, self._instance),
            page=_PAGE,
            page_policy=_PAGE_POLICY,
            host_alias=host.lower(),
            history_limit=self.history_limit,
            history_bytes=self.history_bytes,
            max_payload_bytes=MAX_PAYLOAD_BYTES,
            encoder=encode_payload,
            database=None if self.database_file is None else os.path.abspath(self.database_file),
            retention_seconds=float(self.retention_days) * 86400.0,
            retention_bytes=int(self.retention_bytes),
            max_symbols=self.max_symbols,
        )
        self._heartbeat = 4.0
        self._lifecycle = threading.RLock()
        self._log_thread: LogThread | None = None
        self._url: str | None = None
        self._bound_port: int | None = None
        self._token: str | None = None
        self._log = DashboardLog(self.log_dir, level, self._core.count_unwritten_log_records)
        #: Where the server writes its log while running.
        self.log_file: Final[Path] = self._log.path
        all_servers.add(self)

    def __repr__(self) -> str:
        state = f"serving {self._url}" if self.is_running else "stopped"
        return f"<DashboardServer bot_id={self.bot_id!r} {state}>"

    # -- contract ---------------------------------------------------------

    @property
    def is_running(self) -> bool:
        """True while the server accepts connections."""
        return self._core.running

    @property
    def url(self) -> str | None:
        """The dashboard's address while running ("http://HOST:PORT/", with
        the port actually bound and, when a token is required, ``?token=``),
        else None."""
        return self._url if self._core.running else None

    def start(self) -> None:
        """Listen on ``host:port`` and serve on the core's own thread.

        Returns once the socket listens. Does nothing while running. Raises
        ``OSError`` naming the address if it cannot listen. Whatever stops
        it (a Ctrl-C included), it leaves the server running or stopped,
        with nothing of the run left behind in the second case. A server
        refused its session database because another of this process held
        it takes the file over first, if it has published nothing and that
        one has stopped or is referenced by nothing any more
        (``_session_files``).
        """
        with self._lifecycle, SIGNALS_DEFERRED:
            if self._core.running:
                return
            _network.raise_descriptor_limit(DESCRIPTOR_LIMIT_TARGET)
            self._log.open()
            try:
                _session_files.take_over(self, self._core, self.stop_timeout)
                self._serve()
            except BaseException:
                self._log.close()
                raise

    def stop(self) -> None:
        """Close the listener and every open connection and event stream,
        join the core's thread and free the port. When not running, only
        writes to the session database what was published since the last
        stop (or since the server was made, if it never ran). A Ctrl-C
        during it waits until the server has stopped."""
        with self._lifecycle, SIGNALS_DEFERRED:
            if self._log_thread is None and not self._core.running and not self._log.is_open:
                # Stopped already: what was published meanwhile goes to the
                # session database (nothing to do when there is none).
                self._core.stop()
                return
            running_servers.discard(self)
            _session_files.let_go(self)
            self._url = None
            self._core.stop()
            try:
                self._finish_log_thread()
                self._log.info("dashboard of bot %r stopped", self.bot_id)
            finally:
                self._log.close()

    def publish(self, payload: Any) -> None:
        """Record ``payload`` and send it to every connected page.

        The payload must be JSON-serialisable: besides JSON's own types it
        may hold datetimes, Decimals, enums, dataclasses, numpy values and
        non-str keys that convert unambiguously (``TypeError`` naming the
        offending type otherwise; ``ValueError`` for NaN, infinities,
        circular references, nesting deeper than ``MAX_DEPTH`` or JSON
        longer than ``MAX_PAYLOAD_BYTES``, see ``_encoding``); a rejected
        payload changes nothing. Safe from any thread, never waits for a
        client, and works while stopped.
        """
        self._core.publish(payload)

    # -- extras -----------------------------------------------------------

    @property
    def published(self) -> int:
        """How many payloads have been published by this server object
        (sequence numbers go on from the earlier runs kept in the database)."""
        return self._core.published

    def database_status(self) -> dict[str, object]:
        """Where the session is kept: ``path`` (the database, None when
        persistence is off), ``state`` ("off"; "closed": read back, and
        written again once the server starts, or with what was published
        while stopped at a stop(), when freed or at exit; "persisting"
        while it runs;
        "failed" after a warning), ``warning`` (why it failed, else None),
        and the writer's counters (``batches``, ``events``, ``written_seq``,
        ``refused``: batches the writer was still busy for, ``write_seconds``,
        ``slowest_batch``)."""
        return self._core.store_status()

    @property
    def stream_clients(self) -> int:
        """How many event streams are open."""
        return self._core.clients

    @property
    def dropped_log_records(self) -> int:
        """How many log records were dropped: a log that could not be
        written (a full disk, say) or records that came faster than the log
        took them. /metrics has it as
        ``velmaris_dashboard_log_records_dropped_total``."""
        return self._core.log_records_dropped

    @property
    def heartbeat_interval(self) -> float:
        """Seconds between heartbeat comments on an idle event stream (takes
        effect at once, also while running)."""
        return self._heartbeat

    @heartbeat_interval.setter
    def heartbeat_interval(self, seconds: float) -> None:
        self._core.heartbeat = seconds
        self._heartbeat = float(seconds)

    # -- internals --------------------------------------------------------

    def _serve(self) -> None:
        """The start of a run, with the log open; undone if it fails."""
        try:
            listener = self._listen()
        except OSError as exc:
            message = f"cannot listen on {_network.bracketed(self.host or '*')}:{self.port}"
            reason = exc.strerror or str(exc)
            self._log.error("%s: %s", message, reason)
            raise OSError(exc.errno or errno.EADDRNOTAVAIL, f"{message}: {reason}") from exc
        with listener:
            address, port = listener.getsockname()[:2]
            exposed = not _network.is_loopback(str(address))
            token = self._token_to_require(exposed)
            settings: dict[str, Any] = {
                "loopback_only": not exposed,
                "token": token or "",
                "log_level": self._level,
                "header_timeout": float(self.header_timeout),
                "idle_timeout": float(self.idle_timeout),
                "stall_timeout": float(self.stall_timeout),
                "heartbeat": float(self.heartbeat_interval),
                "max_connections": int(self.max_connections),
                "queue_events": int(self.queue_events),
                "queue_bytes": int(self.queue_bytes),
            }
            # The core takes the descriptor over, even when it fails.
            self._core.start(listener.detach(), **settings)
        self._bound_port = int(port)
        log_thread = LogThread(self._core, self._log)
        try:
            log_thread.start()
        except BaseException:
            self._core.stop()
            raise
        self._log_thread = log_thread
        running_servers.add(self)
        _session_files.hold(self, self._core, self._log, log_thread)
        base = f"http://{_network.host_for_url(self.host, str(address))}:{self._bound_port}/"
        self._url = f"{base}?token={token}" if token else base
        self._log.info("dashboard of bot %r serving at %s", self.bot_id, base)
        if exposed:
            warning = (
                f"the dashboard of bot {self.bot_id!r} is reachable from the network at {base}; "
                "it answers only requests that carry its token (open the URL with ?token=)"
            )
            self._log.warning("%s", warning)
            print(f"velmaris dashboard: warning: {warning}", file=sys.stderr, flush=True)

    def _finish_log_thread(self) -> None:
        # The thread object goes here, with signals still held back: its
        # weak-reference callbacks (threading's own) run Python code, where a
        # Ctrl-C would be lost.
        log_thread, self._log_thread = self._log_thread, None
        if log_thread is not None:
            log_thread.finish(self.stop_timeout)

    def _forget_after_fork(self) -> None:
        """In a child made by fork(): the core has stopped already (closing
        this process's copies of its sockets); its Python side follows."""
        # Another thread may have held it at the fork.
        self._lifecycle = threading.RLock()
        self._log_thread = None
        self._url = None
        self._log.forget_after_fork()
        running_servers.discard(self)

    def _listen(self) -> socket.socket:
        ports = [self.port]
        if self.port == 0 and self._bound_port:
            # After a restart, an open page reconnects on its own if the
            # server comes back on the port it had.
            ports.insert(0, self._bound_port)
        failure: OSError | None = None
        for port in ports:
            try:
                return _network.listening_socket(self.host, port)
            except OSError as exc:
                failure = exc
        assert failure is not None
        raise failure

    def _token_to_require(self, exposed: bool) -> str | None:
        if not (exposed or self.require_token):
            return None
        if self._token is None:
            self._token = _network.configured_token() or secrets.token_urlsafe(24)
        return self._token


# -- the state document ------------------------------------------------------------


def _state_fields(bot_id: str, symbols: tuple[str, ...], instance: str) -> str:
    """The members of /api/state that never change, as JSON text."""
    return ",".join(f"{json.dumps(key)}:{json.dumps(value)}" for key, value in
                    (("bot_id", bot_id), ("symbols", list(symbols)), ("instance", instance)))


#: The soft RLIMIT_NOFILE a server raises the process's to (at most the hard
#: limit): the core uses at most a quarter of it, so this makes room for the
#: default connection cap with a margin.
DESCRIPTOR_LIMIT_TARGET: Final = 65536

_PAGE, _PAGE_POLICY = load_page()
