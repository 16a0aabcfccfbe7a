"""The log of one dashboard server, kept apart from the bot's own logging,
and the thread that writes the server core's records to it.

A ``DashboardLog`` takes the server's records at or above the server's
level. While the server runs (between ``open()`` and ``close()``) they go to
its own handler: ``log_dir/dashboard.log``, rotated by size
(``LOG_MAX_BYTES``, keeping ``LOG_BACKUPS`` older files ``dashboard.log.1``
...), or standard error when that file cannot be opened (a read-only working
directory, a file in the way, a NUL in the path), which one warning there
says, once per directory and process. The same records also go, as any
record of the "velmaris.dashboard" logger would, to the handlers of that
logger and its ancestors: the bot's levels and handlers decide what they
show, and the dashboard never sets a level or adds a handler there.

A log that cannot be written (a full disk) never raises and never prints a
traceback: it says so once on standard error, with the reason, drops its
records (each counted through the ``count_dropped`` callback) until a write
succeeds again, and says that once too. The session database's warnings are
not dropped with them: each one the log could not take is shown on standard
error instead, once per distinct warning and server (the disk that refuses
the log is often the one that stopped the database). ``close()`` never
raises.
"""

from __future__ import annotations

import contextlib
import io
import logging
import logging.handlers
import os
import sys
import threading
from collections.abc import Callable
from pathlib import Path
from types import FrameType
from typing import TYPE_CHECKING, Any, Final, cast

if TYPE_CHECKING:
    from ._stream import Core

__all__ = [
    "LOGGER_NAME",
    "LOG_BACKUPS",
    "LOG_FILE_NAME",
    "LOG_MAX_BYTES",
    "DashboardLog",
    "LogThread",
    "make_log_dir",
]

LOGGER_NAME: Final = "velmaris.dashboard"
LOG_FILE_NAME: Final = "dashboard.log"
#: Size at which dashboard.log is rotated, and how many old files are kept:
#: at most 20 MB of logs per directory.
LOG_MAX_BYTES: Final = 5 * 1024 * 1024
LOG_BACKUPS: Final = 3

_FORMAT: Final = "%(asctime)s %(levelname)s %(name)s: %(message)s"

def make_log_dir(path: Path) -> None:
    """Makes the log directory ``path`` if it is missing, readable by its
    owner only (0700, whatever the umask; missing parents as the umask makes
    them). An existing directory is left as it is. Raises ``OSError`` (or
    ``ValueError`` for a NUL in the path) when it cannot be made."""
    if path.is_dir():
        return
    path.parent.mkdir(parents=True, exist_ok=True)
    try:
        path.mkdir(mode=0o700)
    except FileExistsError:
        if path.is_dir():  # made meanwhile by someone else: theirs
            return
        raise
    # The umask may have taken the owner's bits; never through a link put there since.
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        os.fchmod(fd, 0o700)
    finally:
        os.close(fd)


# Kept for the rotations of a log still open when the interpreter exits.
_builtin_open = open


def _private(path: str, flags: int) -> int:
    """Opener of the log files: a file it creates is readable and writable by
    its owner only (0600, as the session database); one there keeps its mode."""
    return os.open(path, flags, 0o600)


# Log paths that could not be opened already: their warning is not repeated.
_failed_paths_lock = threading.Lock()
_failed_paths: set[str] = set()


class DashboardLog:
    """One server's log: its own handler while it runs, and the bot's
    handlers of the "velmaris.dashboard" logger as the bot set them up.

    It holds no reference to its server, so a server dropped without
    stopping is freed at once, with its descriptors."""

    def __init__(self, log_dir: Path, level: int, count_dropped: Callable[[int], object]) -> None:
        self.path: Final = Path(log_dir) / LOG_FILE_NAME
        self.level: Final = level
        self._writes = _Writes(count_dropped)
        self._handler: logging.Handler | None = None
        # Database warnings shown on standard error already.
        self._noted_lock = threading.Lock()
        self._noted: set[str] = set()

    @property
    def is_open(self) -> bool:
        return self._handler is not None

    def open(self) -> None:
        """Open the server's handler for a run: the rotated file, else
        standard error (saying why, once per directory and process)."""
        self.close()
        handler: logging.Handler
        failure: BaseException | None = None
        try:
            make_log_dir(self.path.parent)
            handler = _FileHandler(self.path, self._writes)
        except (OSError, ValueError) as exc:  # ValueError: a NUL or an unencodable path
            failure = exc
            handler = _StderrHandler(self._writes)
        handler.setLevel(self.level)
        handler.setFormatter(logging.Formatter(_FORMAT))
        if failure is not None and _first_failure(self.path):
            record = logging.getLogger(LOGGER_NAME).makeRecord(
                LOGGER_NAME,
                logging.WARNING,
                __file__,
                0,
                "cannot write the dashboard log %s (%s); logging to standard error instead",
                (_printable(str(self.path)), _reason(failure)),
                None,
            )
            # Straight to this handler, whatever its level: a server logging
            # only errors must still learn where its log went.
            handler.handle(record)
        self._handler = handler

    def close(self) -> None:
        """Close the run's handler, if open. Never raises."""
        handler, self._handler = self._handler, None
        if handler is not None:
            with contextlib.suppress(Exception):
                handler.close()

    def forget_after_fork(self) -> None:
        """In a forked child: close this process's copy of the handler."""
        self.close()

    def log(self, level: int, msg: str, *args: object) -> None:
        """Log one record of the server."""
        self._log(level, msg, args, sys._getframe(1))

    def database_warning(self, level: int, message: str) -> None:
        """Log one of the session database's warnings; one the log could
        not take goes to standard error (the first time it comes)."""
        self._log(level, "%s", (message,), sys._getframe(1))
        if level < self.level or self._handler is None or not self._writes.failing:
            return
        with self._noted_lock:
            if message in self._noted:
                return
            self._noted.add(message)
        _note(message)

    def info(self, msg: str, *args: object) -> None:
        self._log(logging.INFO, msg, args, sys._getframe(1))

    def warning(self, msg: str, *args: object) -> None:
        self._log(logging.WARNING, msg, args, sys._getframe(1))

    def error(self, msg: str, *args: object) -> None:
        self._log(logging.ERROR, msg, args, sys._getframe(1))

    def _log(self, level: int, msg: str, args: tuple[object, ...], caller: FrameType) -> None:
        if level < self.level:
            return
        handler = self._handler
        logger = logging.getLogger(LOGGER_NAME)
        # Only where the bot has handlers: otherwise logging's last resort
        # would print the record a second time on standard error.
        to_bot = logger.isEnabledFor(level) and logger.hasHandlers()
        if handler is None and not to_bot:
            return
        record = logger.makeRecord(
            LOGGER_NAME, level, caller.f_code.co_filename, caller.f_lineno, msg, args, None, caller.f_code.co_name
        )
        if handler is not None:
            handler.handle(record)
        if to_bot:
            logger.handle(record)


class LogThread:
    """Writes a running core's log records to its server's log. It sleeps in
    the core until records are queued, so at the default level it never wakes."""

    def __init__(self, core: Core, log: DashboardLog) -> None:
        self._core = core
        self._log = log
        self._finishing = False
        self._thread = threading.Thread(target=self._run, name="velmaris-dashboard-log", daemon=True)

    def start(self) -> None:
        self._thread.start()

    def _run(self) -> None:
        while not self._finishing:
            self._write(self._core.take_logs(True))

    def _write(self, records: list[tuple[int, str, bool]]) -> None:
        for level, message, database in records:
            if database:
                self._log.database_warning(level, message)
            else:
                self._log.log(level, "%s", message)

    def finish(self, timeout: float) -> None:
        """Ends the thread (waiting up to ``timeout`` seconds) and writes
        what is left."""
        self._finishing = True
        self._core.interrupt_logs()
        if self._thread.is_alive():
            self._thread.join(timeout)
        self._write(self._core.take_logs(False))


# -- writes that fail --------------------------------------------------------------


class _Writes:
    """Whether a server's log can be written, across its runs: says so on
    standard error each time that changes, and counts the records dropped
    meanwhile. Its handlers change it under their own lock."""

    def __init__(self, count_dropped: Callable[[int], object]) -> None:
        self._count_dropped = count_dropped
        self._failing = False
        self._dropped = 0

    @property
    def failing(self) -> bool:
        """Whether the last write failed (its record was dropped)."""
        return self._failing

    def failed(self, where: str, error: BaseException | None, records: int) -> None:
        if records:
            self._dropped += records
            self._count_dropped(records)
        if not self._failing:
            self._failing = True
            _note(
                f"cannot write the dashboard log {where} ({_reason(error)}); "
                "its records are dropped until a write succeeds"
            )

    def succeeded(self, where: str) -> None:
        if self._failing:
            self._failing = False
            dropped, self._dropped = self._dropped, 0
            _note(f"the dashboard log {where} is written again ({dropped} records were dropped)")


class _FileHandler(logging.handlers.RotatingFileHandler):
    def __init__(self, path: Path, writes: _Writes) -> None:
        super().__init__(path, maxBytes=LOG_MAX_BYTES, backupCount=LOG_BACKUPS, encoding="utf-8")
        self._writes = writes
        self._where = _printable(str(path))
        self._write_failed = False

    def _open(self) -> io.TextIOWrapper:
        # Rotation opens the new file through here too.
        stream = _builtin_open(self.baseFilename, self.mode, encoding=self.encoding, errors=self.errors, opener=_private)
        return cast(io.TextIOWrapper, stream)

    def emit(self, record: logging.LogRecord) -> None:
        self._write_failed = False
        super().emit(record)
        if not self._write_failed:
            self._writes.succeeded(self._where)

    def handleError(self, record: logging.LogRecord) -> None:
        self._write_failed = True
        self._writes.failed(self._where, sys.exc_info()[1], 1)
        # What the failed write left buffered goes with its record: the next
        # record opens the file again.
        stream, self.stream = self.stream, None
        if stream is not None:
            with contextlib.suppress(Exception):
                stream.close()

    def close(self) -> None:
        try:
            super().close()
        except Exception as exc:  # its descriptor is closed all the same
            self._writes.failed(self._where, exc, 0)


class _StderrHandler(logging.StreamHandler):  # type: ignore[type-arg]
    def __init__(self, writes: _Writes) -> None:
        super().__init__(sys.stderr)
        self._writes = writes
        self._write_failed = False

    def emit(self, record: logging.LogRecord) -> None:
        self._write_failed = False
        super().emit(record)
        if not self._write_failed:
            self._writes.succeeded("on standard error")

    def handleError(self, record: logging.LogRecord) -> None:
        self._write_failed = True
        self._writes.failed("on standard error", sys.exc_info()[1], 1)


def _first_failure(path: Path) -> bool:
    key = os.path.abspath(path)
    with _failed_paths_lock:
        if key in _failed_paths:
            return False
        _failed_paths.add(key)
        return True


def _reason(error: BaseException | None) -> str:
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    if error is None:
        return "unknown error"
    return str(error) or type(error).__name__


def _printable(text: str) -> str:
    """``text`` for a one-line note: control characters (a NUL in a path,
    say) escaped."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def _note(text: str) -> None:
    """One line on standard error, whatever state standard error is in."""
    stream: Any = sys.stderr
    if stream is None:
        return
    with contextlib.suppress(Exception):
        print(f"velmaris dashboard: {text}", file=stream, flush=True)
