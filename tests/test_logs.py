"""The dashboard's log on its own: rotation bounds the files, each log takes
its own records at its own level, the bot's logging is left as the bot set
it, and a log that cannot be written says so once, drops and counts its
records, and never raises."""

from __future__ import annotations

import contextlib
import logging
import os
import re
import subprocess
from collections.abc import Iterator
from pathlib import Path

import pytest

from server_support import MakeServer, request, wait_until
from velmaris.dashboard import _logs
from velmaris.dashboard._logs import LOGGER_NAME, DashboardLog


class Dropped:
    """Stands in for the core's counter of dropped records."""

    def __init__(self) -> None:
        self.count = 0

    def __call__(self, records: int) -> None:
        self.count += records


@pytest.fixture
def bot_logger() -> Iterator[logging.Logger]:
    """The "velmaris.dashboard" logger as a bot may have set it up (level
    ERROR), with a recording handler on the root logger; restored afterwards."""
    logger = logging.getLogger(LOGGER_NAME)
    root = logging.getLogger()
    saved = logger.level, list(logger.handlers), root.level, list(root.handlers)
    logger.setLevel(logging.ERROR)
    recorder = Recorder()
    root.addHandler(recorder)
    try:
        yield logger
    finally:
        logger.setLevel(saved[0])
        logger.handlers[:] = saved[1]
        root.setLevel(saved[2])
        root.handlers[:] = saved[3]


class Recorder(logging.Handler):
    def __init__(self) -> None:
        super().__init__()
        self.records: list[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)


def test_log_file_rotates_by_size_keeping_a_few_backups(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(_logs, "LOG_MAX_BYTES", 2000)
    log = DashboardLog(tmp_path, logging.INFO, Dropped())
    log.open()
    try:
        for n in range(400):
            log.warning("line %04d %s", n, "x" * 40)
    finally:
        log.close()
    files = sorted(path.name for path in tmp_path.iterdir())
    assert files == ["dashboard.log", *(f"dashboard.log.{n}" for n in range(1, _logs.LOG_BACKUPS + 1))]
    assert all((tmp_path / name).stat().st_size <= 2000 for name in files)
    # The newest records are in the current file, the oldest are gone.
    assert "line 0399" in (tmp_path / "dashboard.log").read_text(encoding="utf-8")
    assert not any("line 0000" in (tmp_path / name).read_text(encoding="utf-8") for name in files)


def test_each_log_takes_its_own_records_at_its_level_and_the_bots_logging_is_left_alone(
    tmp_path: Path, bot_logger: logging.Logger
) -> None:
    root = logging.getLogger()
    [recorder] = [handler for handler in root.handlers if isinstance(handler, Recorder)]
    before = (bot_logger.level, list(bot_logger.handlers), root.level, list(root.handlers))
    first = DashboardLog(tmp_path / "first", logging.WARNING, Dropped())
    second = DashboardLog(tmp_path / "second", logging.DEBUG, Dropped())
    first.open()
    second.open()
    # Nothing of the bot's changes, and a change the bot makes meanwhile stays.
    assert (bot_logger.level, bot_logger.handlers, root.level, root.handlers) == before
    for log, name in ((first, "first"), (second, "second")):
        log.log(logging.DEBUG, "%s debug", name)
        log.warning("%s warning", name)
        log.error("%s error", name)
    bot_logger.setLevel(logging.CRITICAL)
    bot_logger.warning("the bot's own")
    first.close()
    second.close()
    assert (bot_logger.level, bot_logger.handlers, root.level, root.handlers) == (logging.CRITICAL, *before[1:])
    first_text = (tmp_path / "first" / "dashboard.log").read_text(encoding="utf-8")
    second_text = (tmp_path / "second" / "dashboard.log").read_text(encoding="utf-8")
    assert "first warning" in first_text and "debug" not in first_text and "second" not in first_text
    assert "second debug" in second_text and "second warning" in second_text and "first" not in second_text
    assert "the bot's own" not in first_text + second_text
    # The bot's handlers see the dashboard's records at the bot's level only.
    assert [record.getMessage() for record in recorder.records] == ["first error", "second error"]
    assert all(record.name == LOGGER_NAME for record in recorder.records)


def test_without_the_bots_handlers_nothing_reaches_standard_error(
    tmp_path: Path, capfd: pytest.CaptureFixture[str]
) -> None:
    root = logging.getLogger()
    saved = list(root.handlers)
    root.handlers.clear()  # pytest's own capture handlers among them
    try:
        log = DashboardLog(tmp_path, logging.INFO, Dropped())
        log.open()
        log.error("to the file only")
        log.close()
    finally:
        root.handlers[:] = saved
    assert "to the file only" in (tmp_path / "dashboard.log").read_text(encoding="utf-8")
    assert capfd.readouterr().err == ""  # logging's last resort never prints it


@pytest.mark.parametrize("blocked_by", ["file-in-the-way", "nul-byte"])
def test_fallback_to_stderr_warns_once_per_directory(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], blocked_by: str
) -> None:
    if blocked_by == "file-in-the-way":
        (tmp_path / "afile").write_text("")
        base = tmp_path / "afile"
    else:
        base = tmp_path / "nul\x00byte"
    for log_dir in (base / "logs", base / "logs", base / "other"):
        log = DashboardLog(log_dir, logging.ERROR, Dropped())
        log.open()
        log.error("still logged")
        log.close()
    err = capsys.readouterr().err
    assert err.count("cannot write the dashboard log") == 2
    assert err.count("logging to standard error instead") == 2
    assert err.count("still logged") == 3
    if blocked_by == "nul-byte":
        assert "nul\\x00byte" in err and "\x00" not in err


def test_a_log_that_cannot_be_written_says_so_once_and_counts_what_it_drops(
    tmp_path: Path, capfd: pytest.CaptureFixture[str]
) -> None:
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full here")
    path = tmp_path / "dashboard.log"
    path.symlink_to("/dev/full")  # every write fails with ENOSPC, as on a full disk
    dropped = Dropped()
    log = DashboardLog(tmp_path, logging.INFO, dropped)
    log.open()
    for n in range(50):
        log.info("record %d", n)
    assert dropped.count == 50
    # Room again: the next record is written, and that is said once too.
    path.unlink()
    for n in range(3):
        log.info("after %d", n)
    log.close()
    log.close()
    err = capfd.readouterr().err
    assert err.count("cannot write the dashboard log") == 1
    assert f"{path} (No space left on device)" in err
    assert err.count("is written again (50 records were dropped)") == 1
    assert len(err.splitlines()) == 2  # no traceback, no record on standard error
    assert path.read_text(encoding="utf-8").count("after") == 3


@pytest.fixture
def full_filesystem(tmp_path: Path) -> Iterator[Path]:
    """A small tmpfs mounted for the test, holding logs/dashboard.log, empty,
    and a file that takes all the room left."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    point = tmp_path / "full"
    point.mkdir()
    try:
        mounted = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(point)], capture_output=True, text=True, timeout=30
        )
    except FileNotFoundError:
        pytest.skip("no mount command here")
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        (point / "logs").mkdir()
        (point / "logs" / "dashboard.log").touch()
        with open(point / "filler", "wb", buffering=0) as filler, contextlib.suppress(OSError):
            while True:
                filler.write(b"\0" * 4096)
        yield point
    finally:
        subprocess.run(["umount", "-l", str(point)], check=False, timeout=30)


def test_a_full_disk_costs_one_note_no_traceback_and_close_returns(
    make_server: MakeServer, full_filesystem: Path, capfd: pytest.CaptureFixture[str]
) -> None:
    log_dir = full_filesystem / "logs"
    server = make_server(log_level="debug", log_dir=log_dir)
    server.start()
    for _ in range(100):
        assert request(server, "GET", "/api/state")[0] == 200  # each one a debug record
    assert wait_until(lambda: server.dropped_log_records > 100)
    _, _, metrics = request(server, "GET", "/metrics")
    counted = re.search(rb"^velmaris_dashboard_log_records_dropped_total\{[^}]*reason=\"write_failed\"[^}]*\} (\d+)", metrics, re.MULTILINE)
    assert counted is not None and int(counted.group(1)) > 100
    server.stop()
    err = capfd.readouterr().err
    assert err.count("cannot write the dashboard log") == 1
    assert f"{log_dir / 'dashboard.log'} (No space left on device)" in err
    # No traceback, no "--- Logging error ---": the log's note, and the
    # database's warning on the same full disk, which the log could not take.
    lines = err.splitlines()
    assert len(lines) == 2, err
    assert "the session database " in lines[1] and "the disk is full (SQLITE_FULL)" in lines[1], err
    # With room again the next run writes its log, and says so once.
    (full_filesystem / "filler").unlink()
    server.start()
    server.stop()
    err = capfd.readouterr().err
    assert err.count("is written again") == 1 and len(err.splitlines()) == 1, err
    assert "stopped" in (log_dir / "dashboard.log").read_text(encoding="utf-8")
