"""Local web dashboard server of a velmaris trading bot.

A small HTTP server from the standard library runs on a background thread and
serves three things:

``GET /``
    The dashboard page, one self-contained HTML document.
``GET /api/state``
    A JSON snapshot: ``bot_id``, ``symbols``, ``running``, ``published`` (the
    payload count), ``latest`` (the last payload), ``history`` (the last
    payloads, bounded) and a few extra fields the page uses.
``GET /api/events``
    A Server-Sent Events stream with one ``data:`` event (the payload as JSON)
    per published payload and a heartbeat comment every 15 seconds.

Payloads are serialised once, when they are published, into a bounded event
log. One "stream pump" thread per run owns every event-stream socket
(non-blocking, behind a selector) and copies new log entries into a bounded
queue per client. ``publish`` only appends to the log and wakes the pump with
a byte on a socket pair, so its cost depends neither on the number of clients
nor on how fast (or whether) they read; a client that falls too far behind
loses its oldest queued events, and one that accepts nothing for a while is
dropped.
"""

from __future__ import annotations

import errno
import hashlib
import http.server
import ipaddress
import bisect
import itertools
import json
import logging
import os
import re
import secrets
import selectors
import socket
import socketserver
import sys
import threading
import time
from base64 import b64encode
from collections import deque
from collections.abc import Iterable
from importlib import resources
from pathlib import Path
from typing import Any, Final
from urllib.parse import parse_qs, urlsplit

from ._encoding import encode_payload
from ._logs import LOG_FILE_NAME, LOGGER_NAME, close_log_handler, open_log_handler

__all__ = ["DashboardServer", "LOG_LEVELS"]

LOG_LEVELS: Final[dict[str, int]] = {
    "debug": logging.DEBUG,
    "info": logging.INFO,
    "warning": logging.WARNING,
    "error": logging.ERROR,
    "critical": logging.CRITICAL,
}

# Host names that always mean this machine; a browser sends one of these (or
# a loopback address literal) when it really talks to a local dashboard.
_LOOPBACK_NAMES: Final = frozenset(
    {"localhost", "localhost.localdomain", "ip6-localhost", "ip6-loopback"}
)
_WILDCARD_HOSTS: Final = {"": "127.0.0.1", "0.0.0.0": "127.0.0.1", "::": "::1"}


def _load_page() -> tuple[bytes, str]:
    """Read the page and build a Content-Security-Policy that admits exactly
    its own inline script and style and nothing from elsewhere."""
    text = resources.files(__package__).joinpath("_page.html").read_text(encoding="utf-8")

    def digest(tag: str) -> str:
        match = re.search(rf"<{tag}>(.*?)</{tag}>", text, re.DOTALL)
        if match is None:
            raise RuntimeError(f"the dashboard page has no <{tag}> block")
        sha = hashlib.sha256(match.group(1).encode("utf-8")).digest()
        return f"'sha256-{b64encode(sha).decode('ascii')}'"

    policy = (
        "default-src 'none'; "
        f"script-src {digest('script')}; "
        f"style-src {digest('style')}; "
        "connect-src 'self'; img-src 'self' data:; "
        "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"
    )
    return text.encode("utf-8"), policy


_PAGE, _PAGE_POLICY = _load_page()


_HEAD_ENCODER: Final = json.JSONEncoder(ensure_ascii=True, separators=(",", ":"))


class _EventLog:
    """Bounded, sequence-numbered log of serialised payloads.

    Entries are ``(seq, json_bytes, published_at)``; ``seq`` counts from 1 and
    equals the number of payloads published so far. The log keeps at most
    ``max_entries`` entries and at most ``max_bytes`` of JSON (always at
    least the latest entry), dropping the oldest first.
    """

    def __init__(self, max_entries: int, max_bytes: int) -> None:
        self._lock = threading.Lock()
        self._entries: deque[tuple[int, bytes, float]] = deque()
        self._max_entries = max_entries
        self._max_bytes = max_bytes
        self._bytes = 0
        self._last_seq = 0

    def append(self, text: bytes) -> None:
        now = time.time()
        with self._lock:
            self._last_seq += 1
            entries = self._entries
            entries.append((self._last_seq, text, now))
            self._bytes += len(text)
            while len(entries) > 1 and (
                len(entries) > self._max_entries or self._bytes > self._max_bytes
            ):
                self._bytes -= len(entries.popleft()[1])

    @property
    def last_seq(self) -> int:
        return self._last_seq

    def snapshot(self) -> tuple[int, list[tuple[int, bytes, float]]]:
        with self._lock:
            return self._last_seq, list(self._entries)

    def after(self, seq: int) -> tuple[list[tuple[int, bytes, float]], int]:
        """Entries newer than ``seq``, and how many newer ones the log has
        already dropped."""
        with self._lock:
            entries = self._entries
            if not entries or entries[-1][0] <= seq:
                return [], 0
            start = seq + 1 - entries[0][0]
            if start < 0:
                return list(entries), -start
            return list(itertools.islice(entries, start, None)), 0


_MAX_SEQ_DIGITS: Final = 19  # the largest sequence number fits in 64 bits
_CONTROL_CHARACTERS: Final = {code: f"\\x{code:02x}" for code in [*range(0x20), 0x7F]}


def _is_ascii_digits(text: str) -> bool:
    return text.isascii() and text.isdigit()


def _printable(text: str) -> str:
    return text.translate(_CONTROL_CHARACTERS)


def _is_loopback(address: str) -> bool:
    try:
        return ipaddress.ip_address(address.split("%", 1)[0]).is_loopback
    except ValueError:
        return False


def _bracketed(host: str) -> str:
    return f"[{host}]" if ":" in host else host


def _host_for_url(host: str) -> str:
    # A browser cannot visit a wildcard address; send it to loopback instead.
    return _bracketed(_WILDCARD_HOSTS.get(host, host))


class _StreamClient:
    """One event stream as the pump sees it."""

    __slots__ = ("sock", "address", "cursor", "queue", "queued_bytes", "sending", "lost", "last_sent", "writable")

    def __init__(self, sock: socket.socket, address: str, cursor: int, now: float) -> None:
        self.sock = sock
        self.address = address
        self.cursor = cursor  # last event queued for this client
        self.queue: deque[bytes] = deque()
        self.queued_bytes = 0
        self.sending: memoryview | None = None  # the unsent rest of a batch
        self.lost = 0  # events dropped from the queue since the last batch
        self.last_sent = now  # when a byte was last accepted
        self.writable = False  # registered for EVENT_WRITE


class _StreamPump:
    """Sends new events to every open event stream from a single thread."""

    #: Most events and bytes queued for one client before the oldest go.
    queue_events = 1000
    queue_bytes = 4 * 1024 * 1024
    #: Bytes sent to one client per write.
    batch_bytes = 256 * 1024
    #: A client that accepts no byte for this long, with data waiting, is dropped.
    stall_timeout = 20.0

    def __init__(self, dashboard: DashboardServer) -> None:
        self._dashboard = dashboard
        self._events = dashboard._events
        self._log = dashboard._log
        self._selector = selectors.DefaultSelector()
        self._wake_reader, self._wake_writer = socket.socketpair()
        self._wake_reader.setblocking(False)
        self._wake_writer.setblocking(False)
        self._selector.register(self._wake_reader, selectors.EVENT_READ, None)
        self._wake_pending = False
        self._stopping = False
        self._closed = False
        self._incoming: list[_StreamClient] = []
        self._incoming_lock = threading.Lock()
        self._clients: dict[socket.socket, _StreamClient] = {}
        self._sent_seq = self._events.last_seq
        self.thread = threading.Thread(target=self._run, name="velmaris-dashboard-streams", daemon=True)

    @property
    def _heartbeat(self) -> float:
        return self._dashboard.heartbeat_interval

    @property
    def client_count(self) -> int:
        return len(self._clients) + len(self._incoming)

    def wake(self) -> None:
        """Called by publish(): at most one byte per wake-up of the pump."""
        if self._wake_pending:
            return
        self._wake_pending = True
        self._send_wake()

    def _send_wake(self) -> None:
        try:
            self._wake_writer.send(b"\0")
        except OSError:
            pass  # buffer full (a wake is pending anyway) or closed (stopping)

    def add(self, sock: socket.socket, address: str, cursor: int) -> None:
        sock.setblocking(False)
        with self._incoming_lock:
            if self._closed:
                self._close(sock)
                return
            self._incoming.append(_StreamClient(sock, address, cursor, time.monotonic()))
        self._send_wake()

    def stop(self) -> None:
        self._stopping = True
        self._send_wake()

    def _run(self) -> None:
        try:
            while not self._stopping:
                for key, mask in self._selector.select(self._timeout()):
                    client = key.data
                    if client is None:
                        self._drain_wake()
                        continue
                    if mask & selectors.EVENT_READ:
                        self._read(client)
                    if mask & selectors.EVENT_WRITE and client.sock in self._clients:
                        self._flush(client)
                if self._stopping:
                    break
                # Cleared before reading the log: a publish from now on wakes us again.
                self._wake_pending = False
                self._accept_incoming()
                self._distribute()
                self._heartbeat_and_reap()
        except Exception:
            self._log.error("the event stream thread failed", exc_info=True)
        finally:
            self._close_all()

    def _timeout(self) -> float:
        """Until the next heartbeat or stall check is due, at most a second."""
        if not self._clients:
            return 1.0
        due = min(
            client.last_sent + (self.stall_timeout if client.writable else self._heartbeat)
            for client in self._clients.values()
        )
        return min(1.0, max(0.01, due - time.monotonic()))

    def _drain_wake(self) -> None:
        try:
            while self._wake_reader.recv(4096):
                pass
        except OSError:
            pass

    def _accept_incoming(self) -> None:
        with self._incoming_lock:
            incoming, self._incoming = self._incoming, []
        for client in incoming:
            self._clients[client.sock] = client
            self._selector.register(client.sock, selectors.EVENT_READ, client)
            self._log.debug("event stream opened by %s", client.address)

    def _distribute(self) -> None:
        clients = list(self._clients.values())
        if not clients:
            self._sent_seq = self._events.last_seq
            return
        # New clients may resume from before what the others have had.
        floor = min(self._sent_seq, min(client.cursor for client in clients))
        if self._events.last_seq <= floor:
            return
        entries, dropped = self._events.after(floor)
        if not entries:
            return
        seqs = [seq for seq, _, _ in entries]
        chunks = [b"id: %d\ndata: %s\n\n" % (seq, text) for seq, text, _ in entries]
        for client in clients:
            start = bisect.bisect_right(seqs, client.cursor)
            if start == len(seqs):
                continue
            if start == 0 and client.cursor < floor + dropped:
                client.lost += floor + dropped - client.cursor
            self._enqueue(client, chunks[start:])
            client.cursor = seqs[-1]
            self._flush(client)
        self._sent_seq = max(self._sent_seq, seqs[-1])

    def _enqueue(self, client: _StreamClient, chunks: list[bytes]) -> None:
        queue = client.queue
        queue.extend(chunks)
        client.queued_bytes += sum(map(len, chunks))
        # Chunks are shared by all clients, so only references pile up here.
        while queue and (len(queue) > self.queue_events or client.queued_bytes > self.queue_bytes):
            client.queued_bytes -= len(queue.popleft())
            client.lost += 1

    def _flush(self, client: _StreamClient) -> None:
        while True:
            if client.sending is None:
                if not client.queue:
                    break
                parts: list[bytes] = []
                if client.lost:
                    self._log.info("stream client %s fell behind and lost %d events", client.address, client.lost)
                    parts.append(f": {client.lost} events skipped\n\n".encode("ascii"))
                    client.lost = 0
                size = 0
                while client.queue and size < self.batch_bytes:
                    chunk = client.queue.popleft()
                    parts.append(chunk)
                    size += len(chunk)
                client.queued_bytes -= size
                client.sending = memoryview(b"".join(parts))
            try:
                sent = client.sock.send(client.sending)
            except BlockingIOError:
                break
            except OSError:
                self._drop(client)
                return
            client.last_sent = time.monotonic()
            if sent < len(client.sending):
                client.sending = client.sending[sent:]
                break
            client.sending = None
        self._want_write(client, client.sending is not None or bool(client.queue))

    def _want_write(self, client: _StreamClient, wanted: bool) -> None:
        if wanted != client.writable:
            client.writable = wanted
            events = selectors.EVENT_READ | (selectors.EVENT_WRITE if wanted else 0)
            self._selector.modify(client.sock, events, client)

    def _read(self, client: _StreamClient) -> None:
        # Stream clients send nothing after the request; readable means gone.
        try:
            data = client.sock.recv(4096)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self._drop(client)

    def _heartbeat_and_reap(self) -> None:
        now = time.monotonic()
        for client in list(self._clients.values()):
            if client.writable:
                if now - client.last_sent > self.stall_timeout:
                    self._log.info("dropped stream client %s: it stopped reading", client.address)
                    self._drop(client)
            elif now - client.last_sent >= self._heartbeat:
                client.queue.append(b": heartbeat\n\n")
                client.queued_bytes += 13
                self._flush(client)

    def _drop(self, client: _StreamClient) -> None:
        if self._clients.pop(client.sock, None) is None:
            return
        self._selector.unregister(client.sock)
        self._close(client.sock)
        self._log.debug("event stream of %s closed", client.address)

    @staticmethod
    def _close(sock: socket.socket) -> None:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sock.close()

    def _close_all(self) -> None:
        with self._incoming_lock:
            self._closed = True
            incoming, self._incoming = self._incoming, []
        for client in [*self._clients.values(), *incoming]:
            self._close(client.sock)
        self._clients.clear()
        self._selector.close()
        self._wake_reader.close()
        self._wake_writer.close()


class _Run:
    """Everything that belongs to one start() ... stop() period."""

    def __init__(self, httpd: _HTTPServer, pump: _StreamPump) -> None:
        self.httpd = httpd
        self.pump = pump
        self.thread = threading.Thread(
            target=httpd.serve_forever,
            kwargs={"poll_interval": 0.05},
            name="velmaris-dashboard-server",
            daemon=True,
        )
        self.stopping = False
        self.lock = threading.Lock()
        self.connections: dict[socket.socket, threading.Thread] = {}

    def register(self, connection: socket.socket) -> bool:
        with self.lock:
            if self.stopping:
                return False
            self.connections[connection] = threading.current_thread()
            return True

    def unregister(self, connection: socket.socket) -> None:
        with self.lock:
            self.connections.pop(connection, None)


class _HTTPServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # Handler threads are joined by DashboardServer.stop() with a deadline;
    # the mixin's own join would wait without one.
    block_on_close = False

    def __init__(
        self,
        address: tuple[str, int],
        family: socket.AddressFamily,
        dashboard: DashboardServer,
        run_holder: list[_Run],
    ) -> None:
        self.address_family = family
        self.dashboard = dashboard
        self._run_holder = run_holder
        self.handed_over: set[socket.socket] = set()
        super().__init__(address, _RequestHandler)

    @property
    def run(self) -> _Run:
        return self._run_holder[0]

    def server_bind(self) -> None:
        # HTTPServer.server_bind resolves the host's FQDN, a DNS query the
        # dashboard does not need and that can stall on offline machines.
        socketserver.TCPServer.server_bind(self)
        host, port = self.server_address[:2]
        self.server_name = str(host)
        self.server_port = int(port)

    def shutdown_request(self, request: Any) -> None:
        # An event stream's socket now belongs to the stream pump.
        if request in self.handed_over:
            self.handed_over.discard(request)
            return
        super().shutdown_request(request)

    def handle_error(self, request: Any, client_address: Any) -> None:
        exc = sys.exc_info()[1]
        log = self.dashboard._log
        if isinstance(exc, (ConnectionError, TimeoutError)):
            log.debug("connection from %s ended: %s", client_address, exc)
        else:
            log.error("error while serving %s", client_address, exc_info=True)


class _RequestHandler(http.server.BaseHTTPRequestHandler):
    server: _HTTPServer
    protocol_version = "HTTP/1.1"
    server_version = "velmaris-dashboard"
    # Bounds idle keep-alive connections and sends to a client that stopped
    # reading; such a client is dropped when a send stalls this long.
    timeout = 20.0

    _ROUTES: Final = {"/": "page", "/api/state": "state", "/api/events": "events"}

    def setup(self) -> None:
        super().setup()
        self._has_body = False
        self._registered = self.server.run.register(self.connection)
        if not self._registered:
            self.close_connection = True

    def finish(self) -> None:
        try:
            super().finish()
        finally:
            if self._registered:
                self.server.run.unregister(self.connection)

    def handle_one_request(self) -> None:
        if not self._registered:
            self.close_connection = True
            return
        super().handle_one_request()

    def parse_request(self) -> bool:
        """The standard parser, then the framing rules that keep one request
        one request: a request whose length is ambiguous is refused, and the
        dashboard's endpoints take no body, so a request that carries one is
        answered and its connection closed before the body could be read as
        a request of its own."""
        if not super().parse_request():
            return False
        if self.request_version == "HTTP/0.9":
            self.send_error(400, "Bad request version")
            return False
        headers = self.headers
        content_lengths = headers.get_all("Content-Length") or []
        if len(headers.get_all("Host") or []) > 1:
            self.send_error(400, "More than one Host header")
            return False
        if content_lengths and "Transfer-Encoding" in headers:
            self.send_error(400, "Both Content-Length and Transfer-Encoding")
            return False
        if len(content_lengths) > 1 or not all(_is_ascii_digits(value.strip()) for value in content_lengths):
            self.send_error(400, "Bad Content-Length")
            return False
        self._has_body = "Transfer-Encoding" in headers or any(int(value) for value in content_lengths)
        return True

    def send_error(self, code: int, message: str | None = None, explain: str | None = None) -> None:
        # The standard version writes an HTML page, and none of the status
        # line for a request it took for HTTP/0.9; every error here is plain
        # text with a status line, and closes the connection.
        self.request_version = self.protocol_version
        reason = message or self.responses.get(code, ("Error",))[0]
        self._send_text(code, f"{reason}\n", send_body=self.command != "HEAD" and code >= 200)

    # -- dispatch ---------------------------------------------------------

    def do_GET(self) -> None:
        self._dispatch(send_body=True)

    def do_HEAD(self) -> None:
        self._dispatch(send_body=False)

    def _refuse_method(self) -> None:
        # Answered without reading a body the request may carry; the
        # connection closes with the answer, so the body is never parsed.
        if not self._host_allowed():
            self._send_text(403, "Forbidden: unexpected Host header\n")
        elif urlsplit(self.path).path not in self._ROUTES:
            self._send_text(404, "Not Found\n")
        else:
            self._send_text(405, "Method Not Allowed\n", extra_headers={"Allow": "GET, HEAD"})

    do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_TRACE = do_CONNECT = _refuse_method

    def _dispatch(self, *, send_body: bool) -> None:
        if self._has_body:
            self._send_text(400, "Bad Request: this endpoint takes no request body\n", send_body=send_body)
            return
        if not self._host_allowed():
            self._send_text(403, "Forbidden: unexpected Host header\n", send_body=send_body)
            return
        parts = urlsplit(self.path)
        route = self._ROUTES.get(parts.path)
        if route == "page":
            self._send(
                200,
                "text/html; charset=utf-8",
                _PAGE,
                send_body=send_body,
                extra_headers={"Content-Security-Policy": _PAGE_POLICY},
            )
        elif route == "state":
            body = self.server.dashboard._state_json()
            self._send(200, "application/json", body, send_body=send_body)
        elif route == "events" and send_body:
            self._stream_events(parts.query)
        elif route == "events":
            self._send_text(405, "Method Not Allowed\n", send_body=False, extra_headers={"Allow": "GET"})
        else:
            self._send_text(404, "Not Found\n", send_body=send_body)

    def _host_allowed(self) -> bool:
        """Defence against DNS rebinding for a loopback-bound dashboard: a web
        page served from another site can reach 127.0.0.1 only under its own
        host name, which then arrives here in the Host header."""
        dashboard = self.server.dashboard
        if not dashboard._loopback_only:
            return True
        header = (self.headers.get("Host") or "").strip().lower()
        if header.startswith("["):
            name, bracket, rest = header[1:].partition("]")
            if not bracket or (rest and not (rest.startswith(":") and _is_ascii_digits(rest[1:]))):
                return False
        else:
            name = header.rsplit(":", 1)[0] if header.count(":") == 1 else header
        name = name.rstrip(".")
        return (
            name in _LOOPBACK_NAMES
            or name.endswith(".localhost")
            or name == dashboard.host.lower()
            or _is_loopback(name)
        )

    # -- responses --------------------------------------------------------

    def _common_headers(self) -> None:
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Referrer-Policy", "no-referrer")
        self.send_header("X-Frame-Options", "DENY")

    def _send(
        self,
        status: int,
        content_type: str,
        body: bytes,
        *,
        send_body: bool = True,
        extra_headers: dict[str, str] | None = None,
    ) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        if status >= 400:
            # After an error nothing more is read from the connection: what
            # follows on it cannot be trusted to start a request.
            self.close_connection = True
            self.send_header("Connection", "close")
        self._common_headers()
        for name, value in (extra_headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if send_body:
            self.wfile.write(body)

    def _send_text(
        self,
        status: int,
        text: str,
        *,
        send_body: bool = True,
        extra_headers: dict[str, str] | None = None,
    ) -> None:
        self._send(
            status,
            "text/plain; charset=utf-8",
            text.encode("utf-8"),
            send_body=send_body,
            extra_headers=extra_headers,
        )

    def _stream_events(self, query: str) -> None:
        cursor = self._resume_point(query, self.server.dashboard._events.last_seq)
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream; charset=utf-8")
        self.send_header("Connection", "close")
        self.send_header("X-Accel-Buffering", "no")
        self._common_headers()
        self.end_headers()
        self.wfile.write(b"retry: 2000\n\n")
        self.server.handed_over.add(self.connection)
        self.server.run.pump.add(self.connection, self.client_address[0], cursor)

    def _resume_point(self, query: str, last_seq: int) -> int:
        """The sequence number after which this stream starts: the
        ``Last-Event-ID`` a reconnecting EventSource sends, else ``?since=``,
        else now. A value from the future (another server) means now."""
        candidates = [self.headers.get("Last-Event-ID", "")]
        candidates += parse_qs(query).get("since", [])
        for raw in candidates:
            raw = raw.strip()
            if not raw:
                continue
            if not (_is_ascii_digits(raw) and len(raw) <= _MAX_SEQ_DIGITS):
                self.server.dashboard._log.warning(
                    "%s sent an unusable resume position; its stream starts now", self.client_address[0]
                )
                return last_seq
            since = int(raw)
            return since if since <= last_seq else last_seq
        return last_seq

    def version_string(self) -> str:
        return self.server_version

    # Request lines and headers are the client's bytes: control characters
    # are escaped before they reach the log.
    def log_message(self, format: str, *args: Any) -> None:
        self.server.dashboard._log.debug("%s %s", self.client_address[0], _printable(format % args))

    def log_error(self, format: str, *args: Any) -> None:
        self.server.dashboard._log.info("%s %s", self.client_address[0], _printable(format % args))


class _ServerLog(logging.LoggerAdapter):  # type: ignore[type-arg]
    """Tags records with their server so its file handler can pick them."""

    def process(self, msg: Any, kwargs: Any) -> tuple[Any, Any]:
        kwargs["extra"] = {**(self.extra or {}), **kwargs.get("extra", {})}
        return msg, kwargs


class DashboardServer:
    """The local web dashboard of one trading bot.

    Construct it with keywords, ``start()`` it, ``publish(payload)`` JSON data
    from any thread, and ``stop()`` it. State (the published count, the latest
    payload and a bounded history) lives in the object, so it survives a stop
    and is shown again after the next ``start()``.
    """

    #: Most entries kept in the history and in the replay window of streams.
    history_limit: int = 1000
    #: Most bytes of JSON text kept in that history.
    history_bytes: int = 8 * 1024 * 1024
    #: Seconds between heartbeat comments on an idle event stream.
    heartbeat_interval: float = 15.0
    #: Seconds stop() waits for the server's threads to finish.
    stop_timeout: float = 5.0

    def __init__(
        self,
        *,
        bot_id: str,
        symbols: Iterable[str],
        host: str = "127.0.0.1",
        port: int = 8787,
        log_level: str = "warning",
        log_dir: str | os.PathLike[str] = "logs",
    ) -> None:
        if not isinstance(bot_id, str):
            raise TypeError(f"bot_id must be a str, not {type(bot_id).__name__}")
        if not isinstance(host, str):
            raise TypeError(f"host must be a str, not {type(host).__name__}")
        if not isinstance(port, int) or isinstance(port, bool):
            raise TypeError(f"port must be an int, not {type(port).__name__}")
        if not 0 <= port <= 65535:
            raise ValueError(f"port must be between 0 and 65535, not {port}")
        if not isinstance(log_level, str):
            raise TypeError(f"log_level must be a str, not {type(log_level).__name__}")
        level = LOG_LEVELS.get(log_level.lower())
        if level is None:
            accepted = ", ".join(repr(name) for name in LOG_LEVELS)
            raise ValueError(f"log_level must be one of {accepted} (any case), not {log_level!r}")
        if not isinstance(log_dir, (str, os.PathLike)) or isinstance(os.fspath(log_dir), bytes):
            raise TypeError(f"log_dir must be a str or a path, not {type(log_dir).__name__}")

        self.bot_id: Final[str] = bot_id
        self.symbols: Final[tuple[str, ...]] = _symbol_tuple(symbols)
        self.host: Final[str] = host
        self.port: Final[int] = port
        self.log_level: Final[str] = log_level.lower()
        self.log_dir: Final[Path] = Path(log_dir)

        self._level = level
        self._instance = secrets.token_hex(8)
        self._events = _EventLog(self.history_limit, self.history_bytes)
        self._lifecycle = threading.RLock()
        self._run: _Run | None = None
        self._url: str | None = None
        self._bound_port: int | None = None
        self._loopback_only = True
        self._log_handler: logging.Handler | None = None
        self._log = _ServerLog(logging.getLogger(LOGGER_NAME), {"dashboard_server": self})

    def __repr__(self) -> str:
        state = f"serving {self._url}" if self.is_running else "stopped"
        return f"<DashboardServer bot_id={self.bot_id!r} {state}>"

    # -- contract ---------------------------------------------------------

    @property
    def is_running(self) -> bool:
        """True while the server accepts connections."""
        run = self._run
        return run is not None and run.thread.is_alive()

    @property
    def url(self) -> str | None:
        """The dashboard's address while running ("http://HOST:PORT/", with
        the port actually bound), else None."""
        return self._url

    def start(self) -> None:
        """Listen on ``host:port`` and serve on a background thread.

        Returns once the socket listens. Does nothing while running. Raises
        ``OSError`` naming the address if it cannot listen.
        """
        with self._lifecycle:
            if self._run is not None:
                return
            self._attach_log_handler()
            try:
                run = self._bind()
            except OSError as exc:
                message = f"cannot listen on {_bracketed(self.host or '*')}:{self.port}"
                reason = exc.strerror or str(exc)
                self._log.error("%s: %s", message, reason)
                self._detach_log_handler()
                raise OSError(exc.errno or errno.EADDRNOTAVAIL, f"{message}: {reason}") from exc
            run.pump.thread.start()
            run.thread.start()
            self._run = run
            self._url = f"http://{_host_for_url(self.host)}:{self._bound_port}/"
            self._log.info("dashboard of bot %r serving at %s", self.bot_id, self._url)

    def stop(self) -> None:
        """Close the listener and every open connection and event stream,
        wait (boundedly) for the server's threads and free the port. Does
        nothing when not running."""
        with self._lifecycle:
            run = self._run
            if run is None:
                return
            deadline = time.monotonic() + self.stop_timeout
            with run.lock:
                run.stopping = True
                connections = dict(run.connections)
            run.pump.stop()
            run.httpd.shutdown()
            run.httpd.server_close()
            for connection in connections:
                try:
                    connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            threads = [run.thread, run.pump.thread, *connections.values()]
            for thread in threads:
                thread.join(max(0.0, deadline - time.monotonic()))
            lingering = [t.name for t in threads if t.is_alive()]
            if lingering:
                self._log.warning("threads still busy after stop: %s", ", ".join(lingering))
            self._run = None
            self._url = None
            self._log.info("dashboard of bot %r stopped", self.bot_id)
            self._detach_log_handler()

    def publish(self, payload: Any) -> None:
        """Record ``payload`` and send it to every connected page.

        The payload must be JSON-serialisable: besides JSON's own types it
        may hold datetimes, Decimals, enums, dataclasses, numpy values and
        non-str keys that convert unambiguously (``TypeError`` naming the
        offending type otherwise; ``ValueError`` for NaN, infinities,
        circular references, nesting deeper than ``MAX_DEPTH`` or JSON
        longer than ``MAX_PAYLOAD_BYTES``, see ``_encoding``); a rejected
        payload changes nothing. Safe from any thread, never waits for a
        client, and works while stopped.
        """
        self._events.append(encode_payload(payload))
        run = self._run
        if run is not None:
            run.pump.wake()

    # -- extras -----------------------------------------------------------

    @property
    def published(self) -> int:
        """How many payloads have been published."""
        return self._events.last_seq

    @property
    def stream_clients(self) -> int:
        """How many event streams are open."""
        run = self._run
        return run.pump.client_count if run is not None else 0

    # -- internals --------------------------------------------------------

    def _bind(self) -> _Run:
        host = self.host
        ports = [self.port]
        if self.port == 0 and self._bound_port:
            # After a restart, an open page reconnects on its own if the
            # server comes back on the port it had.
            ports.insert(0, self._bound_port)
        failure: OSError | None = None
        for port in ports:
            try:
                family, _, _, _, address = socket.getaddrinfo(
                    host or None, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE
                )[0]
                holder: list[_Run] = []
                httpd = _HTTPServer((str(address[0]), port), family, self, holder)
            except OSError as exc:
                failure = exc
                continue
            run = _Run(httpd, _StreamPump(self))
            holder.append(run)
            self._bound_port = int(httpd.server_address[1])
            self._loopback_only = _is_loopback(str(httpd.server_address[0]))
            return run
        assert failure is not None
        raise failure

    def _state_json(self) -> bytes:
        last_seq, entries = self._events.snapshot()
        # The server's own fields, ASCII-escaped: a bot id or symbol may hold
        # text encode_payload refuses in payloads (a lone surrogate).
        head = _HEAD_ENCODER.encode(
            {
                "bot_id": self.bot_id,
                "symbols": list(self.symbols),
                "running": self.is_running,
                "published": last_seq,
                "seq": last_seq,
                "instance": self._instance,
                "clients": self.stream_clients,
                "last_published_at": entries[-1][2] if entries else None,
                "history_published_at": [round(t, 3) for _, _, t in entries],
            }
        )
        latest = entries[-1][1] if entries else b"null"
        history = b",".join(text for _, text, _ in entries)
        return b'%s,"latest":%s,"history":[%s]}' % (head[:-1].encode("ascii"), latest, history)

    def _attach_log_handler(self) -> None:
        if self._log_handler is not None:
            return
        self._log_handler = open_log_handler(self.log_dir, self._level, self)

    def _detach_log_handler(self) -> None:
        handler = self._log_handler
        if handler is None:
            return
        self._log_handler = None
        close_log_handler(handler, self)


def _symbol_tuple(symbols: Iterable[str]) -> tuple[str, ...]:
    if isinstance(symbols, str):
        symbols = [symbols]
    try:
        items = list(symbols)
    except TypeError:
        raise TypeError(
            f"symbols must be an iterable of str, not {type(symbols).__name__}"
        ) from None
    for item in items:
        if not isinstance(item, str):
            raise TypeError(f"symbols must be strings, not {type(item).__name__}")
    return tuple(dict.fromkeys(items))
