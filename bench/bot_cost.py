"""What a live dashboard costs the bot that runs it, measured from the bot's side.

    python bench/bot_cost.py                    # the full run (about two minutes)
    python bench/bot_cost.py --quick            # a smoke run of a few seconds
    python bench/bot_cost.py --json out.json --markdown out.md
    python bench/bot_cost.py --persistence-only # the session database's phases alone

The bot is a CPU-bound Python loop in the main thread: each iteration does a
fixed piece of arithmetic and stamps the time; at the target rate it builds a
5-field payload and calls ``DashboardServer.publish``. For every load the same
loop first runs without a dashboard (the payload is built, nothing is called),
then with a fresh server and N event-stream clients, and the two are compared:

* bot throughput: iterations per second with the dashboard / without; and,
  since a shared machine drifts between phases, the same ratio from
  half-second segments alternately publishing and not with the dashboard up
  (the core thread then sleeps in the kernel; the median of adjacent pairs);
* main-thread pauses: gaps over 1 ms between consecutive iterations' stamps
  (the loop never sleeps, so a gap is time the thread did not run);
* ``publish()`` median: ``perf_counter_ns`` around each call in the loop;
* what the dashboard takes from the bot's thread itself, which a shared
  machine's drift does not blur: the share of the loop's time spent inside
  ``publish()``, and how often the thread was descheduled while runnable
  (its involuntary context switches), with and without the dashboard;
* the CPU time of the server's core thread (``velmaris-core``) during that
  loop, as a share of one CPU;
* events received per client against events published, with id gaps and
  skip/gap notices counted;
* delivery latency: from the bot's clock stamp in each payload (taken just
  before ``publish()``) to the reader's ``recv`` that brought it (both
  ``perf_counter_ns``, one clock for every process), p50/p99/max over every
  event every client received;
* the slowest of N concurrent ``GET /api/state`` (all sent at once while the
  loop keeps publishing, with at least 1000 payloads in the history).

A capacity phase opens 300 streams (all from 127.0.0.1, one address) and
then asks for the page, the state and the metrics. A last phase connects
many stream clients (2000 by default) to one server and reports the
process's thread count and resident memory before and after, ``publish()``
with none and with all of them, and the delivery latency. Every server runs
with its default settings.

The session database's phases (bench/cost_store.py) publish the demo's
market (ticks over 3 symbols with volume, trades, positions, account, log
lines), so that every table of the file is written. The persistence phase
has two servers up at once, each with 200 stream clients, one with the
database off and one with it on; the bot's loop publishes 1000 payloads/s
into one or the other in alternate one-second segments (16 s each), and
their throughput (median of adjacent segments' ratios), pauses and
``publish()`` are compared, with the writer thread's CPU time and bytes
written (``velmaris-store``, from /proc) as hourly figures. The growth
phase gives the file's growth per hour at 1000 ticks/s; the read-back phase
makes a file of an 8-hour session and times a new server made from it
(``--persistence-seconds 0``, ``--growth-seconds 0``, ``--readback-hours 0``
skip them, ``--persistence-only`` runs them alone).

Clients live in separate processes (bench/cost_readers.py, a selectors loop
each, over non-blocking sockets), so they never take the bot's interpreter lock; streams are spread
over several reader processes so that reading keeps up. Everything runs on
127.0.0.1, every wait has a deadline. The markdown table goes to stdout (and
``--markdown``), the figures to ``--json``.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import resource
import statistics
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import cost_bot
import cost_readers
import cost_store
from cost_bot import (
    alternate,
    bot_loop,
    core_cpu_seconds,
    encoder_cost,
    fetch,
    loop_figures,
    make_server,
    note,
    pin_bot,
    port_of,
    process_status,
)
from cost_readers import Readers
from cost_report import markdown

BENCH_DIR = Path(__file__).resolve().parent
DEFAULT_JSON = BENCH_DIR / "results" / "bot_cost.json"


@dataclass(frozen=True)
class Load:
    clients: int
    rate: float  # payloads per second
    state_requests: int

    @property
    def name(self) -> str:
        return f"{self.clients} clients, {self.rate:g} payloads/s"


FULL_LOADS = (Load(5, 100, 20), Load(50, 1000, 200), Load(200, 1000, 200))
QUICK_LOADS = (Load(5, 100, 20),)
CAPACITY_STREAMS = 300


def summarise_streams(all_streams: list[dict[str, Any]], published: int) -> dict[str, Any]:
    """Delivery to the streams that were connected before the first payload
    (a late one cannot have what was published before it came)."""
    streams = [s for s in all_streams if s["on_time"]]
    received = [s["received"] for s in streams]
    return {
        "clients": len(all_streams),
        "connected": len(streams),
        "published": published,
        "received_min": min(received) if received else 0,
        "received_max": max(received) if received else 0,
        "lost_max": max((published - s["received"] for s in streams), default=0),
        "clients_complete": sum(s["received"] == published and s["gaps"] == 0 for s in streams),
        "id_gaps": sum(s["gaps"] for s in streams),
        "notices": sum(s["notices"] for s in streams),
        "dropped": sum(s["closed"] for s in streams),
    }


def measure_load(load: Load, seconds: float, state_window: float, history: int, log_dir: str) -> dict[str, Any]:
    idle_before = bot_loop(seconds, load.rate, None)
    server = make_server(log_dir)
    try:
        readers = Readers(port_of(server), load.clients)
        note(f"{load.name}: {readers.connected} streams connected")
        core_before = core_cpu_seconds()
        busy = bot_loop(seconds, load.rate, server.publish)
        core_cpu = core_cpu_seconds() - core_before
        published = busy.published
        alternating, alternated_published = alternate(seconds, load.rate, server.publish)
        published += alternated_published
        # The state phase reads a full history.
        filler = {"symbol": "BTC-USD", "price": 64_000.0, "qty": 1, "n": -1, "t": 0}
        while published < history:
            server.publish(filler)
            published += 1
        note(f"{load.name}: loop done, state burst of {load.state_requests}")
        readers.state_burst(load.state_requests, time.monotonic() + 0.3)
        during_state = bot_loop(state_window, load.rate, server.publish)
        published += during_state.published
        time.sleep(1.0)  # let the last events reach the readers
        report = readers.finish()  # waits (boundedly) for every state answer
    finally:
        server.stop()
    idle_after = bot_loop(seconds, load.rate, None)
    idle_rate = (idle_before.rate + idle_after.rate) / 2
    idle_slices = idle_before.slice_rates + idle_after.slice_rates
    state_ms = [r["ms"] for r in report["state"] if r["ms"] is not None and r["status"] == 200]
    return {
        "load": load.name,
        "clients": load.clients,
        "rate": load.rate,
        "seconds": seconds,
        "idle": loop_figures(idle_before),
        "idle_after": loop_figures(idle_after),
        "dashboard": loop_figures(busy),
        # Median slice against median slice of the idle loops before and
        # after; the plain ratio of means is kept for reference.
        "throughput_ratio": statistics.median(busy.slice_rates) / statistics.median(idle_slices),
        "throughput_ratio_of_means": busy.rate / idle_rate,
        # Publishing against not publishing in adjacent half-second segments
        # with the dashboard up: drift of a shared machine cancels out.
        "throughput_ratio_alternating": alternating,
        "streams": summarise_streams(report["streams"], published),
        "latency": report["latency"],
        "core_cpu_share": core_cpu / busy.seconds,
        "state": {
            "requests": load.state_requests,
            "answered": len(state_ms),
            "refused": sum(r["status"] not in (None, 200) or r["end"] in ("refused", "closed") for r in report["state"]),
            "slowest_ms": max(state_ms) if state_ms else None,
            "median_ms": statistics.median(state_ms) if state_ms else None,
            "history": history,
        },
    }


def measure_capacity(streams: int, log_dir: str) -> dict[str, Any]:
    """``streams`` event streams from one address, then the page, the state and the metrics."""
    server = make_server(log_dir)
    try:
        readers = Readers(port_of(server), streams)
        note(f"capacity: {readers.connected} of {streams} streams connected")
        answers = [fetch(port_of(server), path) for path in ("/", "/api/state", "/metrics")]
        readers.finish()
    finally:
        server.stop()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    return {"streams": streams, "connected": readers.connected, "answers": answers, "nofile": [soft, hard]}


def measure_many_clients(clients: int, seconds: float, rate: float, log_dir: str) -> dict[str, Any]:
    server = make_server(log_dir)
    try:
        time.sleep(0.2)
        before = process_status()
        alone = bot_loop(seconds, rate, server.publish)
        readers = Readers(port_of(server), clients)
        note(f"{clients} stream clients: {readers.connected} connected")
        time.sleep(0.5)
        connected = process_status()
        core_before = core_cpu_seconds()
        busy = bot_loop(seconds, rate, server.publish, first_n=alone.published)
        core_cpu = core_cpu_seconds() - core_before
        after = process_status()
        time.sleep(1.0)
        report = readers.finish()
    finally:
        server.stop()
    streams = report["streams"]
    # Streams start at the first event after they connect: count from there.
    lost = [busy.published - s["received"] for s in streams if s["on_time"]]
    return {
        "clients": clients,
        "connected": readers.connected,
        "threads_before": before["threads"],
        "threads_connected": connected["threads"],
        "threads_publishing": after["threads"],
        "rss_before_mb": before["rss_mb"],
        "rss_after_mb": max(connected["rss_mb"], after["rss_mb"]),
        "rss_growth_mb": max(connected["rss_mb"], after["rss_mb"]) - before["rss_mb"],
        "publish_median_us_alone": alone.publish_median_us,
        "publish_median_us_connected": busy.publish_median_us,
        "published": busy.published,
        "lost_max": max(lost, default=0),
        "id_gaps": sum(s["gaps"] for s in streams),
        "throughput_ratio": statistics.median(busy.slice_rates) / statistics.median(alone.slice_rates),
        "pauses_alone": alone.pauses,
        "pauses_connected": busy.pauses,
        "latency": report["latency"],
        "core_cpu_share": core_cpu / busy.seconds,
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=8.0, help="length of each measured loop")
    parser.add_argument("--state-window", type=float, default=3.0, help="seconds the loop runs during the state burst")
    parser.add_argument("--history", type=int, default=1000, help="payloads in the history before the state burst")
    parser.add_argument("--many-clients", type=int, default=2000, help="stream clients of the last phase (0: skip)")
    parser.add_argument("--many-rate", type=float, default=100.0, help="payloads/s in the last phase")
    parser.add_argument(
        "--persistence-seconds", type=float, default=16.0,
        help="seconds the persistence phase publishes into each server (0: skip)",
    )
    parser.add_argument("--persistence-only", action="store_true",
                        help="run the session database's phases alone (off and on, growth, read-back)")
    parser.add_argument("--growth-seconds", type=float, default=600.0,
                        help="seconds of market the growth phase publishes, faster than real time (0: skip)")
    parser.add_argument("--readback-hours", type=float, default=8.0,
                        help="hours of market in the file the read-back phase makes (0: skip)")
    parser.add_argument("--capacity-streams", type=int, default=CAPACITY_STREAMS, help="streams of the capacity phase (0: skip)")
    parser.add_argument("--load", action="append", metavar="CLIENTS:RATE", help="measure this load instead of the usual three (repeatable)")
    parser.add_argument("--max-readers", type=int, help=f"most reader processes (default {cost_readers.MAX_READERS})")
    parser.add_argument("--streams-per-reader", type=int, help=f"(default {cost_readers.STREAMS_PER_READER})")
    parser.add_argument("--max-connections", type=int, help="connection cap of every server instead of its default")
    parser.add_argument("--quick", action="store_true", help="smoke run: one small load, 1 s loops, 100 clients last")
    parser.add_argument("--json", type=Path, default=DEFAULT_JSON, help=f"figures as JSON (default {DEFAULT_JSON})")
    parser.add_argument("--markdown", type=Path, help="also write the table here")
    parser.add_argument("--cpu", type=int, help="pin the bot's main thread to this CPU (server threads and readers elsewhere)")
    args = parser.parse_args()
    cost_bot.BOT_CPU = cost_readers.AVOID_CPU = args.cpu
    cost_readers.MAX_READERS = args.max_readers or cost_readers.MAX_READERS
    cost_readers.STREAMS_PER_READER = args.streams_per_reader or cost_readers.STREAMS_PER_READER
    cost_bot.MAX_CONNECTIONS = args.max_connections
    pin_bot(True)
    loads = FULL_LOADS
    if args.quick:
        loads = QUICK_LOADS
        args.seconds, args.state_window, args.history = 1.0, 0.5, 200
        args.many_clients = min(args.many_clients, 20)
        args.capacity_streams = min(args.capacity_streams, 20)
        args.persistence_seconds = min(args.persistence_seconds, 1.0)
        args.growth_seconds = min(args.growth_seconds, 20.0)
        args.readback_hours = min(args.readback_hours, 0.05)
    if args.load:
        loads = tuple(Load(int(c), float(r), int(c)) for c, r in (item.split(":") for item in args.load))
        args.many_rate = 100.0

    figures: dict[str, Any] = {
        "date": time.strftime("%Y-%m-%d"),
        "python": platform.python_version(),
        "cpus": os.cpu_count(),
        "seconds": args.seconds,
        "quick": args.quick,
        "bot_cpu": args.cpu,
        "max_connections": args.max_connections,
        "load_average": os.getloadavg(),
        "loads": [],
    }
    if args.persistence_only:
        loads, args.many_clients, args.capacity_streams = (), 0, 0
        args.persistence_seconds = args.persistence_seconds or 16.0
    bot_loop(0.3 if args.quick else 2.0, 100, None)  # warm up the CPU and the interpreter
    if not args.persistence_only:
        figures["encoder"] = encoder_cost(20_000 if args.quick else 200_000)
    with tempfile.TemporaryDirectory() as log_dir:
        for load in loads:
            figures["loads"].append(measure_load(load, args.seconds, args.state_window, args.history, log_dir))
            note(f"measured {load.name}")
        if args.persistence_seconds:
            clients, rate = (20, 100.0) if args.quick else (200, 1000.0)
            figures["persistence"] = cost_store.measure_persistence(clients, rate, args.persistence_seconds, log_dir)
            note("measured the session database off and on")
        if args.growth_seconds:
            figures["growth"] = cost_store.measure_growth(args.growth_seconds, log_dir)
            note("measured the session database's growth")
        if args.readback_hours:
            figures["readback"] = cost_store.measure_readback(args.readback_hours, log_dir)
            note("measured reading a long session back")
        if args.capacity_streams:
            figures["capacity"] = measure_capacity(args.capacity_streams, log_dir)
        if args.many_clients:
            figures["many_clients"] = measure_many_clients(
                args.many_clients, min(args.seconds, 4.0), args.many_rate, log_dir
            )
            note(f"measured {args.many_clients} stream clients")
    table = markdown(figures)
    sys.stdout.write(table)
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(figures, indent=2) + "\n", encoding="utf-8")
    if args.markdown:
        args.markdown.write_text(table, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
