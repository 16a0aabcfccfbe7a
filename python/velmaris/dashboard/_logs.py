"""The dashboard's log file: one handler per running server.

``open_log_handler(log_dir, level, owner)`` attaches a handler for
``log_dir/dashboard.log`` to the "velmaris.dashboard" logger that sees only
the records tagged ``extra={"dashboard_server": owner}`` (``owner_log(owner)``
tags every record it writes so), at ``level``; the
file rotates by size (``LOG_MAX_BYTES``, keeping ``LOG_BACKUPS`` older files
``dashboard.log.1`` ...), so the log stays bounded whatever clients do. The
logger's level is lowered to admit the most verbose level any open handler
asked for, and restored by ``close_log_handler(handler, owner)`` once the
last one closes.

A log directory that cannot be made, or a file that cannot be opened (a
read-only working directory, a file in the way), never stops a dashboard:
its records go to standard error instead, and one warning there says why
(once per directory and process).
"""

from __future__ import annotations

import logging
import logging.handlers
import os
import sys
import threading
from pathlib import Path
from typing import Any, Final

__all__ = [
    "LOGGER_NAME",
    "LOG_BACKUPS",
    "LOG_FILE_NAME",
    "LOG_MAX_BYTES",
    "OWNER_ATTRIBUTE",
    "close_log_handler",
    "open_log_handler",
    "owner_log",
]

LOGGER_NAME: Final = "velmaris.dashboard"
LOG_FILE_NAME: Final = "dashboard.log"
#: Size at which dashboard.log is rotated, and how many old files are kept:
#: at most 20 MB of logs per directory.
LOG_MAX_BYTES: Final = 5 * 1024 * 1024
LOG_BACKUPS: Final = 3

#: The record attribute that names the server a record is from.
OWNER_ATTRIBUTE: Final = "dashboard_server"

_FORMAT: Final = "%(asctime)s %(levelname)s %(name)s: %(message)s"


class _OwnerFilter(logging.Filter):
    """Lets one server's handler see only that server's records, so two
    dashboards logging into the same directory do not duplicate each other."""

    def __init__(self, owner: object) -> None:
        super().__init__()
        self._owner = owner

    def filter(self, record: logging.LogRecord) -> bool:
        return getattr(record, OWNER_ATTRIBUTE, None) is self._owner


# The logger's level must admit the most verbose level any open handler
# asked for; the level it had before is restored when the last one closes.
_levels_lock = threading.Lock()
_levels: dict[int, int] = {}
_saved_level: int | None = None
# Log paths that failed already: their warning is not repeated.
_failed_paths: set[str] = set()


def _claim_level(owner: object, level: int) -> None:
    global _saved_level
    logger = logging.getLogger(LOGGER_NAME)
    with _levels_lock:
        if not _levels:
            _saved_level = logger.level
        _levels[id(owner)] = level
        logger.setLevel(min(_levels.values()))


def _release_level(owner: object) -> None:
    global _saved_level
    logger = logging.getLogger(LOGGER_NAME)
    with _levels_lock:
        if _levels.pop(id(owner), None) is None:
            return
        if _levels:
            logger.setLevel(min(_levels.values()))
        else:
            logger.setLevel(_saved_level or logging.NOTSET)
            _saved_level = None


def open_log_handler(log_dir: Path, level: int, owner: object) -> logging.Handler:
    """Attach ``owner``'s handler (the rotated file, else standard error)."""
    path = Path(log_dir) / LOG_FILE_NAME
    handler: logging.Handler
    failure: str | None = None
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        handler = logging.handlers.RotatingFileHandler(
            path, maxBytes=LOG_MAX_BYTES, backupCount=LOG_BACKUPS, encoding="utf-8"
        )
    except OSError as exc:
        failure = exc.strerror or str(exc)
        handler = logging.StreamHandler(sys.stderr)
    handler.setLevel(level)
    handler.setFormatter(logging.Formatter(_FORMAT))
    handler.addFilter(_OwnerFilter(owner))
    if failure is not None:
        _warn_once(handler, path, failure, owner)
    logging.getLogger(LOGGER_NAME).addHandler(handler)
    _claim_level(owner, level)
    return handler


def _warn_once(handler: logging.Handler, path: Path, reason: str, owner: object) -> None:
    key = os.path.abspath(path)
    with _levels_lock:
        if key in _failed_paths:
            return
        _failed_paths.add(key)
    record = logging.getLogger(LOGGER_NAME).makeRecord(
        LOGGER_NAME,
        logging.WARNING,
        __file__,
        0,
        "cannot write the dashboard log %s (%s); logging to standard error instead",
        (str(path), reason),
        None,
        extra={OWNER_ATTRIBUTE: owner},
    )
    # Straight to this handler, whatever its level: a server logging only
    # errors must still learn where its log went.
    handler.handle(record)


def close_log_handler(handler: logging.Handler, owner: object) -> None:
    """Detach and close what ``open_log_handler`` attached for ``owner``."""
    logging.getLogger(LOGGER_NAME).removeHandler(handler)
    _release_level(owner)
    try:
        handler.close()
    except OSError:
        pass  # a full disk cannot take the last buffered lines; stopping goes on


def owner_log(owner: object) -> logging.LoggerAdapter:  # type: ignore[type-arg]
    """The "velmaris.dashboard" logger, tagging each record with ``owner`` so
    that ``owner``'s handler picks it."""
    return _OwnerLog(logging.getLogger(LOGGER_NAME), {OWNER_ATTRIBUTE: owner})


class _OwnerLog(logging.LoggerAdapter):  # type: ignore[type-arg]
    def process(self, msg: Any, kwargs: Any) -> tuple[Any, Any]:
        kwargs["extra"] = {**(self.extra or {}), **kwargs.get("extra", {})}
        return msg, kwargs
