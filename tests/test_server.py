"""DashboardServer over real HTTP on 127.0.0.1 (port 0): endpoints, the event
stream, lifecycle, the Host check, bad payloads and logging."""

from __future__ import annotations

import gc
import http.client
import json
import logging
import os
import socket
import threading
import weakref
from collections.abc import Callable
from dataclasses import dataclass
from datetime import UTC, datetime
from decimal import Decimal
from enum import Enum
from pathlib import Path
from typing import Any

import pytest

from server_support import (
    TIMEOUT,
    EventStream,
    MakeServer,
    StartServer,
    get_state,
    port_is_free,
    port_of,
    request,
    wait_until,
)
from velmaris.dashboard._encoding import MAX_DEPTH, MAX_PAYLOAD_BYTES
from velmaris.dashboard.server import DATABASE_SUFFIX, LOGGER_NAME, DashboardServer


def open_log_files(log_dir: Path, *, database: bool = False) -> int:
    """How many descriptors of this process have a file of log_dir open,
    besides the session database's (open while the server runs) unless
    ``database``."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = Path(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:
            continue
        count += target.parent == log_dir and (database or DATABASE_SUFFIX not in target.name)
    return count


# -- endpoints -----------------------------------------------------------------


def test_page_is_one_self_contained_document(server: DashboardServer) -> None:
    status, headers, body = request(server, "GET", "/")
    assert status == 200
    assert headers["Content-Type"] == "text/html; charset=utf-8"
    page = body.decode("utf-8")
    assert page.startswith("<!doctype html>")
    assert "<script>" in page and "<style>" in page
    # Nothing is loaded from elsewhere: no external script, style or image.
    assert "src=" not in page and "<link rel=\"stylesheet\"" not in page and "@import" not in page
    assert headers["Content-Security-Policy"].startswith("default-src 'none';")


def test_state_before_and_after_publishing(server: DashboardServer) -> None:
    state = get_state(server)
    assert state["bot_id"] == "test-bot"
    assert state["symbols"] == ["BTC-USD", "ETH-USD"]
    assert state["running"] is True
    assert (state["published"], state["latest"], state["history"]) == (0, None, [])

    payloads = [{"symbol": "BTC-USD", "price": 100.5}, [1, "two", None], "plain text", {"nested": {"a": [1.25]}}]
    for payload in payloads:
        server.publish(payload)
    state = get_state(server)
    assert state["published"] == 4
    assert state["latest"] == payloads[-1]
    assert state["history"] == payloads


def test_state_escapes_any_text_of_the_bot_id_and_symbols(make_server: MakeServer) -> None:
    # Payloads refuse lone surrogates; the server's own strings must not break the state.
    server = make_server(bot_id="bot \ud800 \u2028", symbols=["\udfff", "caf\u00e9"])
    server.start()
    server.publish({"n": 1})
    _, _, body = request(server, "GET", "/api/state")
    assert body.isascii()
    state = json.loads(body)
    assert (state["bot_id"], state["symbols"], state["latest"]) == ("bot \ud800 \u2028", ["\udfff", "caf\u00e9"], {"n": 1})


def test_payloads_published_while_stopped_are_shown_once_started(make_server: MakeServer) -> None:
    server = make_server()
    server.publish({"symbol": "ETH-USD", "price": 3000})
    server.start()
    state = get_state(server)
    assert (state["published"], state["latest"]) == (1, {"symbol": "ETH-USD", "price": 3000})


def test_history_is_bounded_by_count_and_size(start_server: StartServer) -> None:
    server = start_server(history_limit=5)
    for n in range(12):
        server.publish({"n": n})
    state = get_state(server)
    assert state["published"] == 12
    assert state["history"] == [{"n": n} for n in range(7, 12)]

    small = start_server(history_bytes=100)
    for n in range(5):
        small.publish({"n": n, "pad": "x" * 40})
    # Two 60-byte entries exceed 100 bytes: only the latest one is kept.
    assert [p["n"] for p in get_state(small)["history"]] == [4]
    small.publish("y" * 500)
    assert get_state(small)["history"] == ["y" * 500]


@pytest.mark.parametrize(
    ("method", "path", "status"),
    [
        ("GET", "/missing", 404),
        ("GET", "/api/state/extra", 404),
        ("GET", "/index.html", 404),
        ("POST", "/missing", 404),
        ("POST", "/", 405),
        ("PUT", "/api/state", 405),
        ("DELETE", "/api/events", 405),
        ("PATCH", "/api/state", 405),
    ],
)
def test_unknown_paths_and_other_methods(server: DashboardServer, method: str, path: str, status: int) -> None:
    got, headers, _ = request(server, method, path)
    assert got == status
    if status == 405:
        assert "GET" in headers["Allow"]


def test_query_strings_do_not_change_routing(server: DashboardServer) -> None:
    assert request(server, "GET", "/?x=1")[0] == 200
    assert request(server, "GET", "/api/state?fresh=1")[0] == 200


# -- Host check ----------------------------------------------------------------


@pytest.mark.parametrize(
    "host",
    ["127.0.0.1", "127.0.0.1:{port}", "localhost:{port}", "LocalHost", "localhost.:{port}", "[::1]:{port}", "127.0.0.2"],
)
def test_loopback_host_headers_are_served(server: DashboardServer, host: str) -> None:
    assert request(server, "GET", "/api/state", host=host.format(port=port_of(server)))[0] == 200


@pytest.mark.parametrize(
    "host",
    ["evil.example:{port}", "127.0.0.1.evil.example", "localhost.evil.example:{port}", "[::2]:{port}", "", None],
)
@pytest.mark.parametrize("path", ["/", "/api/state", "/api/events", "/metrics"])
def test_other_host_headers_are_refused(server: DashboardServer, host: str | None, path: str) -> None:
    # A DNS-rebinding page reaches 127.0.0.1 under its own name, so it must get nothing.
    status, _, body = request(server, "GET", path, host=None if host is None else host.format(port=port_of(server)))
    assert status == 403
    assert b"test-bot" not in body


# -- event stream ----------------------------------------------------------------


def test_stream_delivers_each_payload_in_order_to_every_client(
    server: DashboardServer, open_stream: Callable[..., EventStream]
) -> None:
    streams = [open_stream(server) for _ in range(3)]
    assert wait_until(lambda: server.stream_clients == 3)
    payloads = [{"symbol": "BTC-USD", "price": 100 + n} for n in range(40)]
    for payload in payloads:
        server.publish(payload)
    expected = list(enumerate(payloads, start=1))
    for stream in streams:
        assert stream.events(40) == expected


def test_publish_from_many_threads_loses_nothing(server: DashboardServer, open_stream: Callable[..., EventStream]) -> None:
    stream = open_stream(server)
    assert wait_until(lambda: server.stream_clients == 1)
    threads_count, per_thread = 8, 50

    def publisher(thread_no: int) -> None:
        for n in range(per_thread):
            server.publish({"thread": thread_no, "n": n})

    threads = [threading.Thread(target=publisher, args=(t,)) for t in range(threads_count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(TIMEOUT)
    events = stream.events(threads_count * per_thread)
    assert [seq for seq, _ in events] == list(range(1, threads_count * per_thread + 1))
    for thread_no in range(threads_count):
        assert [p["n"] for _, p in events if p["thread"] == thread_no] == list(range(per_thread))
    assert get_state(server)["published"] == threads_count * per_thread


@pytest.mark.parametrize(
    ("headers", "path", "first_id"),
    [
        ({}, "/api/events", 6),  # a new stream starts with what is published next
        ({"Last-Event-ID": "2"}, "/api/events", 3),
        ({}, "/api/events?since=4", 5),
        ({"Last-Event-ID": "1"}, "/api/events?since=4", 2),  # a reconnecting EventSource wins
        ({}, "/api/events?since=99", 6),  # from another server: start from now
    ],
)
def test_stream_resumes_after_a_given_event(
    server: DashboardServer,
    open_stream: Callable[..., EventStream],
    headers: dict[str, str],
    path: str,
    first_id: int,
) -> None:
    for n in range(1, 6):
        server.publish({"n": n})
    stream = open_stream(server, path=path, headers=headers)
    assert wait_until(lambda: server.stream_clients == 1)
    server.publish({"n": 6})
    seq, payload = stream.next_event()
    assert (seq, payload) == (first_id, {"n": first_id})


def test_idle_stream_gets_heartbeat_comments(server: DashboardServer, open_stream: Callable[..., EventStream]) -> None:
    server.heartbeat_interval = 0.2
    stream = open_stream(server)
    assert stream.next_block() == ["retry: 2000"]
    assert stream.next_block() == [": heartbeat"]
    assert stream.next_block() == [": heartbeat"]


def test_disconnected_stream_clients_are_cleaned_up(
    server: DashboardServer, open_stream: Callable[..., EventStream]
) -> None:
    streams = [open_stream(server) for _ in range(3)]
    assert wait_until(lambda: server.stream_clients == 3)
    assert get_state(server)["clients"] == 3
    for stream in streams:
        stream.close()
    # No publish needed: an idle stream notices its peer has gone.
    assert wait_until(lambda: server.stream_clients == 0)


def test_client_that_never_reads_does_not_block_publish(
    server: DashboardServer, open_stream: Callable[..., EventStream]
) -> None:
    stuck = socket.create_connection(("127.0.0.1", port_of(server)), timeout=TIMEOUT)
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stuck.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    try:
        assert wait_until(lambda: server.stream_clients == 1)
        # Far more than socket buffers hold: a publish that wrote to clients would stall.
        big = "x" * 65536
        done = threading.Event()

        def flood() -> None:
            for n in range(400):
                server.publish({"n": n, "blob": big})
            done.set()

        threading.Thread(target=flood, daemon=True).start()
        assert done.wait(20), "publish blocked on a client that does not read"

        reader = open_stream(server)
        server.publish({"after": "flood"})
        assert reader.next_event() == (401, {"after": "flood"})

        port = port_of(server)
        server.stop()
        assert not server.is_running
        assert port_is_free(port)
    finally:
        stuck.close()


# -- lifecycle -----------------------------------------------------------------


def test_url_and_is_running_follow_the_lifecycle(make_server: MakeServer) -> None:
    server = make_server()
    assert (server.is_running, server.url) == (False, None)
    server.start()
    assert server.is_running is True
    port = port_of(server)
    assert port > 0
    assert server.url == f"http://127.0.0.1:{port}/"
    server.start()  # already running: nothing changes
    assert server.url == f"http://127.0.0.1:{port}/"
    server.stop()
    assert not server.is_running and server.url is None
    server.stop()  # twice is harmless
    assert not server.is_running and server.url is None


def test_stop_closes_streams_and_idle_connections_and_frees_the_port(
    server: DashboardServer, open_stream: Callable[..., EventStream]
) -> None:
    stream = open_stream(server)
    idle = http.client.HTTPConnection("127.0.0.1", port_of(server), timeout=TIMEOUT)
    idle.request("GET", "/api/state")
    idle.getresponse().read()  # the keep-alive connection now waits for its next request
    assert wait_until(lambda: server.stream_clients == 1)
    port = port_of(server)

    server.stop()
    assert stream.next_block() == ["retry: 2000"]
    assert stream.next_block() == []  # end of stream
    assert port_is_free(port)
    with pytest.raises(OSError):
        idle.request("GET", "/api/state")
        idle.getresponse()
    idle.close()


def test_restart_serves_again_with_its_state(start_server: StartServer) -> None:
    server = start_server()
    first_url = server.url
    server.publish({"symbol": "BTC-USD", "price": 1})
    server.stop()
    server.publish({"symbol": "BTC-USD", "price": 2})
    server.start()
    # With port 0 the server comes back on the port it had, so open pages reconnect.
    assert server.url == first_url
    state = get_state(server)
    assert (state["published"], state["latest"]) == (2, {"symbol": "BTC-USD", "price": 2})


def test_a_dropped_server_frees_its_descriptors_without_a_garbage_collection(tmp_path: Path) -> None:
    def descriptors() -> int:
        return len(os.listdir("/proc/self/fd"))

    gc.disable()
    try:
        before = descriptors()
        for n in range(50):
            server = DashboardServer(bot_id="dropped", symbols=["BTC-USD"], port=0, log_dir=tmp_path, log_level="info")
            if n % 2:
                server.start()
                server.publish({"symbol": "BTC-USD", "price": 1.0})
                server.stop()
            dropped = weakref.ref(server)
            del server
            assert dropped() is None  # freed at once: no cycle holds it
        assert descriptors() == before
    finally:
        gc.enable()


def test_restart_on_a_fixed_port(make_server: MakeServer) -> None:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = make_server(port=port)
    for _ in range(3):
        server.start()
        assert server.url == f"http://127.0.0.1:{port}/"
        assert get_state(server)["running"] is True
        server.stop()
        assert port_is_free(port)


def test_port_in_use_raises_oserror_naming_the_address(make_server: MakeServer, tmp_path: Path) -> None:
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen()
    port = blocker.getsockname()[1]
    server = make_server(port=port)
    try:
        with pytest.raises(OSError, match=rf"127\.0\.0\.1:{port}\b") as caught:
            server.start()
        assert caught.value.errno is not None
        assert (server.is_running, server.url) == (False, None)
        assert open_log_files(tmp_path / "logs", database=True) == 0
        assert f"cannot listen on 127.0.0.1:{port}" in (tmp_path / "logs" / "dashboard.log").read_text(encoding="utf-8")
    finally:
        blocker.close()
    server.start()  # the port is free now
    assert server.url == f"http://127.0.0.1:{port}/"


# -- payloads ------------------------------------------------------------------


class Opaque:
    pass


class Side(Enum):
    BUY = "buy"


@dataclass
class Fill:
    symbol: str
    qty: Decimal


def nested(depth: int) -> list[Any]:
    value: list[Any] = []
    for _ in range(depth - 1):
        value = [value]
    return value


@pytest.mark.parametrize(
    ("payload", "wire"),
    [
        ({"price": Decimal("1.50")}, b'{"price":1.50}'),
        ({"at": datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC)}, b'{"at":"2024-01-02T03:04:05+00:00"}'),
        ([Side.BUY, Fill("BTC-USD", Decimal("0.25"))], b'["buy",{"symbol":"BTC-USD","qty":0.25}]'),
        ({1: (2, 3), None: True}, b'{"1":[2,3],"null":true}'),
        ("caf\u00e9 \u2028", '"caf\u00e9 \\u2028"'.encode("utf-8")),
    ],
    ids=["decimal", "datetime", "enum-dataclass", "int-key-tuple", "non-ascii"],
)
def test_payload_types_beyond_json_are_published_as_exact_json(
    server: DashboardServer, open_stream: Callable[..., EventStream], payload: Any, wire: bytes
) -> None:
    stream = open_stream(server)
    server.publish(payload)
    block = stream.next_block()
    while not any(line.startswith("data: ") for line in block):
        block = stream.next_block()
    assert block == ["id: 1", "data: " + wire.decode("utf-8")]
    _, _, body = request(server, "GET", "/api/state")
    assert b'"latest":' + wire + b',"history":[' + wire + b"]}" in body
    assert json.loads(body)["latest"] == json.loads(wire)


@pytest.mark.parametrize(
    ("payload", "error", "message"),
    [
        ({1, 2}, TypeError, "set"),
        ([{"deep": [Opaque()]}], TypeError, "Opaque"),
        (b"raw bytes", TypeError, "bytes"),
        ({(1, 2): "tuple key"}, TypeError, "tuple"),
        (nested(MAX_DEPTH + 1), ValueError, "MAX_DEPTH"),
        (nested(10_000), ValueError, "MAX_DEPTH"),
        ("x" * MAX_PAYLOAD_BYTES, ValueError, "MAX_PAYLOAD_BYTES"),
        ({1: "a", "1": "b"}, ValueError, "'1'"),
        ({"price": Decimal("NaN")}, ValueError, "not valid JSON"),
        ({"price": float("nan")}, ValueError, "not valid JSON"),
        ({"symbol": "\ud800"}, ValueError, "lone surrogate"),
    ],
    ids=["set", "opaque", "bytes", "tuple-key", "just-too-deep", "far-too-deep", "too-large", "colliding-keys",
         "decimal-nan", "float-nan", "surrogate"],
)
def test_refused_payload_raises_and_changes_nothing(
    server: DashboardServer,
    open_stream: Callable[..., EventStream],
    payload: Any,
    error: type[Exception],
    message: str,
) -> None:
    server.publish({"ok": 1})
    stream = open_stream(server, path="/api/events?since=1")
    with pytest.raises(error, match=message):
        server.publish(payload)
    state = get_state(server)
    assert (state["published"], state["latest"], state["history"]) == (1, {"ok": 1}, [{"ok": 1}])
    server.publish({"ok": 2})
    assert stream.next_event() == (2, {"ok": 2})


@pytest.mark.parametrize("payload", [float("nan"), {"price": float("inf")}])
def test_non_finite_numbers_are_refused(server: DashboardServer, payload: Any) -> None:
    # Python would write NaN/Infinity, which JSON (and the page) cannot read.
    with pytest.raises(ValueError, match="not valid JSON"):
        server.publish(payload)
    assert get_state(server)["published"] == 0




def test_circular_payload_is_refused(server: DashboardServer) -> None:
    loop: list[Any] = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular"):
        server.publish(loop)
    assert get_state(server)["published"] == 0


def test_payload_is_captured_when_published(server: DashboardServer) -> None:
    payload = {"symbol": "BTC-USD", "price": 1}
    server.publish(payload)
    payload["price"] = 999
    assert get_state(server)["latest"] == {"symbol": "BTC-USD", "price": 1}


# -- construction and logging ----------------------------------------------------


@pytest.mark.parametrize("level", ["verbose", "warn", "", "INFO "])
def test_unknown_log_level_is_a_valueerror_naming_the_accepted_ones(make_server: MakeServer, level: str) -> None:
    with pytest.raises(ValueError) as caught:
        make_server(log_level=level)
    message = str(caught.value)
    for accepted in ("debug", "info", "warning", "error", "critical"):
        assert repr(accepted) in message
    assert repr(level) in message


@pytest.mark.parametrize(
    ("overrides", "error"),
    [
        ({"bot_id": 7}, TypeError),
        ({"symbols": 5}, TypeError),
        ({"symbols": ["A", 2]}, TypeError),
        ({"host": None}, TypeError),
        ({"port": "8787"}, TypeError),
        ({"port": 70000}, ValueError),
        ({"log_level": 10}, TypeError),
        ({"log_dir": 3}, TypeError),
    ],
)
def test_invalid_settings_are_refused_at_construction(make_server: MakeServer, overrides: dict[str, Any], error: type) -> None:
    with pytest.raises(error, match=next(iter(overrides))):
        make_server(**overrides)


def test_symbols_accept_any_iterable_of_strings(make_server: MakeServer) -> None:
    assert make_server(symbols=("A", "B", "A")).symbols == ("A", "B")
    assert make_server(symbols="ONE").symbols == ("ONE",)
    assert make_server(symbols=iter(["X"])).symbols == ("X",)


@pytest.mark.parametrize("as_str", [True, False], ids=["str", "path"])
def test_log_file_is_created_on_start_at_the_chosen_level(make_server: MakeServer, tmp_path: Path, as_str: bool) -> None:
    log_dir = tmp_path / "nested" / "logs"
    server = make_server(log_level="DEBUG", log_dir=str(log_dir) if as_str else log_dir)
    log_file = log_dir / "dashboard.log"
    # The directory holds the session database from construction on.
    assert not log_file.exists() and server.database_file is not None and server.database_file.parent == log_dir
    server.start()
    assert log_file.is_file()
    request(server, "GET", "/api/state")
    server.stop()
    text = log_file.read_text(encoding="utf-8")
    assert "serving at http://127.0.0.1:" in text
    assert "GET /api/state" in text  # debug: requests are logged
    assert "stopped" in text


def test_log_level_filters_the_file(make_server: MakeServer, tmp_path: Path) -> None:
    server = make_server(log_level="error")
    server.start()
    request(server, "GET", "/missing")
    server.stop()
    assert (tmp_path / "logs" / "dashboard.log").read_text(encoding="utf-8") == ""


def test_the_log_file_is_open_once_while_running_and_the_bots_logging_is_left_alone(
    make_server: MakeServer, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # The bot set the dashboard's logger to ERROR and listens on the root logger.
    logger = logging.getLogger(LOGGER_NAME)
    monkeypatch.setattr(logger, "level", logging.ERROR)
    seen: list[str] = []
    listener = logging.Handler()
    listener.emit = lambda record: seen.append(record.getMessage())  # type: ignore[method-assign]
    logging.getLogger().addHandler(listener)
    try:
        server = make_server(log_level="info")
        for level in (logging.ERROR, logging.CRITICAL):
            before = (list(logger.handlers), logger.propagate, list(logging.getLogger().handlers))
            server.start()
            server.start()
            assert open_log_files(tmp_path / "logs") == 1
            assert (logger.level, list(logger.handlers), logger.propagate, list(logging.getLogger().handlers)) == (
                level, *before)
            logger.setLevel(logging.CRITICAL)  # the bot changes its mind while the dashboard runs
            server.stop()
            assert open_log_files(tmp_path / "logs", database=True) == 0
            # Nothing is "restored" over the bot's change.
            assert (logger.level, list(logger.handlers), logger.propagate, list(logging.getLogger().handlers)) == (
                logging.CRITICAL, *before)
    finally:
        logging.getLogger().removeHandler(listener)
    text = (tmp_path / "logs" / "dashboard.log").read_text(encoding="utf-8")
    assert text.count("serving at") == 2 and text.count("stopped") == 2  # info, in the dashboard's own file
    assert seen == []  # and not in the bot's handlers, which asked for errors only


def test_two_servers_in_one_directory_do_not_duplicate_lines(make_server: MakeServer, tmp_path: Path) -> None:
    first = make_server(bot_id="first", log_level="info")
    second = make_server(bot_id="second", log_level="info")
    first.start()
    second.start()
    first.stop()
    second.stop()
    lines = (tmp_path / "logs" / "dashboard.log").read_text(encoding="utf-8").splitlines()
    assert sum("'first' serving" in line for line in lines) == 1
    assert sum("'second' serving" in line for line in lines) == 1


@pytest.mark.parametrize("level", ["info", "error"])
@pytest.mark.parametrize("blocked_by", ["file-in-the-way", "nul-byte", "read-only-directory"])
def test_unusable_log_directory_logs_to_stderr_and_still_serves(
    make_server: MakeServer, tmp_path: Path, capsys: pytest.CaptureFixture[str], level: str, blocked_by: str
) -> None:
    if blocked_by == "file-in-the-way":
        (tmp_path / "afile").write_text("")
        log_dir = tmp_path / "afile" / "logs"
    elif blocked_by == "nul-byte":
        log_dir = tmp_path / "nul\x00byte" / "logs"
    else:
        if os.geteuid() == 0:
            pytest.skip("root writes into read-only directories")
        readonly = tmp_path / "readonly"
        readonly.mkdir(mode=0o555)
        log_dir = readonly / "logs"
    server = make_server(log_level=level, log_dir=log_dir)
    for _ in range(2):
        server.start()
        assert get_state(server)["running"] is True
        server.stop()
    err = capsys.readouterr().err
    # One notice, whatever the level, however often the server starts.
    assert err.count("cannot write the dashboard log") == 1
    assert str(log_dir / "dashboard.log").replace("\x00", "\\x00") in err
    assert err.count("serving at http://127.0.0.1:") == (2 if level == "info" else 0)
    assert not log_dir.exists()
