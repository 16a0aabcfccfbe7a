"""Eight threads share one DashboardHandle and call every operation at once.

The module takes no locks; the interpreter's global lock is all that orders
the calls, and the server does its own locking.  Under a very short switch
interval the threads interleave inside every operation.  Nothing may crash,
hang or raise, the stored flags must always be the ``True``/``False``
singletons, and after ``close()`` the server is stopped.

``VELMARIS_THREAD_SECONDS`` sets how long each run lasts (default 2.5 s).
"""

from __future__ import annotations

import faulthandler
import os
import random
import sys
import threading
import time
import traceback
from collections import Counter
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

from velmaris.dashboard.server import DashboardServer
from velmaris.trader import Trader

THREADS = 8
SECONDS = float(os.environ.get("VELMARIS_THREAD_SECONDS", "2.5"))
JOIN_GRACE = 60.0  # seconds past the run before a thread counts as hung


class ThreadSafeFakeServer:
    """A dashboard server that only flips its state; safe to share between threads."""

    def __init__(self, **kwargs: Any) -> None:
        self.kwargs = kwargs
        self.is_running = False
        self.url: str | None = None
        self.published = 0
        self.starts = 0

    def start(self) -> None:
        self.starts += 1
        self.is_running = True
        self.url = "http://127.0.0.1:8787/"

    def stop(self) -> None:
        self.is_running = False
        self.url = None

    def publish(self, payload: Any) -> None:
        self.published += 1


class CountingBrowser:
    """Stands in for the webbrowser module so no real browser is opened."""

    def __init__(self) -> None:
        self.opened = 0

    def open(self, url: object, new: int = 0, autoraise: bool = True) -> bool:
        self.opened += 1
        return True


Operation = Callable[[Any, random.Random], None]
TRUTHY_AND_FALSY: tuple[object, ...] = (True, False, 0, 1, "", "yes", [], [1], None)


def _operations(runtime: Any, trader: Trader, log_dir: Path, reinit: bool) -> dict[str, Operation]:
    def start_dashboard(handle: Any, rng: random.Random) -> None:
        other = runtime.start_dashboard(trader, port=0, auto_open=rng.choice(TRUTHY_AND_FALSY))
        other.close()

    def read(handle: Any, rng: random.Random) -> None:
        handle.url
        handle.is_running
        handle.owned_by_trader

    operations: dict[str, Operation] = {
        "start": lambda h, rng: h.start(auto_open=rng.choice(TRUTHY_AND_FALSY)),
        "start positional": lambda h, rng: h.start(rng.choice(TRUTHY_AND_FALSY)),
        "ensure_running": lambda h, rng: h.ensure_running(),
        "publish": lambda h, rng: h.publish({"seq": rng.random()}),
        "close": lambda h, rng: h.close(),
        "mark_owned": lambda h, rng: h.mark_owned(rng.choice(TRUTHY_AND_FALSY)),
        "properties": read,
        "_open_browser": lambda h, rng: h._open_browser(),
        "start_dashboard": start_dashboard,
    }
    if reinit:
        # Re-running the constructor swaps the server under the other threads.
        operations["__init__"] = lambda h, rng: runtime.DashboardHandle.__init__(
            h, bot_id="bot-t", symbols=["BTC-USD"], host="127.0.0.1", port=0, log_dir=log_dir
        )
    return operations


def _hammer(handle: Any, operations: dict[str, Operation]) -> tuple[Counter[str], list[str]]:
    """Run the operations from THREADS threads for SECONDS; return call counts and failures."""
    counts: Counter[str] = Counter()
    counts_lock = threading.Lock()  # Counter.update is Python code: threads would lose counts
    failures: list[str] = []
    barrier = threading.Barrier(THREADS)
    names = sorted(operations)
    deadline_box: list[float] = []

    def worker(seed: int) -> None:
        rng = random.Random(seed)
        local: Counter[str] = Counter()
        barrier.wait()
        if not deadline_box:
            deadline_box.append(time.monotonic() + SECONDS)
        deadline = deadline_box[0]
        while time.monotonic() < deadline:
            name = rng.choice(names)
            try:
                operations[name](handle, rng)
            except BaseException:
                failures.append(f"{name}: {traceback.format_exc()}")
                return
            local[name] += 1
            for flag in ("_owned_by_trader", "_auto_open"):
                value = vars(handle)[flag]
                if value is not True and value is not False:
                    failures.append(f"{flag} holds {value!r} after {name}")
            owned = handle.owned_by_trader
            if owned is not True and owned is not False:
                failures.append(f"owned_by_trader returned {owned!r}")
        with counts_lock:
            counts.update(local)

    threads = [threading.Thread(target=worker, args=(seed,), daemon=True) for seed in range(THREADS)]
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(SECONDS + JOIN_GRACE)
    finally:
        sys.setswitchinterval(old_interval)
    hung = [thread.name for thread in threads if thread.is_alive()]
    if hung:
        faulthandler.dump_traceback(all_threads=True)
        pytest.fail(f"threads still running {JOIN_GRACE:.0f} s after the run: {hung}")
    return counts, failures


@pytest.fixture
def browser(runtime: Any) -> CountingBrowser:
    fake = CountingBrowser()
    runtime.webbrowser = fake
    return fake


@pytest.fixture
def trader() -> Trader:
    return Trader("bot-threads", ["BTC-USD", "ETH-USD"])


def _check_run(counts: Counter[str], failures: list[str], operations: dict[str, Operation]) -> None:
    print(f"{THREADS} threads x {SECONDS} s: {sum(counts.values())} operations {dict(counts)}")
    assert not failures, "\n".join(failures[:5])
    assert set(counts) == set(operations), f"operations never run: {set(operations) - set(counts)}"


def test_threads_share_a_handle_on_a_fake_server(
    runtime: Any, browser: CountingBrowser, trader: Trader, tmp_path: Path
) -> None:
    runtime.DashboardServer = ThreadSafeFakeServer
    handle = runtime.DashboardHandle(bot_id="bot-t", symbols=["BTC-USD"], host="127.0.0.1", port=0, log_dir=tmp_path)
    operations = _operations(runtime, trader, tmp_path, reinit=True)

    counts, failures = _hammer(handle, operations)

    _check_run(counts, failures, operations)
    assert browser.opened > 0
    handle.close()
    assert handle.server.is_running is False
    assert handle.is_running is False


def test_threads_share_a_handle_on_the_real_server(
    runtime: Any, browser: CountingBrowser, trader: Trader, tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    assert runtime.DashboardServer is DashboardServer
    monkeypatch.chdir(tmp_path)  # start_dashboard's servers log to ./logs
    handle = runtime.DashboardHandle(bot_id="bot-t", symbols=["BTC-USD"], host="127.0.0.1", port=0, log_dir=tmp_path)
    operations = _operations(runtime, trader, tmp_path, reinit=False)
    server = handle.server
    try:
        counts, failures = _hammer(handle, operations)
    finally:
        handle.close()

    _check_run(counts, failures, operations)
    assert handle.server is server
    assert server.published == counts["publish"]
    assert handle.is_running is False
    assert handle.url is None
    assert not [t.name for t in threading.enumerate() if t.name == "velmaris-dashboard-server"]

