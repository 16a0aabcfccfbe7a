"""Native core of the velmaris dashboard server: the parts of serving that run
without the interpreter lock (see server.py)."""

from collections.abc import Buffer, Callable
from os import PathLike
from typing import Self, final

@final
class Aggregator:
    """Summary of a dashboard session: per-symbol prices, positions, trades, equity and log lines."""

    def __new__(cls, bot_id: str) -> Self: ...
    def add(self, json: Buffer, seq: int, received_at: float, /) -> None:
        """Take one published payload (its JSON bytes), in seq order."""
    def state_json(self) -> bytes:
        """The summary as JSON (ASCII bytes)."""
    def metrics_text(self, published: int, clients: int, last_publish_time: float) -> bytes:
        """The Prometheus text exposition (format 0.0.4) as UTF-8 bytes."""

@final
class Core:
    """Native server core of one dashboard."""

    def __new__(
        cls,
        *,
        bot_id: str,
        state_fields: str,
        page: bytes,
        page_policy: str,
        host_alias: str,
        history_limit: int,
        history_bytes: int,
        max_payload_bytes: int,
        encoder: Callable[[object], bytes],
        database: str | PathLike[str] | None = None,
        retention_seconds: float = ...,
        retention_bytes: int = ...,
    ) -> Core:
        """With ``database`` (a file path), the session is kept there: the
        earlier runs' history is read back (sequence numbers go on from
        theirs) and this run is written by the core's writer thread. A file
        that cannot be used gives one warning in the log queue, and the core
        keeps its session in memory."""
    def publish(self, payload: object, /) -> None:
        """Encode ``payload`` (natively when it is plain JSON data: exact dict
        with str keys, list, tuple, str, int, finite float, bool, None; else
        with ``encoder``) and record it."""
    def start(
        self,
        fd: int,
        *,
        loopback_only: bool,
        token: str,
        log_level: int,
        header_timeout: float,
        idle_timeout: float,
        stall_timeout: float,
        heartbeat: float,
        max_connections: int,
        queue_events: int,
        queue_bytes: int,
    ) -> None: ...
    def stop(self) -> None: ...
    def take_logs(self, wait: bool, /) -> list[tuple[int, str]]: ...
    def interrupt_logs(self) -> None: ...
    def descriptors(self) -> list[int]:
        """The descriptors the core owns (its wake-up eventfd, the session
        database's lock file, the database and its WAL and shared-memory
        files), all close-on-exec: a child forked without exec closes them."""
    def store_status(self) -> dict[str, object]:
        """``path``, ``state`` ("off", "persisting", "failed", "closed"),
        ``warning``, and the writer's counters ``batches``, ``events``,
        ``written_seq``, ``refused``, ``write_seconds``, ``slowest_batch``."""
    @property
    def published(self) -> int:
        """Payloads published in this run (not counting earlier runs')."""
    @property
    def runs(self) -> list[dict[str, object]]:
        """Earlier runs (from the database) and this one, oldest first: ``run``,
        ``started_at``, ``ended_at`` (None while running or if it never closed
        and the file was not opened since), ``last_seen_at``, ``first_seq``,
        ``last_seq``, ``published``, ``clean`` (closed by its dashboard)."""
    @property
    def clients(self) -> int: ...
    @property
    def running(self) -> bool: ...
    @property
    def heartbeat(self) -> float: ...
    @heartbeat.setter
    def heartbeat(self, seconds: float) -> None: ...

def store_rows(
    path: str | PathLike[str], rows: dict[str, list[dict[str, object]] | list[str]] | None = None, /
) -> dict[str, object]:
    """Write one batch of summary rows (by table: ``candles``, ``trades``,
    ``positions``, ``positions_removed``, ``account``, ``logs``, ``symbols``,
    ``pnl``, ``daily``, ``meta``) into the session database at ``path`` and
    return everything read back (those, ``runs``, ``events``, ``last_seq``).
    For tests; raises RuntimeError with the warning if the file is unusable."""

def plain_json(payload: object, /) -> bytes | None:
    """The JSON ``Core.publish`` writes natively for ``payload``, or None where
    it leaves ``payload`` to its encoder."""
