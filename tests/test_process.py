"""A bot's process stays the bot's: children it forks (by os.fork() or a
multiprocessing pool) find its dashboard stopped and keep none of its
sockets, so closing it in the parent frees the port and ends every stream
at once; a child can start a dashboard of its own.

Each bot is a real process driven line by line (JSON on its stdout, a line
on its stdin to go on); every wait has a timeout, so a hang fails the test."""

from __future__ import annotations

import json
import os
import queue
import signal
import socket
import subprocess
import sys
import textwrap
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from server_support import MakeServer, output_lines, port_is_free, port_of

TIMEOUT = 20.0
# How soon, after the parent's close(), its streams must end and its port be free.
PROMPT = 1.0

PRELUDE = """
import json, os, sys, threading, time
from velmaris.dashboard.runtime import start_dashboard
from velmaris.trader import Trader

def say(**values):
    print(json.dumps(values), flush=True)

def wait_for_the_test():
    sys.stdin.readline()
"""


class Bot:
    """A bot process speaking one JSON object per line."""

    def __init__(self, script: str, cwd: Path, python_args: tuple[str, ...] = ()) -> None:
        path = cwd / "bot.py"
        path.write_text(textwrap.dedent(PRELUDE) + textwrap.dedent(script), encoding="utf-8")
        self.process = subprocess.Popen(
            [sys.executable, *python_args, str(path)],
            cwd=cwd,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            start_new_session=True,  # its children too can be killed at once
        )
        self.lines = output_lines(self.process)
        self.children: list[int] = []

    def expect(self, timeout: float = TIMEOUT) -> dict[str, Any]:
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"the bot said nothing in {timeout} s") from None
        if line is None:
            self.process.wait(TIMEOUT)
            assert self.process.stderr is not None
            raise AssertionError(f"the bot ended ({self.process.returncode}): {self.process.stderr.read()}")
        values: dict[str, Any] = json.loads(line)
        return values

    def go_on(self) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write("\n")
        self.process.stdin.flush()

    def finish(self) -> str:
        """Let the bot end; its standard error."""
        self.go_on()
        self.process.wait(timeout=TIMEOUT)
        assert self.process.stderr is not None
        err = self.process.stderr.read()
        assert self.process.returncode == 0, err
        return err

    def kill_children(self) -> None:
        for pid in self.children:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def kill(self) -> None:
        """The bot and whatever it forked."""
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait(timeout=TIMEOUT)


@pytest.fixture
def bots(tmp_path: Path) -> Iterator[list[Bot]]:
    started: list[Bot] = []
    yield started
    for bot in started:
        bot.kill()


def port_from(url: str) -> int:
    return int(url.split(":")[2].split("/")[0])


class Stream:
    """An event stream read on a raw socket: enough to see its events and its end."""

    def __init__(self, port: int, since: int | None = 0) -> None:
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        query = "" if since is None else f"?since={since}"
        self.sock.sendall(f"GET /api/events{query} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        self.buffer = b""
        head = self._read_until(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200"), head

    def _read_until(self, marker: bytes) -> bytes:
        while marker not in self.buffer:
            chunk = self.sock.recv(65536)
            assert chunk, f"the stream ended before {marker!r}"
            self.buffer += chunk
        piece, _, self.buffer = self.buffer.partition(marker)
        return piece

    def next_id(self) -> int:
        """The id of the next data event (gap notices fail the test)."""
        while True:
            block = self._read_until(b"\n\n").decode()
            assert "event: gap" not in block, block
            if block.startswith("id: "):
                return int(block.split("\n", 1)[0][4:])

    def ends_within(self, seconds: float) -> bool:
        """Whether the server closes the stream within ``seconds`` (data before the end is skipped)."""
        self.sock.settimeout(seconds)
        deadline = time.monotonic() + seconds
        try:
            while time.monotonic() < deadline:
                if not self.sock.recv(65536):
                    return True
        except TimeoutError:
            return False
        except ConnectionResetError:
            return True
        return False

    def close(self) -> None:
        self.sock.close()


def state_of(port: int) -> dict[str, Any]:
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
        sock.sendall(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), head
    state: dict[str, Any] = json.loads(body)
    return state


def refused(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=PROMPT).close()
    except ConnectionRefusedError:
        return True
    return False


FORKING_BOT = """
import socket

def sockets_on(port):
    # This process's descriptors of sockets on the port: a listener or its connections.
    count = 0
    for name in os.listdir("/proc/self/fd"):
        try:
            if not os.readlink(f"/proc/self/fd/{name}").startswith("socket:"):
                continue
            with socket.socket(fileno=os.dup(int(name))) as sock:
                address = sock.getsockname()
        except OSError:
            continue
        count += isinstance(address, tuple) and address[1] == port
    return count

trader = Trader("parent-bot", ["BTC-USD"])
handle = start_dashboard(trader, port=0, auto_open=False, log_level="info")
handle.publish({"symbol": "BTC-USD", "price": 1.0})
parent_url = handle.url
say(url=parent_url, sockets=sockets_on(int(parent_url.split(":")[2].strip("/"))))
wait_for_the_test()  # the test's streams are open
say(sockets=sockets_on(int(parent_url.split(":")[2].strip("/"))))
reports, report_end = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(reports)
    seen = {"running": handle.is_running, "url": handle.url, "clients": handle.server.stream_clients}
    seen["sockets"] = sockets_on(int(parent_url.split(":")[2].strip("/")))
    # A dashboard of its own: the parent holds its port, so another one.
    handle.start(auto_open=False)
    handle.publish({"symbol": "BTC-USD", "price": 2.0})
    seen["own_url"] = handle.url
    os.write(report_end, (json.dumps(seen) + "\\n").encode())
    time.sleep(60)  # still alive while the parent closes; the test kills it
    os._exit(0)
os.close(report_end)
with os.fdopen(reports) as pipe:
    child = json.loads(pipe.readline())
handle.close()
say(child_pid=pid, child=child, closed=True)
wait_for_the_test()
"""


def test_a_forked_child_keeps_none_of_the_parents_sockets_and_can_serve_its_own(
    tmp_path: Path, bots: list[Bot]
) -> None:
    bot = Bot(FORKING_BOT, tmp_path)
    bots.append(bot)
    started = bot.expect()
    assert started["sockets"] == 1  # the listener
    port = port_from(started["url"])
    streams = [Stream(port) for _ in range(3)]
    assert [stream.next_id() for stream in streams] == [1, 1, 1]
    bot.go_on()
    assert bot.expect() == {"sockets": 4}  # and the streams' connections
    report = bot.expect()
    bot.children.append(report["child_pid"])
    # The child sees a stopped dashboard, and serves one of its own.
    child = report["child"]
    assert (child["running"], child["url"], child["clients"], child["sockets"]) == (False, None, 0, 0)
    own_port = port_from(child["own_url"])
    assert own_port != port
    own_state = state_of(own_port)
    assert (own_state["bot_id"], own_state["running"], own_state["published"]) == ("parent-bot", True, 2)
    # The parent has closed while its child sleeps: every stream ends, the port is free.
    assert all(stream.ends_within(PROMPT) for stream in streams)
    assert refused(port)
    assert port_is_free(port)
    for stream in streams:
        stream.close()
    bot.kill_children()
    err = bot.finish()
    assert "Traceback" not in err


def test_copies_of_its_sockets_held_elsewhere_keep_neither_the_port_nor_a_stream(make_server: MakeServer) -> None:
    # As a child that forked past the fork handlers (a raw fork() from C, say) would hold them.
    server = make_server()
    server.start()
    server.publish({"symbol": "BTC-USD", "price": 1.0})
    port = port_of(server)
    stream = Stream(port)
    assert stream.next_id() == 1
    copies: list[socket.socket] = []
    for name in os.listdir("/proc/self/fd"):
        if int(name) in {copy.fileno() for copy in copies}:
            continue  # a number the listing's own descriptor had
        try:
            if not os.readlink(f"/proc/self/fd/{name}").startswith("socket:"):
                continue
            copy = socket.fromfd(int(name), socket.AF_INET, socket.SOCK_STREAM)
        except OSError:
            continue
        if copy.getsockname()[1] == port:
            copies.append(copy)
        else:
            copy.close()
    try:
        assert len(copies) == 2  # the listener and the stream's connection
        server.stop()
        assert stream.ends_within(PROMPT)
        assert refused(port) and port_is_free(port)
    finally:
        stream.close()
        for copy in copies:
            copy.close()


POOL_BOT = """
import multiprocessing

def work(n):
    return sum(i * i for i in range(n))

if __name__ == "__main__":
    trader = Trader("pool-bot", ["BTC-USD"])
    handle = start_dashboard(trader, port=0, auto_open=False)
    say(url=handle.url)
    wait_for_the_test()  # the test's stream is open
    limit = 800  # fewer than a stream's queue holds: none may be lost
    published = 0
    done = threading.Event()

    def publish():
        global published
        while not done.is_set() and published < limit:
            published += 1
            handle.publish({"symbol": "BTC-USD", "price": float(published)})
            time.sleep(0.002)

    publisher = threading.Thread(target=publish)
    publisher.start()
    with multiprocessing.get_context("fork").Pool(4) as pool:
        expected = [work(n) for n in range(300)]
        rounds = 0
        while publisher.is_alive() or rounds < 3:
            assert pool.map(work, range(300)) == expected
            rounds += 1
        publisher.join()
        say(published=published, rounds=rounds)
        wait_for_the_test()  # the test has every event
        # The workers are alive and idle: the parent's close() frees its port all the same.
        handle.close()
        say(closed=True)
        wait_for_the_test()
        assert pool.map(work, range(10)) == expected[:10]
"""


def test_a_fork_pool_of_four_works_while_the_parent_publishes(tmp_path: Path, bots: list[Bot]) -> None:
    bot = Bot(POOL_BOT, tmp_path)
    bots.append(bot)
    port = port_from(bot.expect()["url"])
    stream = Stream(port, since=None)
    bot.go_on()
    report = bot.expect()
    assert report["published"] == 800 and report["rounds"] >= 3
    ids = [stream.next_id() for _ in range(800)]
    assert ids == list(range(1, 801))  # every event, in order, while the pool worked
    bot.go_on()
    assert bot.expect() == {"closed": True}
    assert stream.ends_within(PROMPT)
    assert refused(port) and port_is_free(port)
    stream.close()
    err = bot.finish()
    assert "Traceback" not in err


WARNING_BOT = """
import multiprocessing

def work(n):
    return n * n

if __name__ == "__main__":
    way = sys.argv[1]
    if way == "pool-before-start":
        pool = multiprocessing.get_context("fork").Pool(2)
    handle = start_dashboard(Trader("strict-bot", ["BTC-USD"]), port=0, auto_open=False)
    if way == "fork-after-start":
        pool = multiprocessing.get_context("fork").Pool(2)
    elif way == "forkserver":
        pool = multiprocessing.get_context("forkserver").Pool(2)
    say(squares=pool.map(work, range(5)))
    pool.close()
    pool.join()
    handle.close()
"""


@pytest.mark.parametrize(("way", "warned"), [("fork-after-start", True), ("pool-before-start", False), ("forkserver", False)])
def test_cpythons_warning_about_forking_threads_and_the_ways_around_it(tmp_path: Path, way: str, warned: bool) -> None:
    # The dashboard's threads count as threads: a fork after the start gets
    # the warning, a pool made before the start or a forkserver does not.
    script = tmp_path / "strict.py"
    script.write_text(textwrap.dedent(PRELUDE) + textwrap.dedent(WARNING_BOT), encoding="utf-8")
    result = subprocess.run(
        [sys.executable, "-W", "always::DeprecationWarning", str(script), way],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {"squares": [0, 1, 4, 9, 16]}
    assert ("is multi-threaded, use of fork() may lead to deadlocks" in result.stderr) is warned, result.stderr
