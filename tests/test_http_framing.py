"""Where requests begin and end on a connection, checked against two
trusted parsers: for every input of the table, the server core's reading
(which requests it answers, and where it refuses) equals that of h11 or of
llhttp (through httptools). The core skips only whole CRLF pairs before a
request line (a few of them) and ends a head only at CRLF CRLF: a bare CR or
LF is never a line end, so no input reads as two requests where either
parser reads one."""

from __future__ import annotations

import re
import socket

import pytest

from server_support import TIMEOUT, port_of
from velmaris.dashboard.server import DashboardServer

h11 = pytest.importorskip("h11")
httptools = pytest.importorskip("httptools")

HOST = b"Host: 127.0.0.1\r\n"
PAGE = b"GET / HTTP/1.1\r\n" + HOST + b"\r\n"
METRICS = b"GET /metrics HTTP/1.1\r\n" + HOST + b"\r\n"
ERROR = "error"

# What each answer says about the request it answers.
CONTENT_TYPES = {"text/html": "/", "application/json": "/api/state", "text/plain; version=0.0.4": "/metrics"}


def h11_reading(data: bytes) -> list[str]:
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(data)
    conn.receive_data(b"")
    seen: list[str] = []
    while True:
        try:
            event = conn.next_event()
        except h11.RemoteProtocolError:
            return [*seen, ERROR]
        if isinstance(event, h11.Request):
            seen.append(event.target.decode())
        elif isinstance(event, h11.EndOfMessage):
            conn.send(h11.Response(status_code=200, headers=[("Content-Length", "0")]))
            conn.send(h11.EndOfMessage())
            if conn.our_state is h11.MUST_CLOSE:
                return seen
            conn.start_next_cycle()
        elif event in (h11.NEED_DATA, h11.PAUSED) or isinstance(event, h11.ConnectionClosed):
            return seen


def llhttp_reading(data: bytes) -> list[str]:
    seen: list[str] = []

    class Callbacks:
        url = b""

        def on_url(self, url: bytes) -> None:
            self.url = url

        def on_message_complete(self) -> None:
            seen.append(self.url.decode())

    try:
        httptools.HttpRequestParser(Callbacks()).feed_data(data)
    except httptools.HttpParserError:
        return [*seen, ERROR]
    return seen


def core_reading(server: DashboardServer, data: bytes) -> list[str]:
    """The requests the core answered, in order, by what each answer carries; ERROR for a 400."""
    with socket.create_connection(("127.0.0.1", port_of(server)), timeout=TIMEOUT) as sock:
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)
        received = b""
        while chunk := sock.recv(65536):
            received += chunk
    seen: list[str] = []
    while received:
        head, _, rest = received.partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        length = int(re.search(rb"(?im)^content-length: *(\d+)", head).group(1))  # type: ignore[union-attr]
        content_type = re.search(rb"(?im)^content-type: *([^\r]*?)(; charset=utf-8)?\r?$", head).group(1).decode()  # type: ignore[union-attr]
        seen.append(ERROR if status == 400 else CONTENT_TYPES[content_type] if status == 200 else f"status {status}")
        received = rest[length:]
    return seen


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        pytest.param(PAGE, ["/"], id="one-request"),
        pytest.param(PAGE + METRICS, ["/", "/metrics"], id="pipelined"),
        pytest.param(b"\r\n" + PAGE, ["/"], id="crlf-before"),
        pytest.param(b"\r\n\r\n" + PAGE, ["/"], id="two-crlf-before"),
        pytest.param(b"\r\n" * 9 + PAGE, [ERROR], id="nine-crlf-before"),
        pytest.param(b"\n" + PAGE, [ERROR], id="lf-before"),
        pytest.param(b"\r" + PAGE, [ERROR], id="cr-before"),
        pytest.param(b"\n\r" + PAGE, [ERROR], id="lf-cr-before"),
        pytest.param(b"\r\r\n" + PAGE, [ERROR], id="cr-crlf-before"),
        pytest.param(PAGE + b"\r\n" + METRICS, ["/", "/metrics"], id="crlf-between"),
        pytest.param(PAGE + b"\n" + METRICS, ["/", ERROR], id="lf-between"),
        pytest.param(PAGE + b"\r" + METRICS, ["/", ERROR], id="cr-between"),
        pytest.param(PAGE + b"\n\r" + METRICS, ["/", ERROR], id="lf-cr-between"),
        pytest.param(b"GET / HTTP/1.1\nHost: 127.0.0.1\n\n", [ERROR], id="bare-lf-lines"),
        pytest.param(b"GET / HTTP/1.1\r\n" + HOST + b"\n" + METRICS, [ERROR], id="bare-lf-blank-line"),
        pytest.param(b"GET / HTTP/1.1\r\n" + HOST + b"\n\r" + METRICS, [ERROR], id="lf-cr-ending-a-head"),
        pytest.param(b"GET / HTTP/1.1\r\n" + HOST + b"\r\r\n", [ERROR], id="cr-before-the-blank-line"),
        pytest.param(b"GET / HTTP/1.1\rHost: 127.0.0.1\r\n\r\n", [ERROR], id="bare-cr-in-request-line"),
        pytest.param(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\rX-A: b\r\n\r\n", [ERROR], id="bare-cr-in-header"),
        pytest.param(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\nX-A: b\r\n\r\n", [ERROR], id="bare-lf-in-header"),
        pytest.param(b"GET / HTTP/1.1\r\nX-A: b\r\n c\r\n" + HOST + b"\r\n", [ERROR], id="folded-header"),
        pytest.param(b"GET / HTTP/1.1\r\nX-A : b\r\n" + HOST + b"\r\n", [ERROR], id="space-before-colon"),
        pytest.param(b"GET / HTTP/1.1\r\nX-A: b\x00c\r\n" + HOST + b"\r\n", [ERROR], id="nul-in-value"),
        pytest.param(b"GET / HTTP/1.1\r\n" + HOST + b"X-A: \t b \t\r\n\r\n", ["/"], id="whitespace-around-value"),
        pytest.param(b"GET / HTTP/1.0\r\n" + HOST + b"\r\n", ["/"], id="http-1.0"),
        pytest.param(b"GET\t/ HTTP/1.1\r\n" + HOST + b"\r\n", [ERROR], id="tab-in-request-line"),
    ],
)
def test_requests_are_framed_as_a_trusted_parser_frames_them(
    server: DashboardServer, data: bytes, expected: list[str]
) -> None:
    core = core_reading(server, data)
    assert core == expected
    trusted = {"h11": h11_reading(data), "llhttp": llhttp_reading(data)}
    assert core in trusted.values(), trusted
