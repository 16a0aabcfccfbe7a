"""What a dashboard's server is told: its defaults, log levels and the checks
of the values it is given.

Shared by the server, the demo's command line and the tests that keep the
compiled runtime's defaults in step. Never starts or changes anything.
"""

from __future__ import annotations

import functools
import importlib.metadata
import logging
import os
from collections.abc import Iterable
from pathlib import Path
from typing import Final

#: Where and how a dashboard serves unless told otherwise. The compiled
#: runtime's ``start_dashboard`` and ``DashboardOptions`` have the same
#: defaults (a test keeps the two in step).
DEFAULT_HOST: Final = "127.0.0.1"
DEFAULT_PORT: Final = 8787
DEFAULT_LOG_LEVEL: Final = "warning"
#: The log directory (and the session database's), relative to the working
#: directory; the runtime's ``DashboardHandle`` makes the same of ``None``.
DEFAULT_LOG_DIR: Final = "logs"
LOG_LEVELS: Final[dict[str, int]] = {
    "debug": logging.DEBUG,
    "info": logging.INFO,
    "warning": logging.WARNING,
    "error": logging.ERROR,
    "critical": logging.CRITICAL,
}


@functools.cache
def package_version() -> str:
    """The package's version, from its installed metadata (set in
    pyproject.toml); read once, when the first server is made."""
    try:
        return importlib.metadata.version("velmaris-dashboard")
    except importlib.metadata.PackageNotFoundError:
        return "(not installed)"


def checked_port(port: object) -> int:
    """``port`` if it can be listened on: an ``int`` (not a ``bool``) from 0
    to 65535, 0 meaning any free port. Raises ``TypeError`` or ``ValueError``
    otherwise; command lines convert their text with ``int()`` first."""
    if not isinstance(port, int) or isinstance(port, bool):
        raise TypeError(f"port must be an int, not {type(port).__name__}")
    if not 0 <= port <= 65535:
        raise ValueError(f"port must be between 0 and 65535, not {port}")
    return port


def checked_bot_id(bot_id: object) -> str:
    """``bot_id`` if it is a ``str``; raises ``TypeError`` otherwise."""
    if not isinstance(bot_id, str):
        raise TypeError(f"bot_id must be a str, not {type(bot_id).__name__}")
    return bot_id


def checked_log_level(log_level: object) -> str:
    """The name in ``LOG_LEVELS`` that ``log_level`` spells in any case.
    Raises ``TypeError`` for a non-``str``, ``ValueError`` for another name."""
    if not isinstance(log_level, str):
        raise TypeError(f"log_level must be a str, not {type(log_level).__name__}")
    name = log_level.lower()
    if name not in LOG_LEVELS:
        accepted = ", ".join(repr(known) for known in LOG_LEVELS)
        raise ValueError(f"log_level must be one of {accepted} (any case), not {log_level!r}")
    return name


def checked_log_dir(log_dir: object) -> Path:
    """``log_dir`` as a ``Path`` if it is a ``str`` or a path of text (not
    of bytes); raises ``TypeError`` otherwise."""
    if not isinstance(log_dir, (str, os.PathLike)) or isinstance(os.fspath(log_dir), bytes):
        raise TypeError(f"log_dir must be a str or a path, not {type(log_dir).__name__}")
    return Path(log_dir)


def symbol_tuple(symbols: Iterable[str]) -> tuple[str, ...]:
    if isinstance(symbols, str):
        symbols = [symbols]
    try:
        items = list(symbols)
    except TypeError:
        raise TypeError(
            f"symbols must be an iterable of str, not {type(symbols).__name__}"
        ) from None
    for item in items:
        if not isinstance(item, str):
            raise TypeError(f"symbols must be strings, not {type(item).__name__}")
    return tuple(dict.fromkeys(items))
