"""Ctrl-C at the worst moment: right after the dashboard has started, while
the first line is being printed, the example and the demo still close it."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest

import velmaris.dashboard
from test_defaults import example_bot
from velmaris.dashboard import __main__ as demo
from velmaris.dashboard import runtime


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
    monkeypatch.setattr(velmaris.dashboard, "start_dashboard", recording_start(started), raising=False)
    monkeypatch.setattr(demo, "print", interrupts, raising=False)
    assert demo.main(["--port", "0", "--no-browser"]) == 0
    [handle] = started
    assert interrupts.interrupted and not handle.is_running
    assert interrupts.lines == ["velmaris demo: dashboard stopped"]
