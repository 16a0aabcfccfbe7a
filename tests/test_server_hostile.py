"""The dashboard server against hostile input on raw sockets (127.0.0.1): one
request per request, a clean answer to every malformed request, and resume
positions that cannot hurt. A page in headless Chromium tries the smuggling
sequence a DNS-rebinding attacker would use."""

from __future__ import annotations

import shutil
import socket
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from server_support import TIMEOUT, EventStream, MakeServer, get_state, port_of
from velmaris.dashboard.server import DashboardServer

SMUGGLED_STATE_REQUEST = b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def exchange(server: DashboardServer, data: bytes) -> tuple[bytes, bool]:
    """Sends ``data`` on one connection and reads until the server closes it
    or ``TIMEOUT`` passes; returns what arrived and whether it closed."""
    with socket.create_connection(("127.0.0.1", port_of(server)), timeout=TIMEOUT) as sock:
        sock.sendall(data)
        received = b""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            try:
                chunk = sock.recv(65536)
            except TimeoutError:
                break
            if not chunk:
                return received, True
            received += chunk
        return received, False


def with_body(head: bytes, body: bytes) -> bytes:
    return head + b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body


@pytest.mark.parametrize(
    ("data", "status"),
    [
        pytest.param(
            with_body(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n", SMUGGLED_STATE_REQUEST),
            405,
            id="post-with-smuggled-request",
        ),
        pytest.param(
            with_body(b"POST / HTTP/1.1\r\nHost: rebound.test\r\nContent-Type: text/plain\r\n", SMUGGLED_STATE_REQUEST),
            403,
            id="post-from-rebound-name",
        ),
        pytest.param(
            with_body(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", SMUGGLED_STATE_REQUEST),
            400,
            id="get-with-body",
        ),
        pytest.param(
            b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
            + hex(len(SMUGGLED_STATE_REQUEST))[2:].encode()
            + b"\r\n"
            + SMUGGLED_STATE_REQUEST
            + b"\r\n0\r\n\r\n",
            400,
            id="get-with-chunked-body",
        ),
        pytest.param(
            b"GET /api/state HTTP/1.1\r\nHost: rebound.test\r\nHost: 127.0.0.1\r\n\r\n" + SMUGGLED_STATE_REQUEST,
            400,
            id="two-host-headers-rebound-first",
        ),
        pytest.param(
            b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: rebound.test\r\n\r\n" + SMUGGLED_STATE_REQUEST,
            400,
            id="two-host-headers-loopback-first",
        ),
        pytest.param(
            b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
            + SMUGGLED_STATE_REQUEST,
            400,
            id="content-length-and-transfer-encoding",
        ),
        pytest.param(
            b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nContent-Length: 46\r\n\r\n"
            + SMUGGLED_STATE_REQUEST,
            400,
            id="two-content-lengths",
        ),
        pytest.param(
            b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: +46\r\n\r\n" + SMUGGLED_STATE_REQUEST,
            400,
            id="signed-content-length",
        ),
        pytest.param(b"GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + SMUGGLED_STATE_REQUEST, 404, id="not-found"),
        pytest.param(b"GET /api/state HTTP/1.1\r\nHost: [::1]evil\r\n\r\n" + SMUGGLED_STATE_REQUEST, 403, id="bracket-junk"),
    ],
)
def test_one_request_per_request(server: DashboardServer, data: bytes, status: int) -> None:
    """Whatever follows a refused request on its connection is never served:
    exactly one answer, then the connection closes."""
    server.publish({"secret": "position"})
    received, closed = exchange(server, data)
    assert received.startswith(f"HTTP/1.1 {status} ".encode()), received[:80]
    assert received.count(b"HTTP/1.1 ") == 1
    assert b"Connection: close" in received.split(b"\r\n\r\n", 1)[0]
    assert b"position" not in received
    assert closed


@pytest.mark.parametrize(
    ("request_line", "status"),
    [
        (b"garbage", 400),
        (b"GET /", 400),  # no version: HTTP/0.9, which the dashboard does not speak
        (b"GET / HTTP/1.1 extra", 400),
        (b"GET / HTTP/1.x", 400),
        (b"GET / HTTP/2.0", 505),
        (b"GET / " + b"x" * 70_000 + b" HTTP/1.1", 414),
    ],
)
def test_malformed_request_lines_get_a_status_line_and_close(
    server: DashboardServer, request_line: bytes, status: int
) -> None:
    received, closed = exchange(server, request_line + b"\r\nHost: 127.0.0.1\r\n\r\n")
    head = received.split(b"\r\n\r\n", 1)[0]
    assert head.startswith(f"HTTP/1.1 {status} ".encode()), received[:80]
    assert b"Content-Type: text/plain; charset=utf-8" in head
    assert b"<html" not in received.lower()
    assert closed


def test_successful_requests_keep_the_connection(server: DashboardServer) -> None:
    request = b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    received, closed = exchange(server, request * 2)
    assert received.count(b"HTTP/1.1 200 ") == 2
    assert not closed


@pytest.mark.parametrize(
    "resume",
    [
        pytest.param({"query": "?since=%C2%B2"}, id="superscript-digit-in-query"),
        pytest.param({"header": "\u00b2"}, id="superscript-digit-in-header"),
        pytest.param({"query": "?since=" + "9" * 5000}, id="five-thousand-digits"),
        pytest.param({"header": "-1"}, id="negative"),
    ],
)
def test_unusable_resume_positions_start_the_stream_now(
    make_server: MakeServer, tmp_path: Path, resume: dict[str, str]
) -> None:
    server = make_server()
    server.start()
    server.publish({"n": 1})
    headers = {"Last-Event-ID": resume["header"]} if "header" in resume else {}
    stream = EventStream(server, "/api/events" + resume.get("query", ""), headers)
    try:
        server.publish({"n": 2})
        assert stream.next_event() == (2, {"n": 2})
    finally:
        stream.close()
    server.stop()
    log = (tmp_path / "logs" / "dashboard.log").read_text(encoding="utf-8")
    assert "Traceback" not in log
    assert log.count("\n") <= 1 and len(log) < 300


def test_control_characters_from_requests_are_escaped_in_the_log(make_server: MakeServer, tmp_path: Path) -> None:
    server = make_server(log_level="debug")
    server.start()
    exchange(server, b"GET /\x1b[31mred HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    server.stop()
    log = (tmp_path / "logs" / "dashboard.log").read_text(encoding="utf-8")
    assert "\x1b" not in log
    assert "\\x1b[31mred" in log


# -- the smuggling sequence from a browser page ------------------------------------

CHROMIUM = shutil.which("chromium")

ATTACK_JS = """async (smuggled) => {
    const seen = [];
    for (let attempt = 0; attempt < 3; attempt++) {
        try {
            await fetch('/', {method: 'POST', headers: {'Content-Type': 'text/plain'}, body: smuggled});
        } catch (error) {}
        try {
            const response = await fetch('/api/state');
            seen.push(response.status + ' ' + await response.text());
        } catch (error) {
            seen.push('failed ' + error);
        }
    }
    return seen;
}"""


@pytest.fixture
def rebound_browser() -> Iterator[Any]:
    sync_api = pytest.importorskip("playwright.sync_api", reason="Playwright for Python is not installed")
    if CHROMIUM is None:
        pytest.skip("no chromium on PATH (Debian package 'chromium')")
    with sync_api.sync_playwright() as playwright:
        # rebound.test plays the attacker's name after it has been rebound to 127.0.0.1.
        browser = playwright.chromium.launch(
            executable_path=CHROMIUM, headless=True, args=[
                "--host-resolver-rules=MAP rebound.test 127.0.0.1",
                # Browsers without local-network-access checks let such a page
                # talk to loopback; this test plays one of them.
                "--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests",
            ],
        )
        yield browser
        browser.close()


def test_a_page_on_a_rebound_name_never_reads_the_state(server: DashboardServer, rebound_browser: Any) -> None:
    server.publish({"secret": "position"})
    origin = f"http://rebound.test:{port_of(server)}"
    page = rebound_browser.new_page()
    # The attacker's page, as its own server served it before the rebinding.
    page.route(f"{origin}/attack", lambda route: route.fulfill(status=200, content_type="text/html", body="<p>hi</p>"))
    page.goto(f"{origin}/attack")
    # The smuggled request is left open: the browser's next request on the
    # connection completes it, its request line becoming a header value.
    seen = page.evaluate(ATTACK_JS, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Smuggled: ")
    assert len(seen) == 3
    assert all(answer.startswith("403 ") for answer in seen), seen
    assert not any("position" in answer for answer in seen)
    assert get_state(server)["published"] == 1


# -- the token an exposed dashboard requires ------------------------------------------
# Tests cannot bind to a non-loopback address, so require_token forces the
# token on 127.0.0.1; the Host check stays on as well there.

GOOD_TOKEN = "t0ken-for-the-tests-only_0123456789"


@pytest.fixture
def token_server(make_server: MakeServer, monkeypatch: pytest.MonkeyPatch) -> DashboardServer:
    monkeypatch.setattr(DashboardServer, "require_token", True)
    monkeypatch.setenv("VELMARIS_DASHBOARD_TOKEN", GOOD_TOKEN)
    server = make_server()
    server.start()
    server.publish({"secret": "position"})
    return server


def cookie_header(server: DashboardServer, value: str) -> bytes:
    return f"Cookie: velmaris_dashboard_{port_of(server)}={value}\r\n".encode()


@pytest.mark.parametrize(
    ("target", "extra", "status"),
    [
        pytest.param("/api/state", b"", 401, id="no-token"),
        pytest.param("/", b"", 401, id="page-without-token"),
        pytest.param("/api/events", b"", 401, id="stream-without-token"),
        pytest.param("/api/state?token=wrong", b"", 401, id="wrong-token"),
        pytest.param(f"/api/state?token={GOOD_TOKEN[:-1]}", b"", 401, id="token-prefix"),
        pytest.param(f"/api/state?token={GOOD_TOKEN}x", b"", 401, id="token-plus-one"),
        pytest.param("/api/state?token=" + "".join(f"%{ord(c):02X}" for c in GOOD_TOKEN), b"", 401, id="percent-encoded-token"),
        pytest.param(f"/api/state?token={GOOD_TOKEN[:5]}%{ord(GOOD_TOKEN[5]):02x}{GOOD_TOKEN[6:]}", b"", 401, id="one-encoded-byte"),
        pytest.param(f"/api/state?%74oken={GOOD_TOKEN}", b"", 401, id="percent-encoded-name"),
        pytest.param("/api/state", "cookie:wrong", 401, id="wrong-cookie"),
        pytest.param("/api/state", "cookie:" + GOOD_TOKEN + "x", 401, id="cookie-plus-one"),
        pytest.param(f"/api/state?token={GOOD_TOKEN}", b"Host: rebound.test\r\n", 403, id="token-but-rebound-host"),
    ],
)
def test_requests_without_the_token_get_401_and_close(
    token_server: DashboardServer, target: str, extra: bytes | str, status: int
) -> None:
    headers = b"Host: 127.0.0.1\r\n"
    if isinstance(extra, str):
        headers += cookie_header(token_server, extra.split(":", 1)[1])
    elif extra:
        headers = extra
    received, closed = exchange(token_server, f"GET {target} HTTP/1.1\r\n".encode() + headers + b"\r\n")
    assert received.startswith(f"HTTP/1.1 {status} ".encode()), received[:80]
    assert b"position" not in received and b"Set-Cookie" not in received
    assert closed


def test_the_token_in_the_url_is_exchanged_for_a_strict_http_only_cookie(token_server: DashboardServer) -> None:
    assert token_server.url is not None and token_server.url.endswith(f"/?token={GOOD_TOKEN}")
    received, _ = exchange(token_server, f"GET /api/state?token={GOOD_TOKEN} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
    head, body = received.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200 ")
    cookie = next(line for line in head.split(b"\r\n") if line.startswith(b"Set-Cookie: "))
    attributes = [part.strip() for part in cookie[len(b"Set-Cookie: "):].split(b";")]
    assert attributes[0] == f"velmaris_dashboard_{port_of(token_server)}={GOOD_TOKEN}".encode()
    assert b"HttpOnly" in attributes and b"SameSite=Strict" in attributes
    assert b"position" in body

    # The cookie alone is enough from then on, and is not set again.
    received, _ = exchange(
        token_server,
        b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + cookie_header(token_server, GOOD_TOKEN) + b"\r\n",
    )
    assert received.startswith(b"HTTP/1.1 200 ") and b"position" in received
    assert b"Set-Cookie" not in received


def test_a_random_token_per_server_without_the_environment_variable(
    make_server: MakeServer, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(DashboardServer, "require_token", True)
    monkeypatch.delenv("VELMARIS_DASHBOARD_TOKEN", raising=False)
    first, second = make_server(), make_server()
    first.start()
    second.start()
    tokens = [server.url.rsplit("?token=", 1)[1] for server in (first, second) if server.url]
    assert len(tokens) == 2 and tokens[0] != tokens[1] and min(map(len, tokens)) >= 32
    # The same token after a restart, so an open page keeps its cookie.
    first.stop()
    first.start()
    assert first.url is not None and first.url.endswith(tokens[0])


@pytest.mark.parametrize("value", ["short", "has space in it but is long", "x" * 300])
def test_an_unusable_token_from_the_environment_is_refused_at_start(
    make_server: MakeServer, monkeypatch: pytest.MonkeyPatch, value: str
) -> None:
    monkeypatch.setattr(DashboardServer, "require_token", True)
    monkeypatch.setenv("VELMARIS_DASHBOARD_TOKEN", value)
    server = make_server()
    with pytest.raises(ValueError, match="VELMARIS_DASHBOARD_TOKEN"):
        server.start()
    assert not server.is_running


def test_the_page_opened_from_the_token_url_goes_live(token_server: DashboardServer, rebound_browser: Any) -> None:
    page = rebound_browser.new_page()
    assert token_server.url is not None
    page.goto(token_server.url)
    page.wait_for_function("() => document.getElementById('conn').dataset.state === 'live'", timeout=10_000)
    # The cookie carries the token from here on: the address bar no longer shows it.
    assert page.url == token_server.url.split("?", 1)[0]
    token_server.publish({"kind": "note", "value": 4242.5})
    page.wait_for_function("() => document.getElementById('latest-raw').textContent.includes('4242.5')", timeout=10_000)
    page.reload()
    page.wait_for_function("() => document.getElementById('conn').dataset.state === 'live'", timeout=10_000)
    # A page without the token (another site's, or a stale tab) gets nothing.
    other = rebound_browser.new_page()
    response = other.goto(token_server.url.split("?", 1)[0])
    assert response is not None and response.status == 401


def test_an_exposed_server_warns_once_and_requires_the_token_instead_of_the_host_check(
    make_server: MakeServer, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str], tmp_path: Path
) -> None:
    # Tests bind to 127.0.0.1 only: the server is told its address is not loopback.
    import velmaris.dashboard._network as network

    monkeypatch.setattr(network, "is_loopback", lambda address: False)
    monkeypatch.delenv("VELMARIS_DASHBOARD_TOKEN", raising=False)
    server = make_server()
    server.start()
    server.publish({"secret": "position"})
    assert server.url is not None and "?token=" in server.url
    token = server.url.rsplit("?token=", 1)[1]
    # Any Host is fine now (a LAN name, say), but only with the token.
    refused, _ = exchange(server, b"GET /api/state HTTP/1.1\r\nHost: trading-box.lan\r\n\r\n")
    assert refused.startswith(b"HTTP/1.1 401 ")
    served, _ = exchange(
        server, f"GET /api/state?token={token} HTTP/1.1\r\nHost: trading-box.lan\r\nConnection: close\r\n\r\n".encode()
    )
    assert served.startswith(b"HTTP/1.1 200 ") and b"position" in served
    server.stop()
    printed = capsys.readouterr().err
    assert printed.count("reachable from the network") == 1 and token not in printed
    log = (tmp_path / "logs" / "dashboard.log").read_text(encoding="utf-8")
    assert log.count("reachable from the network") == 1 and token not in log
