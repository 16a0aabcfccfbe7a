"""The integrity check of a session file when a dashboard reads it back: a
file its last run closed cleanly is read without one (a check reads every
page of the file), one whose last run ended without closing, or that has a
write-ahead log left beside it, is checked first."""

from __future__ import annotations

import sqlite3
import time
from collections.abc import Callable
from pathlib import Path

import pytest

from server_support import MakeServer, get_state
from store_support import read_rows
from velmaris.dashboard.server import DashboardServer

OLD_LOG_LINES = 20_000


def file_with_old_log_lines(make_server: MakeServer) -> tuple[Path, list[dict[str, int]]]:
    """A file a dashboard wrote and closed, with many old log lines added
    (in key order, so that the file's middle pages hold the oldest ones,
    which reading back never reaches)."""
    server = make_server()
    server.start()
    payloads = [{"n": n} for n in range(3)]
    for payload in payloads:
        server.publish(payload)
    server.stop()
    assert server.database_file is not None
    path = Path(server.database_file)
    connection = sqlite3.connect(path)
    with connection:
        connection.executemany(
            "INSERT INTO logs (seq, time, level, message, recorded_at) VALUES (?, 0, 'info', ?, ?)",
            ((seq, f"old line {seq} " + "x" * 300, time.time()) for seq in range(-OLD_LOG_LINES, 0)),
        )
    connection.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    connection.close()
    return path, payloads


def misreport_fragmentation(path: Path) -> None:
    """Damage only a check finds: a table leaf page in the middle of the
    file says it has free fragments it has not."""
    [(page_size,)] = read_rows(path, "PRAGMA page_size")
    data = bytearray(path.read_bytes())
    pages = len(data) // page_size
    leaf = next(page for page in range(pages // 2, pages) if data[page * page_size] == 0x0D)
    data[leaf * page_size + 7] ^= 0x3F
    path.write_bytes(bytes(data))


def end_uncleanly(path: Path) -> None:
    connection = sqlite3.connect(path)
    with connection:
        connection.execute("UPDATE runs SET clean = 0, ended_at = NULL")
    connection.close()


def leave_a_log(path: Path) -> None:
    Path(f"{path}-wal").write_bytes(b"")


LAST_ENDS: dict[str, tuple[Callable[[Path], None] | None, bool]] = {
    "clean-close": (None, False),
    "ended-without-closing": (end_uncleanly, True),
    "write-ahead-log-left": (leave_a_log, True),
}


@pytest.mark.parametrize("case", list(LAST_ENDS))
def test_a_file_is_checked_only_after_an_unclean_end(make_server: MakeServer, case: str) -> None:
    path, payloads = file_with_old_log_lines(make_server)
    prepare, checked = LAST_ENDS[case]
    if prepare is not None:
        prepare(path)
    misreport_fragmentation(path)
    server: DashboardServer = make_server()
    status = server.database_status()
    if checked:
        assert status["state"] == "failed" and "failed its integrity check" in str(status["warning"])
        return
    assert (status["state"], status["warning"]) == ("closed", None)
    server.start()
    assert get_state(server)["history"] == payloads
