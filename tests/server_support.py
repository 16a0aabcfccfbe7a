"""Helpers shared by the test modules that run a dashboard: requests and an
event-stream reader for a DashboardServer on 127.0.0.1, the demo as a
subprocess, finding Prometheus' tools, polling for what a test checks
(``eventually``), and waiting in a headless Chromium page. The fixtures built
on them live in conftest.py."""

from __future__ import annotations

import http.client
import json
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path
from typing import Any
from urllib.parse import urlsplit

import pytest

from velmaris.dashboard.server import DashboardServer

TIMEOUT = 5.0
# The demo is a subprocess that imports the package first: it gets longer.
DEMO_TIMEOUT = 10.0
DEMO_URL_PATTERN = re.compile(r"http://127\.0\.0\.1:(\d+)/")
CHROMIUM = shutil.which("chromium")
WAIT_MS = 10_000

MakeServer = Callable[..., DashboardServer]
StartServer = Callable[..., DashboardServer]


# -- a server over HTTP ----------------------------------------------------------


def port_of(server: DashboardServer) -> int:
    assert server.url is not None
    port = urlsplit(server.url).port  # the URL may carry ?token=
    assert port is not None
    return port


def request(
    server: DashboardServer,
    method: str,
    path: str,
    host: str | None = "127.0.0.1",
    headers: dict[str, str] | None = None,
    source: str | None = None,
) -> tuple[int, http.client.HTTPMessage, bytes]:
    """One request; ``host`` is the literal Host header (None sends none),
    ``source`` the client's address (any 127.x.y.z is loopback on Linux)."""
    bind = None if source is None else (source, 0)
    conn = http.client.HTTPConnection("127.0.0.1", port_of(server), timeout=TIMEOUT, source_address=bind)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        if host is not None:
            conn.putheader("Host", host)
        for name, value in (headers or {}).items():
            conn.putheader(name, value)
        conn.endheaders()
        response = conn.getresponse()
        streams = ("/api/events", "/api/summary/events")
        body = b"" if path.startswith(streams) and response.status == 200 else response.read()
        return response.status, response.headers, body
    finally:
        conn.close()


def get_state(server: DashboardServer) -> dict[str, Any]:
    status, headers, body = request(server, "GET", "/api/state")
    assert status == 200
    assert headers["Content-Type"] == "application/json"
    state: dict[str, Any] = json.loads(body)
    return state


class EventStream:
    """A minimal Server-Sent Events reader on a blocking socket with timeouts."""

    def __init__(self, server: DashboardServer, path: str = "/api/events", headers: dict[str, str] | None = None):
        self.conn = http.client.HTTPConnection("127.0.0.1", port_of(server), timeout=TIMEOUT)
        self.conn.request("GET", path, headers=headers or {})
        self.response = self.conn.getresponse()
        assert self.response.status == 200
        assert self.response.headers["Content-Type"].startswith("text/event-stream")

    def next_block(self) -> list[str]:
        """The lines of the next event block (up to a blank line); [] at end of stream."""
        lines: list[str] = []
        while True:
            raw = self.response.fp.readline()
            if not raw:
                return lines
            line = raw.decode("utf-8").rstrip("\n")
            if line == "":
                if lines:
                    return lines
                continue
            lines.append(line)

    def next_event(self) -> tuple[int, Any]:
        """(id, decoded data) of the next data event, skipping retry and comment blocks."""
        while True:
            block = self.next_block()
            assert block, "the stream ended"
            fields = dict(line.split(": ", 1) for line in block if not line.startswith(":"))
            if "data" in fields:
                return int(fields["id"]), json.loads(fields["data"])

    def events(self, count: int) -> list[tuple[int, Any]]:
        return [self.next_event() for _ in range(count)]

    def close(self) -> None:
        # With "Connection: close" the socket belongs to the response.
        self.response.close()
        self.conn.close()


class SummaryStream:
    """Reads /api/summary/events as (event, id, data) blocks."""

    def __init__(self, server: DashboardServer, timeout: float = TIMEOUT) -> None:
        self.conn = http.client.HTTPConnection("127.0.0.1", port_of(server), timeout=timeout)
        self.conn.request("GET", "/api/summary/events")
        self.response = self.conn.getresponse()
        assert self.response.status == 200
        assert self.response.headers["Content-Type"] == "text/event-stream; charset=utf-8"

    def next(self) -> tuple[str, int | None, dict[str, Any]]:
        fields: dict[str, str] = {}
        while True:
            line = self.response.fp.readline().decode()
            assert line, "the stream ended"
            if line == "\n":
                if "data" in fields:
                    return (
                        fields.get("event", "message"),
                        int(fields["id"]) if "id" in fields else None,
                        json.loads(fields["data"]),
                    )
                fields = {}
                continue
            name, _, value = line.rstrip("\n").partition(": ")
            fields[name] = value

    def until(self, event: str) -> tuple[int | None, dict[str, Any]]:
        while True:
            kind, seq, data = self.next()
            if kind == event:
                return seq, data

    def close(self) -> None:
        self.response.close()
        self.conn.close()


def wait_until(predicate: Callable[[], bool], timeout: float = TIMEOUT) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def port_is_free(port: int) -> bool:
    """Whether another server could listen on the port now (closed connections
    may linger in TIME_WAIT, which SO_REUSEADDR allows, as servers set it)."""
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
            probe.listen()
        except OSError:
            return False
        return True



# -- Prometheus' own tools ---------------------------------------------------------

#: Set (by CI) where Prometheus and promtool must be present: their tests fail
#: instead of skipping without them.
REQUIRE_PROMETHEUS = "VELMARIS_REQUIRE_PROMETHEUS"


def prometheus_tool(name: str, package: str = "prometheus") -> str:
    """The path of ``prometheus`` or ``promtool`` (Debian's prometheus package),
    or ``amtool`` (its prometheus-alertmanager), on PATH or in the system's
    default path; skips the test without it, unless
    $VELMARIS_REQUIRE_PROMETHEUS is set."""
    found = shutil.which(name) or shutil.which(name, path=os.defpath)
    if found is None:
        reason = f"{name} is not installed (Debian: apt-get install {package})"
        if os.environ.get(REQUIRE_PROMETHEUS):
            pytest.fail(f"{reason}, and ${REQUIRE_PROMETHEUS} requires it")
        pytest.skip(reason)
    return found


def tool_environment() -> dict[str, str]:
    """The environment for a program of the system: without the sanitizer
    runtimes a sanitized test run preloads into Python."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.endswith("SAN_OPTIONS")}


# -- the demo as a subprocess ------------------------------------------------------


def output_lines(process: subprocess.Popen[str]) -> queue.Queue[str | None]:
    """The lines of a child's standard output as they come, then None at its end
    (read by a thread of their own, so a test can wait for one with a timeout)."""
    lines: queue.Queue[str | None] = queue.Queue()

    def pump() -> None:
        assert process.stdout is not None
        for line in process.stdout:
            lines.put(line)
        lines.put(None)

    threading.Thread(target=pump, daemon=True).start()
    return lines


class DemoProcess:
    """A running demo whose stdout is read line by line on a helper thread."""

    def __init__(self, args: Sequence[str], cwd: Path) -> None:
        self.process = subprocess.Popen(
            [sys.executable, "-m", "velmaris.dashboard", "--no-browser", *args],
            cwd=cwd,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.lines = output_lines(self.process)
        self.output: list[str] = []

    def read_line(self, timeout: float = DEMO_TIMEOUT) -> str | None:
        line = self.lines.get(timeout=timeout)
        if line is not None:
            self.output.append(line)
        return line

    def wait_for_url(self) -> tuple[str, int]:
        deadline = time.monotonic() + DEMO_TIMEOUT
        while time.monotonic() < deadline:
            line = self.read_line(max(0.1, deadline - time.monotonic()))
            if line is None:
                break
            match = DEMO_URL_PATTERN.search(line)
            if match:
                return match.group(0), int(match.group(1))
        raise AssertionError(f"the demo printed no URL: {self.output!r}, stderr {self.stderr()!r}")

    def stderr(self) -> str:
        if self.process.poll() is None:
            return ""
        assert self.process.stderr is not None
        return self.process.stderr.read()

    def finish(self, timeout: float = DEMO_TIMEOUT) -> int:
        rc = self.process.wait(timeout)
        while self.read_line() is not None:
            pass
        return rc

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(DEMO_TIMEOUT)


@contextmanager
def running_demo(args: Sequence[str], cwd: Path) -> Iterator[DemoProcess]:
    demo = DemoProcess(args, cwd)
    try:
        yield demo
    finally:
        demo.kill()


def headless_env() -> dict[str, str]:
    """No display, no $BROWSER and no console browser on PATH: webbrowser finds nothing."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "BROWSER")}
    env["PATH"] = str(Path(sys.executable).parent)
    return env


def port_accepts(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
    except OSError:
        return False
    return True



# -- waiting for what a test checks ---------------------------------------------------


def eventually[T](read: Callable[[], T], check: Callable[[T], object], what: str, timeout: float = WAIT_MS / 1000) -> T:
    """Reads until ``check`` holds for what was read, and returns that value:
    a test asserts what the page, the server or the process shows once it
    shows it, never right after waiting for something else. Fails naming
    ``what`` and the last value read."""
    deadline = time.monotonic() + timeout
    while True:
        value = read()
        if check(value):
            return value
        if time.monotonic() >= deadline:
            seen = repr(value)
            if len(seen) > 2000:
                seen = seen[:2000] + "..."
            raise AssertionError(f"timed out after {timeout:g} s waiting for {what}; last seen: {seen}")
        time.sleep(0.02)


def wait_for(predicate: Callable[[], object], what: str, timeout: float = WAIT_MS / 1000) -> None:
    """Waits until ``predicate()`` is true (``eventually`` for a yes or no)."""
    eventually(predicate, bool, what, timeout)


# -- a page in headless Chromium -----------------------------------------------------


def wait_for_connection(page: Any, state: str, timeout: float = WAIT_MS) -> None:
    """Waits until the page's state pill says `state` (live, silent,
    not-responding, disconnected, waiting, connecting)."""
    page.wait_for_function("(state) => document.getElementById('conn').dataset.state === state", arg=state, timeout=timeout)


@contextmanager
def open_page(
    browser: Any, url: str, width: int = 1280, theme: str = "light", tolerate: str | None = None,
    context: Any = None, state: str | None = "live", **options: Any,
) -> Iterator[Any]:
    """A dashboard page (in its own browser context unless one is given), its
    pill showing `state` (None: not waited for), that
    fails the test on any script or console error (a Content-Security-Policy
    violation is reported as one), except console messages containing `tolerate`."""
    own = context is None
    if own:
        context = browser.new_context(
            viewport={"width": width, "height": 900}, color_scheme=theme, locale="en-US", **options
        )
    page = context.new_page()
    problems: list[str] = []
    page.on("pageerror", lambda error: problems.append(f"page error: {error}"))
    page.on("console", lambda message: problems.append(f"console: {message.text}") if message.type == "error" else None)
    try:
        page.goto(url)
        if state is not None:
            wait_for_connection(page, state)
        yield page
    finally:
        if own:
            context.close()
        else:
            page.close()
    assert [problem for problem in problems if tolerate is None or tolerate not in problem] == []
