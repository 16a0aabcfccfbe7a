"""The name of a bot's session database file in its log directory.

``database_file_name(bot_id)`` is ``dashboard-<encoded bot_id>.sqlite3``; the
server core opens, checks and writes the file itself (see server.py).
"""

from __future__ import annotations

import hashlib
from typing import Final

__all__ = ["DATABASE_SUFFIX", "database_file_name"]

#: The session database's name is ``dashboard-<encoded bot_id>`` plus this.
DATABASE_SUFFIX: Final = ".sqlite3"
_SAFE_NAME_BYTES: Final = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.")
_MAX_ENCODED_NAME: Final = 180


def database_file_name(bot_id: str) -> str:
    """The file name of ``bot_id``'s session database: ``dashboard-`` + the
    bot id's UTF-8 bytes, each outside ``A-Z a-z 0-9 - _ .`` written ``%XX``,
    + ``.sqlite3``. An encoded id longer than 180 characters is cut there
    (never inside a ``%XX``) and followed by ``~`` and the first 16 hex
    digits of the SHA-256 of its UTF-8 bytes, so long ids stay distinct."""
    raw = bot_id.encode("utf-8", "surrogatepass")
    encoded = "".join(chr(byte) if byte in _SAFE_NAME_BYTES else f"%{byte:02X}" for byte in raw)
    if len(encoded) > _MAX_ENCODED_NAME:
        cut = _MAX_ENCODED_NAME
        escape = encoded.rfind("%", cut - 2, cut)
        if escape != -1:
            cut = escape
        encoded = f"{encoded[:cut]}~{hashlib.sha256(raw).hexdigest()[:16]}"
    return f"dashboard-{encoded}{DATABASE_SUFFIX}"
