"""A bot killed at random moments: what its session database keeps.

    python bench/store_kill.py [--kills 20] [--rate 1000] [--longest 12] [--seed N]

Each round starts a bot process (a server of its default settings, the
database on) that publishes the demo's market (bench/cost_store.py's
``market``) in real time at ``--rate`` payloads/s, and sends it SIGKILL at a
random moment up to ``--longest`` seconds after it started publishing. Before
it publishes a trade, a log line or an account point, the bot appends the
payload's kind and time to a file of its own (with one write() each, so the
kill cannot lose it). After each kill: SQLite's ``PRAGMA integrity_check`` of
the file, and every trade, log line and account point published more than a
second before the kill looked up in its table (by its time). Reported: the
rounds, the kept file's checks, the trader's record lost (goal: none older
than a second), and how old the newest stored event was at the kill (the
events and the summary's keyed rows are a snapshot, up to 10 s old). The
next round's bot opens the file as the kill left it.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

TABLES = {"trade": "trades", "log": "logs", "account": "account"}


def child(log_dir: str, rate: float, record: str) -> int:
    from cost_store import market
    from velmaris.dashboard.server import DashboardServer

    server = DashboardServer(
        bot_id="kill-bench", symbols=[], host="127.0.0.1", port=0, log_level="warning", log_dir=log_dir
    )
    server.start()
    fd = os.open(record, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    print(json.dumps({"ready": True}), flush=True)
    started = time.monotonic()
    for at, payload in market(rate):
        delay = started + at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        payload["time"] = time.time()
        if payload.get("kind") in TABLES:
            os.write(fd, (json.dumps([payload["kind"], payload["time"]]) + "\n").encode())
        server.publish(payload)
    return 0


def check(path: Path, record: Path, killed_at: float) -> dict[str, Any]:
    connection = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5)
    try:
        verdict = connection.execute("PRAGMA integrity_check").fetchone()[0]
        kept = {
            kind: {row[0] for row in connection.execute(f"SELECT time FROM {table}")} for kind, table in TABLES.items()
        }
        newest_event = connection.execute("SELECT max(published_at) FROM events").fetchone()[0]
    finally:
        connection.close()
    due = lost = 0
    for line in record.read_text(encoding="utf-8").splitlines():
        kind, at = json.loads(line)
        if at < killed_at - 1.0:
            due += 1
            lost += at not in kept[kind]
    record.unlink()
    return {
        "integrity": verdict,
        "record_due": due,
        "record_lost": lost,
        "newest_event_age_s": None if newest_event is None else killed_at - newest_event,
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kills", type=int, default=20)
    parser.add_argument("--rate", type=float, default=1000.0, help="payloads/s of the demo's market")
    parser.add_argument("--longest", type=float, default=12.0, help="latest kill, seconds after publishing began")
    parser.add_argument("--seed", type=int, default=int.from_bytes(os.urandom(4), "little"))
    parser.add_argument("--child", nargs=3, metavar=("LOG_DIR", "RATE", "RECORD"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args.child[0], float(args.child[1]), args.child[2])
    chance = random.Random(args.seed)
    moments = [chance.uniform(0.2, args.longest) for _ in range(args.kills)]
    results = []
    with tempfile.TemporaryDirectory() as scratch:
        log_dir, record = Path(scratch) / "logs", Path(scratch) / "record.jsonl"
        path = log_dir / "dashboard-kill-bench.sqlite3"
        for kill, moment in enumerate(moments):
            bot = subprocess.Popen(
                [sys.executable, __file__, "--child", str(log_dir), str(args.rate), str(record)],
                stdout=subprocess.PIPE,
                text=True,
            )
            assert bot.stdout is not None
            if not bot.stdout.readline():
                raise RuntimeError("the bot did not start")
            time.sleep(moment)
            killed_at = time.time()
            bot.send_signal(signal.SIGKILL)
            bot.wait(timeout=30)
            result = {"kill": kill, "moment_s": moment, **check(path, record, killed_at)}
            results.append(result)
            age = result["newest_event_age_s"]
            print(
                f"kill {kill:2d} at {moment:5.2f} s: {result['integrity']}, trader's record lost "
                f"{result['record_lost']} of {result['record_due']}, newest event "
                f"{'none' if age is None else f'{age:.2f} s'} old",
                flush=True,
            )
    sound = all(r["integrity"] == "ok" for r in results)
    lost = sum(r["record_lost"] for r in results)
    print(
        f"seed {args.seed}: {len(results)} kills at {args.rate:g} payloads/s, files sound: {sound}, "
        f"trader's record published over 1 s before a kill and lost: {lost}"
    )
    return 0 if sound and lost == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
