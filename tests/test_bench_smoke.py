"""Keeps the benchmark harness working: the C floor builds, the harness runs, the implementations agree.

No timing is asserted here; the figures live in bench/results/ (see ``make bench``).
"""

from __future__ import annotations

import importlib.util
import json
import shutil
import subprocess
import sys
import types
from pathlib import Path
from typing import Any

import pytest

BENCH_DIR = Path(__file__).resolve().parent.parent / "bench"
sys.path.insert(0, str(BENCH_DIR))

import workloads  # noqa: E402
from floor import build as floor_build  # noqa: E402

needs_compiler = pytest.mark.skipif(not floor_build.have_compiler(), reason="no C compiler to build the floor")


def _module_importable() -> bool:
    workloads.ensure_velmaris_importable()
    try:
        return importlib.util.find_spec(workloads.MODULE_NAME) is not None
    except ImportError:
        return False


AVAILABLE = [name for name in workloads.IMPLEMENTATIONS if name != "module" or _module_importable()]


@pytest.fixture(scope="module")
def floor_dir(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return floor_build.build(tmp_path_factory.mktemp("floor-build"))


@needs_compiler
def test_quick_run_writes_a_table_for_each_operation(tmp_path: Path) -> None:
    operations = ["publish(p)", "start(bogus=1) -> TypeError"]
    command = [sys.executable, str(BENCH_DIR / "run.py"), "--quick", "--rounds", "2", "--sample-ms", "0.2"]
    command += [arg for name in operations for arg in ("--op", name)]
    command += ["--import-runs", "1", "--skip-server", "--output", str(tmp_path / "latest.md")]
    command += ["--json", str(tmp_path / "latest.json"), "--floor-build-dir", str(tmp_path / "floor")]
    if "module" not in AVAILABLE:
        command.append("--allow-missing-module")

    completed = subprocess.run(command, capture_output=True, text=True, timeout=120)

    assert completed.returncode == 0, completed.stderr
    report = (tmp_path / "latest.md").read_text(encoding="utf-8")
    assert report == completed.stdout
    for name in operations:
        assert f"| `{name}` |" in report
    figures = json.loads((tmp_path / "latest.json").read_text(encoding="utf-8"))
    assert figures["implementations"] == AVAILABLE
    for operation in figures["operations"]:
        assert sorted(operation["ns"]) == sorted(AVAILABLE)
        assert all(value > 0 for value in operation["ns"].values())
        if "module" in AVAILABLE:
            assert set(operation["ratio"]) == {"floor", "plain"}
    assert {row[0] for row in figures["imports"]} == {name for name in AVAILABLE if name != "floor"}


class RecordingServer:
    """Logs what a handle does to its server, so the three implementations can be compared call for call."""

    log: list[Any]

    def __init__(self, **keywords: Any) -> None:
        self.log.append(("server", tuple(keywords), tuple(map(str, keywords.values()))))
        self.is_running = False
        self.url = "http://127.0.0.1:8787/"

    def start(self) -> None:
        self.log.append("start")

    def stop(self) -> None:
        self.log.append("stop")

    def publish(self, payload: object) -> None:
        self.log.append(("publish", payload))


def _drive(impl: types.ModuleType, monkeypatch: pytest.MonkeyPatch) -> list[Any]:
    """The measured paths, run once each with a recording server and browser."""
    log: list[Any] = []
    monkeypatch.setattr(impl, "DashboardServer", type("Server", (RecordingServer,), {"log": log}), raising=False)
    browser = types.ModuleType("recording_webbrowser")
    browser.open = lambda url, **keywords: log.append(("open", url, keywords))  # type: ignore[attr-defined]
    monkeypatch.setattr(impl, "webbrowser", browser, raising=False)

    handle = impl.DashboardHandle(bot_id="bot", symbols=("BTC",), host="127.0.0.1", port=8787)
    handle.ensure_running()  # stopped and not owned: restarts without a browser
    log.append(("auto_open", handle._auto_open))
    handle.server.is_running = True
    handle.ensure_running()
    handle.start()
    log.append(("auto_open", handle._auto_open, handle.is_running, handle.url, handle.owned_by_trader))
    handle.publish(7)
    handle.close()
    handle.mark_owned(1)
    log.append(("owned", handle.owned_by_trader))
    handle._open_browser()
    with pytest.raises(TypeError, match="bogus"):
        handle.start(bogus=1)

    trader = workloads.FakeTrader()
    returned = impl.start_dashboard(trader, auto_open=False)
    log.append(("start_dashboard", returned is trader._dashboard_handle, returned._auto_open))
    return log


@needs_compiler
def test_implementations_do_the_same_work(floor_dir: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    logs = {
        name: _drive(workloads.load_implementation(name, floor_dir, use_fakes=False), monkeypatch) for name in AVAILABLE
    }

    expected = logs["plain"]
    assert expected[1:3] == ["start", ("auto_open", False)]
    assert ("open", "http://127.0.0.1:8787/", {"new": 2, "autoraise": True}) in expected
    for name, log in logs.items():
        assert log == expected, name


def test_bot_cost_quick_run_reports_every_phase(tmp_path: Path) -> None:
    command = [sys.executable, str(BENCH_DIR / "bot_cost.py"), "--quick"]
    command += ["--json", str(tmp_path / "cost.json"), "--markdown", str(tmp_path / "cost.md")]

    completed = subprocess.run(command, capture_output=True, text=True, timeout=120)

    assert completed.returncode == 0, completed.stderr
    assert (tmp_path / "cost.md").read_text(encoding="utf-8") == completed.stdout
    assert "| load | bot throughput vs. no dashboard |" in completed.stdout
    figures = json.loads((tmp_path / "cost.json").read_text(encoding="utf-8"))
    [load] = figures["loads"]
    assert load["throughput_ratio"] > 0
    assert load["idle"]["publish_median_us"] is None and load["dashboard"]["publish_median_us"] > 0
    streams = load["streams"]
    # Every client connected before the first payload, so none can count more.
    assert streams["connected"] == streams["clients"] == 5
    assert 0 < streams["received_min"] <= streams["received_max"] <= streams["published"]
    assert load["state"]["answered"] == load["state"]["requests"] == 20
    latency = load["latency"]
    assert latency["events"] >= streams["received_min"] * streams["connected"]
    # Percentiles are given at the upper edge of their 0.1 ms bucket.
    assert 0 < latency["p50_ms"] <= latency["p99_ms"] <= latency["max_ms"] + 0.1
    assert figures["capacity"]["connected"] == figures["capacity"]["streams"] == 20
    assert [answer["status"] for answer in figures["capacity"]["answers"]] == [200, 200, 200]
    assert all(figures["encoder"][name] > 0 for name in ("native_ns", "encode_payload_ns", "orjson_dumps_ns"))
    assert load["throughput_ratio_alternating"] > 0
    assert 0 < load["dashboard"]["publish_share"] < 1 and load["dashboard"]["preempted"] >= 0
    assert 0 <= load["core_cpu_share"] < 1
    persistence = figures["persistence"]
    assert persistence["on"]["published"] > 0 and persistence["batches"] > 0 and persistence["database_bytes"] > 0
    assert persistence["throughput_ratio"] > 0 and persistence["writer_cpu_share"] >= 0
    # The market's rows, not only its events, are written.
    assert persistence["rows"]["candles"] > 0 and persistence["rows"]["trades"] > 0
    assert persistence["writer_wchar_per_hour"] > 0
    growth = figures["growth"]
    assert (
        growth["bytes_per_hour"] > 0
        and growth["rows_per_hour"]["candles"] > 0
        and growth["rows_per_hour"]["trades"] > 0
    )
    readback = figures["readback"]
    assert readback["quick_check"] == "ok" and readback["rows"]["account"] > 0 and readback["warnings"] == []
    assert 0 < readback["construct_s"] <= readback["construct_max_s"] and readback["start_s"] > 0
    many = figures["many_clients"]
    assert "skipped" in many or (many["connected"] == many["clients"] and many["threads_before"] >= 1)


@pytest.mark.skipif(shutil.which("chromium") is None, reason="no chromium on PATH (Debian package 'chromium')")
@pytest.mark.skipif(importlib.util.find_spec("playwright") is None, reason="Playwright for Python is not installed")
def test_page_cost_quick_run_measures_both_tabs(tmp_path: Path) -> None:
    command = [sys.executable, str(BENCH_DIR / "page_cost.py"), "--quick", "--seconds", "3", "--warmup", "1"]
    command += ["--clicks", "3", "--second-tab", "--hidden", "1", "--markdown", str(tmp_path / "page.md")]
    command += ["--json", str(tmp_path / "page.json")]

    completed = subprocess.run(command, capture_output=True, text=True, timeout=180)

    assert completed.returncode == 0, completed.stderr
    assert (tmp_path / "page.md").read_text(encoding="utf-8") == completed.stdout
    assert "| main-thread busy (TaskDuration / wall time) |" in completed.stdout
    figures = json.loads((tmp_path / "page.json").read_text(encoding="utf-8"))
    assert figures["published_per_s"] > 0
    for tab in (figures["foreground"], figures["second_tab"]):
        assert tab["long_task_observer"] == "longtask"
        assert 0 < tab["busy"] < 2 and 0 <= tab["script"] <= tab["busy"]
        assert tab["fps"] > 0 and tab["heap_used_mib"] > 0 and tab["heap_start_mib"] > 0 and tab["heap_end_mib"] > 0
        # Read before the server's count: the page never shows more than was published.
        assert tab["events_behind"] is not None and tab["events_behind"] >= 0
    foreground = figures["foreground"]
    assert foreground["clicks"] == 3 and len(foreground["click_ms"]) == 3
    assert all(0 < ms < 30_000 for ms in foreground["click_ms"])
    assert 0 < foreground["click_p50_ms"] <= foreground["click_p95_ms"] <= foreground["click_max_ms"]
    # Then hidden: measured over its own window; the page shows nothing new while
    # hidden and catches up once shown again.
    hidden = figures["hidden"]
    assert hidden["wall_s"] >= 0.9 and 0 <= hidden["script"] <= hidden["busy"] < 2
    assert hidden["hidden_seq"] == hidden["hidden_end_seq"]
    assert int(hidden["hidden_seq"]) < int(hidden["shown_seq"]) <= hidden["published"]
    assert "| main-thread busy | " in completed.stdout


def test_admission_quick_run_serves_the_other_address() -> None:
    command = [sys.executable, str(BENCH_DIR / "bench_admission.py"), "--quick", "--exports", "20", "--points", "2000"]

    completed = subprocess.run(command, capture_output=True, text=True, timeout=120)

    assert completed.returncode == 0, completed.stderr
    assert "/:200 /api/state:200 /metrics:200" in completed.stdout
    assert "/api/state worst, 20 unread exports" in completed.stdout


def test_export_cost_quick_run_reports_every_case(tmp_path: Path) -> None:
    command = [sys.executable, str(BENCH_DIR / "export_cost.py"), "--quick", "--json", str(tmp_path / "export.json")]

    completed = subprocess.run(command, capture_output=True, text=True, timeout=300)

    assert completed.returncode == 0, completed.stderr
    figures = json.loads((tmp_path / "export.json").read_text(encoding="utf-8"))
    assert json.loads(completed.stdout) == figures
    memory, trades = figures["memory"], figures["trades"]
    assert memory["export_bytes"] > 0 and memory["rss_held_mb"] > 0 and memory["rss_after_reset_mb"] > 0
    # Every published trade is in the download (a count, not a timing).
    assert (trades["trades"], trades["csv_rows"]) == (20_000, 20_000)
    assert trades["rate_mb_s"] > 0 and len(trades["bot_ratios"]) == 2
    assert 0 < trades["state_downloading_ms"]["p50"] <= trades["state_downloading_ms"]["p99"]
    assert set(figures["goals"]) == {"memory_added_mb", "rate_mb_s", "bot_ratio", "state_p99_ms"}
