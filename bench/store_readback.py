"""How long a bot's thread waits for its session database to be read back
from a large file, after a clean close and after an unclean end.

    python bench/store_readback.py [--megabytes 960] [--repeats 3] [--keep DIR]

Builds a session file of about ``--megabytes`` (a dashboard writes its
schema and a few payloads, then SQLite itself adds old log lines in one
statement: seconds, not the hours of market a real file takes), under the
default retention limit of 1 GiB so that nothing is trimmed meanwhile. Then,
each in a fresh process, the time ``DashboardServer(...)`` takes to be made
(the read-back) and the time ``start_dashboard(...)`` takes (made and
started): once with the last run ended cleanly, once with it marked as
having ended without closing (as a killed bot leaves it). The file is in
the page cache, as it is for a bot restarted at once; a cold cache adds the
disk's time to read what is read.
"""

from __future__ import annotations

import argparse
import json
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

BOT_ID = "readback-bench"
LOG_LINE_CHARS = 400  # one old log line's message

CHILD = """
import json, os, sys, time
from velmaris.dashboard import start_dashboard
from velmaris.dashboard.server import DashboardServer

log_dir, what = sys.argv[1], sys.argv[2]

class Trader:
    bot_id = sys.argv[3]
    symbols = ["BTC-USD"]

began = time.perf_counter()
if what == "made":
    server = DashboardServer(bot_id=Trader.bot_id, symbols=Trader.symbols, port=0, log_dir=log_dir)
else:
    os.chdir(os.path.dirname(log_dir))  # start_dashboard logs to logs/ there
    server = start_dashboard(Trader(), port=0, auto_open=False)
took = time.perf_counter() - began
state = (server.server if what == "started" else server).database_status()["state"]
server.close() if what == "started" else server.stop()
print(json.dumps({"seconds": took, "state": state}))
"""


def build_file(log_dir: Path, megabytes: float) -> Path:
    """A dashboard's session file of about ``megabytes``, closed cleanly."""
    from velmaris.dashboard.server import DashboardServer

    server = DashboardServer(bot_id=BOT_ID, symbols=["BTC-USD"], port=0, log_dir=log_dir)
    server.start()
    for n in range(200):
        server.publish({"symbol": "BTC-USD", "price": 100.0 + n % 17, "volume": 1.0})
    server.stop()
    path = server.database_file
    assert path is not None
    del server
    connection = sqlite3.connect(path)
    connection.execute("PRAGMA synchronous = OFF")
    page_size = connection.execute("PRAGMA page_size").fetchone()[0]
    # Older than every payload (negative seq), recent enough for retention;
    # added a chunk at a time until the file is that large.
    rows, chunk = 0, 20_000
    while connection.execute("PRAGMA page_count").fetchone()[0] * page_size < megabytes * 1024**2:
        connection.execute(
            """WITH RECURSIVE n(i) AS (SELECT :first UNION ALL SELECT i + 1 FROM n WHERE i < :last)
               INSERT INTO logs (seq, time, level, message, recorded_at)
               SELECT -i, :now - 3600, 'info', hex(randomblob(:half)), :now FROM n""",
            {"first": rows + 1, "last": rows + chunk, "now": time.time(), "half": LOG_LINE_CHARS // 2},
        )
        rows += chunk
    connection.commit()
    connection.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    connection.close()
    return path


def mark_last_run(path: Path, clean: bool) -> None:
    connection = sqlite3.connect(path)
    with connection:
        connection.execute(
            "UPDATE runs SET clean = :clean, ended_at = CASE WHEN :clean THEN last_seen_at END "
            "WHERE run = (SELECT max(run) FROM runs)",
            {"clean": int(clean)},
        )
    connection.close()


def measure(log_dir: Path, what: str) -> dict[str, Any]:
    command = [sys.executable, "-c", CHILD, str(log_dir), what, BOT_ID]
    completed = subprocess.run(command, capture_output=True, text=True, timeout=300, check=False)
    if completed.returncode != 0:
        raise RuntimeError(f"the {what} run failed:\n{completed.stderr}")
    result = dict(json.loads(completed.stdout.splitlines()[-1]))
    if result["state"] != "persisting" if what == "started" else result["state"] != "closed":
        raise RuntimeError(f"the {what} run found the database {result['state']}:\n{completed.stderr}")
    return result


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--megabytes", type=float, default=960.0, help="size of the session file (default 960)")
    parser.add_argument("--repeats", type=int, default=3, help="fresh processes per figure (default 3)")
    parser.add_argument("--keep", type=Path, help="build the file in this directory and leave it there")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        log_dir = (args.keep or Path(scratch)) / "logs"
        path = build_file(log_dir, args.megabytes)
        print(f"session file: {path.stat().st_size / 1024**2:.0f} MiB")
        print(f"{'last run':>9} {'call':>17} {'median ms':>10} {'min ms':>8}")
        for clean in (True, False):
            for what, call in (("made", "DashboardServer()"), ("started", "start_dashboard()")):
                times = []
                for _ in range(args.repeats):
                    mark_last_run(path, clean)
                    times.append(measure(log_dir, what)["seconds"] * 1000)
                name = "clean" if clean else "unclean"
                print(f"{name:>9} {call:>17} {statistics.median(times):>10.1f} {min(times):>8.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
