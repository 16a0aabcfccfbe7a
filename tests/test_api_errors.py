"""What a refused request is told: on /api paths a JSON body with the reason
(and the query parameter at fault), elsewhere and before a path is read the
status's text; the status and the other headers the same either way."""

from __future__ import annotations

import json
import socket
import time

import pytest

from server_support import TIMEOUT, MakeServer, get_state, port_of
from velmaris.dashboard.server import DashboardServer

JSON = "application/json"
TEXT = "text/plain; charset=utf-8"


def exchange(server: DashboardServer, data: bytes) -> tuple[int, dict[str, str], bytes]:
    """Sends ``data`` on a connection of its own and reads the answer until the
    server closes it (every refusal closes); returns status, headers, body."""
    with socket.create_connection(("127.0.0.1", port_of(server)), timeout=TIMEOUT) as sock:
        sock.sendall(data)
        received = b""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and (chunk := sock.recv(65536)):
            received += chunk
    head, _, body = received.partition(b"\r\n\r\n")
    status_line, *lines = head.decode("latin-1").split("\r\n")
    headers = dict(line.split(": ", 1) for line in lines)
    return int(status_line.split(" ")[1]), headers, body


def raw_request(method: str, target: str, header_lines: tuple[str, ...] = ("Host: 127.0.0.1",)) -> bytes:
    return (f"{method} {target} HTTP/1.1\r\n" + "".join(line + "\r\n" for line in header_lines) + "\r\n").encode()


LOCAL = "Host: 127.0.0.1"
REBOUND = "Host: rebound.example"

# (fault, method, target, header lines, status, error on /api paths or the text body elsewhere, parameter)
REFUSED = [
    # The candle queries, each fault its own reason; the first fault is the one told.
    ("symbol", "GET", "/api/candles", (LOCAL,), 400, "symbol is required", "symbol"),
    ("symbol", "GET", "/api/candles?tf=1m", (LOCAL,), 400, "symbol is required", "symbol"),
    ("symbol", "GET", "/api/candles?symbol=&tf=1m", (LOCAL,), 400, "symbol is required", "symbol"),
    ("symbol", "GET", "/api/candles?tf=7m&limit=0", (LOCAL,), 400, "symbol is required", "symbol"),
    ("tf", "GET", "/api/candles?symbol=A&tf=7m", (LOCAL,), 400, "tf must be one of {timeframes}", "tf"),
    ("tf", "GET", "/api/candles?symbol=A&tf=1M&since=x", (LOCAL,), 400, "tf must be one of {timeframes}", "tf"),
    ("tf", "GET", "/api/candles.csv?symbol=A&tf=2m", (LOCAL,), 400, "tf must be one of {timeframes}", "tf"),
    *[("since", "GET", f"/api/candles?symbol=A&since={since}", (LOCAL,), 400,
       "since must be a finite number of epoch seconds", "since") for since in ("x", "inf", "nan", "1e999", "1,5")],
    ("since", "GET", "/api/candles.csv?symbol=A&since=x", (LOCAL,), 400, "since must be a finite number of epoch seconds",
     "since"),
    *[("limit", "GET", f"/api/candles?symbol=A&since=0&limit={limit}", (LOCAL,), 400, "limit must be a positive integer",
       "limit") for limit in ("0", "-1", "1.5", "ten", "99999999999999999999999")],
    ("symbol", "GET", "/api/candles.csv?tf=1s", (LOCAL,), 400, "symbol is required", "symbol"),
    # What is asked, on /api paths and elsewhere.
    ("no-route", "GET", "/api/nope", (LOCAL,), 404, "no such endpoint", None),
    ("no-route", "GET", "/api/state/extra", (LOCAL,), 404, "no such endpoint", None),
    ("no-route", "GET", "/api", (LOCAL,), 404, "no such endpoint", None),
    ("no-route", "GET", "/apistate", (LOCAL,), 404, "Not Found\n", None),
    ("no-route", "GET", "/missing", (LOCAL,), 404, "Not Found\n", None),
    ("method", "PUT", "/api/state", (LOCAL,), 405, "only GET and HEAD are served", None),
    ("method", "POST", "/api/summary/events", (LOCAL,), 405, "only GET and HEAD are served", None),
    ("no-route", "POST", "/api/nope", (LOCAL,), 404, "no such endpoint", None),
    ("method", "POST", "/", (LOCAL,), 405, "Method Not Allowed\n", None),
    ("method", "DELETE", "/metrics", (LOCAL,), 405, "Method Not Allowed\n", None),
    # Who asks.
    ("host", "GET", "/api/state", (REBOUND,), 403, "unexpected Host header", None),
    ("host", "GET", "/api/candles?tf=7m", (REBOUND,), 403, "unexpected Host header", None),
    ("host", "GET", "/api/events", (), 403, "unexpected Host header", None),
    ("host", "GET", "/", (REBOUND,), 403, "Forbidden: unexpected Host header\n", None),
    ("host", "GET", "/metrics", (REBOUND,), 403, "Forbidden: unexpected Host header\n", None),
    # Requests whose framing is in doubt, once their path is read.
    ("hosts", "GET", "/api/state", (LOCAL, LOCAL), 400, "more than one Host header", None),
    ("lengths", "GET", "/api/state", (LOCAL, "Content-Length: 0", "Content-Length: 0"), 400,
     "more than one Content-Length header", None),
    ("length", "GET", "/api/state", (LOCAL, "Content-Length: +0"), 400, "Content-Length is not a plain decimal length", None),
    ("length-and-chunked", "POST", "/api/state", (LOCAL, "Content-Length: 0", "Transfer-Encoding: chunked"), 400,
     "Content-Length and Transfer-Encoding in one request", None),
    ("body", "GET", "/api/state", (LOCAL, "Transfer-Encoding: chunked"), 400, "GET and HEAD requests take no body", None),
    ("framing", "GET", "/", (LOCAL, LOCAL), 400, "Bad Request\n", None),
    ("framing", "GET", "/metrics", (LOCAL, "Transfer-Encoding: chunked"), 400, "Bad Request\n", None),
]


def expected_error(server: DashboardServer, error: str) -> str:
    """``error`` with {timeframes} replaced by the timeframes the server builds
    candles of, in its order (read from its own document)."""
    server.publish({"symbol": "BTC-USD", "price": 1.0})
    timeframes = list(get_state(server)["summary"]["candles"]["symbols"]["BTC-USD"])
    assert len(timeframes) >= 2
    return error.format(timeframes=", ".join(timeframes))


@pytest.mark.parametrize(("fault", "method", "target", "header_lines", "status", "error", "parameter"), REFUSED)
def test_refusals_say_why_in_json_on_api_paths_and_in_text_elsewhere(
    server: DashboardServer, fault: str, method: str, target: str, header_lines: tuple[str, ...], status: int, error: str,
    parameter: str | None,
) -> None:
    got, headers, body = exchange(server, raw_request(method, target, header_lines))
    assert got == status
    assert headers["Connection"] == "close"
    assert headers["X-Content-Type-Options"] == "nosniff"
    assert int(headers["Content-Length"]) == len(body)
    assert headers.get("Allow") == ("GET, HEAD" if status == 405 else None)
    path = target.partition("?")[0]
    if path == "/api" or path.startswith("/api/"):
        assert headers["Content-Type"] == JSON
        assert body.isascii()
        expected = {"error": expected_error(server, error)}
        if parameter is not None:
            expected["parameter"] = parameter
        assert json.loads(body) == expected
    else:
        assert headers["Content-Type"] == TEXT
        assert body.decode() == error


def test_every_fault_has_a_reason_of_its_own() -> None:
    """The rows of one fault expect one reason, and no two faults share one
    (the text bodies outside /api are the status's words, shared)."""
    reasons: dict[str, set[str]] = {}
    for fault, _, _, _, _, error, _ in REFUSED:
        if not error.endswith("\n"):
            reasons.setdefault(fault, set()).add(error)
    assert all(len(errors) == 1 for errors in reasons.values()), reasons
    assert len({error for errors in reasons.values() for error in errors}) == len(reasons)


@pytest.mark.parametrize("target", ["/api/candles?symbol=A&tf=7m", "/api/nope", "/api/candles.csv"])
def test_a_refused_head_has_the_json_length_and_no_body(server: DashboardServer, target: str) -> None:
    status, headers, body = exchange(server, raw_request("GET", target))
    head_status, head_headers, head_body = exchange(server, raw_request("HEAD", target))
    assert (head_status, head_headers["Content-Type"], head_body) == (status, JSON, b"")
    assert int(head_headers["Content-Length"]) == len(body) > 0


def test_head_of_a_stream_is_refused_in_json_saying_streams_take_get(server: DashboardServer) -> None:
    for path in ("/api/events", "/api/summary/events"):
        status, headers, body = exchange(server, raw_request("HEAD", path))
        assert (status, headers["Allow"], headers["Content-Type"], body) == (405, "GET", JSON, b"")
        assert int(headers["Content-Length"]) == len(json.dumps({"error": "an event stream is opened by GET only"},
                                                                  separators=(",", ":")))


@pytest.mark.parametrize(
    "data",
    [
        pytest.param(b"GET /api/state HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", id="505"),
        pytest.param(b"GET /api/" + b"x" * 70_000 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", id="414"),
        pytest.param(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     + b"".join(b"X-%d: v\r\n" % n for n in range(200)) + b"\r\n", id="431"),
        pytest.param(b"GET /api/candles?tf=7m HTTP/1.1\r\n Host: 127.0.0.1\r\n\r\n", id="400-folded"),
        pytest.param(b"GET /api/state HTTP/1.1\nHost: 127.0.0.1\r\n\r\n", id="400-bare-lf"),
    ],
)
def test_requests_that_cannot_be_read_are_refused_in_text(server: DashboardServer, data: bytes) -> None:
    """No path is trusted before the head is read, so these stay text even when
    the request line names an /api path."""
    status, headers, body = exchange(server, data)
    assert status in {400, 414, 431, 505}
    assert headers["Content-Type"] == TEXT and headers["Connection"] == "close"
    assert body.endswith(b"\n") and not body.startswith(b"{")


def test_a_missing_token_is_refused_in_json_on_api_paths(make_server: MakeServer,
                                                         monkeypatch: pytest.MonkeyPatch) -> None:
    token = "t0ken-for-the-tests-only_0123456789"
    monkeypatch.setattr(DashboardServer, "require_token", True)
    monkeypatch.setenv("VELMARIS_DASHBOARD_TOKEN", token)
    server = make_server()
    server.start()
    status, headers, body = exchange(server, raw_request("GET", "/api/candles?tf=7m&token=wrong"))
    assert (status, headers["Content-Type"]) == (401, JSON)
    assert json.loads(body) == {"error": "the dashboard's token is missing or wrong"}
    assert token not in body.decode()
    status, headers, body = exchange(server, raw_request("GET", "/metrics"))
    assert (status, headers["Content-Type"], body) == (401, TEXT, b"Unauthorized\n")
    # With the token, the query's own fault is told.
    status, _, body = exchange(server, raw_request("GET", f"/api/candles?symbol=A&tf=7m&token={token}"))
    assert status == 400 and json.loads(body)["parameter"] == "tf"


@pytest.mark.parametrize("path", ["/", "/api/state", "/api/candles?symbol=A", "/api/candles?tf=7m", "/metrics"])
def test_no_other_origin_is_let_read(server: DashboardServer, path: str) -> None:
    """No CORS header on any answer, and no preflight granted: a page of another
    origin never reads the bot's state, nor its errors."""
    origin = "Origin: https://elsewhere.example"
    _, headers, _ = exchange(server, raw_request("GET", path, (LOCAL, origin, "Connection: close")))
    preflight = ("Access-Control-Request-Method: GET", "Access-Control-Request-Headers: content-type")
    status, preflight_headers, _ = exchange(server, raw_request("OPTIONS", path, (LOCAL, origin, *preflight)))
    assert status == 405
    for answer in (headers, preflight_headers):
        assert not [name for name in answer if name.lower().startswith("access-control-")]
