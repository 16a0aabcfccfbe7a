"""The schema table of docs/operations.md, which users read the session
database by, against a database a server wrote: the same tables, and in each
the same key and other columns, none missing and none left over."""

from __future__ import annotations

import re
import sqlite3
from contextlib import closing
from pathlib import Path

import pytest

from server_support import MakeServer

OPERATIONS = Path(__file__).resolve().parents[1] / "docs" / "operations.md"

pytestmark = pytest.mark.skipif(
    not OPERATIONS.exists(), reason="the checkout's docs are not here (the suite was copied to test a package)"
)


def without_remarks(cell: str) -> str:
    """The cell with its parenthesised remarks taken out (they name values
    and other columns, not the row's own)."""
    while True:
        shorter = re.sub(r"\([^()]*\)", "", cell)
        if shorter == cell:
            return cell
        cell = shorter


def documented_schema() -> dict[str, set[str]]:
    """Table -> its documented columns (key and others), by the names in backticks."""
    text = OPERATIONS.read_text(encoding="utf-8")
    section = text[text.index("**The schema**") : text.index("**When the file cannot be used**")]
    rows = re.findall(r"^\| `(\w+)` \| (.+?) \| (.+?) \|$", section, re.MULTILINE)
    assert len(rows) >= 10, section
    return {table: set(re.findall(r"`(\w+)`", without_remarks(f"{key} {columns}"))) for table, key, columns in rows}


def test_the_documented_schema_is_the_one_a_server_writes(make_server: MakeServer) -> None:
    server = make_server(bot_id="schema")
    server.start()
    server.publish({"symbol": "BTC-USD", "price": 64_000.0})
    server.stop()
    assert server.database_file is not None
    with closing(sqlite3.connect(f"file:{server.database_file}?mode=ro", uri=True)) as db:
        tables = [name for (name,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
        written = {table: {row[1] for row in db.execute(f"PRAGMA table_info({table})")} for table in tables}
    documented = documented_schema()
    assert set(documented) == set(written)
    for table, columns in written.items():
        assert documented[table] == columns, (
            f"{table}: undocumented {sorted(columns - documented[table])}, "
            f"documented but absent {sorted(documented[table] - columns)}"
        )
