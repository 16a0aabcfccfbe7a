"""Writes the documentation generated from the server's own declarations:

- docs/openapi.json, the OpenAPI document GET /api/openapi.json serves;
- the field tables of the rows in docs/dashboard.md, from the declared rows
  (``_stream.row_tables()``, their JSON fields);
- the schema table of the session database in docs/operations.md, from a
  freshly created database's ``PRAGMA table_info`` with each column's meaning
  from its row's declaration, or from STORE_COLUMNS below for the store's own.

    .venv/bin/python scripts/generate_docs.py [--check] [--docs DIR]

A generated part sits between ``<!-- generated: NAME (scripts/generate_docs.py) -->``
and ``<!-- end generated -->``; the rest of each file is left as written.
With --check nothing is written: it lists the files that differ and exits 1
if any does. A column with no meaning to give stops it with the reason.
Needs the built package (it imports velmaris.dashboard._stream).
"""

from __future__ import annotations

import argparse
import json
import re
import sqlite3
import sys
import tempfile
from contextlib import closing
from pathlib import Path
from typing import Any

from velmaris.dashboard import _stream

DOCS = Path(__file__).resolve().parents[1] / "docs"
END = "<!-- end generated -->"

# The rows each table of the session database stores, by their declared columns.
TABLE_ROWS: dict[str, tuple[str, ...]] = {
    "symbols": ("symbol",),
    "candles": ("candle",),
    "trades": ("trade",),
    "positions": ("position",),
    "account": ("account",),
    "logs": ("log",),
    "pnl": ("pnl",),
    "daily": ("daily",),
    "session": ("session", "message"),
}

# The columns the store keeps of its own, which no row declares.
ORDINAL = "order of first appearance"
RECORDED_AT = "when the row was last written: retention by age goes by it"
STORE_COLUMNS: dict[str, dict[str, str]] = {
    "meta": {"key": "the setting's name", "value": "`last_seq` is the last sequence number stored"},
    "runs": {
        "run": "the run's number, from 1",
        "started_at": "when its dashboard was made",
        "ended_at": "`NULL` while running; a run that never closed gets its `last_seen_at`",
        "last_seen_at": "its last batch",
        "first_seq": "the sequence number of its first payload",
        "last_seq": "of its last",
        "published": "its payloads",
        "clean": "1: closed by its dashboard, 0: ended otherwise",
    },
    "events": {
        "seq": "the payload's sequence number",
        "published_at": "when it was published",
        "run": "its run",
        "payload": "the payload's JSON",
    },
    "session": {"id": "always 1: one row"},
    "symbols": {"ordinal": ORDINAL},
    "candles": {"symbol": "the symbol", "tf": "`1s`, `1m`, `5m`, `1h`"},
    "trades": {"trade_id_is_number": "1 when the payload's `id` was a number"},
    "positions": {"ordinal": ORDINAL},
    "pnl": {"ordinal": ORDINAL},
    "chart_series": {
        "symbol": "the symbol",
        "kind": "`price`, `recent`",
        "stride": "one point kept of every stride",
        "skipped": "points taken since the last one kept",
        "points": "time and value pairs as little-endian float64; kept from a clean close to the next start only",
    },
}

JSON_TYPES = {
    "integer": "integer",
    "real": "number",
    "time": "number",
    "text": "string",
    "flag": "boolean",
    "json": "any JSON value",
    "day": "string (`YYYY-MM-DD`)",
    "trade_id": "string or number",
    "label": "string",
}


def cell(text: str) -> str:
    return text.replace("|", "\\|")


def json_type(field: dict[str, Any]) -> str:
    if field["choices"]:
        return " or ".join(f"`{json.dumps(choice)}`" for choice in field["choices"])
    return JSON_TYPES[field["type"]]


def rows_tables(rows: list[dict[str, Any]]) -> str:
    """A table per row of its JSON fields, in the order the JSON takes them."""
    parts: list[str] = []
    for row in rows:
        json_fields = [field for field in row["fields"] if "json" in field["places"]]
        parts.append(f"**`{row['name']}`**: {cell(row['doc'])}\n")
        parts.append("| Field | Type | Unit | May be absent | Meaning |\n|---|---|---|---|---|")
        for field in json_fields:
            absent = "`null`" if field["optional"] else ""
            parts.append(
                f"| `{field['name']}` | {json_type(field)} | {cell(field['unit'])} | {absent} | {cell(field['doc'])} |"
            )
        parts.append("")
    return "\n".join(parts).rstrip("\n")


def database_columns() -> dict[str, list[tuple[str, str, int]]]:
    """Table -> its (column, SQL type, key position) of a database made now."""
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "schema.sqlite3"
        _stream.store_rows(str(path))
        with closing(sqlite3.connect(f"file:{path}?mode=ro", uri=True)) as db:
            tables = [name for (name,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
            return {
                table: [(row[1], row[2], row[5]) for row in db.execute(f"PRAGMA table_info({table})")]
                for table in tables
            }


def described(table: str, name: str, sql_type: str, declared: dict[str, dict[str, Any]], own: dict[str, str]) -> str:
    """A column with its type and meaning: its field's doc where a row
    declares it, else the store's own description."""
    what = [sql_type]
    meaning = own.get(name)
    if name == "recorded_at":
        meaning = RECORDED_AT
    elif name in declared:
        field = declared[name]
        meaning = field["doc"]
        what += [field["unit"]] if field["unit"] else []
        what += ["`NULL` when absent"] if field["optional"] else []
    if meaning is None:
        raise SystemExit(f"{table}.{name}: no declaration and no description in STORE_COLUMNS")
    return f"`{name}` ({cell(', '.join(what))}: {cell(meaning)})"


def schema_table(rows: list[dict[str, Any]]) -> str:
    """The database's tables with their key and other columns, each column's
    meaning in parentheses."""
    by_name = {row["name"]: row for row in rows}
    lines = ["| Table | Key | Columns |", "|---|---|---|"]
    for table, columns in database_columns().items():
        declared: dict[str, dict[str, Any]] = {}
        for row in TABLE_ROWS.get(table, ()):
            for field in by_name[row]["fields"]:
                if "column" in field["places"]:
                    declared[field["column"]] = field
        own = STORE_COLUMNS.get(table, {})
        missing = set(declared) - {name for name, _, _ in columns}
        if missing:
            raise SystemExit(f"{table}: declared columns missing from the database: {sorted(missing)}")

        keys = sorted((position, name, sql_type) for name, sql_type, position in columns if position)
        key = ", ".join(described(table, name, sql_type, declared, own) for _, name, sql_type in keys)
        others = ", ".join(
            described(table, name, sql_type, declared, own) for name, sql_type, position in columns if not position
        )
        lines.append(f"| `{table}` | {key} | {others} |")
    return "\n".join(lines)


def with_generated(text: str, name: str, content: str, path: Path) -> str:
    begin = f"<!-- generated: {name} (scripts/generate_docs.py) -->"
    pattern = re.compile(re.escape(begin) + r"\n.*?" + re.escape(END), re.DOTALL)
    if not pattern.search(text):
        raise SystemExit(f"{path}: no {begin} ... {END}")
    return pattern.sub(lambda _: f"{begin}\n{content}\n{END}", text, count=1)


def generated(docs: Path) -> dict[Path, str]:
    """Each generated file's path and the text it should hold."""
    rows = json.loads(_stream.row_tables())["rows"]
    openapi = json.dumps(json.loads(_stream.openapi_document()), indent=2, ensure_ascii=False) + "\n"
    dashboard = docs / "dashboard.md"
    operations = docs / "operations.md"
    return {
        docs / "openapi.json": openapi,
        dashboard: with_generated(dashboard.read_text(encoding="utf-8"), "rows", rows_tables(rows), dashboard),
        operations: with_generated(operations.read_text(encoding="utf-8"), "schema", schema_table(rows), operations),
    }


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--check", action="store_true", help="write nothing; exit 1 if a file differs")
    parser.add_argument("--docs", type=Path, default=DOCS, help="the docs directory (default: %(default)s)")
    args = parser.parse_args(argv)
    stale = []
    for path, text in generated(args.docs).items():
        if path.exists() and path.read_text(encoding="utf-8") == text:
            continue
        stale.append(path)
        if not args.check:
            path.write_text(text, encoding="utf-8")
    for path in stale:
        print(f"{'differs' if args.check else 'wrote'}: {path}")
    return 1 if args.check and stale else 0


if __name__ == "__main__":
    sys.exit(main())
