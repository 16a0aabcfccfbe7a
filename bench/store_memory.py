"""Resident memory of a bot that publishes as fast as it can, with the
session database on and off.

    python bench/store_memory.py [--seconds 30] [--threads 8]

Each mode runs in a child process of its own (so neither inherits the
other's heap): a started server of its default settings, then ``--threads``
Python threads calling ``publish()`` in a tight loop for ``--seconds``, a
mix of ticks with a trade, an account point and a log line among them. The
child reports its peak resident memory (``VmHWM``) before and after the
publishing, and how many payloads it published; the database's figure is
its peak above the run with the database off. Goal: at most 64 MB above.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
import threading
import time
from typing import Any

GOAL_MB = 64.0


def peak_rss_mb() -> float:
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def payload(n: int, now: float) -> dict[str, Any]:
    """Mostly ticks; one payload in 50 a trade, an account point or a log line."""
    kind = n % 50
    if kind == 10:
        return {"kind": "trade", "symbol": "BTC-USD", "side": "buy", "qty": 0.5, "price": 100.0 + n % 7, "time": now}
    if kind == 20:
        return {"kind": "account", "equity": 10_000.0 + n % 500, "balance": 9_000.0, "time": now}
    if kind == 30:
        return {"kind": "log", "level": "info", "message": f"order {n} filled", "time": now}
    return {"symbol": "BTC-USD", "price": 100.0 + (n * 7919 % 200) / 10, "volume": 0.1 * (n % 9), "time": now}


def child(persistence: bool, seconds: float, threads: int) -> dict[str, Any]:
    from velmaris.dashboard.server import DashboardServer

    server_type = type("BenchServer", (DashboardServer,), {"persistence": persistence})
    with tempfile.TemporaryDirectory() as log_dir:
        server = server_type(bot_id="memory-bench", symbols=["BTC-USD"], port=0, log_dir=log_dir)
        server.start()
        before = peak_rss_mb()
        deadline = time.monotonic() + seconds
        counts = [0] * threads

        def publisher(index: int) -> None:
            publish, n = server.publish, 0
            while time.monotonic() < deadline:
                for _ in range(100):
                    publish(payload(n, time.time()))
                    n += 1
            counts[index] = n

        workers = [threading.Thread(target=publisher, args=(i,)) for i in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        after = peak_rss_mb()
        status = server.database_status()
        server.stop()
    return {
        "published": sum(counts),
        "peak_before_mb": before,
        "peak_mb": after,
        "state": status["state"],
        "batches": status["batches"],
        "written_events": status["events"],
    }


def run_child(persistence: bool, seconds: float, threads: int) -> dict[str, Any]:
    command = [sys.executable, __file__, "--child", "on" if persistence else "off"]
    command += ["--seconds", str(seconds), "--threads", str(threads)]
    completed = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 120, check=False)
    if completed.returncode != 0:
        raise RuntimeError(f"the {'on' if persistence else 'off'} run failed:\n{completed.stderr}")
    return dict(json.loads(completed.stdout.splitlines()[-1]))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=30.0, help="how long the threads publish (default 30)")
    parser.add_argument("--threads", type=int, default=8, help="publishing threads (default 8)")
    parser.add_argument("--child", choices=("on", "off"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child is not None:
        print(json.dumps(child(args.child == "on", args.seconds, args.threads)))
        return 0
    off = run_child(False, args.seconds, args.threads)
    on = run_child(True, args.seconds, args.threads)
    print(f"{args.threads} threads publishing for {args.seconds:g} s")
    print(f"{'database':>9} {'published':>11} {'peak RSS MB':>12} {'growth MB':>10} {'batches':>8}")
    for name, run in (("off", off), ("on", on)):
        growth = run["peak_mb"] - run["peak_before_mb"]
        print(f"{name:>9} {run['published']:>11} {run['peak_mb']:>12.1f} {growth:>10.1f} {run['batches']:>8}")
    above = on["peak_mb"] - off["peak_mb"]
    verdict = "ok" if above <= GOAL_MB else "over the goal"
    print(f"peak with the database on: {above:+.1f} MB against off (goal <= {GOAL_MB:g} MB): {verdict}")
    return 0 if above <= GOAL_MB else 1


if __name__ == "__main__":
    sys.exit(main())
