"""The summary stream's merge, written as a page applies it: a delta's values
are absolute, keyed rows are upserted by their key, appended items are added
by seq and trimmed to what the summary shows, singletons are replaced. Tests
apply deltas with it and compare the result with the server's own document."""

from __future__ import annotations

from typing import Any

COUNTERS = ("seq", "payloads", "unreadable", "symbols_dropped", "symbols_not_kept", "trade_count", "late_dropped")
KEYED = {"symbols": "symbol", "positions": "symbol", "pnl": "symbol"}
APPENDED = {"trades": "trades", "logs": "log_lines"}  # the limit each is trimmed to
REPLACED = ("account", "message", "figures", "runs", "critical")
TIMEFRAMES = ("1s", "1m", "5m", "1h")
DOCUMENT_FIELDS = ("seq", "published", "last_published_at", "running", "clients", "liveness")


def upsert(rows: list[dict[str, Any]], changed: list[dict[str, Any]], key: str) -> None:
    at = {row[key]: index for index, row in enumerate(rows)}
    for row in changed:
        if row[key] in at:
            rows[at[row[key]]] = row
        else:
            at[row[key]] = len(rows)
            rows.append(row)


def apply_summary_delta(summary: dict[str, Any], delta: dict[str, Any]) -> None:
    """Merges one delta (the "summary" member of an ``event: summary``) into a summary."""
    limits = summary["limits"]
    for key in COUNTERS:
        summary[key] = delta[key]
    for name, key in KEYED.items():
        upsert(summary[name], delta.get(name, []), key)
    upsert(summary["daily"], delta.get("daily", []), "day")
    summary["daily"] = sorted(summary["daily"], key=lambda row: row["day"])[-limits["days"] :]
    for name, limit in APPENDED.items():
        held = summary[name][-1]["seq"] if summary[name] else 0
        summary[name] = (summary[name] + [item for item in delta.get(name, []) if item["seq"] > held])[-limits[limit] :]
    if "equity" in delta:
        equity = delta["equity"]
        points = equity["points"] if equity.get("reset") else summary["equity"]["points"] + equity["points"]
        summary["equity"] = {"stride": equity["stride"], "skipped": equity["skipped"], "points": points}
    for name in REPLACED:
        if name in delta:
            summary[name] = delta[name]
    shown = summary["candles"]["shown"]
    for symbol, frames in delta.get("candles", {}).items():
        books = summary["candles"]["symbols"].setdefault(symbol, {tf: [] for tf in TIMEFRAMES})
        for tf, candles in frames.items():
            by_start = {candle[0]: candle for candle in books[tf]}
            by_start.update((candle[0], candle) for candle in candles)
            books[tf] = [by_start[start] for start in sorted(by_start)][-shown:]


def apply_delta(document: dict[str, Any], delta: dict[str, Any]) -> bool:
    """Merges one ``event: summary`` into a page document; False (and nothing
    changes) if the document is as new already."""
    if delta["seq"] <= document["seq"]:
        return False
    assert delta["from"] <= document["seq"], "a delta was missed"
    for key in DOCUMENT_FIELDS:
        document[key] = delta[key]
    apply_summary_delta(document["summary"], delta["summary"])
    return True
