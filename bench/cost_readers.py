"""The stream clients of bench/bot_cost.py: reader processes, each a selectors
loop over non-blocking sockets (so they never take the bot's interpreter
lock), that open event streams to a server, count what every stream
receives (ids, gaps, skip notices, the delivery latency of each payload's
clock stamp) and send bursts of ``GET /api/state`` on request.

    python bench/cost_readers.py PORT COUNT AVOID_CPU   (started by Readers)

A reader says "ready N" once N of its streams are connected (or its
deadline passed), answers "state N AT" with N concurrent state requests at
monotonic time AT, and on "finish" prints one JSON line of figures. Every
wait has a deadline; everything runs on 127.0.0.1.
"""

from __future__ import annotations

import json
import math
import os
import re
import resource
import selectors
import socket
import subprocess
import sys
import time
from typing import Any

STREAMS_PER_READER = 50
MAX_READERS = 8
CONNECT_DEADLINE = 60.0
# Streams a reader has connecting at once: a page opens one stream, so the
# streams arrive paced, not as one burst (the state requests do burst).
CONNECTING_PER_READER = 4
REQUEST_DEADLINE = 30.0

# The reader processes stay off this CPU (the bot's, with --cpu).
AVOID_CPU: int | None = None

_ID_LINE = re.compile(rb"^id: (\d+)$", re.MULTILINE)
_SKIP_NOTICE = re.compile(rb"^(?:: \d+ events skipped|event: gap)$", re.MULTILINE)
# The bot's clock stamp, the payload's last field.
_STAMP = re.compile(rb'"t":(\d+)\}')
# Latencies are counted in buckets of this many ns.
LATENCY_BUCKET_NS = 100_000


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
                [sys.executable, __file__, str(port), str(share), str(-1 if AVOID_CPU is None else AVOID_CPU)],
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



if __name__ == "__main__":
    run_reader(*(int(argument) for argument in sys.argv[1:4]))
