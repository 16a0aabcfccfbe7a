"""What the server core's log may carry of a request: the path and the names
of query keys, never a query value or a cookie, so no part of a credential
reaches it, whatever shape a client gives it (the token exact, one character
short, percent-encoded, under a mistyped name, cut by the line's length
limit, or given as a resume position)."""

from __future__ import annotations

import re
import socket
from pathlib import Path

import pytest

from server_support import TIMEOUT, MakeServer, port_of
from velmaris.dashboard.server import DashboardServer

TOKEN = "t0ken-for-the-log-tests_0123456789"
ENCODED = "".join(f"%{ord(c):02X}" for c in TOKEN)
HOST = "Host: 127.0.0.1\r\n"


def send(server: DashboardServer, data: bytes) -> bytes:
    with socket.create_connection(("127.0.0.1", port_of(server)), timeout=TIMEOUT) as sock:
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)
        received = b""
        try:
            while chunk := sock.recv(65536):
                received += chunk
                if b"text/event-stream" in received:
                    break
        except (TimeoutError, ConnectionResetError):
            pass
        return received


def pieces(secret: str, width: int = 8) -> set[str]:
    return {secret[at : at + width] for at in range(len(secret) - width + 1)}


def cookie(server: DashboardServer, value: str) -> str:
    return f"Cookie: velmaris_dashboard_{port_of(server)}={value}\r\n"


# Each request carries the token, or most of it, somewhere a client could put it.
REQUESTS = [
    pytest.param(lambda s: f"GET /?token={TOKEN} HTTP/1.1\r\n{HOST}\r\n", id="exact"),
    pytest.param(lambda s: f"GET /api/state?token={TOKEN[:-1]} HTTP/1.1\r\n{HOST}\r\n", id="one-short"),
    pytest.param(lambda s: f"GET /api/state?token={TOKEN}x&since=3 HTTP/1.1\r\n{HOST}\r\n", id="one-long"),
    pytest.param(lambda s: f"GET /api/state?tokne={TOKEN} HTTP/1.1\r\n{HOST}\r\n", id="mistyped-name"),
    pytest.param(lambda s: f"GET /api/state?token%3D{TOKEN} HTTP/1.1\r\n{HOST}\r\n", id="encoded-equals"),
    pytest.param(lambda s: f"GET /api/state?token={ENCODED} HTTP/1.1\r\n{HOST}\r\n", id="percent-encoded"),
    pytest.param(lambda s: f"GET /api/state?{TOKEN[:-1]} HTTP/1.1\r\n{HOST}\r\n", id="bare-query"),
    # Refused lines are logged from their first bytes: the old limit cut this one inside the token.
    pytest.param(lambda s: f"GET /\x1b{'p' * 91}?token={TOKEN} HTTP/1.1\r\n{HOST}\r\n", id="bad-line-cut-at-limit"),
    pytest.param(lambda s: f"GET /?token={TOKEN[:-1]} HTTP/1.1 junk\r\n{HOST}\r\n", id="bad-line"),
    pytest.param(lambda s: f"{cookie(s, TOKEN[:-1])}\r\n", id="cookie-as-request-line"),
    pytest.param(lambda s: f"GET /api/state HTTP/1.1\r\n{HOST}{cookie(s, TOKEN[:-1])}\r\n", id="near-miss-cookie"),
    pytest.param(lambda s: f"GET /api/events?since={TOKEN[:-1]} HTTP/1.1\r\n{HOST}{cookie(s, TOKEN)}\r\n", id="since"),
    pytest.param(
        lambda s: f"GET /api/events HTTP/1.1\r\n{HOST}Last-Event-ID: {TOKEN[:-1]}\r\n{cookie(s, TOKEN)}\r\n",
        id="last-event-id",
    ),
]


@pytest.mark.parametrize("make_request", REQUESTS)
def test_no_part_of_the_token_reaches_the_log(
    make_server: MakeServer, monkeypatch: pytest.MonkeyPatch, tmp_path: Path, make_request: object
) -> None:
    monkeypatch.setattr(DashboardServer, "require_token", True)
    monkeypatch.setenv("VELMARIS_DASHBOARD_TOKEN", TOKEN)
    server = make_server(log_level="debug")
    server.start()
    assert callable(make_request)
    send(server, make_request(server).encode("latin-1"))
    server.stop()
    log = (tmp_path / "logs" / "dashboard.log").read_text(encoding="utf-8")
    assert re.search(r"127\.0\.0\.1 (\"|bad request|gave a resume)", log), log  # the request was logged
    leaked = sorted(piece for piece in pieces(TOKEN) | pieces(ENCODED) if piece in log)
    assert not leaked, log


def test_the_log_names_the_path_and_the_query_keys(make_server: MakeServer, tmp_path: Path) -> None:
    server = make_server(log_level="debug")
    server.start()
    send(server, f"GET /api/state?since=4&token=abc&other=x&=y HTTP/1.1\r\n{HOST}\r\n".encode())
    send(server, f"GET /api/events?since=12ab HTTP/1.1\r\n{HOST}\r\n".encode())
    server.stop()
    log = (tmp_path / "logs" / "dashboard.log").read_text(encoding="utf-8")
    assert '"GET /api/state?since&token&*&* HTTP/1.1" 200' in log
    assert "gave a resume position (since=, 4 bytes) that is not a number" in log
    assert "12ab" not in log and "abc" not in log
