"""Native core of the velmaris dashboard server: the parts of serving that run
without the interpreter lock (see server.py)."""

from collections.abc import Buffer, Callable
from os import PathLike
from typing import Any, Final, Literal, Self, final

type _Consumer = Literal["delta", "store"]

sqlite_version: Final[str]
"""The version of the SQLite library the module runs with (``sqlite3_libversion()``)."""

@final
class Aggregator:
    """Summary of a dashboard session: per-symbol prices and candles, positions, trades, the
    trader's figures, equity, log lines, runs and liveness."""

    def __new__(cls, bot_id: str, *, started_at: float | None = None) -> Self: ...
    def add(self, json: Buffer, seq: int, received_at: float, /) -> None:
        """Take one published payload (its JSON bytes), in seq order."""
    def state_json(self) -> bytes:
        """The summary as JSON (ASCII bytes)."""
    def metrics_text(self, published: int, clients: int, last_publish_time: float) -> bytes:
        """The Prometheus text exposition (format 0.0.4) as UTF-8 bytes."""
    def summary_json(self) -> bytes:
        """The page document's summary (no series) as JSON."""
    def delta_json(self) -> bytes:
        """The delta consumer's take, as the summary stream sends it."""
    def liveness_json(self, now: float, heartbeat: float) -> bytes:
        """The liveness object as of now."""
    def candles_json(self, symbol: str, tf: str, since: float | None = None, limit: int | None = None) -> bytes:
        """The /api/candles document."""
    def csv(self, kind: Literal["trades", "equity", "log", "candles"], symbol: str | None = None, tf: str = "1m") -> bytes:
        """An export: kind 'trades', 'equity', 'log' or 'candles' (with symbol and tf)."""
    def start_run(self, started_at: float, /) -> None:
        """Opens the next run."""
    def track(self, consumer: _Consumer, on: bool, /) -> None:
        """Switches change tracking for 'delta' or 'store'."""
    def take_changes(self, consumer: _Consumer, /) -> dict[str, Any]:
        """The rows changed since the consumer's last take."""
    def dump(self) -> dict[str, Any]:
        """Every row."""
    def restore(self, rows: dict[str, Any], /) -> None:
        """Replaces the whole state with a dump's rows."""
    @property
    def published(self) -> int:
        """Payloads of this run (seq since the run's first_seq)."""

@final
class Core:
    """Native server core of one dashboard."""

    def __new__(
        cls,
        *,
        bot_id: str,
        version: str,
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
        max_symbols: int = ...,
    ) -> Core:
        """With ``database`` (a file path), the session is kept there: the
        earlier runs' history is read back (sequence numbers go on from
        theirs), and this run is written by the core's writer thread while
        the core runs (the file is open and locked only then). A file that
        cannot be used gives one warning in the log queue, and the core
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
    def take_logs(self, wait: bool, /) -> list[tuple[int, str, bool]]: ...
    def interrupt_logs(self) -> None: ...
    def count_unwritten_log_records(self, count: int, /) -> None:
        """Add ``count`` records the dashboard's log could not write to what
        ``/metrics`` reports (``reason="write_failed"``)."""
    def descriptors(self) -> list[int]:
        """The descriptors the core owns (its wake-up eventfd and, while it
        runs, the session database's lock file, the database and its WAL and
        shared-memory files), all close-on-exec; a forked child closes its
        copies of them at the fork."""
    def take_store_over(self) -> bool:
        """For a stopped core refused the database at construction because
        another dashboard of this process held it, and that has published
        nothing since: read it back again (its first warning taken back);
        whether the database is now this core's."""
    def store_status(self) -> dict[str, object]:
        """``path``, ``state`` ("off", "closed", "persisting", "failed"),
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
    def log_records_dropped(self) -> int:
        """Log records that never reached the log: too many at once, or a
        log that could not be written."""
    @property
    def heartbeat(self) -> float: ...
    @heartbeat.setter
    def heartbeat(self, seconds: float) -> None: ...

def store_rows(path: str | PathLike[str], rows: dict[str, Any] | None = None, /) -> dict[str, Any]:
    """Write ``rows`` (a change set, as ``Aggregator.take_changes`` and
    ``dump`` give it) into the session database at ``path`` as one batch of
    a run of its own, and return what is read back: ``last_seq``, ``runs``,
    ``events`` ((seq, published_at, json) tuples) and ``summary`` (a change
    set for ``Aggregator.restore``). For tests; raises RuntimeError with the
    warning if the file is unusable."""

def row_tables() -> str:
    """The declarations of the session's rows as JSON text: each row's
    fields with their type, places, unit and documentation."""

def openapi_document() -> str:
    """The OpenAPI 3.1 document of the dashboard's endpoints, as
    ``GET /api/openapi.json`` serves it."""

def plain_json(payload: object, /) -> bytes | None:
    """The JSON ``Core.publish`` writes natively for ``payload``, or None where
    it leaves ``payload`` to its encoder."""

def defer_signals() -> None:
    """Hold the interpreter's signal handlers back until the matching
    ``resume_signals()`` (in the main thread; calls nest; elsewhere nothing)."""

def resume_signals() -> None:
    """Put the handlers back and run, once each, those of the signals that
    came meanwhile (their exception, if any, is raised here)."""

def reset_deferred_signals_after_fork() -> None:
    """In a forked child: put back handlers the parent held back, running none."""
