"""Helpers for the session database tests: a bot in its own process that
publishes with persistence on (run as a script), reading a database file
with Python's sqlite3, and small file systems mounted for a test.

    python tests/store_support.py LOG_DIR BOT_ID COUNT RATE [--kill-self]

The bot prints one JSON line when it serves ({"url", "first_seq", "pid"}),
publishes COUNT payloads ({"n", "t"}: t is the wall time of the publish) at
RATE per second (COUNT 0: until killed), prints {"done": last_seq} and
closes its dashboard (or, with --kill-self, ends with os._exit, no close).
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
from collections.abc import Iterator
from pathlib import Path
from typing import Any

STORE_SUPPORT = Path(__file__)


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


def start_bot(log_dir: Path, bot_id: str, count: int, rate: float, *extra: str) -> tuple[subprocess.Popen[str], dict[str, Any]]:
    """A bot process serving and publishing; returns it with its first line."""
    process = subprocess.Popen(
        [sys.executable, str(STORE_SUPPORT), str(log_dir), bot_id, str(count), str(rate), *extra],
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


def _bot(argv: list[str]) -> int:
    from velmaris.dashboard.server import DashboardServer

    log_dir, bot_id, count, rate = argv[0], argv[1], int(argv[2]), float(argv[3])
    kill_self = "--kill-self" in argv
    server = DashboardServer(bot_id=bot_id, symbols=["BTC-USD"], port=0, log_dir=log_dir)
    server.start()
    first_seq = server._core.runs[-1]["first_seq"]
    print(json.dumps({"url": server.url, "first_seq": first_seq, "pid": os.getpid()}), flush=True)
    interval = 1.0 / rate
    next_at = time.monotonic()
    n = 0
    while count == 0 or n < count:
        server.publish({"n": n, "t": time.time(), "pad": "x" * 200})
        n += 1
        next_at += interval
        delay = next_at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    print(json.dumps({"done": first_seq + n - 1}), flush=True)
    if kill_self:
        os._exit(0)
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(_bot(sys.argv[1:]))
