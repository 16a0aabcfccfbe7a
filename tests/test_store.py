"""The session database (a SQLite file in log_dir, written by the core's
writer thread while the server runs): its name, when it is open, what a new
server of the same bot reads back (history, sequence numbers, runs), the
history's bounds and retention by age and bytes, reading it while the bot
runs, and the summary's rows into the file and back. The files it must
leave alone are in test_store_files.py; restarts, kills and forks in
test_store_restart.py."""

from __future__ import annotations

import hashlib
import inspect
import json
import os
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from server_support import MakeServer, get_state, wait_until
from store_support import integrity, open_file_targets, read_rows, start_bot, stored_events, written
from test_aggregate_changes import SESSION_PAYLOADS
from velmaris.dashboard.server import DashboardServer, database_file_name


def close(server: DashboardServer) -> None:
    """What a bot does when it closes its dashboard."""
    server.stop()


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
    assert tables == {"meta", "runs", "events", "session", "symbols", "candles", "trades", "positions", "account", "logs",
                      "pnl", "daily", "chart_series"}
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


def test_critical_lines_are_counted_again_over_every_log_line_of_the_file(make_server: MakeServer) -> None:
    server = make_server()
    server.start()
    server.publish({"kind": "log", "level": "critical", "message": "risk limit breached"})
    for i in range(5000):  # past the log lines a new server reads back
        server.publish({"kind": "log", "level": "info", "message": f"tick {i}"})
    server.publish({"kind": "log", "level": "fatal", "message": "out of margin"})
    assert written(server, 5002)
    before = get_state(server)["summary"]["critical"]
    server.stop()
    again = make_server()
    again.start()
    summary = get_state(again)["summary"]
    assert summary["logs"][0]["seq"] == 4803
    assert summary["critical"] == before
    assert [(line["seq"], line["message"]) for line in before["lines"]] == [(1, "risk limit breached"), (5002, "out of margin")]
    assert before["count"] == 2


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

T0 = 1_714_564_800.0  # 2024-05-01T12:00:00Z
ROW_PAYLOADS: list[dict[str, Any]] = [
    {"symbol": "BTC-USD", "price": 64_000.0, "volume": 0.5, "time": T0},
    {"symbol": "BTC-USD", "price": 64_050.0, "time": T0 + 0.5},
    {"symbol": "ETH-USD", "price": 3_000.0},  # no time: its publish time
    {"kind": "trade", "symbol": "BTC-USD", "side": "buy", "qty": 0.5, "price": 64_000.0, "fee": 1.25, "id": "f-17",
     "time": T0 + 1},
    {"kind": "trade", "symbol": "BTC-USD", "side": "sell", "qty": 0.25, "price": 64_100.0, "id": 12345678901234567890,
     "time": T0 + 2},
    {"kind": "trade", "symbol": "ETH-USD", "side": "sell", "qty": 1.0, "price": 3_010.0, "time": T0 + 3},
    {"kind": "position", "symbol": "BTC-USD", "qty": 0.25, "avg_price": 64_000.0, "unrealised_pnl": 25.0, "time": T0 + 2},
    {"kind": "position", "symbol": "ETH-USD", "qty": -1.0, "avg_price": 3_010.0},
    {"kind": "account", "equity": 100_000.0, "balance": 99_000.0, "time": T0 + 2},
    {"kind": "account", "equity": 100_025.0, "realised_pnl": 25.0, "time": T0 + 86_400},
    {"kind": "log", "level": "warning", "message": "order rejected: rate limit ü", "time": T0 + 2},
    {"note": "rebalanced", "time": T0 + 4},
    {"symbol": "BTC-USD", "price": 64_200.0, "volume": 1.5, "time": T0 + 86_400},
]


class Summary:
    """A native summary fed payloads in order (published 0.25 s apart)."""

    def __init__(self) -> None:
        from velmaris.dashboard._stream import Aggregator

        self.aggregator = Aggregator("rows", started_at=T0)
        self.seq = 0

    def feed(self, *payloads: dict[str, Any]) -> Summary:
        for payload in payloads:
            self.seq += 1
            self.aggregator.add(json.dumps(payload).encode(), self.seq, T0 + self.seq * 0.25)
        return self


def comparable(rows: dict[str, Any], *, series: bool) -> dict[str, Any]:
    """A change set without what the file does not keep: the runs (the file
    records its own), the equity series (rebuilt from the account points)
    and, unless ``series``, the symbols' chart series (kept only from a
    clean close to the next start)."""
    rows = json.loads(json.dumps(rows))
    rows.pop("runs")
    rows["session"].pop("equity_series", None)
    rows["session"]["has_equity_series"] = False
    if not series:
        for symbol in rows["symbols"]:
            symbol.update(has_series=False, series={"stride": 1, "skipped": 0, "points": []}, recent=[])
    return rows


def test_the_summarys_rows_go_into_the_file_and_come_back(tmp_path: Path) -> None:
    from velmaris.dashboard._stream import store_rows

    path = tmp_path / database_file_name("rows")
    summary = Summary().feed(*ROW_PAYLOADS)
    everything = summary.aggregator.dump()
    back = store_rows(path, everything)
    assert comparable(back["summary"], series=True) == comparable(everything, series=True)
    assert back["summary"]["runs"] == [{"run": 1, "started_at": back["runs"][0]["started_at"], "has_ended": True,
                                        "ended_at": back["runs"][0]["ended_at"], "first_seq": 1}]
    # As the sqlite3 shell or pandas see them.
    assert read_rows(path, "SELECT symbol, ordinal, first, latest IS NOT NULL FROM symbols ORDER BY ordinal") == [
        ("BTC-USD", 0, 64_000.0, 1), ("ETH-USD", 1, 3_000.0, 1)]
    assert read_rows(path, "SELECT tf, start, volume, has_volume, ticks, buys, sells FROM candles "
                           "WHERE symbol = 'BTC-USD' AND start < ? ORDER BY tf, start", (T0 + 3600,)) == [
        ("1h", 1_714_564_800, 0.5, 1, 2, 1, 1), ("1m", 1_714_564_800, 0.5, 1, 2, 1, 1),
        ("1s", 1_714_564_800, 0.5, 1, 2, 0, 0), ("5m", 1_714_564_800, 0.5, 1, 2, 1, 1)]
    assert read_rows(path, "SELECT trade_id, trade_id_is_number, fee FROM trades ORDER BY seq") == [
        ("f-17", 0, 1.25), ("12345678901234567890", 1, None), (None, 0, None)]
    assert read_rows(path, "SELECT symbol, unrealised_pnl FROM positions ORDER BY ordinal") == [
        ("BTC-USD", 25.0), ("ETH-USD", None)]
    assert read_rows(path, "SELECT balance, realised_pnl FROM account ORDER BY seq") == [(99_000.0, None), (None, 25.0)]
    assert read_rows(path, "SELECT day, equity_close FROM daily ORDER BY day") == [
        ("2024-05-01", 100_000.0), ("2024-05-02", 100_025.0)]
    [(seq, realised, message)] = read_rows(path, "SELECT seq, account_realised, message_payload FROM session")
    assert (seq, realised, json.loads(message)) == (13, 25.0, {"note": "rebalanced", "time": T0 + 4})


@settings(max_examples=40, deadline=None)
@given(st.lists(st.lists(SESSION_PAYLOADS, max_size=10), min_size=1, max_size=6))
def test_batches_of_changes_give_the_file_the_whole_summary(batches: list[list[dict[str, Any]]]) -> None:
    from velmaris.dashboard._stream import store_rows

    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / database_file_name("rows")
        summary = Summary()
        summary.aggregator.track("store", True)
        for batch in batches:
            summary.feed(*batch)
            # Keyed rows replace theirs, appended ones add up.
            back = store_rows(path, summary.aggregator.take_changes("store"))
            assert comparable(back["summary"], series=False) == comparable(summary.aggregator.dump(), series=False)


def test_what_is_read_back_keeps_to_the_summarys_bounds(tmp_path: Path) -> None:
    from velmaris.dashboard._stream import store_rows

    path = tmp_path / database_file_name("rows")
    rows = Summary().feed({"symbol": "BTC-USD", "price": 1.0, "time": T0}).aggregator.dump()
    candle = rows["candles"][0]
    rows["candles"] = [{**candle, "tf": "1s", "start": int(T0) + second} for second in range(2000)]
    rows["logs"] = [{"seq": seq, "time": T0, "level": "info", "message": str(seq)} for seq in range(1, 5102)]
    back = store_rows(path, rows)["summary"]
    assert [c["start"] for c in back["candles"]] == [int(T0) + second for second in range(200, 2000)]  # 30 min of 1s
    assert [line["seq"] for line in back["logs"]] == list(range(102, 5102))  # the last 5000
    assert read_rows(path, "SELECT count(*) FROM candles") == [(2000,)]  # the file keeps them all


def test_retention_by_age_trims_the_growing_tables_only(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    from velmaris.dashboard._stream import store_rows

    log_dir = tmp_path / "logs"
    log_dir.mkdir()
    path = log_dir / database_file_name("rows")
    store_rows(path, Summary().feed(*ROW_PAYLOADS).aggregator.dump())
    time.sleep(1.2)
    monkeypatch.setattr(DashboardServer, "retention_days", 1.0 / 86400)
    server = DashboardServer(bot_id="rows", symbols=[], port=0, log_dir=log_dir)
    server.start()

    def count(table: str) -> int:
        return int(read_rows(path, f"SELECT count(*) FROM {table}")[0][0])

    assert wait_until(lambda: count("trades") == 0)
    assert [count(table) for table in ("candles", "account", "logs")] == [0, 0, 0]
    assert [count(table) for table in ("positions", "symbols", "pnl", "daily", "session")] == [2, 2, 2, 2, 1]
    # The earlier run ended more than a second ago; this one stays.
    assert wait_until(lambda: read_rows(path, "SELECT run FROM runs") == [(2,)])
    assert server.database_status()["state"] == "persisting"
    server.stop()
