"""The CSV downloads as a running server sends them: read from the session
database on the export thread (every stored row, in chunks, a chunk at a time
as the client takes them), or from memory with the memory's bounds and a mark
saying so; the same bytes either way; the filters; the framing for HTTP/1.1
and 1.0; and clients that read slowly, stop reading or go away."""

from __future__ import annotations

import csv
import http.client
import io
import json
import socket
import time
from collections.abc import Iterable
from typing import Any

import pytest

from server_support import TIMEOUT, StartServer, eventually, port_of, request, wait_until
from velmaris.dashboard._stream import Aggregator
from velmaris.dashboard.server import DashboardServer

T0 = 1_700_000_000.0


def session() -> list[dict[str, Any]]:
    """Ticks, trades of two symbols, account points and log lines over 40 s."""
    payloads: list[dict[str, Any]] = []
    for i in range(40):
        payloads.append({"symbol": "A", "price": 10 + i % 7, "volume": 0.5 * (i % 3), "time": T0 + i})
        trade = {
            "kind": "trade",
            "symbol": "A" if i % 3 else "B",
            "side": "buy" if i % 2 else "sell",
            "qty": 0.25 * (i + 1),
            "price": 10.5 + i,
            "id": f"T,{i}" if i % 4 else i,
            "time": T0 + i + 0.5,
        }
        if i % 5 == 0:
            trade["fee"] = 0.01 * i
        payloads.append(trade)
        payloads.append({"kind": "account", "equity": 1000 + i, "balance": 990.5, "time": T0 + i})
        payloads.append({"kind": "log", "level": "info", "message": f'step "{i}",\nok', "time": T0 + i})
    return payloads


def publish_all(server: DashboardServer, payloads: list[dict[str, Any]]) -> None:
    for payload in payloads:
        server.publish(payload)


def rows(body: bytes) -> list[dict[str, str]]:
    return list(csv.DictReader(io.StringIO(body.decode("utf-8"), newline="")))


def download(server: DashboardServer, path: str) -> tuple[http.client.HTTPMessage, bytes]:
    status, headers, body = request(server, "GET", path)
    assert status == 200, body
    return headers, body


def paced(server: DashboardServer, payloads: Iterable[dict[str, Any]], batch: int = 1000) -> None:
    """Publishes a batch at a time, each taken by the core (and the database's
    writer) before the next: the core's queue holds 4096 payloads, and memory
    keeps 10,000 trades and 5,000 log lines for the writer in between."""
    for n, payload in enumerate(payloads, 1):
        server.publish(payload)
        if n % batch:
            continue
        if server.persistence:
            eventually(
                lambda: server.database_status()["written_seq"],
                lambda seq: seq >= server.published,
                "the writer has the batch",
            )
        else:
            assert request(server, "HEAD", "/api/state")[0] == 200  # the core takes what came first


def published_trades(server: DashboardServer, count: int) -> None:
    fill = {"kind": "trade", "symbol": "A", "side": "buy", "qty": 1}
    paced(server, ({**fill, "price": 100 + i % 50, "id": i, "time": T0 + i} for i in range(count)), batch=2500)


def published_log_lines(server: DashboardServer, count: int, size: int) -> None:
    line = {"kind": "log", "level": "info"}
    paced(server, ({**line, "message": f"{i:08d}".ljust(size, "x"), "time": T0 + i} for i in range(count)))


def raw_exchange(server: DashboardServer, head: bytes, rcvbuf: int | None = None) -> socket.socket:
    sock = socket.socket()
    if rcvbuf is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(TIMEOUT)
    sock.connect(("127.0.0.1", port_of(server)))
    sock.sendall(head)
    return sock


def read_to_end(sock: socket.socket) -> bytes:
    data = b""
    while chunk := sock.recv(1 << 16):
        data += chunk
    return data


def server_end_open(server: DashboardServer, sock: socket.socket) -> bool:
    """Whether the server still has its end of the client's loopback connection."""
    wanted = (f"0100007F:{port_of(server):04X}", f"0100007F:{sock.getsockname()[1]:04X}")
    with open("/proc/net/tcp", encoding="ascii") as table:
        return any((line.split()[1], line.split()[2]) == wanted for line in table.readlines()[1:])


# -- the same bytes from the database and from memory --------------------------------

SINCE, UNTIL = T0 + 10, T0 + 20


@pytest.mark.parametrize(
    ("path", "count", "admits"),
    [
        ("/api/trades.csv", 40, lambda row: True),
        ("/api/trades.csv?symbol=B", 14, lambda row: row["symbol"] == "B"),
        (
            f"/api/trades.csv?symbol=A&since={SINCE}&until={UNTIL}",
            7,
            lambda row: row["symbol"] == "A" and "22:13:30" <= row["time"][11:19] < "22:13:40",
        ),
        ("/api/equity.csv", 40, lambda row: True),
        (f"/api/equity.csv?since={SINCE}", 30, lambda row: row["time"][11:19] >= "22:13:30"),
        (f"/api/log.csv?until={UNTIL}", 20, lambda row: row["time"][11:19] < "22:13:40"),
        ("/api/candles.csv?symbol=A&tf=1s", 40, lambda row: True),
        (
            f"/api/candles.csv?symbol=A&tf=1s&since={SINCE}&until={UNTIL}",
            10,
            lambda row: "22:13:30" <= row["start"][11:19] < "22:13:40",
        ),
        ("/api/candles.csv?symbol=Z&tf=1m", 0, lambda row: True),
    ],
    ids=[
        "trades",
        "one symbol's trades",
        "trades in a range",
        "equity",
        "equity since",
        "log until",
        "candles",
        "candles in a range",
        "candles of an unknown symbol",
    ],
)
def test_a_download_is_the_same_from_the_database_and_from_memory(
    start_server: StartServer, path: str, count: int, admits: Any
) -> None:
    payloads = session()
    stored = start_server()
    publish_all(stored, payloads)
    # Asked for at once: the download waits for the writer to commit what came last.
    stored_headers, from_database = download(stored, path)
    stored.stop()
    in_memory = start_server(persistence=False)
    publish_all(in_memory, payloads)
    memory_headers, from_memory = download(in_memory, path)

    assert from_database == from_memory
    assert (stored_headers["X-Velmaris-Export"], stored_headers["Transfer-Encoding"]) == ("database", "chunked")
    assert memory_headers["X-Velmaris-Export"].startswith("memory; kept=")
    assert int(memory_headers["Content-Length"]) == len(from_memory)
    read = rows(from_database)
    assert len(read) == count and all(admits(row) for row in read)


def test_an_unfiltered_download_is_the_aggregators_export(start_server: StartServer) -> None:
    payloads = session()
    server = start_server()
    publish_all(server, payloads)
    aggregator = Aggregator("test-bot", started_at=T0)
    for seq, payload in enumerate(payloads, 1):
        aggregator.add(json.dumps(payload).encode(), seq, T0)
    for path, args in [
        ("/api/trades.csv", ("trades",)),
        ("/api/equity.csv", ("equity",)),
        ("/api/log.csv", ("log",)),
        ("/api/candles.csv?symbol=A&tf=1m", ("candles", "A", "1m")),
    ]:
        assert download(server, path)[1] == aggregator.csv(*args), path


@pytest.mark.parametrize(
    ("persistence", "count", "mark"),
    [(True, 12_500, "database"), (False, 10_000, "memory; kept=10000")],
    ids=["database: every stored trade", "memory: the newest it keeps"],
)
def test_a_download_holds_every_stored_row_or_says_it_holds_memorys(
    start_server: StartServer, persistence: bool, count: int, mark: str
) -> None:
    server = start_server(persistence=persistence)
    published_trades(server, 12_500)
    headers, body = download(server, "/api/trades.csv")
    seqs = [int(row["seq"]) for row in rows(body)]
    assert headers["X-Velmaris-Export"] == mark
    assert seqs == list(range(12_501 - count, 12_501))


# -- framing ----------------------------------------------------------------------


def test_downloads_keep_the_connection_alive_and_http_1_0_gets_a_body_ending_at_the_close(
    start_server: StartServer,
) -> None:
    server = start_server()
    published_trades(server, 3000)
    conn = http.client.HTTPConnection("127.0.0.1", port_of(server), timeout=TIMEOUT)
    try:
        bodies = []
        for path in ("/api/trades.csv", "/api/log.csv", "/api/trades.csv"):
            conn.request("GET", path, headers={"Host": "127.0.0.1"})
            response = conn.getresponse()
            bodies.append(response.read())
            assert response.status == 200 and not response.will_close
        conn.request("GET", "/api/state", headers={"Host": "127.0.0.1"})
        assert json.loads(conn.getresponse().read())["published"] == 3000
    finally:
        conn.close()
    assert bodies[0] == bodies[2] and len(rows(bodies[0])) == 3000

    sock = raw_exchange(server, b"GET /api/trades.csv HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
    with sock:
        head, _, body = read_to_end(sock).partition(b"\r\n\r\n")
    assert b"Transfer-Encoding" not in head and b"Content-Length" not in head
    assert b"Connection: close" in head and b"X-Velmaris-Export: database" in head
    assert body == bodies[0]


def test_requests_sent_behind_a_download_are_answered_after_it(start_server: StartServer) -> None:
    server = start_server()
    published_trades(server, 3000)
    whole = download(server, "/api/trades.csv")[1]
    ask = b"GET /api/trades.csv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    last = b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    sock = raw_exchange(server, ask + ask + last)
    with sock, sock.makefile("rb") as reader:
        bodies = [read_response(reader)[1] for _ in range(3)]
    assert bodies[:2] == [whole, whole]
    assert json.loads(bodies[2])["published"] == 3000


def test_a_head_request_gets_a_downloads_headers_with_its_length(start_server: StartServer) -> None:
    server = start_server()
    published_trades(server, 3000)
    body = download(server, "/api/trades.csv?symbol=A&since=1700001000")[1]
    status, headers, nothing = request(server, "HEAD", "/api/trades.csv?symbol=A&since=1700001000")
    assert (status, nothing) == (200, b"")
    assert (headers["X-Velmaris-Export"], int(headers["Content-Length"])) == ("database", len(body))
    assert headers["Content-Disposition"] == 'attachment; filename="velmaris-test-bot-trades.csv"'


@pytest.mark.parametrize(
    ("path", "parameter"),
    [
        ("/api/trades.csv?until=soon", "until"),
        ("/api/log.csv?since=nan", "since"),
        ("/api/candles.csv?symbol=A&until=inf", "until"),
        ("/api/equity.csv?since=1&until=1e999", "until"),
    ],
)
def test_an_unreadable_filter_is_refused(start_server: StartServer, path: str, parameter: str) -> None:
    server = start_server()
    status, _, body = request(server, "GET", path)
    assert status == 400 and json.loads(body)["parameter"] == parameter


# -- clients that read slowly, stop reading or go away --------------------------------


def test_a_slow_reader_gets_the_whole_download_and_one_that_stops_is_reset(start_server: StartServer) -> None:
    """A 5 MB download: more than the kernel's buffers hold for a client, so
    the one that stops leaves pieces unsent."""
    server = start_server(stall_timeout=2.0)
    published_log_lines(server, 5000, 1000)
    whole = download(server, "/api/log.csv")[1]
    assert len(whole) > 5_000_000
    head = b"GET /api/log.csv HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    slow = raw_exchange(server, head, rcvbuf=8192)
    stuck = raw_exchange(server, head, rcvbuf=4096)
    try:
        received = b""
        while chunk := slow.recv(8192):  # far slower than the server could send
            received += chunk
            time.sleep(0.001)
        assert read_response(io.BytesIO(received))[1] == whole
        # The one that read nothing is reset once the stall timeout has passed.
        assert wait_until(lambda: not server_end_open(server, stuck), timeout=4 * TIMEOUT)
        with pytest.raises(ConnectionResetError):
            read_to_end(stuck)
    finally:
        slow.close()
        stuck.close()


def test_a_reader_at_50_kb_a_second_is_never_taken_for_stalled(start_server: StartServer) -> None:
    """At 50 kB/s a 5 MB download takes 100 s: eight of them, with a stall
    timeout of 2 s, show that each piece the reader takes counts as progress."""
    server = start_server(stall_timeout=2.0)
    published_log_lines(server, 5000, 1000)
    slow = raw_exchange(server, b"GET /api/log.csv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", rcvbuf=4096)
    with slow:
        received, start = 0, time.monotonic()
        while (elapsed := time.monotonic() - start) < 8:
            received += len(slow.recv(max(1, min(8192, int(50_000 * elapsed) - received))))
            time.sleep(0.02)
        assert server_end_open(server, slow)
        assert 300_000 < received <= 400_000


def read_response(reader: Any) -> tuple[bytes, bytes]:
    """One response's head and body from a file of the connection (chunked,
    or of a Content-Length)."""
    head = b""
    while (line := reader.readline()) not in (b"\r\n", b""):
        head += line
    if b"Transfer-Encoding: chunked" not in head:
        length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
        return head, reader.read(length)
    body = b""
    while size := int(reader.readline(), 16):
        body += reader.read(size)
        assert reader.read(2) == b"\r\n"
    assert reader.read(2) == b"\r\n"
    return head, body


def test_downloads_nobody_reads_or_that_go_away_leave_the_others_served(start_server: StartServer) -> None:
    server = start_server(max_connections=200)
    published_trades(server, 12_500)
    head = b"GET /api/trades.csv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    unread = [raw_exchange(server, head, rcvbuf=4096) for _ in range(60)]
    gone = [raw_exchange(server, head) for _ in range(20)]
    try:
        for sock in gone:
            assert sock.recv(100)  # under way
            sock.close()
        assert len(rows(download(server, "/api/trades.csv")[1])) == 12_500
        assert request(server, "GET", "/api/state")[0] == 200
    finally:
        for sock in unread:
            sock.close()
    assert eventually(
        lambda: request(server, "GET", "/api/trades.csv?since=1700012000")[2],
        lambda body: len(rows(body)) == 500,
        "a download after the others closed",
    )
