"""What the CSV downloads cost the bot and the dashboard's other clients.

    python bench/export_cost.py                 # every case (about three minutes)
    python bench/export_cost.py --case memory   # one case: memory, throughput, state or delivery
    python bench/export_cost.py --trades 200000 --json out.json
    python bench/export_cost.py --quick         # a smoke run (figures only indicative)

The bot is a child process of its own (a started server of its default
settings, the session database on, its data published through
``publish()``, paced so that the writer keeps every row); the clients are
this process and processes it starts, so none of them takes the bot's
interpreter lock, and the bot's resident memory is its own. Cases:

* memory: 100,000 account points published (``/api/equity.csv``, 4.8 MB);
  600 connections ask for it and never read (a 4 kB receive buffer each).
  The bot's resident memory (VmRSS) before, with the 600 held (once it has
  settled), and after they are reset (RST); the slowest ``GET /api/state``
  while the 600 requests arrive. Goal: at most 64 MB added.
* throughput: ``--trades`` trades published (1,000,000 by default);
  ``/api/trades.csv`` downloaded: its rows (goal: every trade) and its rate
  (goal: at least 50 MB/s on loopback); then the bot's loop (a fixed piece
  of arithmetic per iteration, a tick published every millisecond) runs in
  alternate one-second segments without and with a download under way, and
  the ratio of their iterations is the median of 16 adjacent pairs, in
  alternating order (goal: at least 0.99).
* state: with the throughput case's session, 4 client processes download
  the trades, equity and log exports in a loop while this process asks for
  ``/api/state`` every 5 ms: its p50/p99/max, with the same figures without
  downloads for comparison. Goal: p99 at most 5 ms.
* delivery: with that session, bench/cost_bot.py's loop publishes 1,000
  stamped payloads/s to 50 event streams (bench/cost_readers.py) for
  ``--delivery-seconds``, then again (new streams) while the 4 clients
  download: each payload's publish-to-received p50/p99/max. Goal: p99 at
  most 16 ms with the downloads. Not in --quick.

Everything runs on 127.0.0.1 and every wait has a deadline. No figure here
is a test: tests/test_csv_downloads.py checks the behaviour.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import os
import resource
import socket
import statistics
import subprocess
import sys
import time
from typing import Any

import cost_bot
from cost_readers import Readers

T0 = 1_700_000_000.0
HOLDERS, POINTS = 600, 100_000
STATE_PERIOD = 0.005
PAIRS, SEGMENT = 16, 1.0
DEADLINE = 300.0
EXPORTS = ["/api/trades.csv", "/api/equity.csv", "/api/log.csv"]
DELIVERY_STREAMS, DELIVERY_RATE, DELIVERY_P99_GOAL_MS = 50, 1000.0, 16.0
GOALS = {"memory_added_mb": 64.0, "rate_mb_s": 50.0, "bot_ratio": 0.99, "state_p99_ms": 5.0}


# -- the bot (a child process) -------------------------------------------------


def rss_mb(pid: int | str = "self") -> float:
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


def paced(server: Any, payloads: Any, batch: int = 2500) -> None:
    """Publishes, letting the writer take each batch before the next one: the
    core's queue holds 4096 payloads, the aggregator 10,000 trades for the
    writer between two of its writes."""
    for n, payload in enumerate(payloads, 1):
        server.publish(payload)
        if n % batch == 0:
            deadline = time.monotonic() + DEADLINE
            while server.database_status()["written_seq"] < server.published and time.monotonic() < deadline:
                time.sleep(0.01)


def bot_loop(server: Any, seconds: float) -> int:
    """Iterations of the bot's loop in `seconds`: arithmetic, a tick a millisecond."""
    iterations, next_publish = 0, time.monotonic()
    end = next_publish + seconds
    while (now := time.monotonic()) < end:
        sum(range(200))
        iterations += 1
        if now >= next_publish:
            server.publish({"symbol": "BTC-USD", "price": 40_000 + iterations % 100, "time": time.time()})
            next_publish += 0.001
    return iterations


def bot(case: str, count: int) -> None:
    import tempfile

    from velmaris.dashboard.server import DashboardServer

    with tempfile.TemporaryDirectory() as log_dir:
        server = DashboardServer(bot_id="export-bench", symbols=["BTC-USD"], port=0, log_dir=log_dir)
        server.start()
        if case == "memory":
            points = (
                {"kind": "account", "equity": 10_000 + n * 0.37, "balance": 9_000.5, "time": T0 + n}
                for n in range(count)
            )
            paced(server, points, batch=2500)
        else:
            fills = (
                {
                    "kind": "trade",
                    "symbol": "BTC-USD",
                    "side": "buy" if n % 2 else "sell",
                    "qty": 0.001 * (n % 1000 + 1),
                    "price": 40_000 + (n % 777) * 0.5,
                    "fee": 0.02,
                    "id": n,
                    "time": T0 + n * 0.01,
                }
                for n in range(count)
            )
            paced(server, fills)
            logs = (
                {"kind": "log", "level": "info", "message": f"order {n} filled", "time": T0 + n} for n in range(5000)
            )
            paced(server, logs)
        paced(server, [], batch=1)
        print("ready", server.url.rsplit(":", 1)[1].strip("/"), flush=True)
        for line in sys.stdin:
            command = line.split()
            if command[0] == "rss":
                print(rss_mb(), flush=True)
            elif command[0] == "loop":
                print(bot_loop(server, float(command[1])), flush=True)
            elif command[0] == "publish":  # stamped payloads for the stream readers
                print(cost_bot.bot_loop(float(command[1]), DELIVERY_RATE, server.publish).published, flush=True)
            else:
                break
        server.stop()


class Bot:
    def __init__(self, case: str, count: int) -> None:
        self.process = subprocess.Popen(
            [sys.executable, __file__, "--bot", case, "--trades", str(count)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        assert self.process.stdout is not None
        word, port = self.process.stdout.readline().split()
        assert word == "ready"
        self.port = int(port)

    def ask(self, command: str) -> float:
        assert self.process.stdin is not None and self.process.stdout is not None
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return float(self.process.stdout.readline())

    def close(self) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write("quit\n")
        self.process.stdin.flush()
        self.process.wait(DEADLINE)


# -- clients --------------------------------------------------------------------


def connect(port: int, rcvbuf: int | None = None) -> socket.socket:
    sock = socket.socket()
    if rcvbuf is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(30)
    sock.connect(("127.0.0.1", port))
    return sock


def get(port: int, path: str) -> tuple[int, int]:
    """One HTTP/1.0 request (the body ends at the close): the body's bytes and lines."""
    with connect(port) as sock:
        sock.sendall(f"GET {path} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n".encode())
        buffer = bytearray(1 << 20)
        head, size, lines = b"", 0, 0
        while got := sock.recv_into(buffer):
            data = bytes(buffer[:got])
            if b"\r\n\r\n" not in head:
                head += data
                if b"\r\n\r\n" not in head:
                    continue
                head, _, data = head.partition(b"\r\n\r\n")
                head += b"\r\n\r\n"
            size += len(data)
            lines += data.count(b"\n")
        return size, lines


def state_latency(port: int) -> float:
    start = time.perf_counter()
    get(port, "/api/state")
    return (time.perf_counter() - start) * 1000


def downloader(port: int, go: Any, stop: Any, paths: list[str]) -> None:
    n = 0
    while not stop.is_set():
        if not go.wait(0.1):
            continue
        with connect(port) as sock:
            sock.sendall(
                f"GET {paths[n % len(paths)]} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode()
            )
            buffer = bytearray(1 << 20)
            while go.is_set() and not stop.is_set() and sock.recv_into(buffer):
                pass
        n += 1


def start_downloaders(port: int, count: int, paths: list[str]) -> tuple[Any, Any, list[Any]]:
    context = multiprocessing.get_context("spawn")
    go, stop = context.Event(), context.Event()
    processes = [
        context.Process(target=downloader, args=(port, go, stop, paths[i:] + paths[:i]), daemon=True)
        for i in range(count)
    ]
    for process in processes:
        process.start()
    return go, stop, processes


def stop_downloaders(go: Any, stop: Any, processes: list[Any]) -> None:
    stop.set()
    go.set()  # a waiting one sees the stop
    for process in processes:
        process.join(30)


def percentiles(values: list[float]) -> dict[str, float]:
    ordered = sorted(values)
    return {"p50": ordered[len(ordered) // 2], "p99": ordered[int(len(ordered) * 0.99)], "max": ordered[-1]}


# -- the cases -------------------------------------------------------------------


def case_memory(points: int, holders_count: int) -> dict[str, Any]:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    bot = Bot("memory", points)
    try:
        get(bot.port, "/api/equity.csv")  # the export thread and its connection exist
        size = get(bot.port, "/api/equity.csv")[0]
        before = bot.ask("rss")
        holders, slowest = [], 0.0
        for n in range(holders_count):
            sock = connect(bot.port, rcvbuf=4096)
            sock.sendall(b"GET /api/equity.csv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            holders.append(sock)
            if n % 20 == 0:
                slowest = max(slowest, state_latency(bot.port))
        held, settled = bot.ask("rss"), time.monotonic() + 10
        while time.monotonic() < settled:  # until two looks a second apart agree
            time.sleep(1)
            now = bot.ask("rss")
            if abs(now - held) < 1:
                break
            held = now
        for sock in holders:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            sock.close()
        time.sleep(2)
        after = bot.ask("rss")
    finally:
        bot.close()
    return {
        "export_bytes": size,
        "rss_before_mb": round(before, 1),
        "rss_held_mb": round(held, 1),
        "memory_added_mb": round(held - before, 1),
        "rss_after_reset_mb": round(after, 1),
        "state_worst_during_requests_ms": round(slowest, 2),
    }


def case_throughput_and_state(bot: Bot, trades: int, cases: set[str], pairs: int, samples: int) -> dict[str, Any]:
    out: dict[str, Any] = {"trades": trades}
    if "throughput" in cases:
        get(bot.port, "/api/trades.csv?since=1e12")  # the export thread and its connection exist
        start = time.perf_counter()
        size, lines = get(bot.port, "/api/trades.csv")
        seconds = time.perf_counter() - start
        out.update(
            {
                "csv_bytes": size,
                "csv_rows": lines - 1,
                "seconds": round(seconds, 3),
                "rate_mb_s": round(size / seconds / 1e6, 1),
            }
        )
        go, stop, processes = start_downloaders(bot.port, 1, ["/api/trades.csv"])
        ratios = []
        for pair in range(pairs):
            # Without, then with, or the other way round: a drift of the
            # machine's speed counts against each side alike.
            counts = {}
            for downloading in (False, True) if pair % 2 else (True, False):
                if downloading:
                    go.set()
                else:
                    go.clear()
                time.sleep(0.1)
                counts[downloading] = bot.ask(f"loop {SEGMENT}")
            ratios.append(counts[True] / counts[False])
        stop_downloaders(go, stop, processes)
        out["bot_ratio"] = round(statistics.median(ratios), 4)
        out["bot_ratios"] = [round(r, 4) for r in ratios]
    if "state" in cases:
        quiet = sample_state(bot.port, samples)
        go, stop, processes = start_downloaders(bot.port, 4, EXPORTS)
        go.set()
        time.sleep(0.5)
        busy = sample_state(bot.port, 2 * samples)
        stop_downloaders(go, stop, processes)
        out["state_quiet_ms"] = {k: round(v, 2) for k, v in percentiles(quiet).items()}
        out["state_downloading_ms"] = {k: round(v, 2) for k, v in percentiles(busy).items()}
        out["state_p99_ms"] = out["state_downloading_ms"]["p99"]
    return out


def case_delivery(bot: Bot, seconds: float) -> dict[str, Any]:
    """The streams' delivery latency without, then with, the 4 downloads; new
    streams for each phase, so that each phase's latencies are its own."""
    out: dict[str, Any] = {"streams": DELIVERY_STREAMS, "rate": DELIVERY_RATE, "seconds": seconds}
    go, stop, processes = start_downloaders(bot.port, 4, EXPORTS)
    for phase in ("quiet", "downloading"):
        if phase == "downloading":
            go.set()
            time.sleep(0.5)  # every download under way
        readers = Readers(bot.port, DELIVERY_STREAMS)
        published = int(bot.ask(f"publish {seconds}"))
        time.sleep(1.0)  # the last events reach the readers
        report = readers.finish()
        streams = [s for s in report["streams"] if s["on_time"]]
        out[phase] = {
            **{k: round(v, 2) if isinstance(v, float) else v for k, v in report["latency"].items()},
            "published": published,
            "connected": len(streams),
            "lost_max": max((published - s["received"] for s in streams), default=published),
            "id_gaps": sum(s["gaps"] for s in report["streams"]),
        }
    stop_downloaders(go, stop, processes)
    out["p99_ms"] = out["downloading"]["p99_ms"]
    out["goal_p99_ms"] = DELIVERY_P99_GOAL_MS
    return out


def sample_state(port: int, count: int) -> list[float]:
    values = []
    for _ in range(count):
        values.append(state_latency(port))
        time.sleep(STATE_PERIOD)
    return values


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--case", choices=["memory", "throughput", "state", "delivery", "all"], default="all")
    parser.add_argument("--trades", type=int, default=1_000_000)
    parser.add_argument("--quick", action="store_true", help="a smoke run: 20,000 rows, 60 holders, 2 pairs")
    parser.add_argument("--delivery-seconds", type=float, default=10.0, help="each phase of the delivery case")
    parser.add_argument("--json", help="also write the figures here")
    parser.add_argument("--bot", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.bot:
        return bot(args.bot, args.trades)
    quick = (20_000, 20_000, 60, 2, 100)
    trades, points, holders, pairs, samples = quick if args.quick else (args.trades, POINTS, HOLDERS, PAIRS, 1000)
    cases = {"memory", "throughput", "state"} if args.case == "all" else {args.case}
    if args.case == "all" and not args.quick:
        cases.add("delivery")
    figures: dict[str, Any] = {"cpus": os.cpu_count()}
    if "memory" in cases:
        figures["memory"] = case_memory(points, holders)
    if cases & {"throughput", "state", "delivery"}:
        child = Bot("trades", trades)
        try:
            if cases & {"throughput", "state"}:
                figures["trades"] = case_throughput_and_state(child, trades, cases, pairs, samples)
            if "delivery" in cases:
                figures["delivery"] = case_delivery(child, 1.0 if args.quick else args.delivery_seconds)
        finally:
            child.close()
    flat = {**figures.get("memory", {}), **figures.get("trades", {})}
    figures["goals"] = {name: {"goal": goal, "figure": flat.get(name)} for name, goal in GOALS.items() if name in flat}
    print(json.dumps(figures, indent=2))
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump(figures, out, indent=2)


if __name__ == "__main__":
    main()
