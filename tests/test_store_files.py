"""Files the session database must leave alone, and disks it cannot write:
a corrupt, damaged, foreign or newer-schema file, one in use by another live
dashboard of the bot, a read-only file or directory, each give one warning
and a dashboard in memory with the file untouched; a full disk stops the
saving with one warning, which reaches standard error when the log cannot
be written either; a file deleted or replaced under a running bot is noticed
within a batch or two, with one warning, and left alone; a file another
program holds locked for a while is written once it lets go, nothing lost,
and one the bot's own process opens with another copy of SQLite keeps its
writer's log. A stopped dashboard leaves the file to the next one of the
bot, even to one made while it ran, and so does one nothing references any
more (a second start_dashboard for the trader replaced its handle)."""

from __future__ import annotations

import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import textwrap
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

from server_support import MakeServer, get_state, wait_until
from store_support import (
    DATABASE_WARNING,
    database_warnings,
    integrity,
    mounted_tmpfs,
    remount_read_only,
    start_bot,
    stored_events,
    written,
)
from velmaris.dashboard import start_dashboard
from velmaris.dashboard.server import DashboardServer, database_file_name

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
    bot, _ = start_bot(path.parent, "test-bot", 400, 2000, "--market")
    _, err = bot.communicate(timeout=30)
    assert bot.returncode == 0, err


def damage(path: Path, clean: bool = False) -> None:
    """A dashboard's file with bytes of its pages flipped; its last run ended
    without closing (as a crash leaves it), unless ``clean``."""
    make_dashboard_file(path)
    if not clean:
        sqlite_file(path, "UPDATE runs SET clean = 0, ended_at = NULL")
    data = bytearray(path.read_bytes())
    page = int.from_bytes(data[16:18], "big")  # the header's page size
    assert len(data) > 8 * page
    for offset in range(2 * page + 100, 6 * page, 61):
        data[offset] ^= 0xA5
    path.write_bytes(bytes(data))


def damage_after_a_clean_close(path: Path) -> None:
    damage(path, clean=True)


def newer_schema(path: Path) -> None:
    make_dashboard_file(path)
    sqlite_file(path, "PRAGMA user_version = 99")


UNUSABLE_FILES: dict[str, tuple[Callable[[Path], None], str]] = {
    "not-a-database": (lambda path: path.write_bytes(os.urandom(3000)), "is not a SQLite database or is damaged"),
    "damaged": (damage, "failed its integrity check"),
    # Not checked after a clean close: the damage shows when it is read back.
    "damaged-after-a-clean-close": (damage_after_a_clean_close, "is damaged (database disk image is malformed"),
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


@pytest.mark.parametrize("value", [" 7", "7 ", "x", "", "-3", "99999999999999999999", "1e3"])
def test_a_damaged_last_sequence_number_is_ignored_not_taken_for_another_dashboard(
    make_server: MakeServer, value: str
) -> None:
    first = make_server()
    first.start()
    for n in range(3):
        first.publish({"n": n})
    first.stop()
    sqlite_file(first.database_file, f"UPDATE meta SET value = '{value}' WHERE key = 'last_seq'")
    second = make_server()
    second.start()
    second.publish({"n": 3})
    status = second.database_status()
    second.stop()
    assert status["state"] == "persisting", status["warning"]
    third = make_server()
    third.start()
    assert get_state(third)["history"] == [{"n": n} for n in range(4)]


class Bot:
    """A trader for start_dashboard: the protocol's three attributes."""

    def __init__(self, bot_id: str) -> None:
        self.bot_id = bot_id
        self.symbols: list[str] = []
        self._dashboard_handle: Any = None


def refuses_connections(url: str) -> bool:
    host, port = url.split("//")[1].rstrip("/").rsplit(":", 1)
    try:
        socket.create_connection((host, int(port)), timeout=5).close()
    except ConnectionRefusedError:
        return True
    return False


@pytest.mark.parametrize("first_kept", [False, True], ids=["first-dropped", "first-kept"])
def test_a_second_start_dashboard_for_one_trader_gets_the_file_unless_the_first_is_still_held(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, capfd: pytest.CaptureFixture[str], first_kept: bool
) -> None:
    monkeypatch.chdir(tmp_path)  # start_dashboard's log directory is ./logs
    trader = Bot("replaced")
    first = start_dashboard(trader, port=0, auto_open=False)
    first_url = first.url
    first.publish({"first": 1})
    kept = [first] if first_kept else []
    del first
    second = start_dashboard(trader, port=0, auto_open=False)
    try:
        status = second.server.database_status()
        for n in range(3):
            second.publish({"second": n})
        if first_kept:
            # The first still serves and holds the file; the warning says how to let it go.
            assert kept[0].is_running and not refuses_connections(first_url)
            assert status["state"] == "failed"
            assert "(in this process: close that one first), with close() on its handle" in status["warning"]
        else:
            # Unreachable, the first was stopped (its port freed) and the second took its session over.
            assert [status["state"], status["warning"]] == ["persisting", None]
            assert refuses_connections(first_url)
            assert get_state(second.server)["history"] == [{"first": 1}, {"second": 0}, {"second": 1}, {"second": 2}]
    finally:
        second.close()
        for handle in kept:
            handle.close()
    took_over = [line for line in capfd.readouterr().err.splitlines() if "takes its session database" in line]
    path = tmp_path / "logs" / database_file_name("replaced")
    events = [payload for _, payload in stored_events(path)]
    if first_kept:
        assert took_over == [] and events == [{"first": 1}]
    else:
        assert len(took_over) == 1 and "'replaced'" in took_over[0]
        assert events == [{"first": 1}, {"second": 0}, {"second": 1}, {"second": 2}]
        assert second.server.database_status()["written_seq"] == 4


def test_a_dashboard_refused_the_file_by_one_of_this_process_takes_it_once_that_one_stops_first(
    make_server: MakeServer, capfd: pytest.CaptureFixture[str]
) -> None:
    first = make_server()
    first.start()
    first.publish({"first": 1})
    second = make_server()
    assert second.database_status()["state"] == "failed"
    first.stop()
    second.start()
    second.publish({"second": 1})
    assert [second.database_status()["state"], second.database_status()["warning"]] == ["persisting", None]
    second.stop()
    assert [payload for _, payload in stored_events(second.database_file)] == [{"first": 1}, {"second": 1}]
    # Taken back: its refusal never reaches the log, and no takeover is announced (the first stopped itself).
    assert database_warnings(second.log_dir) == []
    assert "takes its session database" not in capfd.readouterr().err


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
            server.stop()
        warnings = [r.getMessage() for r in caplog.records if DATABASE_WARNING in r.getMessage()]
        assert len(warnings) == 1 and "stops saving this session" in warnings[0]
        # What was written before stays a sound database.
        path = mount / database_file_name("full")
        assert integrity(path) == "ok" and 0 < len(stored_events(path)) < n


# -- privacy, planted links and linked directories -----------------------------------


@pytest.fixture
def umask_022() -> Iterator[None]:
    previous = os.umask(0o022)
    yield
    os.umask(previous)


def mode_of(path: Path) -> int:
    return path.lstat().st_mode & 0o777


@pytest.mark.parametrize("directory", ["made by the server", "an existing 0755 one"])
def test_session_files_are_private_to_the_bots_user(
    make_server: MakeServer, tmp_path: Path, umask_022: None, directory: str
) -> None:
    log_dir = tmp_path / "logs"
    if directory != "made by the server":
        log_dir.mkdir(mode=0o755)
    server = make_server()
    server.start()
    for n in range(5):
        server.publish({"symbol": "BTC-USD", "price": 100.0 + n, "time": 1_714_564_800 + n})
    assert written(server, 5)
    path = server.database_file
    assert path is not None
    files = {name: Path(f"{path}{name}") for name in ("", "-wal", "-shm", ".lock")}
    files["dashboard.log"] = server.log_file
    assert {name: mode_of(file) for name, file in files.items()} == dict.fromkeys(files, 0o600)
    # A directory the server made is its own; an existing one is left as it is.
    assert mode_of(log_dir) == (0o700 if directory == "made by the server" else 0o755)
    server.stop()


#: A link planted beside the database (suffix "" is the database itself):
#: the kind of link and what the warning says.
PLANTED_LINKS = [
    (".lock", "hard", "its lock file has more than one hard link"),
    ("-shm", "hard", "its -shm file has more than one hard link"),
    ("-wal", "hard", "its -wal file has more than one hard link"),
    ("", "hard", "has more than one hard link (writing through it would change another file too)"),
    (".lock", "symbolic", "its lock file is a symbolic link"),
    ("-shm", "symbolic", "its -shm file is a symbolic link"),
    ("-wal", "symbolic", "its -wal file is a symbolic link"),
    ("", "symbolic", "is a symbolic link"),
]


@pytest.mark.parametrize(("suffix", "kind", "reason"), PLANTED_LINKS)
def test_a_link_planted_beside_the_database_is_refused_and_what_it_links_is_untouched(
    make_server: MakeServer, tmp_path: Path, suffix: str, kind: str, reason: str
) -> None:
    log_dir = tmp_path / "logs"
    log_dir.mkdir()
    victim = tmp_path / "victim"
    victim.write_bytes(b"another user's file\n" * 300)
    before = (victim.read_bytes(), victim.stat().st_mtime_ns)
    planted = log_dir / (database_file_name("test-bot") + suffix)
    if kind == "hard":
        os.link(victim, planted)
    else:
        planted.symlink_to(victim)
    assert_in_memory(make_server(), reason)
    assert (victim.read_bytes(), victim.stat().st_mtime_ns) == before
    assert victim.stat().st_nlink == (2 if kind == "hard" else 1)
    assert planted.is_symlink() == (kind == "symbolic")


def test_a_dangling_symbolic_link_at_the_database_is_refused_and_left_dangling(
    make_server: MakeServer, tmp_path: Path
) -> None:
    log_dir = tmp_path / "logs"
    log_dir.mkdir()
    target = tmp_path / "nowhere.sqlite3"
    (log_dir / database_file_name("test-bot")).symlink_to(target)
    assert_in_memory(make_server(), "is a symbolic link")
    assert not target.exists()


@pytest.mark.parametrize("links", [1, 2])
def test_a_log_directory_reached_through_symbolic_links_keeps_the_session(
    make_server: MakeServer, tmp_path: Path, links: int
) -> None:
    real = tmp_path / "data" / "bot-logs"
    real.mkdir(parents=True)
    # logs -> data/bot-logs, or logs -> data-link/bot-logs with data-link -> data.
    if links == 2:
        (tmp_path / "data-link").symlink_to(tmp_path / "data")
        (tmp_path / "logs").symlink_to(tmp_path / "data-link" / "bot-logs")
    else:
        (tmp_path / "logs").symlink_to(real)
    first = make_server()
    assert first.database_status()["state"] == "closed" and first.database_status()["warning"] is None
    first.start()
    for n in range(3):
        first.publish({"n": n})
    assert written(first, 3)
    first.stop()
    second = make_server()
    second.start()
    assert get_state(second)["history"] == [{"n": 0}, {"n": 1}, {"n": 2}]
    second.stop()
    assert (real / database_file_name("test-bot")).is_file() and database_warnings(real) == []


# A bot whose every file write fails from some point on, as on a full disk
# (RLIMIT_FSIZE 0 with SIGXFSZ ignored: each write gets EFBIG), without root
# or a mount: the log and the database both refuse, standard error is a pipe.
FULL_DISK_BOT = textwrap.dedent("""
    import json, resource, signal, sys, time
    from velmaris.dashboard.server import DashboardServer

    server = DashboardServer(bot_id="full", symbols=[], port=0, log_dir=sys.argv[1])
    server.start()
    server.publish({"n": 0})
    deadline = time.monotonic() + 30
    while server.database_status()["written_seq"] < 1 and time.monotonic() < deadline:
        time.sleep(0.02)
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (0, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    n = 1
    while server.database_status()["state"] == "persisting" and time.monotonic() < deadline:
        server.publish({"n": n})
        n += 1
        time.sleep(0.02)
    for _ in range(20):  # more records for the log it cannot write
        server.publish({"after": n})
    server.stop()
    print(json.dumps(server.database_status()))
""")


def test_a_full_disk_that_refuses_the_log_too_shows_the_database_warning_on_stderr(tmp_path: Path) -> None:
    bot = subprocess.run([sys.executable, "-c", FULL_DISK_BOT, str(tmp_path / "logs")], capture_output=True,
                         text=True, timeout=120, cwd=tmp_path)
    assert bot.returncode == 0, bot.stderr
    status = json.loads(bot.stdout)
    assert status["state"] == "failed" and "stops saving this session" in status["warning"]
    # The write's own error (EFBIG is an I/O error to SQLite), not the rollback's after it.
    assert "(SQLITE_IOERR" in status["warning"] and "no transaction is active" not in status["warning"]
    lines = bot.stderr.splitlines()
    assert any("cannot write the dashboard log" in line for line in lines), bot.stderr
    # Once, as the log would have had it, and no other database line.
    assert [line for line in lines if DATABASE_WARNING in line] == [f"velmaris dashboard: {status['warning']}"]


def replace_with_another_file(path: Path) -> None:
    other = path.with_name("restored.sqlite3")
    sqlite_file(other, "CREATE TABLE kept (x INTEGER); INSERT INTO kept VALUES (42)")
    os.replace(other, path)


def read_kept(path: Path) -> str:
    """What another process reads from the file that replaced the database."""
    script = "import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute('SELECT x FROM kept').fetchall())"
    result = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=30)
    return result.stdout.strip() or result.stderr.strip()


FILE_CHANGES: dict[str, tuple[Callable[[Path], None], str]] = {
    "deleted": (Path.unlink, "was deleted while the dashboard ran"),
    "replaced": (replace_with_another_file, "was replaced by another file while the dashboard ran"),
}


@pytest.mark.parametrize("change", list(FILE_CHANGES))
def test_a_file_deleted_or_replaced_under_the_bot_is_noticed_and_left_alone(
    make_server: MakeServer, change: str
) -> None:
    make_change, reason = FILE_CHANGES[change]
    server = make_server()
    server.start()
    for n in range(10):
        server.publish({"n": n})
    assert written(server, 10)
    path = server.database_file
    assert path is not None
    make_change(path)
    n = 10

    def noticed() -> bool:
        nonlocal n
        server.publish({"n": n})
        n += 1
        return server.database_status()["state"] != "persisting"

    assert wait_until(noticed, 2.0)
    status = server.database_status()
    assert status["state"] == "failed" and reason in str(status["warning"])
    assert "stops saving this session" in str(status["warning"])
    if change == "replaced":
        # Read as its own, not through the log the dashboard wrote.
        assert read_kept(path) == "[(42,)]"
    server.publish({"last": 1})
    state = get_state(server)
    assert state["latest"] == {"last": 1} and state["published"] == n + 1
    server.stop()
    warnings = database_warnings(server.log_dir)
    assert len(warnings) == 1 and reason in warnings[0]
    if change == "replaced":
        assert read_kept(path) == "[(42,)]" and integrity(path) == "ok"
    else:
        assert not path.exists()


# -- another program holding the file ------------------------------------------------


def test_a_file_another_program_holds_locked_is_written_once_it_lets_go(make_server: MakeServer) -> None:
    server = make_server()
    server.start()
    assert server.database_file is not None
    ticks = [{"symbol": "BTC-USD", "price": 100.0 + n % 17, "volume": 0.5, "time": 1_714_564_800 + n / 10}
             for n in range(400)]
    for tick in ticks[:10]:
        server.publish(tick)
    assert written(server, 10)
    # A user's shell holding a write transaction for a while.
    holder = sqlite3.connect(server.database_file, timeout=5, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    try:
        for n, tick in enumerate(ticks[10:], start=10):
            server.publish(tick)
            if n % 20 == 0:
                server.publish({"kind": "trade", "symbol": "BTC-USD", "side": "buy", "qty": 1, "price": tick["price"],
                                "time": tick["time"]})
            time.sleep(0.004)
        status = server.database_status()
        # The writer waits on its batch; the core keeps the next one growing.
        assert (status["state"], status["written_seq"]) == ("persisting", 10) and status["refused"] > 0
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    last = get_state(server)["seq"]
    assert written(server, last)
    before = get_state(server)["summary"]
    server.stop()
    assert database_warnings(server.log_dir) == []
    again = make_server()
    again.start()
    after = get_state(again)["summary"]
    assert {**after, "runs": None} == {**before, "runs": None}
    # All of it: every tick in its candle, every trade.
    assert len(after["candles"]["symbols"]["BTC-USD"]["1s"]) == 40 and after["trade_count"] == 19


def test_a_connection_of_the_bots_own_process_leaves_the_writers_files_alone(make_server: MakeServer) -> None:
    """The bot's own process opening the file with the interpreter's sqlite3
    (which, beside a wheel, is another copy of SQLite): that connection's
    close must not take itself for the file's last user and delete the log
    the writer goes on writing, so that another process sees every batch."""
    server = make_server()
    server.start()
    path = server.database_file
    assert path is not None
    for n in range(20):
        server.publish({"symbol": "BTC-USD", "price": 100.0 + n, "time": 1_714_564_800 + n})
        if n == 9:
            assert written(server, 10)
            reader = sqlite3.connect(path)
            assert reader.execute("SELECT count(*) FROM events").fetchone() == (10,)
            reader.close()
            assert [Path(f"{path}{suffix}").exists() for suffix in ("-wal", "-shm")] == [True, True]
    assert written(server, 20)
    counted = subprocess.run(
        [sys.executable, "-c", "import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("
         "'SELECT count(*) FROM events').fetchone()[0])", str(path)],
        capture_output=True, text=True, timeout=30, check=True,
    )
    assert counted.stdout.strip() == "20"
    server.stop()
    assert integrity(path) == "ok" and database_warnings(server.log_dir) == []
