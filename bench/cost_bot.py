"""The bot of bench/bot_cost.py and what is measured around it: a CPU-bound
loop in the main thread that publishes at a given rate (its throughput, its
pauses, the time inside ``publish()``, how often it was descheduled), the
servers it publishes into (made with their default settings), and the CPU
and storage use of the server's own threads, read from /proc.

Nothing here starts a client; the stream clients are bench/cost_readers.py.
"""

from __future__ import annotations

import os
import re
import socket
import statistics
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from cost_readers import REQUEST_DEADLINE, raise_file_limit

PAUSE_NS = 1_000_000
# Throughput is compared slice by slice (medians), so that a neighbour's
# burst of work on a shared machine moves a slice, not the verdict.
SLICE_NS = 500_000_000


# -- the bot ---------------------------------------------------------------------------------


def work_unit(seed: int) -> int:
    """A few microseconds of pure-Python arithmetic: the bot's own work."""
    acc = seed
    for _ in range(40):
        acc = (acc * 1103515245 + 12345) & 0xFFFFFFFF
    return acc


@dataclass
class LoopResult:
    seconds: float
    iterations: int
    pauses: int
    longest_pause_ms: float
    published: int
    publish_ns: list[int]
    slice_rates: list[float]  # iterations per second in each whole slice
    preempted: int  # involuntary context switches of the loop's thread

    @property
    def publish_share(self) -> float:
        """Share of the loop's time spent inside publish()."""
        return sum(self.publish_ns) / (self.seconds * 1e9)

    @property
    def rate(self) -> float:
        return self.iterations / self.seconds

    @property
    def publish_median_us(self) -> float | None:
        return statistics.median(self.publish_ns) / 1000 if self.publish_ns else None


def involuntary_switches() -> int:
    """How often the calling thread was descheduled while it could run."""
    try:
        status = Path("/proc/thread-self/status").read_text(encoding="ascii")
    except OSError:
        return 0
    match = re.search(r"^nonvoluntary_ctxt_switches:\s*(\d+)", status, re.MULTILINE)
    return int(match.group(1)) if match else 0


def bot_loop(seconds: float, rate: float, publish: Any, first_n: int = 0,
             market: list[dict[str, Any]] | None = None) -> LoopResult:
    """The bot: CPU-bound, never sleeps; publishes at ``rate`` when
    ``publish`` is a callable, else only builds the payloads. With
    ``market``, publishes those payloads in turn, each dated now."""
    switches_before = involuntary_switches()
    clock = time.perf_counter_ns
    interval = int(1e9 / rate)
    start = clock()
    end = start + int(seconds * 1e9)
    next_at = start
    previous = start
    iterations = pauses = 0
    longest = 0
    n = first_n
    publish_ns: list[int] = []
    slice_ns = min(SLICE_NS, int(seconds * 1e9 / 4))
    slice_end = start + slice_ns
    slice_start_iterations = 0
    slice_rates: list[float] = []
    acc = 1
    while True:
        acc = work_unit(acc)
        now = clock()
        gap = now - previous
        if gap > PAUSE_NS:
            pauses += 1
            if gap > longest:
                longest = gap
        iterations += 1
        if now >= next_at:
            next_at += interval
            if market is None:
                payload = {"symbol": "BTC-USD", "price": 64_000 + (acc & 1023) * 0.25, "qty": acc & 7, "n": n, "t": now}
            else:
                payload = market[n % len(market)]
                payload["time"] = time.time()
            n += 1
            if publish is not None:
                before = clock()
                publish(payload)
                publish_ns.append(clock() - before)
            now = clock()
        if now >= slice_end:
            slice_rates.append((iterations - slice_start_iterations) * 1e9 / (now - slice_end + slice_ns))
            slice_start_iterations = iterations
            slice_end = now + slice_ns
        if now >= end:
            break
        previous = now
    preempted = involuntary_switches() - switches_before
    return LoopResult(
        (now - start) / 1e9, iterations, pauses, longest / 1e6, n - first_n, publish_ns, slice_rates, preempted
    )


# -- the servers and their threads ---------------------------------------------------


BOT_CPU: int | None = None  # --cpu: the bot's main thread runs on this CPU only


def pin_bot(pinned: bool) -> None:
    """Pin the main thread (only: threads inherit the affinity of the thread
    that starts them, so the server's own are started unpinned)."""
    if BOT_CPU is None:
        return
    every = set(range(os.cpu_count() or 1))
    os.sched_setaffinity(0, {BOT_CPU} if pinned else every)


MAX_CONNECTIONS: int | None = None  # --max-connections: instead of the default cap


def make_server(log_dir: str, persistence: bool | None = None, bot_id: str = "bench-bot") -> Any:
    """A server with its default settings (connection cap, descriptor limit),
    unless --max-connections asks for another cap; ``persistence`` turns the
    session database on or off for this one."""
    from velmaris.dashboard.server import DashboardServer

    if MAX_CONNECTIONS is not None:
        DashboardServer.max_connections = MAX_CONNECTIONS
        raise_file_limit(4 * MAX_CONNECTIONS + 64)
    settings = {} if persistence is None else {"persistence": persistence}
    server_type = type("BenchServer", (DashboardServer,), settings)
    # Unpinned while the server's threads start (the session database's
    # writer starts with the server object, the core's thread with start()).
    pin_bot(False)
    server = server_type(
        bot_id=bot_id, symbols=["BTC-USD"], host="127.0.0.1", port=0, log_level="warning", log_dir=log_dir
    )
    server.start()
    pin_bot(True)
    return server


def port_of(server: Any) -> int:
    return int(server.url.rstrip("/").rsplit(":", 1)[1])


def core_cpu_seconds() -> float:
    """CPU time (user + system) used so far by the server core's threads of this process."""
    return thread_cpu_seconds("velmaris-core")


def process_status() -> dict[str, float]:
    """Thread count (native threads included) and resident MB of this process."""
    figures = {"threads": 0.0, "rss_mb": 0.0}
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("Threads:"):
                figures["threads"] = float(line.split()[1])
            elif line.startswith("VmRSS:"):
                figures["rss_mb"] = int(line.split()[1]) / 1024
    return figures


def thread_cpu_seconds(name: str) -> float:
    """CPU time (user + system) of this process's threads called ``name``."""
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0
    for task in Path("/proc/self/task").iterdir():
        try:
            if (task / "comm").read_text(encoding="ascii").strip() != name:
                continue
            fields = (task / "stat").read_text(encoding="ascii").rsplit(")", 1)[1].split()
        except OSError:
            continue  # a thread that has just ended
        total += int(fields[11]) + int(fields[12])
    return total / ticks


def written_bytes() -> int:
    """Bytes this process has caused to be written to storage."""
    try:
        for line in Path("/proc/self/io").read_text(encoding="ascii").splitlines():
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def segment_seconds(seconds: float) -> float:
    return min(SLICE_NS / 1e9, seconds / 4)


def alternate(seconds: float, rate: float, publish: Any) -> tuple[float, int]:
    """The loop alternately without and with ``publish`` in segments of half a
    second (or less for short runs), for ``seconds`` of each: the median of
    the ratios of adjacent segments' rates, and the payloads published."""
    segment = segment_seconds(seconds)
    ratios = []
    published = 0
    for round_no in range(max(2, round(seconds / segment))):
        first_idle = round_no % 2 == 0  # neither order is favoured
        if first_idle:
            idle = bot_loop(segment, rate, None)
        busy = bot_loop(segment, rate, publish)
        if not first_idle:
            idle = bot_loop(segment, rate, None)
        ratios.append(busy.rate / idle.rate)
        published += busy.published
    return statistics.median(ratios), published


def note(message: str) -> None:
    print(f"[{time.monotonic() - STARTED:6.1f} s] {message}", file=sys.stderr, flush=True)


STARTED = time.monotonic()


def loop_figures(result: LoopResult) -> dict[str, Any]:
    return {
        "iterations_per_s": result.rate,
        "pauses_over_1ms": result.pauses,
        "longest_pause_ms": result.longest_pause_ms,
        "published": result.published,
        "publish_median_us": result.publish_median_us,
        "publish_share": result.publish_share,
        "preempted": result.preempted,
    }


def fetch(port: int, path: str) -> dict[str, Any]:
    """One GET on a fresh connection: its status (None if refused or cut) and time to the last byte."""
    started = time.monotonic()
    status = None
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=REQUEST_DEADLINE) as sock:
            sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode("ascii"))
            data = b""
            while chunk := sock.recv(1 << 16):
                data += chunk
        if data.startswith(b"HTTP/1.1 "):
            status = int(data.split(b" ", 2)[1])
    except OSError:
        pass
    return {"path": path, "status": status, "ms": (time.monotonic() - started) * 1000}


def encoder_cost(calls: int, repeats: int = 7) -> dict[str, float]:
    """Median ns per encoding of the bot's 5-field payload, over ``repeats``
    timing loops: the native encoder ``publish()`` uses for plain payloads,
    ``encode_payload`` (the general one) and orjson.dumps alone."""
    import timeit

    import orjson

    from velmaris.dashboard._encoding import encode_payload
    from velmaris.dashboard._stream import plain_json

    payload = {"symbol": "BTC-USD", "price": 64_012.25, "qty": 3, "n": 12345, "t": 1_703_350_000_123_456_789}
    figures = {}
    encoders = (("native_ns", plain_json), ("encode_payload_ns", encode_payload), ("orjson_dumps_ns", orjson.dumps))
    for name, statement in encoders:
        timer = timeit.Timer(lambda statement=statement: statement(payload))
        figures[name] = statistics.median(timer.timeit(calls) / calls for _ in range(repeats)) * 1e9
    return figures


# -- report ----------------------------------------------------------------------------------
