"""examples/bot.py run as a user runs it, the documentation showing it whole, the
README's short example run as it stands, and a user's own bot class accepted by
``mypy --strict``."""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import urllib.request
from pathlib import Path

import pytest

from server_support import headless_env, port_accepts, wait_until

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE_BOT = ROOT / "examples" / "bot.py"
README = ROOT / "README.md"
OPERATIONS = ROOT / "docs" / "operations.md"
PACKAGE_SOURCE = ROOT / "python"
TIMEOUT = 60


def run_bot(cwd: Path, *args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, str(EXAMPLE_BOT), *args],
        cwd=cwd,
        env=env or headless_env(),
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
    )


def test_example_bot_prints_its_log_file_and_says_no_browser_was_found(tmp_path: Path) -> None:
    result = run_bot(tmp_path, "--port", "0", "--ticks", "2", "--interval", "0")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("dashboard for example-bot at http://127.0.0.1:")
    log_file = tmp_path / "logs" / "dashboard.log"
    assert lines[1] == f"log file: {log_file.resolve()}"
    assert log_file.is_file()
    assert lines[-1] == "dashboard closed"
    assert result.stderr == "example-bot: no web browser found; open the address above yourself\n"


def test_example_bot_without_browser_says_nothing_about_one(tmp_path: Path) -> None:
    result = run_bot(tmp_path, "--port", "0", "--ticks", "1", "--interval", "0", "--no-browser")
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


@pytest.mark.parametrize(
    ("port", "message"),
    [
        ("taken", r"example-bot: cannot listen on 127\.0\.0\.1:{port}: .+; try --port 0 for any free port"),
        ("-1", r"example-bot: port must be between 0 and 65535, not -1"),
        ("65536", r"example-bot: port must be between 0 and 65535, not 65536"),
    ],
    ids=["in-use", "negative", "too-large"],
)
def test_example_bot_refuses_a_port_in_one_line(tmp_path: Path, taken_port: int, port: str, message: str) -> None:
    if port == "taken":
        port = str(taken_port)
    result = run_bot(tmp_path, "--port", port, "--no-browser")
    assert result.returncode == 1
    assert result.stdout == ""
    assert re.fullmatch(message.format(port=port) + "\n", result.stderr), result.stderr


def test_example_bot_exits_130_on_ctrl_c_and_closes_its_dashboard(tmp_path: Path) -> None:
    process = subprocess.Popen(
        [sys.executable, str(EXAMPLE_BOT), "--port", "0", "--no-browser", "--ticks", "1000", "--interval", "0.05"],
        cwd=tmp_path,
        env=headless_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert process.stdout is not None
        first = process.stdout.readline()
        assert first.startswith("dashboard for example-bot at "), first
        port = int(first.rsplit(":", 1)[1].rstrip("/\n"))
        assert port_accepts(port)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=TIMEOUT)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 130
    assert err == "example-bot: interrupted\n"
    assert out.splitlines()[-1] == "dashboard closed"
    assert not port_accepts(port)


def test_the_documentation_shows_the_whole_example() -> None:
    """The documented example is examples/bot.py, verbatim, so the two cannot drift."""
    text = OPERATIONS.read_text(encoding="utf-8")
    assert f"```python\n{EXAMPLE_BOT.read_text(encoding='utf-8')}```\n" in text


def test_the_readme_example_serves_its_prices_until_ctrl_c(tmp_path: Path) -> None:
    readme = README.read_text(encoding="utf-8")
    example = re.search(r"^## Example\n.*?^```python\n(.*?)^```$", readme, re.MULTILINE | re.DOTALL)
    assert example is not None and len(example.group(1).splitlines()) <= 16
    script = tmp_path / "my_bot.py"
    script.write_text(example.group(1), encoding="utf-8")
    bot = subprocess.Popen(
        [sys.executable, str(script)], cwd=tmp_path, env=headless_env(), stdout=subprocess.PIPE, text=True
    )
    try:
        assert bot.stdout is not None
        line = bot.stdout.readline()
        found = re.fullmatch(r"dashboard at (http://127\.0\.0\.1:(\d+)/)\S*\n", line)
        assert found, line
        base, port = found.group(1), int(found.group(2))

        def btc_prices() -> int:
            with urllib.request.urlopen(base + "api/summary", timeout=5) as response:
                symbols = json.loads(response.read())["summary"]["symbols"]
            return next((s["updates"] for s in symbols if s["symbol"] == "BTC-USD" and s["last"]), 0)

        assert wait_until(lambda: btc_prices() >= 3)
        bot.send_signal(signal.SIGINT)
        bot.wait(timeout=TIMEOUT)
        assert not port_accepts(port)
    finally:
        bot.kill()
        bot.wait()


# -- a bot class of one's own, under mypy --strict ---------------------------------

USER_BOTS = '''
from __future__ import annotations

from dataclasses import dataclass, field

from velmaris.dashboard import DashboardHandle, TraderLike, start_dashboard
from velmaris.trader import Trader


@dataclass
class MyBot:
    bot_id: str
    symbols: list[str]
    _dashboard_handle: DashboardHandle | None = field(default=None, init=False, repr=False)


class PlainBot:
    def __init__(self) -> None:
        self.bot_id = "plain"
        self.symbols = ("AAA", "BBB")
        self._dashboard_handle: DashboardHandle | None = None


@dataclass(frozen=True)
class FrozenBot:
    bot_id: str
    symbols: list[str]
    _dashboard_handle: DashboardHandle | None = None


@dataclass
class NumberedBot:
    bot_id: int
    symbols: list[str]
    _dashboard_handle: DashboardHandle | None = None


@dataclass
class ForgetfulBot:
    bot_id: str
    symbols: list[str]


def accepted() -> list[DashboardHandle]:
    bot: TraderLike = MyBot("mine", ["BTC-USD"])
    return [
        start_dashboard(MyBot("mine", ["BTC-USD"]), port=0, auto_open=False),
        start_dashboard(PlainBot()),
        start_dashboard(Trader("trader", ["ETH-USD"])),
        start_dashboard(bot),
    ]


def refused() -> None:
    start_dashboard(FrozenBot("frozen", []))  # line {frozen}: the handle cannot be stored
    start_dashboard(NumberedBot(1, []))  # line {numbered}: bot_id must be a str
    start_dashboard(ForgetfulBot("x", []))  # line {forgetful}: nowhere to store the handle
'''


def test_mypy_strict_accepts_a_users_own_bot_class_and_refuses_unfit_ones(
    tmp_path: Path, pytestconfig: pytest.Config, tmp_path_factory: pytest.TempPathFactory
) -> None:
    lines = textwrap.dedent(USER_BOTS).splitlines()
    refused_at = {
        name: next(i for i, line in enumerate(lines, 1) if f"line {{{name}}}" in line)
        for name in ("frozen", "numbered", "forgetful")
    }
    script = tmp_path / "user_bots.py"
    script.write_text(textwrap.dedent(USER_BOTS).format(**refused_at), encoding="utf-8")
    cache = getattr(pytestconfig, "cache", None)
    cache_dir = cache.mkdir("mypy-user") if cache is not None else tmp_path_factory.mktemp("mypy-cache")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache_dir), str(script)],
        cwd=tmp_path,
        # The stub and the protocol as written in the source tree.
        env={**os.environ, "MYPYPATH": str(PACKAGE_SOURCE)},
        capture_output=True,
        text=True,
        timeout=300,
    )
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    error_lines = sorted(int(line.split(":")[1]) for line in errors)
    assert error_lines == sorted(refused_at.values()), result.stdout + result.stderr
    assert all('expected "TraderLike"' in line for line in errors), errors
