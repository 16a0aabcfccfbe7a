"""Payloads a bot publishes while its dashboard does not run (it never
started, or its start failed because the port was taken) reach the session
database when the server is stopped, freed or the process exits; when the
file cannot take them, one line on standard error says how many were not
saved. Each bot is a process of its own."""

from __future__ import annotations

import json
import os
import socket
import subprocess
import sys
import textwrap
from collections.abc import Iterator
from pathlib import Path

import pytest

from server_support import MakeServer
from store_support import read_rows, stored_events
from velmaris.dashboard.server import database_file_name

BOT_ID = "stopped-bot"
PAYLOADS = [{"n": n, "symbol": "BTC-USD", "price": 100.0 + n} for n in range(5)]

# argv: log directory, port (0: never started), how the bot ends, payloads.
BOT = textwrap.dedent(
    """
    import gc, json, os, sys
    from pathlib import Path
    from velmaris.dashboard import start_dashboard
    from velmaris.dashboard.server import DashboardServer

    log_dir, port, end, payloads = Path(sys.argv[1]), int(sys.argv[2]), sys.argv[3], json.loads(sys.argv[4])

    class Trader:
        bot_id = os.environ["BOT_ID"]
        symbols = ["BTC-USD"]

    if end == "handle-close":
        os.chdir(log_dir.parent)  # the handle's log directory is logs/ there
        trader = Trader()
        try:
            start_dashboard(trader, port=port, auto_open=False)
        except OSError as exc:
            print("refused:", exc, file=sys.stderr)
        server = trader._dashboard_handle
    else:
        server = DashboardServer(bot_id=Trader.bot_id, symbols=Trader.symbols, port=port, log_dir=log_dir)
        if port:
            try:
                server.start()
            except OSError as exc:
                print("refused:", exc, file=sys.stderr)
    for payload in payloads:
        server.publish(payload)
    if end == "handle-close":
        server.close()
        print(json.dumps(server.server.database_status()), flush=True)
        os._exit(0)
    if end == "stop":
        server.stop()
        print(json.dumps(server.database_status()), flush=True)
        os._exit(0)
    if end == "del":
        del server
        gc.collect()
        os._exit(0)
    """
)

# How the bot starts its dashboard, and how it ends: at the interpreter's
# exit, freeing the server (then leaving with os._exit), stopping it (then
# os._exit), or closing start_dashboard's handle (then os._exit).
ENDINGS = [
    ("never-started", "exit"),
    ("never-started", "del"),
    ("never-started", "stop"),
    ("port-taken", "exit"),
    ("port-taken", "del"),
    ("port-taken", "stop"),
    ("port-taken", "handle-close"),
]


@pytest.fixture
def taken_port() -> Iterator[int]:
    """A port another program listens on."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        yield int(holder.getsockname()[1])


def run_bot(log_dir: Path, port: int, end: str) -> subprocess.CompletedProcess[str]:
    command = [sys.executable, "-c", BOT, str(log_dir), str(port), end, json.dumps(PAYLOADS)]
    environment = {**os.environ, "BOT_ID": BOT_ID}
    return subprocess.run(command, capture_output=True, text=True, timeout=60, check=False, env=environment)


@pytest.mark.parametrize(("started", "end"), ENDINGS)
def test_payloads_published_while_stopped_reach_the_file(
    tmp_path: Path, taken_port: int, started: str, end: str
) -> None:
    log_dir = tmp_path / "logs"
    bot = run_bot(log_dir, taken_port if started == "port-taken" else 0, end)
    assert bot.returncode == 0, bot.stderr
    assert ("refused:" in bot.stderr) == (started == "port-taken")
    assert "not saved" not in bot.stderr
    path = log_dir / database_file_name(BOT_ID)
    assert stored_events(path) == [(n + 1, payload) for n, payload in enumerate(PAYLOADS)]
    # One run, ended cleanly, that published them.
    assert read_rows(path, "SELECT run, first_seq, last_seq, published, clean FROM runs") == [(1, 1, 5, 5, 1)]
    if end in ("stop", "handle-close"):
        status = json.loads(bot.stdout.splitlines()[-1])
        assert (status["state"], status["events"], status["written_seq"], status["warning"]) == ("closed", 5, 5, None)


def test_a_next_process_resumes_from_what_a_stopped_one_saved(tmp_path: Path) -> None:
    log_dir = tmp_path / "logs"
    assert run_bot(log_dir, 0, "exit").returncode == 0
    assert run_bot(log_dir, 0, "del").returncode == 0
    path = log_dir / database_file_name(BOT_ID)
    assert [seq for seq, _ in stored_events(path)] == list(range(1, 11))
    assert [row[0] for row in read_rows(path, "SELECT clean FROM runs ORDER BY run")] == [1, 1]
    # The summary's rows too: the ticks' candles, as the second run left them.
    [(candles,)] = read_rows(path, "SELECT count(*) FROM candles WHERE symbol = 'BTC-USD'")
    assert candles > 0


def test_payloads_the_file_cannot_take_are_counted_on_standard_error(make_server: MakeServer, tmp_path: Path) -> None:
    log_dir = tmp_path / "logs"
    # Another live dashboard of the bot holds the file for as long as the bot runs.
    holder = make_server(bot_id=BOT_ID, log_dir=log_dir)
    holder.start()
    bot = run_bot(log_dir, 0, "exit")
    assert bot.returncode == 0, bot.stderr
    lines = [line for line in bot.stderr.splitlines() if "not saved" in line]
    assert len(lines) == 1, bot.stderr
    assert lines[0].startswith("velmaris dashboard: warning: 5 payloads published while the dashboard was stopped")
    assert "is in use by another live dashboard of this bot" in lines[0]
    holder.stop()
    assert stored_events(log_dir / database_file_name(BOT_ID)) == []
