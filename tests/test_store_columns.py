"""The session database's columns against the rows' declarations: every
table the declared rows are written into has exactly their columns (the
fields placed in "column", by column name) and the store's own, with the
SQL type of each field's type and NOT NULL exactly when the field is not
optional. A field added to a row without a migration, or a migration that
leaves a declared column out, fails here. And an absent value is NULL in
the file and absent again when read back."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import pytest

from store_support import read_rows
from velmaris.dashboard.server import database_file_name

# The columns the store writes beside the declared ones: (SQL type, NOT NULL).
STORE_OWN = {
    "id": ("INTEGER", True),  # the session's one row
    "ordinal": ("INTEGER", True),  # a keyed row's place in the summary
    "recorded_at": ("REAL", True),
    "symbol": ("TEXT", True),  # a candle's symbol and timeframe, from its CandleRow
    "tf": ("TEXT", True),
    "trade_id_is_number": ("INTEGER", True),
}

# Each table the declared rows go into: its rows (True: a row written into
# a database row another one made, so its columns may be NULL) and the
# store's own columns.
TABLES = [
    ("session", {"session": False, "message": True}, ("id", "recorded_at")),
    ("symbols", {"symbol": False}, ("ordinal", "recorded_at")),
    ("candles", {"candle": False}, ("symbol", "tf", "recorded_at")),
    ("positions", {"position": False}, ("ordinal", "recorded_at")),
    ("pnl", {"pnl": False}, ("ordinal", "recorded_at")),
    ("daily", {"daily": False}, ("recorded_at",)),
    ("trades", {"trade": False}, ("trade_id_is_number", "recorded_at")),
    ("account", {"account": False}, ("recorded_at",)),
    ("logs", {"log": False}, ("recorded_at",)),
]

SQL_TYPES = {
    "integer": "INTEGER",
    "real": "REAL",
    "time": "REAL",
    "text": "TEXT",
    "flag": "INTEGER",
    "json": "TEXT",
    "day": "TEXT",
    "trade_id": "TEXT",
}
# Times kept in whole seconds (an integer member): INTEGER, as a JSON integer.
WHOLE_SECONDS = {("candle", "start")}


def declared_rows() -> dict[str, list[dict[str, Any]]]:
    from velmaris.dashboard._stream import row_tables

    return {row["name"]: row["fields"] for row in json.loads(row_tables())["rows"]}


@pytest.fixture(scope="module")
def fresh_database(tmp_path_factory: pytest.TempPathFactory) -> Path:
    from velmaris.dashboard._stream import store_rows

    path = tmp_path_factory.mktemp("columns") / database_file_name("columns")
    store_rows(path)
    return path


def test_every_declared_row_is_written_into_a_table() -> None:
    stored = {name for _, rows, _ in TABLES for name in rows}
    with_columns = {name for name, row in declared_rows().items() if any("column" in f["places"] for f in row)}
    assert with_columns == stored


@pytest.mark.parametrize(("table", "rows", "own"), TABLES, ids=[table for table, _, _ in TABLES])
def test_a_tables_columns_are_its_rows_declared_columns(
    fresh_database: Path, table: str, rows: dict[str, bool], own: tuple[str, ...]
) -> None:
    declared = declared_rows()
    expected = {name: STORE_OWN[name] for name in own}
    for row, maybe_absent in rows.items():
        for field in declared[row]:
            if "column" not in field["places"]:
                continue
            sql_type = "INTEGER" if (row, field["name"]) in WHOLE_SECONDS else SQL_TYPES[field["type"]]
            assert field["column"] not in expected, f"{table}.{field['column']} declared twice"
            expected[field["column"]] = (sql_type, not field["optional"] and not maybe_absent)
    # A primary key's column can be no NULL, whether or not it says NOT NULL.
    found = {
        name: (sql_type, bool(not_null) or pk > 0)
        for _, name, sql_type, not_null, _, pk in read_rows(fresh_database, f"PRAGMA table_info({table})")
    }
    assert found == expected


def stored(tmp_path: Path, *payloads: bytes) -> tuple[Path, dict[str, Any], dict[str, Any]]:
    """A summary of ``payloads`` written into a new file: the file, the
    summary's rows and what the file gives back."""
    from velmaris.dashboard._stream import Aggregator, store_rows

    aggregator = Aggregator("columns", started_at=1_714_564_800.0)
    for seq, payload in enumerate(payloads, start=1):
        aggregator.add(payload, seq, 1_714_564_800.0 + seq)
    path = tmp_path / database_file_name("columns")
    rows = aggregator.dump()
    return path, rows, store_rows(path, rows)["summary"]


@pytest.mark.parametrize(
    ("payload", "query", "row"),
    [
        (
            b'{"note": "' + b"x" * 20_000 + b'"}',
            "SELECT message_bytes > 16384, message_payload FROM session",
            (1, None),
        ),
        (b"{not json", "SELECT message_bytes, message_payload FROM session", (9, None)),
        (
            b'{"symbol": "BTC-USD", "side": "long"}',
            "SELECT updates, first, last_time, latest FROM symbols",
            (1, None, None, '{"symbol": "BTC-USD", "side": "long"}'),
        ),
        (b'{"kind": "account", "equity": 5.0}', "SELECT equity, balance, realised_pnl FROM account", (5.0, None, None)),
    ],
    ids=["message-too-large", "message-unreadable", "symbol-without-price", "account-without-balance"],
)
def test_absent_values_are_null_and_come_back_absent(
    tmp_path: Path, payload: bytes, query: str, row: tuple[Any, ...]
) -> None:
    path, rows, back = stored(tmp_path, payload)
    assert read_rows(path, query) == [row]
    for key in ("message", "symbols", "account", "equity"):
        assert back[key] == rows[key]
