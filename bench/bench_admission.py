"""Benchmark of the server's admission under clients that hold places.

    python bench/bench_admission.py [--exports 600] [--points 100000] [--quick]

Measures
  * /api/state while --exports connections ask for /api/equity.csv at once
    and never read (a small receive buffer each): its median, p99 and worst
    time over the burst, and the process's resident growth;
  * one address (127.0.0.1) holding every stream and request place it can
    (with --cap connections), the other address's (127.0.0.2) /, /api/state
    and /metrics: statuses and the worst time;
  * a 5 MB /api/state read at 50 kB/s: whether it completes (it takes 100 s;
    skipped with --quick).

The probes run in this process on plain sockets; the held connections are
only opened and written to, never read, so they take no CPU.
"""

from __future__ import annotations

import argparse
import os
import socket
import statistics
import sys
import tempfile
import threading
import time

from velmaris.dashboard.server import DashboardServer

TARGET_STATE_WORST_MS = 100.0
STATE = b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def port_of(server: DashboardServer) -> int:
    assert server.url is not None
    return int(server.url.rsplit(":", 1)[1].split("/")[0])


def resident_mb() -> float:
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def connect(port: int, source: str = "127.0.0.1", rcvbuf: int | None = None) -> socket.socket:
    sock = socket.socket()
    if rcvbuf is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(10)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    return sock


def timed_get(port: int, path: str, source: str = "127.0.0.1") -> tuple[int, float]:
    """One request on a fresh connection: its status and seconds to the whole body."""
    started = time.perf_counter()
    with connect(port, source) as sock:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := sock.recv(1 << 20):
            data += chunk
    return int(data.split(b" ", 2)[1]), time.perf_counter() - started


def unread_exports(server: DashboardServer, count: int, points: int) -> dict[str, float]:
    port = port_of(server)
    for i in range(points):
        server.publish({"kind": "account", "equity": 1000.0 + i % 997, "balance": 990.0, "time": 1.7e9 + i})
    timed_get(port, "/api/state")
    before = resident_mb()
    times: list[float] = []
    done = threading.Event()

    def probe() -> None:
        while not done.is_set():
            times.append(timed_get(port, "/api/state")[1])

    prober = threading.Thread(target=probe)
    prober.start()
    held = [connect(port, rcvbuf=4096) for _ in range(count)]
    for sock in held:
        sock.sendall(b"GET /api/equity.csv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    time.sleep(3.0)
    grown = resident_mb() - before
    done.set()
    prober.join()
    for sock in held:
        sock.close()
    ms = sorted(t * 1000 for t in times)
    return {
        "median": statistics.median(ms),
        "p99": ms[min(len(ms) - 1, int(len(ms) * 0.99))],
        "worst": ms[-1],
        "probes": len(ms),
        "grown": grown,
    }


def one_address_holds_all(server: DashboardServer, cap: int) -> tuple[list[tuple[str, int]], float]:
    port = port_of(server)
    for n in range(1000):
        server.publish({"n": n, "pad": "s" * 5200})
    held = []
    streams = cap - max(1, cap // 4)
    for _ in range(streams):
        held.append(connect(port, rcvbuf=4096))
        held[-1].sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    deadline = time.monotonic() + 10
    while server.stream_clients < streams and time.monotonic() < deadline:
        time.sleep(0.01)
    for _ in range(cap - streams):
        held.append(connect(port, rcvbuf=4096))
        held[-1].sendall(STATE)
    time.sleep(0.2)
    answers, worst = [], 0.0
    for path in ("/", "/api/state", "/metrics"):
        status, seconds = timed_get(port, path, source="127.0.0.2")
        answers.append((path, status))
        worst = max(worst, seconds)
    for sock in held:
        sock.close()
    return answers, worst * 1000


def slow_reader_completes(server: DashboardServer) -> bool:
    port = port_of(server)
    with connect(port, rcvbuf=8192) as sock:
        sock.settimeout(30)
        sock.sendall(STATE)
        data = b""
        while b"\r\n\r\n" not in data:
            data += sock.recv(4096)
        head, _, body = data.partition(b"\r\n\r\n")
        length = int(next(h for h in head.split(b"\r\n") if h.lower().startswith(b"content-length:"))[15:])
        started = time.monotonic()
        try:
            while len(body) < length:
                chunk = sock.recv(5000)
                if not chunk:
                    return False
                body += chunk
                time.sleep(max(0.0, started + len(body) / 50_000 - time.monotonic()))
        except ConnectionResetError:
            return False
    return True


def make_server(log_dir: str, **limits: object) -> DashboardServer:
    class Limited(DashboardServer):
        pass

    for name, value in limits.items():
        setattr(Limited, name, value)
    server = Limited(
        bot_id="bench", symbols=["BTC-USD"], host="127.0.0.1", port=0, log_level="warning", log_dir=log_dir
    )
    server.start()
    return server


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exports", type=int, help="unread export requests at once (600)")
    parser.add_argument("--points", type=int, help="account points published first (100,000)")
    parser.add_argument("--cap", type=int, default=64, help="max_connections of the one-address case")
    parser.add_argument(
        "--quick", action="store_true", help="smoke run: 60 exports and 10,000 points unless given, no slow reader"
    )
    args = parser.parse_args()
    args.exports = args.exports or (60 if args.quick else 600)
    args.points = args.points or (10_000 if args.quick else 100_000)
    rows = []
    with tempfile.TemporaryDirectory() as log_dir:
        server = make_server(log_dir + "/a")
        try:
            burst = unread_exports(server, args.exports, args.points)
        finally:
            server.stop()
        n = args.exports
        rows += [
            (f"/api/state median, {n} unread exports", f"{burst['median']:.2f} ms", ""),
            (f"/api/state p99, {n} unread exports", f"{burst['p99']:.2f} ms", ""),
            (
                f"/api/state worst, {n} unread exports",
                f"{burst['worst']:.2f} ms",
                f"<= {TARGET_STATE_WORST_MS:g} ms  {'ok' if burst['worst'] <= TARGET_STATE_WORST_MS else 'MISSED'}",
            ),
            (f"resident growth, {n} unread exports", f"{burst['grown']:.1f} MB", ""),
        ]
        server = make_server(log_dir + "/b", max_connections=args.cap)
        try:
            answers, worst = one_address_holds_all(server, args.cap)
        finally:
            server.stop()
        served = all(status == 200 for _, status in answers)
        rows += [
            (
                f"127.0.0.2 while 127.0.0.1 holds all {args.cap}",
                " ".join(f"{path}:{status}" for path, status in answers),
                "ok" if served else "MISSED",
            ),
            ("127.0.0.2 worst answer", f"{worst:.2f} ms", ""),
        ]
        if not args.quick:
            server = make_server(log_dir + "/c")
            try:
                for n in range(1000):
                    server.publish({"n": n, "pad": "s" * 5200})
                complete = slow_reader_completes(server)
            finally:
                server.stop()
            rows.append(("5 MB /api/state at 50 kB/s", "complete" if complete else "reset", ""))
    width = max(len(name) for name, _, _ in rows)
    print(f"Admission benchmark (Python {sys.version.split()[0]}, {os.cpu_count()} CPUs)")
    for name, value, target in rows:
        print(f"  {name:<{width}}  {value:>30}  {target}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
