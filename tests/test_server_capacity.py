"""How the server core shares its connections and treats readers that stop:
streams of either kind (/api/events, /api/summary/events) never take the
connections kept for pages and reads, the
default settings hold hundreds of streams (the descriptor limit is raised at
start), and a stream or a large response whose unsent bytes stop moving is
reset wherever those bytes wait (the core's queue or the kernel's), while one
read slowly completes."""

from __future__ import annotations

import json
import resource
import socket
import subprocess
import sys
import textwrap
import time

import pytest

from server_support import TIMEOUT, MakeServer, StartServer, eventually, port_of, request, wait_until
from velmaris.dashboard.server import DESCRIPTOR_LIMIT_TARGET, DashboardServer

STREAM_PATHS = ("/api/events", "/api/summary/events")


def connect(server: DashboardServer, rcvbuf: int | None = None, source: str = "127.0.0.1") -> socket.socket:
    """A client socket from ``source`` (every 127.x.y.z is loopback on Linux)."""
    sock = socket.socket()
    if rcvbuf is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(TIMEOUT)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port_of(server)))
    return sock


def open_streams(
    server: DashboardServer,
    count: int,
    rcvbuf: int | None = None,
    path: str = "/api/events",
    source: str = "127.0.0.1",
) -> list[socket.socket]:
    streams = []
    for _ in range(count):
        sock = connect(server, rcvbuf, source)
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        streams.append(sock)
    return streams


def read_head(sock: socket.socket) -> bytes:
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        assert chunk, f"closed after {data!r}"
        data += chunk
    return data


def server_end(server: DashboardServer, client: socket.socket) -> list[str] | None:
    """The kernel's row (in /proc/net/tcp) of the server's end of a client's
    loopback connection, or None once the server's socket is gone."""
    source, peer_port = client.getsockname()
    peer = "".join(f"{int(part):02X}" for part in reversed(source.split(".")))
    wanted = (f"0100007F:{port_of(server):04X}", f"{peer}:{peer_port:04X}")
    with open("/proc/net/tcp", encoding="ascii") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if (fields[1], fields[2]) == wanted:
                return fields
    return None


def unsent_bytes(server: DashboardServer, client: socket.socket) -> int:
    """The kernel's send queue of the server's end of a loopback connection
    (tx_queue: bytes written and not yet acknowledged)."""
    fields = server_end(server, client)
    assert fields is not None, "no such connection"
    return int(fields[4].split(":")[0], 16)


# -- the streams' share ---------------------------------------------------------------


@pytest.mark.parametrize("last_path", STREAM_PATHS)
def test_streams_past_their_share_get_503_while_pages_and_reads_are_served(
    start_server: StartServer, last_path: str
) -> None:
    server = start_server(max_connections=8)  # 6 for streams, 2 kept for requests
    # Both kinds share the streams' places.
    streams = open_streams(server, 3) + open_streams(server, 3, path="/api/summary/events")
    try:
        assert wait_until(lambda: server.stream_clients == 6)
        for path in STREAM_PATHS:
            status, headers, body = request(server, "GET", path)
            assert status == 503, path
            assert headers["Retry-After"] == "5"
            assert headers["Connection"] == "close"
            assert headers["Content-Type"] == "application/json"
            assert json.loads(body) == {"error": "too many event streams, try again later"}
        assert server.stream_clients == 6
        for path in ("/", "/api/state", "/metrics", "/", "/api/state"):
            assert request(server, "GET", path)[0] == 200, path
        server.publish({"still": "streaming"})
        for sock in streams:
            data = b""
            while b'{"still":"streaming"}' not in data:
                chunk = sock.recv(4096)
                assert chunk
                data += chunk
        # A stream that ends frees its place, for a stream of either kind.
        streams.pop().close()
        assert wait_until(lambda: server.stream_clients == 5)
        [again] = open_streams(server, 1, path=last_path)
        streams.append(again)
        assert read_head(again).startswith(b"HTTP/1.1 200 ")
    finally:
        for sock in streams:
            sock.close()


def test_three_hundred_streams_with_the_default_settings_and_the_page_still_loads(make_server: MakeServer) -> None:
    server = make_server()
    server.start()
    streams = open_streams(server, 300)
    try:
        assert wait_until(lambda: server.stream_clients == 300, timeout=15)
        assert all(read_head(sock).startswith(b"HTTP/1.1 200 ") for sock in streams)
        for path in ("/", "/api/state", "/metrics"):
            assert request(server, "GET", path)[0] == 200, path
    finally:
        for sock in streams:
            sock.close()


RAISE_PROBE = textwrap.dedent(
    """
    import resource, sys, tempfile
    from velmaris.dashboard import server as module
    soft, hard, module.DESCRIPTOR_LIMIT_TARGET = map(int, sys.argv[1:])
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    with tempfile.TemporaryDirectory() as logs:
        server = module.DashboardServer(bot_id="b", symbols=[], host="127.0.0.1", port=0, log_dir=logs)
        server.start()
        server.stop()
    print(*resource.getrlimit(resource.RLIMIT_NOFILE))
    """
)


@pytest.mark.parametrize(
    ("soft", "target", "expected"),
    [
        (256, DESCRIPTOR_LIMIT_TARGET, "target or hard"),
        (256, 1000, "target or hard"),
        (2000, 1000, "unchanged"),  # never lowered
    ],
)
def test_start_raises_a_low_descriptor_limit_and_never_lowers_one(soft: int, target: int, expected: str) -> None:
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard < 2000:
        pytest.skip(f"the hard limit ({hard}) is too low for these cases")
    completed = subprocess.run(
        [sys.executable, "-c", RAISE_PROBE, str(soft), str(hard), str(target)], capture_output=True, text=True, timeout=30
    )
    assert completed.returncode == 0, completed.stderr
    after_soft, after_hard = map(int, completed.stdout.split())
    assert after_hard == hard
    if expected == "unchanged":
        assert after_soft == soft
    else:
        assert after_soft == (target if hard == resource.RLIM_INFINITY else min(hard, target))


# -- readers that stop ---------------------------------------------------------------


def test_a_stream_that_stops_reading_after_a_burst_is_reset(start_server: StartServer) -> None:
    """The burst fits the kernel's buffers, so the core's own queue is empty:
    only the kernel's send queue shows that the reader stopped."""
    server = start_server(stall_timeout=1.0)
    [stuck] = open_streams(server, 1, rcvbuf=4096)
    try:
        read_head(stuck)
        assert wait_until(lambda: server.stream_clients == 1)
        for n in range(512):
            server.publish({"n": n, "pad": "x" * 1000})  # 512 kB, then nothing more
        time.sleep(0.3)
        held = unsent_bytes(server, stuck)
        # The kernel keeps a small send buffer per stream (a few hundred kB,
        # not the megabytes it would grow to on its own).
        assert 0 < held <= 300_000, held
        assert wait_until(lambda: server.stream_clients == 0, timeout=4 * TIMEOUT)
        with pytest.raises(ConnectionResetError):
            while stuck.recv(1 << 20):
                pass
    finally:
        stuck.close()


def test_a_summary_stream_that_stops_reading_is_reset_and_holds_little_in_the_kernel(
    start_server: StartServer,
) -> None:
    """Each delta carries the latest message (15 kB here): a burst spread over
    several fan-outs offers the stream more than the kernel takes for it."""
    server = start_server(stall_timeout=1.0)
    [stuck] = open_streams(server, 1, rcvbuf=4096, path="/api/summary/events")
    try:
        read_head(stuck)
        assert wait_until(lambda: server.stream_clients == 1)
        for n in range(32):
            server.publish({"n": n, "pad": "z" * 15_000})  # about 480 kB in deltas
            time.sleep(0.006)
        time.sleep(0.2)
        held = unsent_bytes(server, stuck)
        assert 0 < held <= 300_000, held
        assert wait_until(lambda: server.stream_clients == 0, timeout=4 * TIMEOUT)
        with pytest.raises(ConnectionResetError):
            while stuck.recv(1 << 20):
                pass
    finally:
        stuck.close()


def test_a_slow_reader_that_keeps_reading_is_kept(start_server: StartServer) -> None:
    server = start_server(stall_timeout=1.0)
    [slow] = open_streams(server, 1, rcvbuf=4096)
    try:
        read_head(slow)
        assert wait_until(lambda: server.stream_clients == 1)
        for n in range(200):
            server.publish({"n": n, "pad": "y" * 1000})
        received = b""
        deadline = time.monotonic() + 4 * TIMEOUT
        while b'{"n":199,' not in received and time.monotonic() < deadline:
            received += slow.recv(4096)  # about 80 kB/s: 2.5 s for the whole burst
            time.sleep(0.05)
            assert server.stream_clients == 1
        assert b'{"n":199,' in received and b"event: gap" not in received
    finally:
        slow.close()


# -- large responses: the same progress rule as streams ------------------------------

STATE_REQUEST = b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def publish_large_state(server: DashboardServer) -> int:
    """Publishes a 5 MB state document; returns its size."""
    for n in range(1000):
        server.publish({"n": n, "pad": "s" * 5200})
    size = len(request(server, "GET", "/api/state")[2])
    assert size > 5_000_000
    return size


def read_response_at(sock: socket.socket, rate: float) -> bytes:
    """A whole response with a Content-Length, read at ``rate`` bytes a second."""
    data = read_head(sock)
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(next(line for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:"))[15:])
    started = time.monotonic()
    while len(body) < length:
        chunk = sock.recv(min(5000, length - len(body)))
        assert chunk, f"closed after {len(body)} of {length} bytes"
        body += chunk
        pause = started + len(body) / rate - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    return body


def test_a_large_response_read_slowly_completes(start_server: StartServer) -> None:
    """250 kB/s for 5 MB, against a stall timeout of half a second: the
    kernel's send buffer turns writable only after a third of it drains,
    seconds apart, yet the peer takes bytes all along."""
    server = start_server(stall_timeout=0.5)
    size = publish_large_state(server)
    with connect(server, rcvbuf=8192) as slow:
        slow.settimeout(4 * TIMEOUT)
        slow.sendall(STATE_REQUEST)
        body = read_response_at(slow, 250_000)
    assert len(body) == size
    assert json.loads(body)["published"] == 1000


def test_a_large_response_nobody_reads_is_reset(start_server: StartServer) -> None:
    server = start_server(stall_timeout=1.0)
    size = publish_large_state(server)
    with connect(server, rcvbuf=8192) as stuck:
        stuck.sendall(STATE_REQUEST)
        eventually(lambda: server_end(server, stuck), lambda row: row is None, "the server's end gone")
        received = b""
        with pytest.raises(ConnectionResetError):
            while chunk := stuck.recv(1 << 20):
                received += chunk
    assert len(received) < size


# -- a fair share for every address ---------------------------------------------------


def test_an_address_holding_every_place_it_can_leaves_another_address_served(start_server: StartServer) -> None:
    server = start_server(max_connections=8)  # 6 for streams, 2 kept for requests
    publish_large_state(server)
    holder = open_streams(server, 6)
    try:
        assert wait_until(lambda: server.stream_clients == 6)
        for _ in range(2):  # the requests' places, held by downloads nobody reads
            holder.append(connect(server, rcvbuf=4096))
            holder[-1].sendall(STATE_REQUEST)
        # The holder itself gets no more than it has.
        assert request(server, "GET", "/api/events")[0] == 503
        for path in ("/", "/api/state", "/metrics", "/api/state"):
            assert request(server, "GET", path, source="127.0.0.2")[0] == 200, path
        # A stream of the other address takes one of the holder's.
        [stream] = open_streams(server, 1, source="127.0.0.2")
        holder.append(stream)
        assert read_head(stream).startswith(b"HTTP/1.1 200 ")
        assert server.stream_clients == 6
        assert request(server, "GET", "/api/state", source="127.0.0.2")[0] == 200
    finally:
        for sock in holder:
            sock.close()


def test_responses_nobody_reads_give_their_places_to_new_requests(start_server: StartServer) -> None:
    server = start_server(max_connections=4)
    publish_large_state(server)
    unread = [connect(server, rcvbuf=4096) for _ in range(4)]
    try:
        for sock in unread:
            sock.sendall(STATE_REQUEST)
        assert wait_until(lambda: all(unsent_bytes(server, sock) > 0 for sock in unread))
        # From the same address: an unread response is dropped once it has
        # gone unread for a while (until then the cap refuses).
        eventually(lambda: request(server, "GET", "/metrics")[0], lambda status: status == 200, "/metrics answered")
        gone = [sock for sock in unread if server_end(server, sock) is None]
        assert len(gone) >= 1
        with pytest.raises(ConnectionResetError):
            while gone[0].recv(1 << 20):
                pass
    finally:
        for sock in unread:
            sock.close()
