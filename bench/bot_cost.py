"""What a live dashboard costs the bot that runs it, measured from the bot's side.

    python bench/bot_cost.py                    # the full run (about two minutes)
    python bench/bot_cost.py --quick            # a smoke run of a few seconds
    python bench/bot_cost.py --json out.json --markdown out.md
    python bench/bot_cost.py --persistence-only # the session database off and on alone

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

The persistence phase has two servers up at once, each with 200 stream
clients, one with the session database off and one with it on; the bot's
loop publishes 1000 payloads/s into one or the other in alternate one-second
segments (16 s each), and their throughput (median of adjacent segments'
ratios), pauses and ``publish()`` are compared. It also reports the writer
thread's CPU time (``velmaris-store``, from /proc), the database's size and
the bytes the process wrote to storage per payload, as an hourly figure at
1000/s (``--persistence-seconds 0`` skips it, ``--persistence-only`` runs it
alone).

Clients live in separate processes (a selectors loop each, over non-blocking
sockets), so they never take the bot's interpreter lock; streams are spread
over several reader processes so that reading keeps up. Everything runs on
127.0.0.1, every wait has a deadline. The markdown table goes to stdout (and
``--markdown``), the figures to ``--json``.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import platform
import re
import resource
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any

BENCH_DIR = Path(__file__).resolve().parent
DEFAULT_JSON = BENCH_DIR / "results" / "bot_cost.json"
PAUSE_NS = 1_000_000
# Throughput is compared slice by slice (medians), so that a neighbour's
# burst of work on a shared machine moves a slice, not the verdict.
SLICE_NS = 500_000_000
STREAMS_PER_READER = 50
MAX_READERS = 8
CONNECT_DEADLINE = 60.0
# Streams a reader has connecting at once: a page opens one stream, so the
# streams arrive paced, not as one burst (the state requests do burst).
CONNECTING_PER_READER = 4
REQUEST_DEADLINE = 30.0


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


# -- client processes ------------------------------------------------------------------


_ID_LINE = re.compile(rb"^id: (\d+)$", re.MULTILINE)
_SKIP_NOTICE = re.compile(rb"^(?:: \d+ events skipped|event: gap)$", re.MULTILINE)
# The bot's clock stamp, the payload's last field.
_STAMP = re.compile(rb'"t":(\d+)\}')
# Latencies are counted in buckets of this many ns.
LATENCY_BUCKET_NS = 100_000
CAPACITY_STREAMS = 300


def raise_file_limit(needed: int) -> bool:
    """Raise RLIMIT_NOFILE to at least ``needed`` (the hard limit too, if
    allowed). False if that is impossible."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= needed:
        return True
    try:
        if hard != resource.RLIM_INFINITY and hard < needed:
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, needed))
        else:
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
    except (ValueError, OSError):
        return False
    return True


class Latencies:
    """Delivery latencies of one reader, counted in buckets."""

    def __init__(self) -> None:
        self.buckets: dict[int, int] = {}
        self.max_ns = 0

    def add(self, stamps: list[bytes], received_ns: int) -> None:
        buckets = self.buckets
        for raw in stamps:
            stamp = int(raw)
            if stamp == 0:  # a filler payload carries no stamp
                continue
            latency = received_ns - stamp
            if latency > self.max_ns:
                self.max_ns = latency
            bucket = latency // LATENCY_BUCKET_NS
            buckets[bucket] = buckets.get(bucket, 0) + 1


def latency_figures(reports: list[dict[str, Any]]) -> dict[str, Any]:
    """p50, p99 and max in ms over the readers' merged buckets (a bucket's upper edge)."""
    merged: dict[int, int] = {}
    for report in reports:
        for bucket, count in report["buckets"].items():
            merged[int(bucket)] = merged.get(int(bucket), 0) + count
    total = sum(merged.values())
    figures: dict[str, Any] = {"events": total, "p50_ms": None, "p99_ms": None, "max_ms": None}
    if not total:
        return figures
    ordered = sorted(merged.items())
    for name, share in (("p50_ms", 0.5), ("p99_ms", 0.99)):
        needed, seen = math.ceil(total * share), 0
        for bucket, count in ordered:
            seen += count
            if seen >= needed:
                figures[name] = (bucket + 1) * LATENCY_BUCKET_NS / 1e6
                break
    figures["max_ms"] = max(report["max_ns"] for report in reports) / 1e6
    return figures


class _Stream:
    __slots__ = ("sock", "buffer", "connected", "on_time", "received", "first", "last", "gaps", "missing", "notices", "closed", "latencies")

    def __init__(self, sock: socket.socket, latencies: Latencies) -> None:
        self.latencies = latencies
        self.sock = sock
        self.buffer = b""
        self.connected = False  # the response head and the retry line arrived
        self.on_time = False  # connected when the reader reported ready
        self.received = 0
        self.first = 0
        self.last = 0
        self.gaps = 0
        self.missing = 0
        self.notices = 0
        self.closed = False

    def feed(self, chunk: bytes, received_ns: int) -> None:
        data = self.buffer + chunk
        cut = data.rfind(b"\n\n")
        if cut < 0:
            self.buffer = data
            return
        complete, self.buffer = data[: cut + 2], data[cut + 2 :]
        if not self.connected:
            if b"retry:" not in complete:
                self.buffer = data
                return
            self.connected = True
        self.latencies.add(_STAMP.findall(complete), received_ns)
        ids = [int(raw) for raw in _ID_LINE.findall(complete)]
        if b"skipped" in complete or b"event: gap" in complete:
            self.notices += len(_SKIP_NOTICE.findall(complete))
        if not ids:
            return
        if not self.received:
            self.first = ids[0]
            expected_first = ids[0]
        else:
            expected_first = self.last + 1
        if ids[0] != expected_first or ids[-1] - ids[0] + 1 != len(ids):
            previous = expected_first - 1
            for seq in ids:
                if seq != previous + 1:
                    self.gaps += 1
                    self.missing += max(0, seq - previous - 1)
                previous = seq
        self.received += len(ids)
        self.last = ids[-1]


def _request(path: str) -> bytes:
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode("ascii")


def _open_nonblocking(port: int) -> socket.socket:
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    sock.connect_ex(("127.0.0.1", port))
    return sock


def run_reader(port: int, count: int, avoid_cpu: int) -> None:
    """A reader process: opens ``count`` event streams, says "ready N" once
    N of them are connected (or the deadline passed), reads until told
    "finish", and prints one JSON line of per-stream figures. Also answers
    "state N AT" by sending N concurrent GET /api/state at monotonic time AT
    and reporting each one's time to the last byte of the answer."""
    raise_file_limit(count + 64)
    if avoid_cpu >= 0:
        os.sched_setaffinity(0, set(range(os.cpu_count() or 1)) - {avoid_cpu} or {avoid_cpu})
    selector = selectors.DefaultSelector()
    latencies = Latencies()
    streams: list[_Stream] = []
    to_open = count

    def open_more() -> None:
        nonlocal to_open
        pending = sum(not (s.connected or s.closed) for s in streams)
        while to_open and pending < CONNECTING_PER_READER:
            stream = _Stream(_open_nonblocking(port), latencies)
            streams.append(stream)
            selector.register(stream.sock, selectors.EVENT_WRITE, ("connecting", stream))
            to_open -= 1
            pending += 1

    selector.register(sys.stdin, selectors.EVENT_READ, ("command", None))
    deadline = time.monotonic() + CONNECT_DEADLINE
    ready_sent = False
    state_at: float | None = None
    state_count = 0
    state_requests: dict[socket.socket, dict[str, Any]] = {}
    state_results: list[dict[str, Any]] = []
    finish = False
    while not finish or state_at is not None or any(r["done"] is None for r in state_requests.values()):
        now = time.monotonic()
        if to_open and now <= deadline:
            open_more()
        if not ready_sent and ((not to_open and all(s.connected or s.closed for s in streams)) or now > deadline):
            for stream in streams:
                stream.on_time = stream.connected
            print(f"ready {sum(s.connected for s in streams)}", flush=True)
            ready_sent = True
        timeout = 0.05
        if state_at is not None:
            timeout = max(0.0, min(timeout, state_at - now))
        for key, mask in selector.select(timeout):
            kind, item = key.data
            if kind == "command":
                line = sys.stdin.readline()
                words = line.split()
                if not words or words[0] == "finish":
                    finish = True  # once the state requests are answered
                    selector.unregister(sys.stdin)
                elif words[0] == "state":
                    state_count, state_at = int(words[1]), float(words[2])
            elif kind == "connecting":
                error = item.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if error:
                    selector.unregister(item.sock)
                    item.closed = True
                    continue
                item.sock.send(_request("/api/events"))
                selector.modify(item.sock, selectors.EVENT_READ, ("stream", item))
            elif kind == "stream":
                try:
                    chunk = item.sock.recv(1 << 20)
                except BlockingIOError:
                    continue
                except OSError:
                    chunk = b""
                if not chunk:
                    selector.unregister(item.sock)
                    item.closed = True
                    continue
                item.feed(chunk, time.perf_counter_ns())
            elif kind == "state":
                _state_progress(selector, key.fileobj, mask, item, state_results)  # type: ignore[arg-type]
        now = time.monotonic()
        if state_at is not None and now >= state_at:
            for _ in range(state_count):
                sock = _open_nonblocking(port)
                request = {"started": time.monotonic(), "sent": False, "bytes": b"", "done": None}
                state_requests[sock] = request
                selector.register(sock, selectors.EVENT_WRITE, ("state", request))
            state_at = None
        for sock, request in list(state_requests.items()):
            if request["done"] is None and now - request["started"] > REQUEST_DEADLINE:
                request["done"] = "timeout"
                state_results.append({"ms": None, "status": None, "end": "timeout"})
                selector.unregister(sock)
                sock.close()
    for sock, request in state_requests.items():
        if request["done"] is None:
            state_results.append({"ms": None, "status": None, "end": "unfinished"})
        sock.close()
    report = {
        "streams": [
            {
                "connected": s.connected,
                "on_time": s.on_time,
                "received": s.received,
                "first": s.first,
                "last": s.last,
                "gaps": s.gaps,
                "missing": s.missing,
                "notices": s.notices,
                "closed": s.closed,
            }
            for s in streams
        ],
        "state": state_results,
        "latency": {"buckets": latencies.buckets, "max_ns": latencies.max_ns},
    }
    for stream in streams:
        stream.sock.close()
    print(json.dumps(report), flush=True)


def _state_progress(
    selector: selectors.BaseSelector,
    sock: socket.socket,
    mask: int,
    request: dict[str, Any],
    results: list[dict[str, Any]],
) -> None:
    if not request["sent"]:
        if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
            request["done"] = "refused"
            results.append({"ms": None, "status": None, "end": "refused"})
            selector.unregister(sock)
            return
        sock.send(_request("/api/state"))
        request["sent"] = True
        selector.modify(sock, selectors.EVENT_READ, ("state", request))
        return
    try:
        chunk = sock.recv(1 << 20)
    except BlockingIOError:
        return
    except OSError:
        chunk = b""
    data = request["bytes"] = request["bytes"] + chunk
    head_end = data.find(b"\r\n\r\n")
    complete = False
    status = None
    if head_end >= 0:
        head = data[:head_end].decode("latin-1")
        status = int(head.split(" ", 2)[1])
        match = re.search(r"(?im)^content-length:\s*(\d+)", head)
        complete = match is not None and len(data) - head_end - 4 >= int(match.group(1))
    if complete or not chunk:
        request["done"] = "ok" if complete else "closed"
        elapsed = (time.monotonic() - request["started"]) * 1000
        results.append({"ms": elapsed, "status": status if complete else None, "end": request["done"]})
        selector.unregister(sock)


class Readers:
    """The reader processes for one phase, ``count`` streams spread over them."""

    def __init__(self, port: int, count: int, state_only: bool = False) -> None:
        # The last process only sends state requests, so reading streams
        # never delays their answers.
        shares = [*(_shares(count) if count else []), 0]
        self.processes = [
            subprocess.Popen(
                [sys.executable, __file__, "--reader", str(port), str(share), str(-1 if BOT_CPU is None else BOT_CPU)],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                text=True,
            )
            for share in shares
        ]
        self.connected = 0
        for process in self.processes:
            assert process.stdout is not None
            line = process.stdout.readline().split()
            if not line or line[0] != "ready":
                raise RuntimeError("a reader process failed to start")
            self.connected += int(line[1])

    def state_burst(self, count: int, at: float) -> None:
        # One process sends them all at once: they are concurrent on the wire.
        self._send(self.processes[-1], f"state {count} {at}")

    def finish(self) -> dict[str, Any]:
        streams: list[dict[str, Any]] = []
        state: list[dict[str, Any]] = []
        latencies: list[dict[str, Any]] = []
        for process in self.processes:
            self._send(process, "finish")
        for process in self.processes:
            assert process.stdout is not None
            report = json.loads(process.stdout.readline())
            streams += report["streams"]
            state += report["state"]
            latencies.append(report["latency"])
            process.wait(30)
        return {"streams": streams, "state": state, "latency": latency_figures(latencies)}

    @staticmethod
    def _send(process: subprocess.Popen[str], line: str) -> None:
        assert process.stdin is not None
        process.stdin.write(line + "\n")
        process.stdin.flush()


def _shares(count: int) -> list[int]:
    readers = min(MAX_READERS, max(1, math.ceil(count / STREAMS_PER_READER)))
    return [count // readers + (1 if n < count % readers else 0) for n in range(readers)]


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


# -- phases ----------------------------------------------------------------------------


BOT_CPU: int | None = None  # --cpu: the bot's main thread runs on this CPU only


def pin_bot(pinned: bool) -> None:
    """Pin the main thread (only: threads inherit the affinity of the thread
    that starts them, so the server's own are started unpinned)."""
    if BOT_CPU is None:
        return
    every = set(range(os.cpu_count() or 1))
    os.sched_setaffinity(0, {BOT_CPU} if pinned else every)


MAX_CONNECTIONS: int | None = None  # --max-connections: instead of the default cap


def make_server(log_dir: str, persistence: bool | None = None) -> Any:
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
        bot_id="bench-bot", symbols=["BTC-USD"], host="127.0.0.1", port=0, log_level="warning", log_dir=log_dir
    )
    server.start()
    pin_bot(True)
    return server


def port_of(server: Any) -> int:
    return int(server.url.rstrip("/").rsplit(":", 1)[1])


def core_cpu_seconds() -> float:
    """CPU time (user + system) used so far by the server core's threads of this process."""
    total = 0
    for task in os.listdir("/proc/self/task"):
        try:
            if Path(f"/proc/self/task/{task}/comm").read_text().strip() != "velmaris-core":
                continue
            fields = Path(f"/proc/self/task/{task}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / os.sysconf("SC_CLK_TCK")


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
        "idle": _loop_figures(idle_before),
        "idle_after": _loop_figures(idle_after),
        "dashboard": _loop_figures(busy),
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


def _loop_figures(result: LoopResult) -> dict[str, Any]:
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


def measure_persistence(clients: int, rate: float, seconds: float, log_dir: str) -> dict[str, Any]:
    """Two servers up at once, each with ``clients`` streams, one with the
    session database off and one with it on; the bot publishes into one or
    the other in alternate segments (``seconds`` in all for each), so that
    the shared machine's drift cancels out in adjacent segments' ratios."""
    segment = min(1.0, seconds / 4)
    servers = {mode: make_server(str(Path(log_dir) / f"persistence-{mode}"), persistence=mode == "on")
               for mode in ("off", "on")}
    market = market_payloads(20_000)
    loops: dict[str, list[LoopResult]] = {"off": [], "on": []}
    ratios = []
    try:
        readers = {mode: Readers(port_of(server), clients) for mode, server in servers.items()}
        note(f"persistence off and on: {sum(r.connected for r in readers.values())} streams connected")
        cpu_before, io_before = thread_cpu_seconds("velmaris-store"), written_bytes()
        for round_no in range(max(2, round(seconds / segment))):
            order = ("off", "on") if round_no % 2 == 0 else ("on", "off")  # neither order is favoured
            for mode in order:
                loops[mode].append(bot_loop(segment, rate, servers[mode].publish, market=market))
            ratios.append(loops["on"][-1].rate / loops["off"][-1].rate)
        time.sleep(1.0)  # the last batch is written
        writer_cpu = thread_cpu_seconds("velmaris-store") - cpu_before
        io_bytes = written_bytes() - io_before
        for reader in readers.values():
            reader.finish()
        status = servers["on"].database_status()
        database = servers["on"].database_file
        database_bytes = sum(path.stat().st_size for path in database.parent.glob(database.name + "*")
                             if path.suffix != ".lock")
    finally:
        for server in servers.values():
            server.stop()

    def figures(mode: str) -> dict[str, Any]:
        results = loops[mode]
        return {
            "iterations_per_s": statistics.median(r.rate for r in results),
            "pauses_over_1ms": sum(r.pauses for r in results),
            "longest_pause_ms": max(r.longest_pause_ms for r in results),
            "publish_median_us": statistics.median(ns for r in results for ns in r.publish_ns) / 1000,
            "publish_share": statistics.mean(r.publish_share for r in results),
            "preempted": sum(r.preempted for r in results),
            "published": sum(r.published for r in results),
        }

    on_seconds = segment * len(loops["on"])
    persisted = int(status["events"])
    return {
        "clients": clients,
        "rate": rate,
        "seconds": on_seconds,
        "segment": segment,
        "off": figures("off"),
        "on": figures("on"),
        "throughput_ratio": statistics.median(ratios),
        "writer_cpu_share": writer_cpu / on_seconds,
        "batches": int(status["batches"]),
        "refused": int(status["refused"]),
        "slowest_batch_ms": float(status["slowest_batch"]) * 1000,
        "write_seconds": float(status["write_seconds"]),
        "events_written": persisted,
        "database_bytes": database_bytes,
        # Bytes the process wrote to storage per payload stored, as GB per hour at 1000/s.
        "disk_bytes_per_hour_at_1000": io_bytes / max(1, persisted) * 1000 * 3600,
    }


def market_payloads(count: int, seed: int = 19) -> list[dict[str, Any]]:
    """``count`` payloads of the demo's market at 1000 price ticks/s over its
    3 symbols: 2 trades/s (each with its position and a log line), 1
    warning/s and 0.2 errors/s, and every half second the positions and the
    account; undated (the bot dates each as it publishes it)."""
    import random

    import velmaris.dashboard.__main__ as demo

    symbols = list(demo.DEFAULT_SYMBOLS)
    market_ticks_per_second = 1000 / len(symbols)
    demo.TRADE_CHANCE = 2.0 / 1000
    demo.WARNING_CHANCE = 1.0 / market_ticks_per_second
    demo.ERROR_CHANCE = 0.2 / market_ticks_per_second
    market = demo.RandomWalkMarket(symbols, random.Random(seed))
    payloads: list[dict[str, Any]] = []
    ticks = 0
    while len(payloads) < count:
        payloads += market.tick()
        ticks += 1
        if ticks % int(market_ticks_per_second / 2) == 0:
            payloads += [*market.positions(), market.account()]
    for payload in payloads:
        payload.pop("time", None)
    return payloads[:count]


def measure_growth(market_seconds: float, log_dir: str) -> dict[str, Any]:
    """The session database's growth per hour of a market at 1000 ticks/s:
    ``market_seconds`` of it published faster than real time (its payloads
    dated 1 ms apart, so the file gets the rows that much market time
    makes), then the bytes in use and the rows of each table, before and
    after, scaled to an hour."""
    import sqlite3

    tables = ("events", "candles", "trades", "positions", "account", "logs", "symbols", "pnl", "daily")
    server = make_server(str(Path(log_dir) / "growth"), persistence=True)
    database = server.database_file

    def measure() -> dict[str, Any]:
        connection = sqlite3.connect(f"file:{database}?mode=ro", uri=True)
        try:
            pages, free, size = (connection.execute(f"PRAGMA {name}").fetchone()[0]
                                 for name in ("page_count", "freelist_count", "page_size"))
            rows = {table: connection.execute(f"SELECT count(*) FROM {table}").fetchone()[0] for table in tables}
        finally:
            connection.close()
        return {"bytes": (pages - free) * size, "rows": rows}

    market = market_payloads(20_000)
    started = time.time() - market_seconds
    count = int(market_seconds * 1000)
    try:
        warm = 10_000  # the events table fills to the history's bound first: it grows no further
        for n in range(warm):
            payload = market[n % len(market)]
            payload["time"] = started - 10 + n / 1000
            server.publish(payload)
        while server.database_status()["written_seq"] < warm:
            time.sleep(0.05)
        before = measure()
        for n in range(count):
            payload = market[(warm + n) % len(market)]
            payload["time"] = started + n / 1000
            server.publish(payload)
            if n % 2000 == 1999:
                time.sleep(0.05)  # about 40,000 payloads/s: the core takes every one
        while server.database_status()["written_seq"] < warm + count:
            time.sleep(0.05)
        after = measure()
    finally:
        server.stop()
    scale = 3600 / market_seconds
    return {
        "market_seconds": market_seconds,
        "bytes_per_hour": (after["bytes"] - before["bytes"]) * scale,
        "rows_per_hour": {table: (after["rows"][table] - before["rows"][table]) * scale for table in tables},
        "bytes_at_end": after["bytes"],
    }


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


def _us(value: float | None) -> str:
    return "–" if value is None else f"{value:.2f} µs"


def _latency(figures: dict[str, Any]) -> str:
    if not figures["events"]:
        return "–"
    return f"{figures['p50_ms']:.1f} / {figures['p99_ms']:.1f} / {figures['max_ms']:.1f} ms"


def markdown(figures: dict[str, Any]) -> str:
    lines = [
        f"Bot-side cost of a live dashboard ({figures['seconds']:g} s per loop, Python {figures['python']}, "
        f"{figures['cpus']} CPUs, {figures['date']})",
    ]
    if figures["loads"]:
        lines += _load_tables(figures)
    return _later_tables(figures, lines)


def _load_tables(figures: dict[str, Any]) -> list[str]:
    lines = [
        "",
        f"| load | bot throughput vs. no dashboard | same, alternated every {segment_seconds(figures['seconds']):g} s | "
        "main-thread pauses > 1 ms (without dashboard) | "
        "`publish()` median | events received by the slowest client / published | "
        "delivery latency p50 / p99 / max | slowest of N concurrent `GET /api/state` |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for row in figures["loads"]:
        streams, state = row["streams"], row["state"]
        slowest = "–" if state["slowest_ms"] is None else f"{state['slowest_ms']:.0f} ms"
        answered = ""
        if state["answered"] < state["requests"]:
            late = state["requests"] - state["answered"] - state.get("refused", 0)
            slowest = f"> {REQUEST_DEADLINE:.0f} s" if late else "–"
            answered = (
                f"; {state['answered']} answered 200, the slowest in {state['slowest_ms'] or 0:.0f} ms, "
                f"{state.get('refused', 0)} refused or cut, {late} unanswered"
            )
        opened = "" if streams["connected"] == streams["clients"] else f"; {streams['clients']} opened"
        lines.append(
            f"| {row['load']} | {row['throughput_ratio']:.3f} | {row['throughput_ratio_alternating']:.3f} | "
            f"{row['dashboard']['pauses_over_1ms']} "
            f"({row['idle']['pauses_over_1ms']}) | {_us(row['dashboard']['publish_median_us'])} | "
            f"{streams['received_min']} / {streams['published']} "
            f"({streams['clients_complete']} of {streams['connected']} complete{opened}) | "
            f"{_latency(row['latency'])} | {slowest} (N = {state['requests']}{answered}) |"
        )
    lines += [
        "",
        "| load | share of the bot's time inside `publish()` | times the bot's thread was descheduled "
        "while runnable, with (without) dashboard | core thread's CPU |",
        "|---|---:|---:|---:|",
    ]
    for row in figures["loads"]:
        lines.append(
            f"| {row['load']} | {row['dashboard']['publish_share'] * 100:.3f} % | "
            f"{row['dashboard']['preempted']} ({row['idle']['preempted']}) | {row['core_cpu_share'] * 100:.0f} % |"
        )
    return lines


def _later_tables(figures: dict[str, Any], lines: list[str]) -> str:
    encoder = figures.get("encoder")
    if encoder:
        lines += [
            "",
            f"Encoding the 5-field payload, median: {encoder['native_ns']:.0f} ns natively (what `publish()` "
            f"does for plain payloads; this includes making a bytes object), {encoder['encode_payload_ns']:.0f} ns "
            f"with `encode_payload`, {encoder['orjson_dumps_ns']:.0f} ns with orjson.dumps alone "
            f"(each includes a lambda call).",
        ]
    growth = figures.get("growth")
    if growth:
        rows = ", ".join(f"{table} {count:,.0f}" for table, count in growth["rows_per_hour"].items() if count)
        lines += [
            "",
            f"Session database growth at 1000 ticks/s over 3 symbols (the demo's market, "
            f"{growth['market_seconds']:g} s of it published faster than real time): "
            f"{growth['bytes_per_hour'] / 1e6:.1f} MB per hour in use; rows per hour: {rows}.",
        ]
    capacity = figures.get("capacity")
    if capacity:
        answers = ", ".join(
            f"`{a['path']}` {a['status'] or 'refused'} in {a['ms']:.0f} ms" for a in capacity["answers"]
        )
        lines += [
            "",
            f"{capacity['streams']} streams from one address: {capacity['connected']} connected; then {answers} "
            f"(RLIMIT_NOFILE soft {capacity['nofile'][0]}, hard {capacity['nofile'][1]}).",
        ]
    persistence = figures.get("persistence")
    if persistence:
        off, on = persistence["off"], persistence["on"]
        lines += [
            "",
            f"| session database, {persistence['clients']} clients × {persistence['rate']:g}/s "
            f"(two servers up, publishing into one or the other every {persistence['segment']:g} s, "
            f"{persistence['seconds']:g} s each) | off | on |",
            "|---|---:|---:|",
            f"| bot throughput, on vs. off (median of adjacent segments) | | {persistence['throughput_ratio']:.3f} |",
            f"| main-thread pauses > 1 ms | {off['pauses_over_1ms']} | {on['pauses_over_1ms']} |",
            f"| longest pause | {off['longest_pause_ms']:.2f} ms | {on['longest_pause_ms']:.2f} ms |",
            f"| `publish()` median | {_us(off['publish_median_us'])} | {_us(on['publish_median_us'])} |",
            f"| share of the bot's time inside `publish()` | {off['publish_share'] * 100:.3f} % | "
            f"{on['publish_share'] * 100:.3f} % |",
            f"| bot's thread descheduled while runnable | {off['preempted']} | {on['preempted']} |",
            f"| writer thread's CPU (`velmaris-store`) | – | {persistence['writer_cpu_share'] * 100:.2f} % "
            f"({persistence['batches']} batches, slowest {persistence['slowest_batch_ms']:.1f} ms, "
            f"{persistence['refused']} hand-overs refused) |",
            f"| database file and its WAL at the end | – | {persistence['database_bytes'] / 1e6:.2f} MB |",
            f"| bytes written to storage, per hour at 1000 payloads/s | – | "
            f"{persistence['disk_bytes_per_hour_at_1000'] / 1e9:.2f} GB |",
        ]
    many = figures.get("many_clients")
    if many:
        lines.append("")
        if "skipped" in many:
            lines.append(f"{many['clients']} stream clients: skipped, {many['skipped']}.")
        else:
            lines += [
                f"| {many['clients']} stream clients | figure |",
                "|---|---:|",
                f"| connected | {many['connected']} |",
                f"| process threads: before / connected / publishing | "
                f"{many['threads_before']:.0f} / {many['threads_connected']:.0f} / {many['threads_publishing']:.0f} |",
                f"| resident memory growth | {many['rss_growth_mb']:.1f} MB "
                f"({many['rss_before_mb']:.0f} → {many['rss_after_mb']:.0f} MB) |",
                f"| `publish()` median: no client / all connected | "
                f"{_us(many['publish_median_us_alone'])} / {_us(many['publish_median_us_connected'])} |",
                f"| bot throughput, all connected vs. no client | {many['throughput_ratio']:.3f} |",
                f"| events lost by the slowest client (of {many['published']}) | {many['lost_max']} |",
                f"| delivery latency p50 / p99 / max | {_latency(many['latency'])} |",
                f"| core thread's CPU, all connected | {many['core_cpu_share'] * 100:.0f} % |",
            ]
    return "\n".join(lines) + "\n"


def main() -> int:
    global BOT_CPU, MAX_CONNECTIONS, MAX_READERS, STREAMS_PER_READER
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
                        help="run the persistence phases alone (off and on, growth)")
    parser.add_argument("--growth-seconds", type=float, default=600.0,
                        help="seconds of market the growth phase publishes, faster than real time (0: skip)")
    parser.add_argument("--capacity-streams", type=int, default=CAPACITY_STREAMS, help="streams of the capacity phase (0: skip)")
    parser.add_argument("--load", action="append", metavar="CLIENTS:RATE", help="measure this load instead of the usual three (repeatable)")
    parser.add_argument("--max-readers", type=int, help=f"most reader processes (default {MAX_READERS})")
    parser.add_argument("--streams-per-reader", type=int, help=f"(default {STREAMS_PER_READER})")
    parser.add_argument("--max-connections", type=int, help="connection cap of every server instead of its default")
    parser.add_argument("--quick", action="store_true", help="smoke run: one small load, 1 s loops, 100 clients last")
    parser.add_argument("--json", type=Path, default=DEFAULT_JSON, help=f"figures as JSON (default {DEFAULT_JSON})")
    parser.add_argument("--markdown", type=Path, help="also write the table here")
    parser.add_argument("--cpu", type=int, help="pin the bot's main thread to this CPU (server threads and readers elsewhere)")
    parser.add_argument("--reader", nargs=3, type=int, metavar=("PORT", "COUNT", "CPU"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.reader:
        run_reader(*args.reader)
        return 0
    BOT_CPU = args.cpu
    MAX_READERS = args.max_readers or MAX_READERS
    STREAMS_PER_READER = args.streams_per_reader or STREAMS_PER_READER
    MAX_CONNECTIONS = args.max_connections
    pin_bot(True)
    loads = FULL_LOADS
    if args.quick:
        loads = QUICK_LOADS
        args.seconds, args.state_window, args.history = 1.0, 0.5, 200
        args.many_clients = min(args.many_clients, 20)
        args.capacity_streams = min(args.capacity_streams, 20)
        args.persistence_seconds = min(args.persistence_seconds, 1.0)
        args.growth_seconds = min(args.growth_seconds, 20.0)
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
            figures["persistence"] = measure_persistence(clients, rate, args.persistence_seconds, log_dir)
            note("measured the session database off and on")
        if args.growth_seconds:
            figures["growth"] = measure_growth(args.growth_seconds, log_dir)
            note("measured the session database's growth")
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
