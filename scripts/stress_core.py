"""The stress cases that run the real dashboard server on 127.0.0.1: start
and stop cycles through the runtime's handle, traffic of every kind through
the native core (streams that read, lag, stall or overflow, refused
requests, the token, stop with clients attached), and the session database
(read back into the summary, started again, refused, damaged, trimmed).
Every server binds to port 0 and writes only into a temporary folder.
"""

from __future__ import annotations

import contextlib
import gc
import json
import tempfile
import time
from pathlib import Path

from stress_support import Browser, Counters, Trader, expect, new_handle, patched, rt


def real_server_cycles(cycles: int) -> None:
    from velmaris.dashboard.server import DashboardServer

    browser = Browser()
    with tempfile.TemporaryDirectory() as log_dir, patched(DashboardServer=DashboardServer, webbrowser=browser):
        h = new_handle(port=0, log_dir=log_dir)
        for _ in range(cycles):
            h.start()
            assert h.is_running is True and isinstance(h.url, str)
            h.publish({"price": 1.5})
            expect(TypeError, h.publish, {"bad": object()})
            h.close()
            assert h.is_running is False
            h.mark_owned(True)
            h.ensure_running()
            h.close()
        with contextlib.chdir(log_dir):
            t = Trader()
            rt.start_dashboard(t, port=0, auto_open=False).close()
            expect(ValueError, rt.start_dashboard, t, port=70000)


def _exchange(port: int, data: bytes, rcvbuf: int | None = None) -> bytes:
    import socket

    with socket.socket() as sock:
        if rcvbuf is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.settimeout(10)
        sock.connect(("127.0.0.1", port))
        sock.sendall(data)
        received = b""
        while chunk := sock.recv(65536):
            received += chunk
        return received


def core_traffic(rounds: int) -> None:
    """The server core's paths with real sockets: event and summary streams
    that read, lag, stall, overflow or resume, state, page, candle and CSV
    requests, every kind of refused request, the token, and stop with
    clients attached."""
    import socket
    from urllib.parse import urlsplit

    from velmaris.dashboard.server import DashboardServer

    class QuickServer(DashboardServer):
        header_timeout = idle_timeout = stall_timeout = 0.5
        queue_events = 8
        history_limit = 20
        max_connections = 9  # 7 for streams

    refused = [
        (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc", b"405"),
        (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc", b"400"),
        (b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", b"400"),
        (b"GET / HTTP/1.1\r\nHost: [::1]junk\r\n\r\n", b"403"),
        (b"GET / HTTP/2.0\r\n\r\n", b"505"),
        (b"GET /" + b"x" * 9000 + b" HTTP/1.1\r\n\r\n", b"414"),
        (b"GET / HTTP/1.1\r\n" + b"X: y\r\n" * 70 + b"\r\n", b"431"),
        (b"\x00\xff garbage\r\n\r\n", b"400"),
        (b"GET /missing HTTP/1.1\r\nHost: localhost\r\n\r\n", b"404"),
        (b"GET / HTTP/1.1\nHost: localhost\n\n", b"400"),
        (b"\r\n\n\rGET / HTTP/1.1\r\nHost: localhost\r\n\r\n", b"400"),
    ]
    with tempfile.TemporaryDirectory() as log_dir:
        server = QuickServer(bot_id="stress", symbols=["A"], port=0, log_level="debug", log_dir=log_dir)
        for round_ in range(rounds):
            QuickServer.require_token = round_ % 2 == 1
            server.start()
            assert server.url is not None
            port = urlsplit(server.url).port
            assert port is not None
            token = server.url.partition("?token=")[2]
            query = f"?token={token}" if token else ""
            readers = []
            for since in ("", "&since=1", "&since=99999999999999999999", "&since=%C2%B2"):
                sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                sock.sendall(f"GET /api/events?x=1{since}{query.replace('?', '&')} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                readers.append(sock)
            stalled = socket.socket()
            stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stalled.connect(("127.0.0.1", port))
            stalled.sendall(f"GET /api/events{query} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            # A summary stream that stops reading overflows its queue (fresh
            # snapshots replace its deltas) until it is reset.
            stalled_summary = socket.socket()
            stalled_summary.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stalled_summary.connect(("127.0.0.1", port))
            stalled_summary.sendall(f"GET /api/summary/events{query} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            # The streams' share is full: one more of either kind is refused, requests still pass.
            last_stream = socket.create_connection(("127.0.0.1", port), timeout=10)
            last_stream.sendall(f"GET /api/summary/events{query} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            readers.append(last_stream)
            deadline = time.monotonic() + 20
            while server.stream_clients < 7 and time.monotonic() < deadline:
                time.sleep(0.05)
            for path in ("/api/events", "/api/summary/events"):
                refused_stream = _exchange(port, f"GET {path}{query} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                assert refused_stream.startswith(b"HTTP/1.1 503") and b"Retry-After: 5" in refused_stream, refused_stream[:80]
            # Every kind of payload, over several fan-outs: candles (a late
            # tick among them), fills by average cost, equity, log lines.
            for n in range(40):
                at = 1_700_000_000 + n - (30 if n % 9 == 8 else 0)
                server.publish({"symbol": "A", "price": 100 + n % 7, "volume": n % 3, "time": at})
                server.publish({"kind": "trade", "symbol": "A", "side": "sell" if n % 3 else "buy", "qty": 1 + n % 2,
                                "price": 100 + n % 5, "fee": 0.1, "time": at})
                server.publish({"kind": "position", "symbol": "A", "qty": n % 4 - 1, "avg_price": 101})
                server.publish({"kind": "account", "equity": 1000 - n * (n % 5), "realised_pnl": n})
                server.publish({"kind": "log", "level": "info", "message": f"=line {n}"})
                time.sleep(0.005)
            for n in range(60):
                server.publish({"n": n, "pad": "p" * (n * 500)})
                time.sleep(0.005)  # a delta each, more than a stalled reader's kernel buffers hold
            for data, status in refused:
                answer = _exchange(port, data)
                if token and status in (b"404", b"405"):
                    status = b"401"  # routing comes after the token
                assert answer.startswith(b"HTTP/1.1 " + status), (data[:40], answer[:40])
            state = _exchange(port, f"GET /api/state{query} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            assert state.startswith(b"HTTP/1.1 200"), state[:40]
            page = _exchange(port, f"HEAD /{query} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n".encode())
            assert page.startswith(b"HTTP/1.1 200"), page[:40]
            downloads = ["/api/summary", "/api/candles?symbol=A&tf=1s&limit=5", "/api/candles?symbol=A&since=1700000010",
                         "/api/candles.csv?symbol=A&tf=1m", "/api/trades.csv", "/api/equity.csv", "/api/log.csv"]
            for path, status in [(path, b"200") for path in downloads] + [("/api/candles?symbol=A&tf=2m", b"400")]:
                target = path + ("&" if "?" in path else "?") + f"token={token}" if token else path
                answer = _exchange(port, f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
                assert answer.startswith(b"HTTP/1.1 " + status), (path, answer[:40])
            if token:
                assert _exchange(port, b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").startswith(b"HTTP/1.1 401")
            for sock in readers[:2]:
                with contextlib.suppress(OSError):  # reset already if this took long
                    sock.recv(65536)
            # The stalled stream is reset once its unsent bytes stop moving.
            deadline = time.monotonic() + 30
            while server.stream_clients > 5 and time.monotonic() < deadline:
                time.sleep(0.05)
            half = socket.create_connection(("127.0.0.1", port))
            half.sendall(b"GET /api/state HTTP/1.1\r\nHo")
            server.stop()  # with every kind of client attached
            for sock in (*readers, stalled, stalled_summary, half):
                sock.close()
            Counters.calls += len(refused) + len(downloads) + 6
        QuickServer.require_token = False


def session_database(rounds: int) -> None:
    """The session database's paths: a fresh file, reading it back into the
    summary, writing every kind of payload, a stopped dashboard started
    again, a file in use, one written by another dashboard meanwhile, a
    damaged file, another program's file, retention by size, and the rows'
    way in and out alone."""
    from velmaris.dashboard._stream import Aggregator, store_rows
    from velmaris.dashboard.server import DashboardServer, database_file_name

    class SmallServer(DashboardServer):
        history_limit = 50
        retention_bytes = 64 * 1024

    def payload(n: int, round_: int) -> dict[str, object]:
        symbol = ("A", "B")[n % 2]
        kinds: list[dict[str, object]] = [
            {"symbol": symbol, "price": 100 + n % 13, "volume": n % 3, "time": 1_714_564_800 + n},
            {"kind": "trade", "symbol": symbol, "side": ("buy", "sell")[n % 2], "qty": 1 + n % 2, "price": 100 + n % 5,
             "fee": 0.1, "id": n},
            {"kind": "position", "symbol": symbol, "qty": n % 3 - 1, "avg_price": 101},
            {"kind": "account", "equity": 1000 + n, "realised_pnl": n / 10},
            {"kind": "log", "level": "info", "message": "m" * (n % 50)},
            {"n": n, "round": round_, "pad": "q" * (n % 7) * 300},
        ]
        return kinds[n % len(kinds)]

    with tempfile.TemporaryDirectory() as log_dir:
        first_seq = 1
        for round_ in range(rounds):
            server = SmallServer(bot_id="stress", symbols=["A"], port=0, log_dir=log_dir)
            assert server.database_status()["state"] == "closed"
            assert server._core.runs[-1]["first_seq"] == first_seq
            server.start()
            busy = SmallServer(bot_id="stress", symbols=["A"], port=0, log_dir=log_dir)
            assert busy.database_status()["state"] == "failed"  # the first one serves
            for n in range(300):
                server.publish(payload(n, round_))
            server.stop()
            server.publish({"while": "stopped"})
            server.start()  # writes it, as the same run
            server.stop()
            first_seq += 301
            del busy, server
            gc.collect()
            Counters.calls += 3
        stale = SmallServer(bot_id="stress", symbols=["A"], port=0, log_dir=log_dir)
        fresh = SmallServer(bot_id="stress", symbols=["A"], port=0, log_dir=log_dir)
        fresh.start()
        fresh.publish({"fresh": 1})
        fresh.stop()
        stale.start()
        assert stale.database_status()["state"] == "failed"  # the file moved on since it read it
        stale.stop()
        del stale, fresh
        summary = Aggregator("stress")
        for n in range(120):
            summary.add(json.dumps(payload(n, 0)).encode(), n + 1, 1_714_564_800.0 + n)
        rows = summary.dump()
        assert store_rows(Path(log_dir) / "rows.sqlite3", rows)["summary"]["trades"] == rows["trades"]
        Counters.calls += 2
        path = Path(log_dir) / database_file_name("stress")
        for content in (b"not a database" * 300, b"SQLite format 3\x00" + bytes(4080)):
            path.write_bytes(content)
            for suffix in ("-wal", "-shm"):
                Path(f"{path}{suffix}").unlink(missing_ok=True)
            server = SmallServer(bot_id="stress", symbols=["A"], port=0, log_dir=log_dir)
            assert server.database_status()["state"] == "failed"
            server.publish({"in": "memory"})
            assert path.read_bytes() == content
            del server
            Counters.calls += 1
