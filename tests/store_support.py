"""Helpers for the session database tests: a bot in its own process that
publishes with persistence on (run as a script), reading a database file
with Python's sqlite3, and small file systems mounted for a test.

    python tests/store_support.py LOG_DIR BOT_ID COUNT RATE [options]

The bot prints one JSON line when it serves ({"url", "first_seq", "pid"}),
publishes COUNT payloads at RATE per second (COUNT 0: until killed), prints
{"done": last_seq} and closes its dashboard. Options:

    --market        every kind of payload (market_payload) instead of {"n", "t", "pad"}
    --idle          publish nothing
    --history N     the server's history limit (its events table keeps as many)
    --report        before closing, print {"documents": ...} (documents_of: what it serves)
    --wait          before closing, wait for a line on standard input
    --kill-self     end with os._exit instead of closing
"""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import time
import urllib.request
from collections.abc import Iterator
from pathlib import Path
from typing import Any

STORE_SUPPORT = Path(__file__)
SYMBOLS = ("BTC-USD", "ETH-USD", "SOL-USD")
TIMEFRAMES = ("1s", "1m", "5m", "1h")


#: What every warning about the session database starts with.
DATABASE_WARNING = "the session database "


def written(server: Any, seq: int, timeout: float = 5.0) -> bool:
    """Whether the server's writer has written everything up to ``seq`` (waits)."""
    from server_support import wait_until

    return wait_until(lambda: int(server.database_status()["written_seq"]) >= seq, timeout)


def database_warnings(log_dir: Path) -> list[str]:
    text = (log_dir / "dashboard.log").read_text(encoding="utf-8")
    return [line for line in text.splitlines() if DATABASE_WARNING in line]


def open_file_targets(pid: str) -> list[str]:
    """What a process's descriptors point at (run in a child as a script too)."""
    import os

    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            found.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass  # the directory's own descriptor, closed meanwhile
    return found


def read_rows(path: Path, sql: str, parameters: tuple[Any, ...] = ()) -> list[tuple[Any, ...]]:
    """Rows of one query, on a read-only connection of its own (as a user's
    shell or pandas would read the file while the bot runs)."""
    connection = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5)
    try:
        return connection.execute(sql, parameters).fetchall()
    finally:
        connection.close()


def integrity(path: Path) -> str:
    return str(read_rows(path, "PRAGMA integrity_check")[0][0])


def stored_events(path: Path) -> list[tuple[int, Any]]:
    return [(seq, json.loads(payload)) for seq, payload in read_rows(path, "SELECT seq, payload FROM events ORDER BY seq")]


def market_payload(n: int, now: float) -> dict[str, Any]:
    """Payload ``n`` of a small market over three symbols, dated ``now``:
    mostly ticks (with volume), and trades, positions, account points, log
    lines and plain messages among them."""
    symbol = SYMBOLS[n % 3]
    price = 100.0 * (n % 3 + 1) + (n * 7919 % 200) / 10
    kind = n % 20
    if kind == 4:
        return {"kind": "trade", "symbol": symbol, "side": "buy" if n % 40 < 20 else "sell", "qty": 0.5 + n % 3,
                "price": price, "fee": 0.01 * (n % 5), "id": f"t{n}" if n % 3 else n, "time": now}
    if kind == 9:
        return {"kind": "position", "symbol": symbol, "qty": float(n % 7 - 3), "avg_price": price - 1, "time": now}
    if kind == 14:
        return {"kind": "account", "equity": 10_000 + (n * 31 % 500) - 250, "balance": 9_000.0, "time": now}
    if kind == 19:
        level = ("info", "warning", "error")[n % 3]
        return {"kind": "log", "level": level, "message": f"order {n} {level} ü", "time": now}
    if n % 97 == 1:
        return {"note": f"rebalanced {n}", "time": now}
    return {"symbol": symbol, "price": price, "volume": 0.1 * (n % 9), "time": now}


def documents_of(url: str) -> dict[str, Any]:
    """What a server serves at ``url``: /api/summary, /api/state and the
    candles of every symbol and timeframe."""

    def get(path: str) -> Any:
        with urllib.request.urlopen(url.rstrip("/") + path, timeout=10) as response:
            return json.loads(response.read())

    return {
        "summary": get("/api/summary"),
        "state": get("/api/state"),
        "candles": {f"{s}/{tf}": get(f"/api/candles?symbol={s}&tf={tf}&limit=100000") for s in SYMBOLS for tf in TIMEFRAMES},
    }


def start_bot(log_dir: Path, bot_id: str, count: int, rate: float, *extra: str) -> tuple[subprocess.Popen[str], dict[str, Any]]:
    """A bot process serving and publishing; returns it with its first line."""
    process = subprocess.Popen(
        [sys.executable, str(STORE_SUPPORT), str(log_dir), bot_id, str(count), str(rate), *extra],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert process.stdout is not None
    line = process.stdout.readline()
    if not line:
        process.kill()
        _, err = process.communicate(timeout=10)
        raise AssertionError(f"the bot did not start: {err}")
    return process, json.loads(line)


@contextlib.contextmanager
def mounted_tmpfs(where: Path, size: str) -> Iterator[Path]:
    """A tmpfs of ``size`` at ``where`` for the test (needs root); skips the
    test with the reason when mounting is not allowed here."""
    import pytest

    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    if shutil.which("mount") is None or shutil.which("umount") is None:
        pytest.skip("mount and umount are not installed")
    where.mkdir(parents=True, exist_ok=True)
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", str(where)],
                            capture_output=True, text=True)
    if result.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {result.stderr.strip()}")
    try:
        yield where
    finally:
        subprocess.run(["umount", "-l", str(where)], check=False)


def remount_read_only(where: Path) -> None:
    subprocess.run(["mount", "-o", "remount,ro", str(where)], check=True)


def _option(argv: list[str], name: str) -> str | None:
    return argv[argv.index(name) + 1] if name in argv else None


def _bot(argv: list[str]) -> int:
    from velmaris.dashboard.server import DashboardServer

    log_dir, bot_id, count, rate = argv[0], argv[1], int(argv[2]), float(argv[3])
    history = _option(argv, "--history")
    settings = {} if history is None else {"history_limit": int(history), "history_bytes": 256 << 20}
    server = type("Bot", (DashboardServer,), settings)(bot_id=bot_id, symbols=list(SYMBOLS), port=0, log_dir=log_dir)
    server.start()
    first_seq = server._core.runs[-1]["first_seq"]
    print(json.dumps({"url": server.url, "first_seq": first_seq, "pid": os.getpid()}), flush=True)
    interval = 1.0 / rate
    next_at = time.monotonic()
    n = 0
    while "--idle" not in argv and (count == 0 or n < count):
        now = time.time()
        server.publish(market_payload(n, now) if "--market" in argv else {"n": n, "t": now, "pad": "x" * 200})
        n += 1
        next_at += interval
        delay = next_at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    print(json.dumps({"done": first_seq + n - 1}), flush=True)
    if "--report" in argv:
        assert server.url is not None
        print(json.dumps({"documents": documents_of(server.url)}), flush=True)
    if "--wait" in argv:
        sys.stdin.readline()
    if "--kill-self" in argv:
        os._exit(0)
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(_bot(sys.argv[1:]))
