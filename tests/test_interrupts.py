"""Ctrl-C at the worst moment: right after the dashboard has started, while
the first line is being printed, the example and the demo still close it;
and at any moment of start_dashboard() and close(), the dashboard is left
either running or stopped, never half of either."""

from __future__ import annotations

import json
import signal
import subprocess
import sys
import textwrap
import threading
from pathlib import Path
from types import FrameType
from typing import Any

import pytest

import velmaris.dashboard
from test_defaults import example_bot
from velmaris.dashboard import __main__ as demo
from velmaris.dashboard import runtime
from velmaris.dashboard._process import SIGNALS_DEFERRED


class Interrupts:
    """Stands in for print: the first call raises KeyboardInterrupt (as a
    Ctrl-C there would), later ones are recorded."""

    def __init__(self) -> None:
        self.lines: list[str] = []
        self.interrupted = False

    def __call__(self, *values: Any, **_: Any) -> None:
        if not self.interrupted:
            self.interrupted = True
            raise KeyboardInterrupt
        self.lines.append(" ".join(map(str, values)))


def recording_start(started: list[runtime.DashboardHandle]) -> Any:
    def start(*args: Any, **kwargs: Any) -> runtime.DashboardHandle:
        handle = runtime.start_dashboard(*args, **kwargs)
        started.append(handle)
        return handle

    return start


def recording_handles(made: list[runtime.DashboardHandle]) -> Any:
    def make(**kwargs: Any) -> runtime.DashboardHandle:
        handle = runtime.DashboardHandle(**kwargs)
        made.append(handle)
        return handle

    return make


def test_the_example_closes_its_dashboard_on_ctrl_c_at_its_first_line(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.chdir(tmp_path)
    bot = example_bot()
    started: list[runtime.DashboardHandle] = []
    interrupts = Interrupts()
    monkeypatch.setattr(bot, "start_dashboard", recording_start(started))
    monkeypatch.setattr(bot, "print", interrupts, raising=False)
    with pytest.raises(KeyboardInterrupt):
        bot.main(["--port", "0", "--no-browser", "--ticks", "1000"])
    [handle] = started
    assert interrupts.interrupted and not handle.is_running
    assert interrupts.lines == ["dashboard closed"]


def test_the_demo_closes_its_dashboard_on_ctrl_c_at_its_first_line(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.chdir(tmp_path)
    started: list[runtime.DashboardHandle] = []
    interrupts = Interrupts()
    # The demo makes its handle as start_dashboard does, with its log directory.
    monkeypatch.setattr(velmaris.dashboard, "DashboardHandle", recording_handles(started), raising=False)
    monkeypatch.setattr(demo, "print", interrupts, raising=False)
    assert demo.main(["--port", "0", "--no-browser"]) == demo.EXIT_INTERRUPTED == 130
    [handle] = started
    assert interrupts.interrupted and not handle.is_running
    assert interrupts.lines == ["velmaris demo: dashboard stopped"]


def test_signal_handlers_wait_for_the_end_of_a_deferred_block_then_run_once_each() -> None:
    calls: list[tuple[str, int]] = []

    def counting(signum: int, frame: FrameType | None) -> None:
        calls.append(("counting", signum))

    def exiting(signum: int, frame: FrameType | None) -> None:
        calls.append(("exiting", signum))
        raise SystemExit(7)  # as a bot's SIGTERM handler might

    saved = signal.signal(signal.SIGUSR1, counting), signal.signal(signal.SIGUSR2, exiting)
    try:
        with pytest.raises(SystemExit) as caught, SIGNALS_DEFERRED:
            with SIGNALS_DEFERRED:  # blocks nest
                for signum in (signal.SIGUSR2, signal.SIGUSR1, signal.SIGUSR1):
                    signal.raise_signal(signum)
                assert calls == []
            assert calls == []  # the outer block still holds them
        # Once each, in signal order; a handler's exception comes out of the block.
        assert caught.value.code == 7
        assert calls == [("counting", signal.SIGUSR1), ("exiting", signal.SIGUSR2)]
        assert (signal.getsignal(signal.SIGUSR1), signal.getsignal(signal.SIGUSR2)) == (counting, exiting)
        # Outside the main thread there is nothing to hold back, and nothing changes.
        in_thread: list[object] = []

        def deferring_elsewhere() -> None:
            with SIGNALS_DEFERRED:
                in_thread.append(signal.getsignal(signal.SIGUSR1))

        worker = threading.Thread(target=deferring_elsewhere)
        worker.start()
        worker.join()
        assert in_thread == [counting]
    finally:
        signal.signal(signal.SIGUSR1, saved[0])
        signal.signal(signal.SIGUSR2, saved[1])


# A bot that starts and closes its dashboard again and again while a timer
# thread sends it SIGINT, each run a little later than the one before, from
# before start_dashboard() to after close(). After each run it checks what
# the interrupt left (the dashboard wholly running or wholly stopped), then
# recovers as examples/bot.py does and checks that nothing is left over.
INTERRUPTED_BOT = """
import json, logging, os, signal, statistics, sys, threading, time
from velmaris.dashboard.runtime import start_dashboard
from velmaris.trader import Trader

RUNS = int(sys.argv[1])
# The timer thread gets the interpreter lock as soon as it asks.
sys.setswitchinterval(1e-5)
MAIN = threading.main_thread().ident
LOGGER = logging.getLogger("velmaris.dashboard")
problems = []


def descriptors():
    return sorted(os.listdir("/proc/self/fd"))


def native_threads():
    return os.listdir("/proc/self/task")


def log_files():
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}").endswith("dashboard.log")
        except OSError:
            pass
    return count


def settled(measure, expected):
    # An ended thread leaves /proc a moment after join() returns.
    deadline = time.monotonic() + 2
    while measure() != expected and time.monotonic() < deadline:
        time.sleep(0.001)
    return measure()


def whole(handle):
    # What a running dashboard has, and a stopped one has none of.
    running = handle.is_running
    parts = {
        "url": handle.url is not None,
        # The core's thread, its session database's writer and the log thread.
        "core, writer and log threads": settled(lambda: len(native_threads()), BASE_THREADS + 3 * running) == BASE_THREADS + 3,
        "log thread": any(t.name == "velmaris-dashboard-log" for t in threading.enumerate()),
        "log file": log_files() == 1,
        "running set": handle.server in __import__("velmaris.dashboard._process").dashboard._process.running_servers,
    }
    return running, [part for part, present in parts.items() if present != running]


def one_run(delay):
    trader = Trader("interrupted-bot", ["BTC-USD"])
    fired = threading.Event()

    def interrupt():
        time.sleep(delay)
        signal.pthread_kill(MAIN, signal.SIGINT)
        fired.set()

    timer = threading.Thread(target=interrupt)
    stage = "before"
    interrupted = None
    try:
        timer.start()
        stage = "start_dashboard"
        handle = start_dashboard(trader, port=0, auto_open=False, log_level="info")
        stage = "close"
        handle.close()
        stage = "after"
        fired.wait()
        time.sleep(0.001)  # the handler runs here at the latest
    except KeyboardInterrupt:
        interrupted = stage
    timer.join()
    handle = trader.dashboard
    running = None
    if handle is not None:
        running, half = whole(handle)
        if half:
            problems.append({"delay": delay, "stage": interrupted, "running": running, "half": half})
        # The recovery examples/bot.py makes, then a close() that must always succeed.
        if handle.is_running:
            handle.close()
        handle.close()
    return interrupted, running


def state():
    return (descriptors(), len(native_threads()), threading.active_count(),
            list(LOGGER.handlers), LOGGER.level, list(logging.getLogger().handlers))


# Warm up (imports, first log file), then the baseline and the call's length.
durations = []
for _ in range(20):
    began = time.perf_counter()
    handle = start_dashboard(Trader("interrupted-bot", ["BTC-USD"]), port=0, auto_open=False, log_level="info")
    handle.close()
    durations.append(time.perf_counter() - began)
span = 1.2 * statistics.median(durations)
baseline = state()
BASE_THREADS = baseline[1]
outcomes = {}
for run in range(RUNS):
    stage, running = one_run(span * run / RUNS)
    key = f"{stage}:{'running' if running else 'stopped'}"
    outcomes[key] = outcomes.get(key, 0) + 1
    now = state()
    if now != baseline:
        threads_now = settled(lambda: len(native_threads()), baseline[1])
        now = state()
        if now != baseline:
            problems.append({"run": run, "stage": stage, "left": [
                name for name, a, b in zip(("descriptors", "native threads", "threads", "handlers", "level", "root handlers"), baseline, now) if a != b], "now": repr(now), "was": repr(baseline)})
    if problems:
        break  # what is left over would show in every later run
print(json.dumps({"outcomes": outcomes, "problems": problems[:5], "span": span}))
"""


def test_sigint_at_any_moment_of_start_and_close_leaves_nothing_half_done(tmp_path: Path) -> None:
    runs = 200
    script = tmp_path / "interrupted.py"
    script.write_text(textwrap.dedent(INTERRUPTED_BOT), encoding="utf-8")
    result = subprocess.run(
        [sys.executable, str(script), str(runs)], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["problems"] == [], report
    outcomes: dict[str, int] = report["outcomes"]
    assert sum(outcomes.values()) == runs
    # The interrupts were spread over both calls, and each left a dashboard
    # running (interrupted once started: the recovery closed it) or stopped.
    assert any(key.startswith("start_dashboard:") for key in outcomes), outcomes
    assert any(key.startswith("close:") for key in outcomes), outcomes
    assert "Traceback" not in result.stderr
