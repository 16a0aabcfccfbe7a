"""The demo, `python -m velmaris.dashboard`, run as a subprocess through the
compiled runtime, with its dashboard on 127.0.0.1 and a free port."""

from __future__ import annotations

import http.client
import json
import signal
import subprocess
import sys
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import pytest

from server_support import DEMO_TIMEOUT as TIMEOUT
from server_support import headless_env, port_accepts, running_demo
from velmaris.dashboard.__main__ import main as demo_main
from velmaris.dashboard.server import DashboardServer


@contextmanager
def response_to(port: int, path: str) -> Iterator[http.client.HTTPResponse]:
    """The demo's 200 answer to a GET of `path`."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        assert response.status == 200
        yield response
    finally:
        conn.close()


def get_json(port: int, path: str) -> Any:
    with response_to(port, path) as response:
        return json.loads(response.read())


def read_events(port: int, count: int) -> list[Any]:
    with response_to(port, "/api/events") as response:
        events: list[Any] = []
        while len(events) < count:
            line = response.fp.readline().decode("utf-8")
            assert line, "the stream ended early"
            if line.startswith("data: "):
                events.append(json.loads(line[len("data: ") :]))
        response.close()
        return events


def test_demo_publishes_random_walk_prices_and_stops_after_its_duration(tmp_path: Path) -> None:
    with running_demo(["--port", "0", "--symbols", "AAA, BBB", "--duration", "4"], tmp_path) as demo:
        url, port = demo.wait_for_url()
        events = read_events(port, 24)
        state = get_json(port, "/api/state")

        assert state["bot_id"] == "velmaris-demo"
        assert state["symbols"] == ["AAA", "BBB"]
        assert state["published"] >= 24
        prices: dict[str, list[float]] = {"AAA": [], "BBB": []}
        for event in events:
            if "symbol" in event and "kind" not in event:  # ticks, not trades or positions
                assert isinstance(event["price"], float) and event["price"] > 0
                prices[event["symbol"]].append(event["price"])
        assert all(len(series) >= 8 for series in prices.values()), prices
        assert all(len(set(series)) > 1 for series in prices.values()), "prices should move"
        assert any(event.get("kind") == "account" for event in state["history"])

        assert demo.finish() == 0
        assert not port_accepts(port)
        assert "dashboard stopped" in "".join(demo.output)
    assert (tmp_path / "logs" / "dashboard.log").is_file()


# A shell's status for a command a signal ended (128 + its number), after a clean stop.
@pytest.mark.parametrize(("stop_signal", "status"), [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["ctrl-c", "sigterm"])
def test_demo_stops_cleanly_on_a_signal(tmp_path: Path, stop_signal: signal.Signals, status: int) -> None:
    with running_demo(["--port", "0"], tmp_path) as demo:
        _, port = demo.wait_for_url()
        assert get_json(port, "/api/state")["symbols"] == ["BTC-USD", "ETH-USD", "SOL-USD"]
        demo.process.send_signal(stop_signal)
        assert demo.finish() == status
        assert not port_accepts(port)
        assert "dashboard stopped" in "".join(demo.output)


def test_demo_reports_a_port_in_use_in_one_line_suggesting_port_0(tmp_path: Path, taken_port: int) -> None:
    with running_demo(["--port", str(taken_port)], tmp_path) as demo:
        assert demo.finish() == 1
        assert demo.output == []
        [line] = demo.stderr().splitlines()
        assert line.startswith(f"velmaris demo: cannot listen on 127.0.0.1:{taken_port}: ")
        assert line.endswith("; try --port 0 for any free port")


@pytest.mark.parametrize(
    ("option", "value"),
    [("--symbols", " , "), ("--duration", "0"), ("--duration", "nan"), ("--port", "70000"), ("--port", "http"),
     ("--bot-id", ""), ("--log-dir", ""), ("--log-level", "loud"), ("--log-level", "")],
)
def test_demo_refuses_bad_options(tmp_path: Path, option: str, value: str) -> None:
    with running_demo([option, value], tmp_path) as demo:
        assert demo.finish() == 2
        assert option in demo.stderr()


def test_demo_runs_as_the_bot_it_is_told_logging_where_and_as_told(tmp_path: Path) -> None:
    args = ["--port", "0", "--bot-id", "alpha 1", "--log-dir", "run/a", "--log-level", "INFO", "--duration", "2"]
    with running_demo(args, tmp_path) as demo:
        url, port = demo.wait_for_url()
        assert get_json(port, "/api/state")["bot_id"] == "alpha 1"
        with response_to(port, "/metrics") as response:
            assert 'velmaris_dashboard_info{bot_id="alpha 1",' in response.read().decode()
        assert demo.finish() == 0
    log_dir = (tmp_path / "run" / "a").resolve()
    assert f"velmaris demo dashboard for bot 'alpha 1': {url}\n" in demo.output
    assert f"log file: {log_dir / 'dashboard.log'}\n" in demo.output
    # At info, the log has the start and the stop (at the default, warning, neither).
    log = (log_dir / "dashboard.log").read_text(encoding="utf-8")
    assert "dashboard of bot 'alpha 1' serving at" in log and "dashboard of bot 'alpha 1' stopped" in log
    assert (log_dir / "dashboard-alpha%201.sqlite3").is_file()
    assert not (tmp_path / "logs").exists()


@pytest.mark.parametrize("bot_id", ["velmaris-demo", "another-demo"], ids=["same-bot", "other-bot"])
def test_a_second_demo_in_the_same_directory_says_when_its_session_is_not_saved(tmp_path: Path, bot_id: str) -> None:
    with running_demo(["--port", "0"], tmp_path) as first:
        first.wait_for_url()
        with running_demo(["--port", "0", "--bot-id", bot_id, "--duration", "1"], tmp_path) as second:
            assert second.finish(TIMEOUT * 3) == 0
            stderr = second.stderr()
    if bot_id == "another-demo":  # a file of its own
        assert stderr == ""
        assert (tmp_path / "logs" / "dashboard-another-demo.sqlite3").is_file()
        return
    database = tmp_path.resolve() / "logs" / "dashboard-velmaris-demo.sqlite3"
    assert stderr == (
        f"velmaris demo: session not saved: the session database {database} "
        f"is in use by another live dashboard of this bot (process {first.process.pid})\n"
    )


def test_the_demo_says_its_session_is_not_saved_with_persistence_off(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]
) -> None:
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(DashboardServer, "persistence", False)
    assert demo_main(["--port", "0", "--no-browser", "--duration", "0.3"]) == 0
    assert capsys.readouterr().err == "velmaris demo: session not saved: persistence is off (DashboardServer.persistence)\n"


@pytest.mark.parametrize("browser", [False, True], ids=["no-browser", "headless"])
def test_demo_prints_its_log_file_and_says_when_no_browser_was_found(tmp_path: Path, browser: bool) -> None:
    result = subprocess.run(
        [sys.executable, "-m", "velmaris.dashboard", "--port", "0", "--duration", "0.5"]
        + ([] if browser else ["--no-browser"]),
        cwd=tmp_path,
        env=headless_env(),
        capture_output=True,
        text=True,
        timeout=TIMEOUT * 3,
    )
    assert result.returncode == 0, result.stderr
    log_file = (tmp_path / "logs" / "dashboard.log").resolve()
    assert f"log file: {log_file}\n" in result.stdout
    assert log_file.is_file()
    no_browser_note = "velmaris demo: no web browser found here; open the address above in a browser yourself\n"
    assert result.stderr == (no_browser_note if browser else "")
