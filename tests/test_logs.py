"""The dashboard log handler on its own: rotation bounds the files, records
reach only their owner's handler, and closing restores the logger."""

from __future__ import annotations

import logging
from pathlib import Path

import pytest

from velmaris.dashboard import _logs
from velmaris.dashboard._logs import LOGGER_NAME, close_log_handler, open_log_handler


class Owner:
    pass


def test_log_file_rotates_by_size_keeping_a_few_backups(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(_logs, "LOG_MAX_BYTES", 2000)
    owner = Owner()
    handler = open_log_handler(tmp_path, logging.INFO, owner)
    try:
        log = logging.getLogger(LOGGER_NAME)
        for n in range(400):
            log.warning("line %04d %s", n, "x" * 40, extra={"dashboard_server": owner})
    finally:
        close_log_handler(handler, owner)
    files = sorted(path.name for path in tmp_path.iterdir())
    assert files == ["dashboard.log", *(f"dashboard.log.{n}" for n in range(1, _logs.LOG_BACKUPS + 1))]
    assert all((tmp_path / name).stat().st_size <= 2000 for name in files)
    # The newest records are in the current file, the oldest are gone.
    assert "line 0399" in (tmp_path / "dashboard.log").read_text(encoding="utf-8")
    assert not any("line 0000" in (tmp_path / name).read_text(encoding="utf-8") for name in files)


def test_records_reach_only_their_owners_handler_at_its_level(tmp_path: Path) -> None:
    first, second = Owner(), Owner()
    log = logging.getLogger(LOGGER_NAME)
    level_before = log.level
    handlers = [
        open_log_handler(tmp_path / "first", logging.WARNING, first),
        open_log_handler(tmp_path / "second", logging.DEBUG, second),
    ]
    try:
        assert log.isEnabledFor(logging.DEBUG)  # the most verbose one wins
        for owner, name in ((first, "first"), (second, "second")):
            log.debug("%s debug", name, extra={"dashboard_server": owner})
            log.warning("%s warning", name, extra={"dashboard_server": owner})
        log.warning("untagged")
    finally:
        close_log_handler(handlers[1], second)
        assert log.level == logging.WARNING
        close_log_handler(handlers[0], first)
    assert log.level == level_before
    assert all(handler not in log.handlers for handler in handlers)
    first_text = (tmp_path / "first" / "dashboard.log").read_text(encoding="utf-8")
    second_text = (tmp_path / "second" / "dashboard.log").read_text(encoding="utf-8")
    assert "first warning" in first_text and "debug" not in first_text and "second" not in first_text
    assert "second debug" in second_text and "second warning" in second_text and "first" not in second_text


def test_fallback_to_stderr_warns_once_per_directory(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    (tmp_path / "afile").write_text("")
    owner = Owner()
    for log_dir in (tmp_path / "afile" / "logs", tmp_path / "afile" / "logs", tmp_path / "afile" / "other"):
        handler = open_log_handler(log_dir, logging.ERROR, owner)
        assert isinstance(handler, logging.StreamHandler) and not isinstance(handler, logging.FileHandler)
        logging.getLogger(LOGGER_NAME).error("still logged", extra={"dashboard_server": owner})
        close_log_handler(handler, owner)
    err = capsys.readouterr().err
    assert err.count("cannot write the dashboard log") == 2
    assert err.count("logging to standard error instead") == 2
    assert err.count("still logged") == 3
