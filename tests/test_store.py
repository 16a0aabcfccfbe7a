"""The session database (a SQLite file in log_dir, written by the core's
writer thread): its name, what a new server of the same bot reads back
(history, sequence numbers, runs), the history's bounds and retention by age
and bytes, reading it while the bot runs, the files unusable for it (each
one warning and a dashboard in memory, the file untouched), a full disk, and
a bot killed at random moments."""

from __future__ import annotations

import hashlib
import inspect
import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

from server_support import MakeServer, get_state, wait_until
from store_support import integrity, mounted_tmpfs, read_rows, remount_read_only, start_bot, stored_events
from velmaris.dashboard.server import DashboardServer, database_file_name

DATABASE_WARNING = "the session database "


def written(server: DashboardServer, seq: int, timeout: float = 5.0) -> bool:
    """Whether the writer has written everything up to ``seq`` (waits)."""
    return wait_until(lambda: int(server.database_status()["written_seq"]) >= seq, timeout)  # type: ignore[call-overload]


def close(server: DashboardServer) -> None:
    """What a bot does when it closes its dashboard: a later server of the
    same bot in this process takes the file over."""
    server.stop()


def database_warnings(log_dir: Path) -> list[str]:
    text = (log_dir / "dashboard.log").read_text(encoding="utf-8")
    return [line for line in text.splitlines() if DATABASE_WARNING in line]


# -- the file's name ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("bot_id", "name"),
    [
        ("momentum-1", "dashboard-momentum-1.sqlite3"),
        ("Bot_2.v3", "dashboard-Bot_2.v3.sqlite3"),
        ("a/b c", "dashboard-a%2Fb%20c.sqlite3"),
        ("..", "dashboard-...sqlite3"),
        ("ü€", "dashboard-%C3%BC%E2%82%AC.sqlite3"),
        ("%41", "dashboard-%2541.sqlite3"),
        ("", "dashboard-.sqlite3"),
    ],
)
def test_the_file_name_encodes_the_bot_id(bot_id: str, name: str) -> None:
    assert database_file_name(bot_id) == name


def test_long_bot_ids_are_cut_and_told_apart_by_a_digest() -> None:
    one, other = "x" * 300, "x" * 299 + "y"
    for bot_id in (one, other):
        digest = hashlib.sha256(bot_id.encode()).hexdigest()[:16]
        assert database_file_name(bot_id) == f"dashboard-{'x' * 180}~{digest}.sqlite3"
    assert database_file_name(one) != database_file_name(other)
    # A cut never splits an escape: 179 safe characters, then escaped ones.
    cut = database_file_name("a" * 179 + "/" * 10)
    assert cut.startswith("dashboard-" + "a" * 179 + "~") and len(cut) <= 255


def test_the_server_keeps_its_session_at_that_path_while_it_runs(make_server: MakeServer, tmp_path: Path) -> None:
    server = make_server(bot_id="a/b")
    assert server.database_file == tmp_path / "logs" / "dashboard-a%2Fb.sqlite3"
    # Read back when the server is made, then closed until it starts.
    assert server.database_status()["state"] == "closed"
    assert (tmp_path / "logs" / "dashboard-a%2Fb.sqlite3.lock").is_file()
    assert open_database_files(server) == set()
    server.start()
    assert server.database_status()["state"] == "persisting"
    assert open_database_files(server) == {"", "-wal", "-shm", ".lock"}
    server.stop()
    assert server.database_status()["state"] == "closed" and open_database_files(server) == set()


def open_database_files(server: DashboardServer) -> set[str]:
    """Which of the database's files (by suffix) this process holds open."""
    assert server.database_file is not None
    base = str(server.database_file)
    return {target[len(base):] for target in open_file_targets("self") if target.startswith(base)}


def test_persistence_can_be_turned_off(make_server: MakeServer, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(DashboardServer, "persistence", False)
    server = make_server()
    server.start()
    server.publish({"n": 1})
    assert get_state(server)["published"] == 1
    close(server)
    assert server_files(tmp_path / "logs") == ["dashboard.log"]
    again = make_server()
    assert again.database_file is None and again.database_status()["state"] == "off"
    assert again.published == 0 and again._core.runs[-1]["first_seq"] == 1


def test_a_program_the_bot_runs_never_inherits_the_files(server: DashboardServer) -> None:
    assert server.database_file is not None
    server.publish({"n": 1})
    assert written(server, 1)
    names = {str(server.database_file) + suffix for suffix in ("", "-wal", "-shm", ".lock")}

    def open_files(pid: str) -> set[str]:
        """What the process's descriptors point at, among the database's files."""
        return set(open_file_targets(pid)) & names

    assert open_files("self") == names  # the bot holds all four open
    # The core lists them (and its eventfd), for a forked child to close.
    listed = {fd: os.readlink(f"/proc/self/fd/{fd}") for fd in server._core.descriptors()}
    assert set(listed.values()) - names == {"anon_inode:[eventfd]"} and names <= set(listed.values())
    # A program it runs inherits none of them (nor would it with close_fds=False).
    script = f"{inspect.getsource(open_file_targets)}\nprint(*open_file_targets('self'), sep='\\n')"
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True, close_fds=False)
    assert child.stdout.count("\n") > 2 and set(child.stdout.splitlines()) & names == set()


def open_file_targets(pid: str) -> list[str]:
    """What a process's descriptors point at (run in a child as a script too)."""
    import os

    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            found.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass  # the directory's own descriptor, closed meanwhile
    return found


def server_files(log_dir: Path) -> list[str]:
    return sorted(path.name for path in log_dir.iterdir())


# -- what the next server reads back ---------------------------------------------------


def test_a_new_process_of_the_same_bot_continues_the_history(tmp_path: Path) -> None:
    log_dir = tmp_path / "logs"
    for run in range(3):
        bot, ready = start_bot(log_dir, "restarting", 40, 400)
        assert ready["first_seq"] == 1 + 40 * run
        out, err = bot.communicate(timeout=30)
        assert bot.returncode == 0, err
        assert json.loads(out.splitlines()[-1]) == {"done": 40 * (run + 1)}
    server = DashboardServer(bot_id="restarting", symbols=["BTC-USD"], port=0, log_dir=log_dir)
    try:
        server.start()
        state = get_state(server)
        # Sequence numbers go on; "published" counts this run's payloads.
        assert (state["seq"], state["published"]) == (120, 0)
        assert [payload["n"] for payload in state["history"]] == list(range(40)) * 3
        assert state["latest"]["n"] == 39 and len(state["history_published_at"]) == 120
        server.publish({"n": "new"})
        state = get_state(server)
        assert (state["seq"], state["published"], state["latest"]) == (121, 1, {"n": "new"})
        runs = server._core.runs
        assert [(r["run"], r["first_seq"], r["last_seq"], r["published"], r["clean"]) for r in runs[:3]] == [
            (1, 1, 40, 40, True),
            (2, 41, 80, 40, True),
            (3, 81, 120, 40, True),
        ]
        assert all(r["started_at"] <= r["ended_at"] for r in runs[:3])  # type: ignore[operator]
        assert (runs[3]["run"], runs[3]["first_seq"], runs[3]["ended_at"], runs[3]["published"]) == (4, 121, None, 1)
    finally:
        server.stop()


def test_the_stored_history_has_the_bounds_of_the_one_in_memory(start_server: Callable[..., DashboardServer]) -> None:
    server = start_server(history_limit=5)
    for n in range(20):
        server.publish({"n": n})
    assert get_state(server)["seq"] == 20
    assert written(server, 20)
    assert server.database_file is not None
    assert stored_events(server.database_file) == [(seq, {"n": seq - 1}) for seq in range(16, 21)]


def test_the_database_can_be_read_while_the_bot_publishes(server: DashboardServer) -> None:
    assert server.database_file is not None
    seen: list[int] = []
    for round_ in range(20):
        for n in range(50):
            server.publish({"round": round_, "n": n})
        # A reader holding the file open never stops the writer.
        rows = read_rows(server.database_file, "SELECT count(*), max(seq) FROM events")
        seen.append(rows[0][1] or 0)
        time.sleep(0.1)
    assert written(server, 1000)
    seen.append(read_rows(server.database_file, "SELECT max(seq) FROM events")[0][0])
    assert seen == sorted(seen) and seen[-1] == 1000 and 0 < seen[10] < 1000
    assert server.database_status()["state"] == "persisting"
    tables = {row[0] for row in read_rows(server.database_file, "SELECT name FROM sqlite_schema WHERE type = 'table'")}
    assert tables == {"meta", "runs", "events", "candles", "trades", "positions", "account", "logs", "symbols", "pnl", "daily"}
    assert read_rows(server.database_file, "PRAGMA user_version") == [(1,)]
    assert read_rows(server.database_file, "PRAGMA journal_mode") == [("wal",)]


def test_payloads_published_while_stopped_are_written_when_it_starts_again(make_server: MakeServer) -> None:
    server = make_server()
    assert server.database_file is not None
    server.publish({"before": "start"})
    server.start()
    assert written(server, 1)
    server.publish({"while": "running"})
    server.stop()
    server.publish({"after": "stop"})
    assert [payload for _, payload in stored_events(server.database_file)] == [{"before": "start"}, {"while": "running"}]
    server.start()
    assert written(server, 3)
    server.stop()
    again = make_server()
    again.start()
    assert get_state(again)["history"] == [{"before": "start"}, {"while": "running"}, {"after": "stop"}]


# -- retention ---------------------------------------------------------------------


def test_retention_by_age_drops_old_events_but_not_the_sequence(
    start_server: Callable[..., DashboardServer], make_server: MakeServer
) -> None:
    server = start_server(retention_days=1.5 / 86400)  # 1.5 s
    for n in range(30):
        server.publish({"old": n})
    assert written(server, 30)
    time.sleep(2.0)
    server.publish({"new": 1})
    assert written(server, 31)
    assert server.database_file is not None
    assert wait_until(lambda: [seq for seq, _ in stored_events(server.database_file)] == [31])  # type: ignore[arg-type]
    close(server)
    again = make_server()
    again.start()
    state = get_state(again)
    assert (state["seq"], state["history"]) == (31, [{"new": 1}])


def test_retention_by_size_keeps_the_newest_and_shrinks_the_file(
    start_server: Callable[..., DashboardServer], make_server: MakeServer
) -> None:
    limit = 512 * 1024
    server = start_server(history_limit=100_000, history_bytes=64 << 20, retention_bytes=limit)
    assert server.database_file is not None
    path = server.database_file
    payload = "y" * 1000
    peak = 0
    for n in range(6000):
        server.publish({"n": n, "pad": payload})
        if n % 500 == 499:
            assert written(server, n + 1)
            peak = max(peak, path.stat().st_size)
    assert written(server, 6000)
    seqs = [seq for seq, _ in stored_events(path)]
    assert seqs[-1] == 6000 and 100 < len(seqs) < 1000
    assert seqs == list(range(seqs[0], 6001))  # the newest, without holes
    page_size, pages, free = (read_rows(path, f"PRAGMA {name}")[0][0] for name in ("page_size", "page_count", "freelist_count"))
    assert (pages - free) * page_size <= limit + 256 * 1024
    close(server)
    make_server()  # takes the file over: the first one closes it
    # Freed pages went back to the file system: well under 6 MB were ever kept.
    assert path.stat().st_size <= 2 * limit and peak < 3 * limit
    assert integrity(path) == "ok"


# -- files it must not use -----------------------------------------------------------


def sqlite_file(path: Path, script: str) -> None:
    connection = sqlite3.connect(path)
    connection.executescript(script)
    connection.commit()
    connection.close()


def make_dashboard_file(path: Path) -> None:
    """A dashboard's database at ``path`` (for bot "test-bot"), written by a
    bot process that then closed it."""
    assert path.name == database_file_name("test-bot")
    bot, _ = start_bot(path.parent, "test-bot", 200, 2000)
    _, err = bot.communicate(timeout=30)
    assert bot.returncode == 0, err


def damage(path: Path) -> None:
    make_dashboard_file(path)
    data = bytearray(path.read_bytes())
    assert len(data) > 8 * 4096
    for offset in range(2 * 4096 + 100, 6 * 4096, 61):
        data[offset] ^= 0xA5
    path.write_bytes(bytes(data))


def newer_schema(path: Path) -> None:
    make_dashboard_file(path)
    sqlite_file(path, "PRAGMA user_version = 99")


UNUSABLE_FILES: dict[str, tuple[Callable[[Path], None], str]] = {
    "not-a-database": (lambda path: path.write_bytes(os.urandom(3000)), "is not a SQLite database or is damaged"),
    "damaged": (damage, "failed its integrity check"),
    "another-programs-database": (
        lambda path: sqlite_file(path, "CREATE TABLE orders (id INTEGER PRIMARY KEY); INSERT INTO orders VALUES (7)"),
        "is not a velmaris dashboard's database",
    ),
    "newer-schema": (newer_schema, "was written by a newer velmaris-dashboard (schema version 99"),
}


@pytest.mark.parametrize("case", list(UNUSABLE_FILES))
def test_an_unusable_file_gives_one_warning_and_is_left_untouched(
    make_server: MakeServer, tmp_path: Path, case: str
) -> None:
    log_dir = tmp_path / "logs"
    log_dir.mkdir()
    path = log_dir / database_file_name("test-bot")
    prepare, reason = UNUSABLE_FILES[case]
    prepare(path)
    before = path.read_bytes()
    server = make_server()
    assert_in_memory(server, reason)
    assert path.read_bytes() == before
    assert not Path(f"{path}-wal").exists()


def assert_in_memory(server: DashboardServer, reason: str) -> None:
    """The server warned once (naming ``reason``), serves and keeps its
    session in memory."""
    status = server.database_status()
    assert status["state"] == "failed" and reason in str(status["warning"])
    server.start()
    for n in range(3):
        server.publish({"n": n})
    state = get_state(server)
    assert (state["published"], state["history"]) == (3, [{"n": 0}, {"n": 1}, {"n": 2}])
    server.stop()
    warnings = database_warnings(server.log_dir)
    assert len(warnings) == 1 and reason in warnings[0] and "WARNING" in warnings[0]
    assert "keeps its session in memory only" in warnings[0]


def test_a_stopped_dashboard_leaves_the_file_to_the_next_one_of_the_bot(make_server: MakeServer) -> None:
    first = make_server()
    first.start()
    first.publish({"first": 1})
    # While it serves, the file is its own.
    second = make_server()
    assert "(in this process: close that one first)" in str(second.database_status()["warning"])
    first.stop()
    third = make_server()
    third.start()
    assert get_state(third)["history"] == [{"first": 1}]
    third.publish({"third": 1})
    third.stop()
    # Started again after the third wrote the file, the first keeps to memory.
    first.start()
    first.publish({"first": 2})
    assert get_state(first)["history"] == [{"first": 1}, {"first": 2}]
    status = first.database_status()
    assert status["state"] == "failed" and "was written by another dashboard of this bot" in str(status["warning"])
    first.stop()
    fourth = make_server()
    fourth.start()
    assert get_state(fourth)["history"] == [{"first": 1}, {"third": 1}]


def test_a_file_in_use_by_another_live_dashboard_is_refused(tmp_path: Path, make_server: MakeServer) -> None:
    log_dir = tmp_path / "logs"
    bot, ready = start_bot(log_dir, "test-bot", 0, 50)
    try:
        server = make_server()
        assert_in_memory(server, f"is in use by another live dashboard of this bot (process {ready['pid']})")
    finally:
        bot.kill()
        bot.wait(timeout=10)
    # Once that bot is gone, the next server takes the file over.
    assert make_server().database_status()["state"] == "closed"


@pytest.fixture
def immutable(tmp_path: Path) -> Iterator[Callable[[Path], None]]:
    """Makes a file read-only even to root (chattr +i), undone afterwards."""
    marked: list[Path] = []

    def mark(path: Path) -> None:
        if os.geteuid() != 0:
            path.chmod(0o444)
            return
        if shutil.which("chattr") is None:
            pytest.skip("root writes into read-only files, and chattr (e2fsprogs) is not installed")
        result = subprocess.run(["chattr", "+i", str(path)], capture_output=True, text=True)
        if result.returncode != 0:
            pytest.skip(f"cannot make a file immutable here: {result.stderr.strip()}")
        marked.append(path)

    yield mark
    for path in marked:
        subprocess.run(["chattr", "-i", str(path)], check=False)


def test_a_read_only_file_gives_one_warning(tmp_path: Path, make_server: MakeServer, immutable: Callable[[Path], None]) -> None:
    path = tmp_path / "logs" / database_file_name("test-bot")
    path.parent.mkdir()
    make_dashboard_file(path)
    immutable(path)
    before = path.read_bytes()
    assert_in_memory(make_server(), "cannot be written (read-only")
    assert path.read_bytes() == before


def test_a_read_only_directory_gives_one_warning(
    tmp_path: Path, make_server: MakeServer, capfd: pytest.CaptureFixture[str]
) -> None:
    with mounted_tmpfs(tmp_path / "mnt", "4m") as mount:
        make_dashboard_file(mount / database_file_name("test-bot"))
        before = (mount / database_file_name("test-bot")).read_bytes()
        remount_read_only(mount)
        server = make_server(log_dir=mount)
        status = server.database_status()
        assert status["state"] == "failed" and "cannot be written (read-only" in str(status["warning"])
        server.start()
        server.publish({"n": 1})
        assert get_state(server)["history"] == [{"n": 1}]
        server.stop()
        # The log cannot be written there either: both warnings go to stderr.
        err = capfd.readouterr().err
        assert err.count(DATABASE_WARNING) == 1 and "cannot write the dashboard log" in err
        assert (mount / database_file_name("test-bot")).read_bytes() == before


def test_a_full_disk_stops_the_saving_with_one_warning_and_the_dashboard_goes_on(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, caplog: pytest.LogCaptureFixture
) -> None:
    monkeypatch.setattr(DashboardServer, "history_limit", 100_000)
    monkeypatch.setattr(DashboardServer, "history_bytes", 64 << 20)
    with mounted_tmpfs(tmp_path / "mnt", "4m") as mount:
        server = DashboardServer(bot_id="full", symbols=[], port=0, log_dir=mount)
        server.start()
        try:
            # About 2 MB/s: a few batches fit before the disk is full.
            payload = "f" * 20_000
            n = 0
            while server.database_status()["state"] == "persisting" and n < 2000:
                server.publish({"n": n, "pad": payload})
                n += 1
                if n % 5 == 0:
                    time.sleep(0.05)
            status = server.database_status()
            assert status["state"] == "failed" and "the disk is full (SQLITE_FULL)" in str(status["warning"])
            for _ in range(100):
                server.publish({"after": "full"})
            state = get_state(server)
            assert state["latest"] == {"after": "full"} and state["published"] == n + 100
        finally:
            close(server)
        warnings = [r.getMessage() for r in caplog.records if DATABASE_WARNING in r.getMessage()]
        assert len(warnings) == 1 and "stops saving this session" in warnings[0]
        # What was written before stays a sound database.
        path = mount / database_file_name("full")
        assert integrity(path) == "ok" and 0 < len(stored_events(path)) < n


# -- a bot killed at random moments ------------------------------------------------


def test_a_bot_killed_at_random_moments_loses_at_most_the_last_second(tmp_path: Path) -> None:
    log_dir = tmp_path / "logs"
    path = log_dir / database_file_name("crashing")
    seed = int.from_bytes(os.urandom(4), "little")
    moments = random.Random(seed).sample(range(100, 2200), 20)
    next_seq = 1
    for kill, moment in enumerate(moments):
        where = f"kill {kill} at {moment} ms (seed {seed})"
        bot, ready = start_bot(log_dir, "crashing", 0, 500)
        publishing_since = time.time()
        # Every run goes on from what the killed one had saved.
        assert ready["first_seq"] == next_seq, where
        time.sleep(moment / 1000)
        killed_at = time.time()
        bot.send_signal(signal.SIGKILL)
        bot.wait(timeout=10)
        assert integrity(path) == "ok", where
        events = stored_events(path)
        seqs = [seq for seq, _ in events]
        # A kill in the first half second may leave nothing yet; what is kept has no holes.
        assert seqs == list(range(seqs[0], seqs[-1] + 1)) if seqs else next_seq == 1, where
        # Whatever was published more than a second before the kill is kept
        # (the bot publishes every 2 ms: the first lost one came right after).
        if publishing_since < killed_at - 1.0:
            assert seqs and seqs[-1] >= next_seq and events[-1][1]["t"] >= killed_at - 1.0 - 0.005, where
        if seqs:
            next_seq = seqs[-1] + 1
    runs = read_rows(path, "SELECT run, ended_at IS NOT NULL, clean FROM runs ORDER BY run")
    # Each killed run was closed by the next one, as not clean.
    assert runs == [(run, 1, 0) for run in range(1, 20)] + [(20, 0, 0)]


@pytest.mark.parametrize(
    ("settings", "error", "message"),
    [
        ({"database": 42}, TypeError, "expected str, bytes or os.PathLike object"),
        ({"retention_seconds": 0.0}, ValueError, "retention_seconds must be positive"),
        ({"retention_bytes": 0}, ValueError, "retention_bytes must be positive"),
        ({"retention_bytes": -1}, OverflowError, "negative"),
    ],
)
def test_core_checks_its_database_settings(settings: dict[str, Any], error: type[Exception], message: str) -> None:
    from velmaris.dashboard._stream import Core

    arguments: dict[str, Any] = {
        "bot_id": "b", "version": "0", "state_fields": '"bot_id":"b"', "page": b"", "page_policy": "", "host_alias": "",
        "history_limit": 10, "history_bytes": 1024, "max_payload_bytes": 64, "encoder": bytes,
    }
    with pytest.raises(error, match=message):
        Core(**arguments, **settings)
    with pytest.raises(TypeError, match="missing required keyword argument 'encoder'"):
        Core(**{name: value for name, value in arguments.items() if name != "encoder"})


# -- the summary's rows ---------------------------------------------------------------

T0 = 1_714_564_800.0
SUMMARY_ROWS: dict[str, Any] = {
    "candles": [
        {"symbol": "BTC-USD", "tf": "1m", "start": 1_714_564_800, "open": 10.0, "high": 12.0, "low": 9.5,
         "close": 11.0, "open_time": T0 + 1, "close_time": T0 + 59, "volume_sum": 3.5, "has_volume": True,
         "ticks": 4, "buys": 1, "sells": 2},
        {"symbol": "BTC-USD", "tf": "1s", "start": 1_714_564_801, "open": 10.0, "high": 10.0, "low": 10.0,
         "close": 10.0, "open_time": T0 + 1, "close_time": T0 + 1.5, "volume_sum": 0.0, "has_volume": False,
         "ticks": 7, "buys": 0, "sells": 0},
    ],
    "trades": [
        {"seq": 5, "time": T0 + 2, "symbol": "BTC-USD", "side": "buy", "qty": 0.5, "price": 64_000.0,
         "has_fee": True, "fee": 1.25, "id_json": '"f-17"'},
        {"seq": 9, "time": T0 + 3, "symbol": "BTC-USD", "side": "sell", "qty": 0.25, "price": 64_100.0,
         "has_fee": False, "fee": 0.0, "id_json": "17"},
        {"seq": 11, "time": T0 + 4, "symbol": "ETH-USD", "side": "buy", "qty": 1.0, "price": 3_000.0,
         "has_fee": False, "fee": 0.0, "id_json": ""},
    ],
    "positions": [
        {"symbol": "BTC-USD", "qty": 0.25, "avg_price": 64_000.0, "has_unrealised_pnl": True,
         "unrealised_pnl": 25.0, "time": T0 + 3, "seq": 10},
        {"symbol": "ETH-USD", "qty": -1.0, "avg_price": 3_000.0, "has_unrealised_pnl": False,
         "unrealised_pnl": 0.0, "time": T0 + 4, "seq": 12},
    ],
    "account": [
        {"seq": 6, "time": T0 + 2, "equity": 100_000.0, "has_balance": True, "balance": 99_000.0,
         "has_realised_pnl": False, "realised_pnl": 0.0},
        {"seq": 13, "time": T0 + 5, "equity": 100_025.0, "has_balance": False, "balance": 0.0,
         "has_realised_pnl": True, "realised_pnl": 25.0},
    ],
    "logs": [{"seq": 7, "time": T0 + 2, "level": "warning", "message": "order rejected: rate limit ü"}],
    "symbols": [
        {"symbol": "ETH-USD", "ordinal": 1, "updates": 1, "updated_at": T0 + 4, "has_price": False, "first": 0.0,
         "last": 0.0, "min": 0.0, "max": 0.0, "first_time": 0.0, "last_time": 0.0, "latest_json": ""},
        {"symbol": "BTC-USD", "ordinal": 0, "updates": 12, "updated_at": T0 + 3, "has_price": True, "first": 10.0,
         "last": 11.0, "min": 9.5, "max": 12.0, "first_time": T0, "last_time": T0 + 3,
         "latest_json": '{"symbol":"BTC-USD","price":11.0}'},
    ],
    "pnl": [
        {"symbol": "BTC-USD", "qty": 0.25, "avg_cost": 64_000.0, "realised": 23.75, "fees": 1.25, "volume": 0.75,
         "notional": 48_025.0, "trades": 2, "round_trips": 0, "wins": 0, "trip_realised": 23.75,
         "has_last_fill": True, "last_fill_price": 64_100.0},
    ],
    "daily": [
        {"day": "2024-05-01", "realised": 23.75, "has_equity_close": True, "equity_close": 100_025.0, "pnl": 25.0},
        {"day": "2024-05-02", "realised": 0.0, "has_equity_close": False, "equity_close": 0.0, "pnl": 0.0},
    ],
    "meta": [{"key": "payloads", "value": "42"}],
}


def test_the_summarys_rows_go_into_the_file_and_come_back(tmp_path: Path) -> None:
    from velmaris.dashboard._stream import store_rows

    path = tmp_path / database_file_name("rows")
    back = store_rows(path, SUMMARY_ROWS)
    for table, rows in SUMMARY_ROWS.items():
        expected = sorted(rows, key=lambda row: row["ordinal"]) if table == "symbols" else rows
        if table == "candles":  # read back by (symbol, tf, start)
            expected = sorted(rows, key=lambda row: (row["symbol"], row["tf"], row["start"]))
        if table == "meta":
            expected = [{"key": "last_seq", "value": "0"}, *rows]  # by key
        assert back[table] == expected, table
    # As the sqlite3 shell or pandas see them.
    assert read_rows(path, "SELECT tf, volume, has_volume FROM candles ORDER BY tf") == [("1m", 3.5, 1), ("1s", 7.0, 0)]
    assert read_rows(path, "SELECT typeof(trade_id), trade_id, fee FROM trades ORDER BY seq") == [
        ("text", "f-17", 1.25), ("integer", 17, None), ("null", None, None)]
    assert read_rows(path, "SELECT symbol, first, latest FROM symbols ORDER BY ordinal") == [
        ("BTC-USD", 10.0, '{"symbol":"BTC-USD","price":11.0}'), ("ETH-USD", None, None)]
    assert read_rows(path, "SELECT unrealised_pnl FROM positions ORDER BY symbol") == [(25.0,), (None,)]
    assert read_rows(path, "SELECT equity_close FROM daily ORDER BY day") == [(100_025.0,), (None,)]
    # Keyed rows replace theirs; a removed position goes; appended rows add up.
    moved = {**SUMMARY_ROWS["positions"][0], "qty": 0.5, "seq": 14}
    later = {**SUMMARY_ROWS["trades"][0], "seq": 14, "id_json": '"f-18"'}
    again = store_rows(path, {"positions": [moved], "positions_removed": ["ETH-USD"], "trades": [later]})
    assert again["positions"] == [moved]
    assert [trade["seq"] for trade in again["trades"]] == [5, 9, 11, 14]
    assert [run["clean"] for run in again["runs"]] == [True, True]


def test_retention_by_age_trims_the_growing_tables_only(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    from velmaris.dashboard._stream import store_rows

    log_dir = tmp_path / "logs"
    log_dir.mkdir()
    path = log_dir / database_file_name("rows")
    store_rows(path, SUMMARY_ROWS)
    time.sleep(1.2)
    monkeypatch.setattr(DashboardServer, "retention_days", 1.0 / 86400)
    server = DashboardServer(bot_id="rows", symbols=[], port=0, log_dir=log_dir)
    server.start()

    def count(table: str) -> int:
        return int(read_rows(path, f"SELECT count(*) FROM {table}")[0][0])

    assert wait_until(lambda: count("trades") == 0)
    assert [count(table) for table in ("candles", "account", "logs")] == [0, 0, 0]
    assert [count(table) for table in ("positions", "symbols", "pnl", "daily")] == [2, 2, 1, 2]
    # The earlier run ended more than a second ago; this one stays.
    assert wait_until(lambda: read_rows(path, "SELECT run FROM runs") == [(2,)])
    assert server.database_status()["state"] == "persisting"
    server.stop()
