"""Benchmark of DashboardServer: publish() cost, delivery latency, memory.

    python bench/bench_server.py [--clients 20] [--rate 200] [--seconds 10] [--payloads 100000] [--quick]

Measures
  * publish() cost with no stream client and with --clients connected ones
    (mean and median per call, steady state: a tight loop);
  * publish-to-client latency at --rate payloads/s with --clients clients
    (p50, p99, max over every delivery), and the cost per publish() call in
    that paced loop next to the cost of json.dumps of the same payload in the
    same loop: a call that follows a sleep runs on a cold CPU, which makes
    any code several times slower than in a tight loop;
  * resident memory growth over --payloads payloads with the clients connected.

Stream clients live in a separate process (one selector loop over all
sockets), so they do not take the measured interpreter's GIL. Latency compares
time.monotonic_ns() stamps, one clock for every process on Linux.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Any

from velmaris.dashboard.server import DashboardServer

TARGET_PUBLISH_US = 20.0
TARGET_P99_MS = 50.0
TARGET_MEMORY_MB = 5.0


# -- client process ----------------------------------------------------------------


def run_clients(port: int, count: int) -> None:
    """Open ``count`` event streams, print "ready", then read until stdin
    closes; print the latency (ns) of every delivered payload stamped with
    "t" and a "probe" key, and how many events each stream got."""
    selector = selectors.DefaultSelector()
    buffers: dict[socket.socket, bytes] = {}
    received: dict[socket.socket, int] = {}
    for _ in range(count):
        conn = socket.create_connection(("127.0.0.1", port))
        conn.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        conn.setblocking(False)
        selector.register(conn, selectors.EVENT_READ)
        buffers[conn] = b""
        received[conn] = 0
    selector.register(sys.stdin, selectors.EVENT_READ)
    print("ready", flush=True)

    latencies: list[int] = []
    running = True
    while running:
        for key, _ in selector.select():
            if key.fileobj is sys.stdin:
                running = False
                continue
            stream = key.fileobj
            assert isinstance(stream, socket.socket)
            chunk = stream.recv(1 << 20)
            now = time.monotonic_ns()
            if not chunk:
                selector.unregister(stream)
                continue
            data = buffers[stream] + chunk
            *blocks, buffers[stream] = data.split(b"\n\n")
            for block in blocks:
                for line in block.split(b"\n"):
                    if line.startswith(b"data: "):
                        received[stream] += 1
                        if b'"probe"' in line:
                            latencies.append(now - json.loads(line[6:])["t"])
    print(json.dumps({"latencies_ns": latencies, "received": list(received.values())}), flush=True)


class ClientProcess:
    def __init__(self, port: int, count: int) -> None:
        self.process = subprocess.Popen(
            [sys.executable, __file__, "--serve-clients", str(port), str(count)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        assert self.process.stdout is not None
        assert self.process.stdout.readline().strip() == "ready"

    def finish(self) -> dict[str, Any]:
        assert self.process.stdin is not None and self.process.stdout is not None
        self.process.stdin.close()
        result: dict[str, Any] = json.loads(self.process.stdout.readline())
        self.process.wait(30)
        return result


# -- measurements --------------------------------------------------------------------


def wait_for_clients(server: DashboardServer, count: int) -> None:
    deadline = time.monotonic() + 30
    while server.stream_clients != count:
        if time.monotonic() > deadline:
            raise RuntimeError(f"only {server.stream_clients} of {count} stream clients connected")
        time.sleep(0.01)


def publish_cost(server: DashboardServer, calls: int) -> tuple[float, float]:
    """Mean and median microseconds per publish() of a typical price payload."""
    payload = {"symbol": "BTC-USD", "price": 64_012.25, "bid": 64_011.9, "ask": 64_012.6, "volume": 12}
    timer = time.perf_counter_ns
    samples = []
    for _ in range(calls):
        start = timer()
        server.publish(payload)
        samples.append(timer() - start)
    return statistics.fmean(samples) / 1000, statistics.median(samples) / 1000


def paced_call_cost(rate: float, seconds: float, call: Any) -> float:
    """Mean microseconds of ``call(n)`` run ``rate`` times a second."""
    interval = 1.0 / rate
    samples = []
    next_at = time.monotonic()
    for n in range(int(rate * seconds)):
        next_at += interval
        delay = next_at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        start = time.perf_counter_ns()
        call(n)
        samples.append(time.perf_counter_ns() - start)
    return statistics.fmean(samples) / 1000


def delivery_latency(server: DashboardServer, clients: int, rate: float, seconds: float) -> dict[str, float]:
    client_process = ClientProcess(port_of(server), clients)
    wait_for_clients(server, clients)
    interval = 1.0 / rate
    total = int(rate * seconds)
    publish_ns = []
    next_at = time.monotonic()
    for n in range(total):
        next_at += interval
        delay = next_at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        payload = {"symbol": "BTC-USD", "price": 64_000 + n % 100, "probe": n, "t": time.monotonic_ns()}
        start = time.perf_counter_ns()
        server.publish(payload)
        publish_ns.append(time.perf_counter_ns() - start)
    time.sleep(0.5)
    result = client_process.finish()
    latencies = sorted(result["latencies_ns"])
    expected = total * clients
    quantiles = statistics.quantiles(latencies, n=100) if len(latencies) > 1 else [0.0] * 99
    return {
        "delivered": len(latencies) / expected,
        "p50_ms": quantiles[49] / 1e6,
        "p99_ms": quantiles[98] / 1e6,
        "max_ms": latencies[-1] / 1e6 if latencies else 0.0,
        "publish_mean_us": statistics.fmean(publish_ns) / 1000,
        "publish_p50_us": statistics.median(publish_ns) / 1000,
    }


def resident_mb() -> float:
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def memory_growth(log_dir: str, clients: int, payloads: int) -> tuple[float, float]:
    """RSS growth (MB) from before a fresh server exists to after ``payloads``
    payloads with ``clients`` streams connected; and the RSS at the end."""
    gc.collect()
    before = resident_mb()
    server = DashboardServer(
        bot_id="bench-memory", symbols=["BTC-USD"], host="127.0.0.1", port=0, log_level="warning", log_dir=log_dir
    )
    server.start()
    try:
        client_process = ClientProcess(port_of(server), clients)
        wait_for_clients(server, clients)
        for n in range(payloads):
            server.publish({"symbol": "BTC-USD", "price": 64_000 + n * 0.01, "volume": n % 40, "n": n})
        time.sleep(0.5)  # let the stream pump drain
        gc.collect()
        after = resident_mb()
        client_process.finish()
    finally:
        server.stop()
    return after - before, after


def port_of(server: DashboardServer) -> int:
    assert server.url is not None
    return int(server.url.rstrip("/").rsplit(":", 1)[1])


# -- report --------------------------------------------------------------------------


def verdict(ok: bool) -> str:
    return "ok" if ok else "MISSED"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--clients", type=int, default=20)
    parser.add_argument("--rate", type=float, default=200.0, help="payloads per second for the latency run")
    parser.add_argument("--seconds", type=float, default=10.0, help="length of the latency run")
    parser.add_argument("--calls", type=int, default=50_000, help="publish() calls per cost measurement")
    parser.add_argument("--payloads", type=int, default=100_000, help="payloads for the memory measurement")
    parser.add_argument(
        "--quick", action="store_true", help="smoke run: 5,000 calls, a 2 s latency run, 20,000 payloads"
    )
    parser.add_argument("--serve-clients", nargs=2, type=int, metavar=("PORT", "COUNT"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve_clients:
        run_clients(*args.serve_clients)
        return 0
    if args.quick:
        args.calls, args.seconds, args.payloads = 5_000, 2.0, 20_000

    with tempfile.TemporaryDirectory() as log_dir:
        server = DashboardServer(
            bot_id="bench", symbols=["BTC-USD"], host="127.0.0.1", port=0, log_level="warning", log_dir=log_dir
        )
        server.start()
        try:
            idle_mean, idle_median = publish_cost(server, args.calls)

            clients = ClientProcess(port_of(server), args.clients)
            wait_for_clients(server, args.clients)
            busy_mean, busy_median = publish_cost(server, args.calls)
            clients.finish()
            wait_for_clients(server, 0)

            latency = delivery_latency(server, args.clients, args.rate, args.seconds)
            wait_for_clients(server, 0)
            payload = {"symbol": "BTC-USD", "price": 64_000.0, "probe": 0, "t": time.monotonic_ns()}
            cold_floor = paced_call_cost(args.rate, min(args.seconds, 5.0), lambda n: json.dumps(payload))
        finally:
            server.stop()
        growth, resident = memory_growth(log_dir, args.clients, args.payloads)

    n = args.clients
    rows = [
        ("publish(), 0 clients, mean / median", f"{idle_mean:.2f} / {idle_median:.2f} µs", ""),
        (
            f"publish(), {n} clients, mean / median",
            f"{busy_mean:.2f} / {busy_median:.2f} µs",
            f"<= {TARGET_PUBLISH_US:g} µs  {verdict(busy_mean <= TARGET_PUBLISH_US)}",
        ),
        (
            f"publish() at {args.rate:g}/s, {n} clients, mean / median",
            f"{latency['publish_mean_us']:.2f} / {latency['publish_p50_us']:.2f} µs",
            "cold CPU, see next line",
        ),
        (f"json.dumps() alone at {args.rate:g}/s, mean", f"{cold_floor:.2f} µs", "the cold-CPU floor"),
        (f"delivery p50, {args.rate:g}/s, {n} clients", f"{latency['p50_ms']:.2f} ms", ""),
        (
            f"delivery p99, {args.rate:g}/s, {n} clients",
            f"{latency['p99_ms']:.2f} ms",
            f"<= {TARGET_P99_MS:g} ms  {verdict(latency['p99_ms'] <= TARGET_P99_MS)}",
        ),
        (f"delivery max, {args.rate:g}/s, {n} clients", f"{latency['max_ms']:.2f} ms", ""),
        ("payloads delivered", f"{latency['delivered'] * 100:.1f} %", f"100 %  {verdict(latency['delivered'] == 1.0)}"),
        (
            f"memory growth, fresh server, {args.payloads:,} payloads, {n} clients",
            f"{growth:.2f} MB",
            f"<= {TARGET_MEMORY_MB:g} MB  {verdict(growth <= TARGET_MEMORY_MB)}",
        ),
    ]
    rows.append(("resident memory at the end", f"{resident:.1f} MB", ""))
    width = max(len(name) for name, _, _ in rows)
    print(f"DashboardServer benchmark (Python {sys.version.split()[0]}, {os.cpu_count()} CPUs)")
    for name, value, target in rows:
        print(f"  {name:<{width}}  {value:>18}  {target}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
