"""Bytes the session database's writer thread writes per hour, at 10, 100
and 1,000 payloads/s of the demo's market.

    python bench/store_writes.py [--seconds 40] [--rates 10,100,1000] [--json out.json]

For each rate, a fresh server (its default settings, the database on) gets
the demo's market (bench/cost_store.py's ``market``: price ticks over its 3
symbols with volume, 2 trades/s each with its position and log line, 1
warning/s, 0.2 errors/s, the positions and the account every half second)
published in real time for ``--seconds``. The writer thread's ``wchar``
(bytes it handed to write()) and ``write_bytes`` (bytes it sent towards
storage) come from its /proc task file; the first 5 seconds are left out
(the event table filling up to the history's bound), the rest scaled to an
hour. Also given: the payloads' own JSON bytes per hour, the ratio of the
two, and the file's bytes in use per hour. Goals: at most 0.16 GB/h at
1,000/s and 20 MB/h at 10/s (of ``wchar``, which counts every byte whether
the page cache or the disk takes it).
"""

from __future__ import annotations

import argparse
import json
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

from cost_store import WRITER, in_use, market, thread_io

WARM_SECONDS = 5.0
GOALS = {10.0: 20e6, 1000.0: 0.16e9}


def measure(rate: float, seconds: float, log_dir: str) -> dict[str, Any]:
    from velmaris.dashboard.server import DashboardServer

    server = DashboardServer(
        bot_id=f"writes-{rate:g}", symbols=[], host="127.0.0.1", port=0, log_level="warning", log_dir=log_dir
    )
    server.start()
    database = server.database_file
    payload_bytes = 0
    started = time.monotonic()
    measured_from = before = None
    bytes_before = 0
    try:
        for at, payload in market(rate):
            if at >= seconds:
                break
            delay = started + at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if measured_from is None and at >= WARM_SECONDS:
                measured_from, before = time.monotonic(), thread_io(WRITER)
                bytes_before = in_use(database)["bytes"]
            payload["time"] = time.time()
            text = json.dumps(payload)
            if measured_from is not None:
                payload_bytes += len(text)
            server.publish(text)
        # Everything up to here reaches the writer; the time it waits counts.
        time.sleep(1.0)
        assert measured_from is not None and before is not None
        elapsed = time.monotonic() - measured_from
        after = thread_io(WRITER)
        bytes_after = in_use(database)["bytes"]
    finally:
        server.stop()
    per_hour = 3600 / elapsed
    wchar = (after["wchar"] - before["wchar"]) * per_hour
    return {
        "rate": rate,
        "seconds": elapsed,
        "writer_wchar_per_hour": wchar,
        "writer_write_bytes_per_hour": (after["write_bytes"] - before["write_bytes"]) * per_hour,
        "payload_bytes_per_hour": payload_bytes * per_hour,
        "wchar_per_payload_byte": wchar / max(1, payload_bytes * per_hour),
        "file_growth_per_hour": (bytes_after - bytes_before) * per_hour,
        "goal_per_hour": GOALS.get(rate),
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=40.0, help="market published per rate (5 s of it warm-up)")
    parser.add_argument("--rates", default="10,100,1000", help="payloads/s, comma-separated")
    parser.add_argument("--json", type=Path, help="also write the figures here")
    args = parser.parse_args()
    if args.seconds <= WARM_SECONDS + 1:
        parser.error(f"--seconds must exceed the {WARM_SECONDS:g} s warm-up")
    results = []
    with tempfile.TemporaryDirectory() as log_dir:
        for rate in (float(r) for r in args.rates.split(",")):
            result = measure(rate, args.seconds, str(Path(log_dir) / f"rate-{rate:g}"))
            results.append(result)
            goal = result["goal_per_hour"]
            verdict = (
                ""
                if goal is None
                else (
                    "  (goal met)"
                    if result["writer_wchar_per_hour"] <= goal
                    else f"  (goal {goal / 1e6:g} MB/h missed)"
                )
            )
            print(
                f"{rate:>6g}/s: writer {result['writer_wchar_per_hour'] / 1e6:8.1f} MB/h written "
                f"({result['writer_write_bytes_per_hour'] / 1e6:.1f} MB/h to storage), payloads "
                f"{result['payload_bytes_per_hour'] / 1e6:.1f} MB/h ({result['wchar_per_payload_byte']:.2f}x), "
                f"file +{result['file_growth_per_hour'] / 1e6:.1f} MB/h{verdict}",
                flush=True,
            )
    if args.json:
        args.json.write_text(json.dumps(results, indent=2) + "\n", encoding="utf-8")
    return (
        0 if all(r["goal_per_hour"] is None or r["writer_wchar_per_hour"] <= r["goal_per_hour"] for r in results) else 1
    )


if __name__ == "__main__":
    sys.exit(main())
