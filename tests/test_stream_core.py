"""The server's native core (velmaris.dashboard._stream) through DashboardServer
on 127.0.0.1: request limits, slow senders and stalled readers, resume and gap
events, the connection cap, memory shared between readers, and the lifecycle
(stop with clients attached, restart on the same port, stop racing publish),
and what Core.publish hands to its encoder."""

from __future__ import annotations

import json
import os
import resource
import socket
import threading
import time
from pathlib import Path

import pytest

from server_support import (
    TIMEOUT,
    EventStream,
    MakeServer,
    StartServer,
    eventually,
    get_state,
    port_is_free,
    port_of,
    wait_until,
)
from velmaris.dashboard._stream import Core
from velmaris.dashboard.server import DashboardServer

STATE_REQUEST = b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def connect(server: DashboardServer, rcvbuf: int | None = None) -> socket.socket:
    sock = socket.socket()
    if rcvbuf is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(TIMEOUT)
    sock.connect(("127.0.0.1", port_of(server)))
    return sock


def read_until_closed(sock: socket.socket, timeout: float = TIMEOUT) -> tuple[bytes, bool]:
    """Everything until the server closes (True) or ``timeout`` passes (False)."""
    sock.settimeout(timeout)
    received = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(1 << 20)
        except TimeoutError:
            return received, False
        except ConnectionResetError:
            return received, True
        if not chunk:
            return received, True
        received += chunk
    return received, False


def core_threads() -> int:
    """Native threads of the core in this process (an ended thread leaves
    /proc/self/task a moment after it was joined: poll a count)."""
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            names.append(Path(f"/proc/self/task/{task}/comm").read_text().strip())
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that has just ended
    return names.count("velmaris-core")


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def rss_bytes() -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def sse_blocks(data: bytes) -> list[dict[str, str]]:
    """The event blocks of a stream body (after its head), as field dicts."""
    body = data.split(b"\r\n\r\n", 1)[1].decode()
    blocks = []
    for raw in body.split("\n\n"):
        fields = dict(line.split(": ", 1) for line in raw.splitlines() if line and not line.startswith(":"))
        if fields:
            blocks.append(fields)
    return blocks


@pytest.fixture
def fast_timeouts(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(DashboardServer, "header_timeout", 0.5)
    monkeypatch.setattr(DashboardServer, "idle_timeout", 0.5)
    monkeypatch.setattr(DashboardServer, "stall_timeout", 0.5)


# -- request limits and slow clients ----------------------------------------------


@pytest.mark.parametrize(
    ("data", "status"),
    [
        pytest.param(b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 414, id="long-request-line"),
        pytest.param(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X-Pad: y\r\n" * 65 + b"\r\n", 431, id="65-headers"),
        pytest.param(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"z" * 17000 + b"\r\n\r\n", 431, id="17k-head"),
        pytest.param(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X-Pad: y\r\n" * 3000, 431, id="head-never-ends"),
        pytest.param(b"GET / HTTP/1.1\r\n Host: 127.0.0.1\r\n\r\n", 400, id="folded-header"),
        pytest.param(b"GET / HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n", 400, id="space-before-colon"),
        pytest.param(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: a\x00b\r\n\r\n", 400, id="nul-in-header"),
        pytest.param(b"GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, id="absolute-form"),
    ],
)
def test_request_heads_over_the_limits_are_refused_and_closed(
    server: DashboardServer, data: bytes, status: int
) -> None:
    with connect(server) as sock:
        sock.sendall(data)
        received, closed = read_until_closed(sock)
    assert received.startswith(f"HTTP/1.1 {status} ".encode()), received[:60]
    assert closed


def test_slow_sender_is_cut_off_while_others_are_served(start_server: StartServer, fast_timeouts: None) -> None:
    server = start_server()
    with connect(server) as slow:
        started = time.monotonic()
        closed = False
        for byte in b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n":
            try:
                slow.send(bytes([byte]))
            except OSError:
                closed = True
                break
            assert get_state(server)["running"] is True  # served meanwhile
            time.sleep(0.05)
        if not closed:
            _, closed = read_until_closed(slow)
        assert closed
        # Cut off by the header deadline, not when the request completed.
        assert time.monotonic() - started < 3.0


def test_idle_keep_alive_connection_is_closed(start_server: StartServer, fast_timeouts: None) -> None:
    server = start_server()
    with connect(server) as sock:
        sock.sendall(STATE_REQUEST)
        received, closed = read_until_closed(sock, timeout=3.0)
    assert received.startswith(b"HTTP/1.1 200 ")
    assert closed


def test_pipelined_requests_are_answered_in_order(server: DashboardServer) -> None:
    server.publish({"n": 1})
    with connect(server) as sock:
        sock.sendall(STATE_REQUEST + b"HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + STATE_REQUEST.replace(b"1.1\r", b"1.0\r"))
        received, closed = read_until_closed(sock)
    assert received.count(b"HTTP/1.1 200 OK") == 3
    assert closed  # the HTTP/1.0 request ends the connection
    assert received.index(b"application/json") < received.index(b"text/html") < received.rindex(b"application/json")


# -- stalled readers and memory -----------------------------------------------------


def test_stalled_stream_client_is_dropped(start_server: StartServer, fast_timeouts: None) -> None:
    server = start_server()
    with connect(server, rcvbuf=4096) as stuck:
        stuck.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert wait_until(lambda: server.stream_clients == 1)
        blob = "x" * 65536
        for n in range(100):
            server.publish({"n": n, "blob": blob})
        assert wait_until(lambda: server.stream_clients == 0)


def test_stalled_state_reader_is_dropped(start_server: StartServer, fast_timeouts: None) -> None:
    server = start_server()
    for n in range(200):
        server.publish({"n": n, "pad": "p" * 20000})
    with connect(server, rcvbuf=4096) as stuck:
        stuck.sendall(STATE_REQUEST)
        time.sleep(1.5)  # three stall timeouts without reading
        received, closed = read_until_closed(stuck)
    assert closed
    assert len(received) < 200 * 20000  # the document was cut short


def test_fifty_unread_state_documents_share_one_copy(start_server: StartServer) -> None:
    server = start_server()
    for n in range(1000):
        server.publish({"n": n, "pad": "p" * 4000})  # a 4 MB state document
    get_state(server)  # built once, before the readers arrive
    before = rss_bytes()
    readers = [connect(server, rcvbuf=4096) for _ in range(50)]
    try:
        for reader in readers:
            reader.sendall(STATE_REQUEST)
        time.sleep(0.5)
        growth = rss_bytes() - before
        assert get_state(server)["published"] == 1000  # still serving
    finally:
        for reader in readers:
            reader.close()
    assert growth < 20 * 1024 * 1024, f"{growth / 1e6:.1f} MB for 50 unread state documents"


# -- resume and gaps ------------------------------------------------------------------


def test_resume_older_than_the_history_gets_a_gap_event_first(start_server: StartServer) -> None:
    server = start_server(history_limit=5)
    for n in range(1, 13):
        server.publish({"n": n})
    stream = EventStream(server, "/api/events?since=2")
    try:
        assert stream.next_block() == ["retry: 2000"]
        assert stream.next_block() == ["event: gap", 'data: {"first":3,"last":7}']
        assert stream.events(5) == [(n, {"n": n}) for n in range(8, 13)]
    finally:
        stream.close()


def test_client_that_falls_behind_gets_a_gap_naming_what_it_lost(start_server: StartServer) -> None:
    server = start_server(queue_events=10)
    total = 300
    with connect(server, rcvbuf=4096) as lagging:
        lagging.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert wait_until(lambda: server.stream_clients == 1)
        for n in range(1, total + 1):
            server.publish({"n": n, "pad": "q" * 2000})
        time.sleep(0.3)  # the lagging client's queue overflows meanwhile
        server.publish({"n": total + 1})
        received = b""
        lagging.settimeout(TIMEOUT)
        while f"id: {total + 1}\n".encode() not in received:
            chunk = lagging.recv(1 << 20)
            assert chunk, "the stream ended"
            received += chunk
        received = received[: received.index(b"\n\n", received.index(f"id: {total + 1}\n".encode())) + 2]
    seen: list[int] = []
    gaps: list[tuple[int, int]] = []
    for block in sse_blocks(received):
        if block.get("event") == "gap":
            gap = json.loads(block["data"])
            gaps.append((gap["first"], gap["last"]))
            seen.extend(range(gap["first"], gap["last"] + 1))
        elif "id" in block:
            assert int(block["id"]) == json.loads(block["data"])["n"]
            seen.append(int(block["id"]))
    assert gaps, "a client that lost events was not told"
    # Every event is either received or named by a gap notice, in order, once.
    assert seen == list(range(1, total + 2))


# -- connections ----------------------------------------------------------------------


def test_connection_cap_bounds_descriptors_and_keeps_serving(start_server: StartServer) -> None:
    server = start_server(max_connections=20)
    baseline = open_descriptors()
    idle = [connect(server) for _ in range(100)]
    try:
        for sock in idle[::2]:
            sock.sendall(b"GET / HTTP/1.1\r\n")  # started, never finished
        time.sleep(0.3)
        server_side = open_descriptors() - baseline - len(idle)
        assert server_side <= 20
        assert get_state(server)["running"] is True  # an idle one made room
        # The bot's own descriptors are untouched.
        with open(os.devnull) as bot_file:
            assert bot_file.fileno() >= 0
    finally:
        for sock in idle:
            sock.close()


def test_flood_of_slow_connections_does_not_lock_out_a_client(make_server: MakeServer) -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 2000 + 400
    if soft < wanted and hard >= wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    try:
        flood_size = min(2000, resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 400)
        server = make_server()
        server.start()
        server.publish({"n": 1})
        flood: list[socket.socket] = []
        slowest = 0.0
        try:
            for n in range(flood_size):
                sock = socket.socket()
                sock.setblocking(False)
                sock.connect_ex(("127.0.0.1", port_of(server)))
                flood.append(sock)
                if n % 250 == 0:
                    started = time.monotonic()
                    assert get_state(server)["published"] == 1
                    slowest = max(slowest, time.monotonic() - started)
            for sock in flood:
                try:
                    sock.send(b"GET /api/state HTTP/1.1\r\nHo")  # and never the rest
                except OSError:
                    pass  # refused or evicted already
            started = time.monotonic()
            assert get_state(server)["published"] == 1
            slowest = max(slowest, time.monotonic() - started)
        finally:
            for sock in flood:
                sock.close()
        print(f"slowest legitimate request during a flood of {flood_size}: {slowest * 1000:.1f} ms")
        # Far below the header deadline: the client never waited behind the flood.
        assert slowest < 1.0
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_no_thread_per_connection(server: DashboardServer) -> None:
    threads_before = threading.active_count()
    streams = [EventStream(server) for _ in range(50)]
    try:
        assert wait_until(lambda: server.stream_clients == 50)
        assert threading.active_count() == threads_before
        eventually(core_threads, lambda count: count == 1, "one core thread for 50 streams", TIMEOUT)
    finally:
        for stream in streams:
            stream.close()


# -- lifecycle --------------------------------------------------------------------------


def test_stop_with_clients_attached_ends_the_core_thread(server: DashboardServer) -> None:
    streams = [EventStream(server) for _ in range(5)]
    half = connect(server)
    half.sendall(b"GET /api/state HTTP/1.1\r\n")
    stuck = connect(server, rcvbuf=4096)
    stuck.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    try:
        assert wait_until(lambda: server.stream_clients == 6)
        for n in range(50):
            server.publish({"n": n, "pad": "s" * 30000})
        port = port_of(server)
        started = time.monotonic()
        server.stop()
        assert time.monotonic() - started < 1.0
        eventually(core_threads, lambda count: count == 0, "no core thread after stop()", TIMEOUT)
        assert server.stream_clients == 0 and not server.is_running
        assert port_is_free(port)
        for sock in (half, stuck):
            assert read_until_closed(sock)[1]
    finally:
        for stream in streams:
            stream.close()
        half.close()
        stuck.close()


def test_restart_on_the_same_port_with_streams_each_time(start_server: StartServer) -> None:
    server = start_server()
    port = port_of(server)
    for round_ in range(5):
        stream = EventStream(server)
        assert wait_until(lambda: server.stream_clients == 1)
        server.publish({"round": round_})
        assert stream.next_event() == (round_ + 1, {"round": round_})
        server.stop()
        assert stream.next_block() == []
        stream.close()
        server.start()
        assert port_of(server) == port
    eventually(core_threads, lambda count: count == 1, "one core thread after five restarts", TIMEOUT)


def test_stop_and_start_racing_publish(make_server: MakeServer) -> None:
    server = make_server()
    stop_publishing = threading.Event()
    counts = [0] * 4
    errors: list[BaseException] = []

    def publisher(index: int) -> None:
        try:
            while not stop_publishing.is_set():
                for _ in range(50):
                    server.publish({"from": index})
                counts[index] += 50
                time.sleep(0.0005)  # leaves the interpreter lock to the thread that starts and stops
        except BaseException as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=publisher, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    try:
        for _ in range(10):
            server.start()
            stream = EventStream(server)
            # Unthrottled publishers may outrun the stream: gap notices count too.
            while not any(line.startswith(("id: ", "event: gap")) for line in stream.next_block()):
                pass
            server.stop()
            stream.close()
    finally:
        stop_publishing.set()
        for thread in threads:
            thread.join(TIMEOUT)
    assert not errors
    assert server.published == sum(counts)
    eventually(core_threads, lambda count: count == 0, "no core thread after the last stop()", TIMEOUT)


def test_default_level_logs_nothing_per_event(make_server: MakeServer, tmp_path: Path) -> None:
    server = make_server()
    server.start()
    stream = EventStream(server)
    try:
        for n in range(500):
            server.publish({"n": n})
        assert stream.events(500)[-1] == (500, {"n": 499})
        get_state(server)
    finally:
        stream.close()
    server.stop()
    assert (tmp_path / "logs" / "dashboard.log").read_text(encoding="utf-8") == ""


# -- Core.publish and its encoder ------------------------------------------------------


def make_core(encoder: object) -> Core:
    return Core(
        bot_id="core-test",
        version="0.0.test",
        state_fields='"bot_id":"core-test"',
        page=b"<!doctype html>",
        page_policy="default-src 'none'",
        host_alias="127.0.0.1",
        history_limit=10,
        history_bytes=1 << 20,
        max_payload_bytes=64,
        encoder=encoder,
    )


def test_core_encodes_plain_payloads_itself_and_hands_the_rest_to_its_encoder() -> None:
    handed: list[object] = []

    def encoder(payload: object) -> bytes:
        handed.append(payload)
        return b'"other"'

    core = make_core(encoder)
    core.publish({"price": 1.5, "tags": ["a", None]})
    unusual = {"when": {1, 2}}
    core.publish(unusual)
    assert handed == [unusual] and core.published == 2


@pytest.mark.parametrize(
    ("encoder", "error", "message"),
    [
        (lambda payload: "text", TypeError, "encoder must return bytes, not str"),
        (lambda payload: b"1" * 65, ValueError, "65 bytes encoded, over the limit of 64 bytes"),
        (lambda payload: 1 / 0, ZeroDivisionError, "division by zero"),
    ],
    ids=["not-bytes", "too-large", "raises"],
)
def test_core_records_nothing_when_its_encoder_fails(encoder: object, error: type[Exception], message: str) -> None:
    core = make_core(encoder)
    with pytest.raises(error, match=message):
        core.publish({1, 2})
    assert core.published == 0


def test_core_needs_a_callable_encoder() -> None:
    with pytest.raises(TypeError, match="encoder must be callable, not int"):
        make_core(42)
