"""A bot's session across the ends of its processes, with real processes
and real files: a new process of the same bot and log directory serves the
same session (trades, candles, figures, log, positions, symbols, equity;
runs with the restart); a bot killed at random moments keeps a sound file
that loses none of the trader's record older than a second, and whose
summary is exactly that of the events it holds (a snapshot at most 10 s
old); children it forks leave the parent's file alone, and open it once
the parent has let it go."""

from __future__ import annotations

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path
from typing import Any

from store_support import (
    SYMBOLS,
    TIMEFRAMES,
    documents_of,
    integrity,
    read_rows,
    start_bot,
    stored_events,
)
from test_store import comparable
from velmaris.dashboard._stream import Aggregator, store_rows
from velmaris.dashboard.server import database_file_name

TESTS = Path(__file__).parent
# Keys of a document that are this run's own, not the session's.
THIS_RUNS_OWN = {"instance", "published", "last_published_at", "liveness", "clients"}


def session_part(document: dict[str, Any]) -> dict[str, Any]:
    """A document without what is this run's own (the summary's runs apart)."""
    kept = {key: value for key, value in document.items() if key not in THIS_RUNS_OWN}
    kept["summary"] = {key: value for key, value in document["summary"].items() if key != "runs"}
    return kept


def test_a_new_process_of_the_bot_serves_the_same_session(tmp_path: Path) -> None:
    log_dir = tmp_path / "logs"
    bot, _ = start_bot(log_dir, "restarting", 3000, 3000, "--market", "--report")
    out, err = bot.communicate(timeout=60)
    assert bot.returncode == 0, err
    before = json.loads(out.splitlines()[-1])["documents"]
    again, ready = start_bot(log_dir, "restarting", 0, 1, "--idle", "--wait")
    try:
        after = documents_of(ready["url"])
    finally:
        again.communicate("\n", timeout=30)
    assert again.returncode == 0
    # A session worth the name: every kind of row is there.
    summary = before["summary"]["summary"]
    assert summary["trade_count"] == 150 and len(summary["trades"]) == 150 and len(summary["logs"]) == 150
    assert sorted(row["symbol"] for row in summary["positions"]) == sorted(SYMBOLS)
    assert summary["figures"]["realised"] is not None and summary["figures"]["equity"] is not None
    assert summary["daily"] and summary["message"] and all(before["candles"][f"{s}/1s"]["candles"] for s in SYMBOLS)
    # The same session: documents, candles of every symbol and timeframe.
    for name in ("summary", "state"):
        assert session_part(after[name]) == session_part(before[name]), name
    assert after["candles"] == before["candles"]
    assert len(before["candles"]) == len(SYMBOLS) * len(TIMEFRAMES)
    # This run's own: nothing published yet, and the restart in the runs.
    assert (after["summary"]["published"], after["state"]["published"]) == (0, 0)
    assert after["summary"]["liveness"]["state"] == "waiting"
    [first] = before["summary"]["summary"]["runs"]
    earlier, current = after["summary"]["summary"]["runs"]
    assert earlier == {**first, "ended_at": earlier["ended_at"]} and first["ended_at"] is None
    assert earlier["started_at"] < earlier["ended_at"] <= current["started_at"]
    assert (current["run"], current["first_seq"], current["ended_at"]) == (2, before["state"]["seq"] + 1, None)


def summary_of_copy(path: Path, into: Path) -> dict[str, Any]:
    """What the file's summary reads back as, read from a copy (so that the
    next bot opens the file as the kill left it)."""
    into.mkdir(exist_ok=True)
    copy = into / path.name
    for suffix in ("", "-wal", "-shm"):
        if Path(f"{path}{suffix}").exists():
            shutil.copyfile(f"{path}{suffix}", f"{copy}{suffix}")
    summary: dict[str, Any] = store_rows(copy)["summary"]
    for suffix in ("", "-wal", "-shm"):
        Path(f"{copy}{suffix}").unlink(missing_ok=True)
    return summary


# The trader's record in the file: table, and the kind of market_payload
# (n % 20) each of its rows comes from.
RECORD = {"trades": 4, "account": 14, "logs": 19}
# Snapshot interval of the events and the summary's keyed rows.
SNAPSHOT_SECONDS = 10.0


def snapshot_part(summary: dict[str, Any], snapshot: set[int]) -> dict[str, Any]:
    """A summary read back, as of its last snapshot: the trader's record
    appended since (rows of no stored event) left out, and the sequence
    number, which counts those too."""
    rows = comparable(summary, series=False)
    for table in ("trades", "logs", "equity"):
        rows[table] = [row for row in rows[table] if row["seq"] in snapshot]
    rows["account"] = rows["equity"][-1] if rows["equity"] else None
    rows["session"].pop("seq")
    return rows


def test_a_bot_killed_at_random_moments_loses_at_most_the_last_second(tmp_path: Path) -> None:
    log_dir = tmp_path / "logs"
    path = log_dir / database_file_name("crashing")
    seed = int.from_bytes(os.urandom(4), "little")
    moments = random.Random(seed).sample(range(100, 2200), 20)
    # The summary of every payload the file's events hold (the history is
    # long enough for all), fed as the bots' cores were fed.
    expected = Aggregator("crashing")
    fed = 0
    next_seq = 1
    for kill, moment in enumerate(moments):
        where = f"kill {kill} at {moment} ms (seed {seed})"
        bot, ready = start_bot(log_dir, "crashing", 0, 500, "--market", "--history", "100000")
        publishing_since = time.time()
        # Every run goes on after what the killed one had saved.
        first = ready["first_seq"]
        assert first == next_seq, where
        time.sleep(moment / 1000)
        killed_at = time.time()
        bot.send_signal(signal.SIGKILL)
        bot.wait(timeout=10)
        assert integrity(path) == "ok", where
        # The trader's record of this run: every row from its first on, none
        # missing, and none published more than a second before the kill lost
        # (a row of it comes every 20 ms at most: the first lost one came right after).
        newest = 0.0
        for table, kind in RECORD.items():
            rows = read_rows(path, f"SELECT seq, time FROM {table} WHERE seq >= ? ORDER BY seq", (first,))
            seqs = [seq for seq, _ in rows]
            assert seqs == [seq for seq in range(first, (seqs or [first])[-1] + 1) if (seq - first) % 20 == kind], where
            newest = max([newest, *(at for _, at in rows)])
        if publishing_since < killed_at - 1.0:
            assert newest >= killed_at - 1.0 - 0.025, where
        # The events: each run's from its first on, without holes, as of a
        # snapshot at most SNAPSHOT_SECONDS old (the first comes with the first batch).
        events = stored_events(path)
        this_run = [seq for seq, _ in events if seq >= first]
        assert this_run == list(range(first, first + len(this_run))), where
        if publishing_since < killed_at - 1.0:
            assert this_run and events[-1][1]["time"] >= killed_at - SNAPSHOT_SECONDS - 1.0 - 0.005, where
        # The summary's rows are those of exactly these events (candles,
        # figures, positions, P&L), with the trader's record appended since.
        for seq, published_at, payload in read_rows(
            path, "SELECT seq, published_at, payload FROM events WHERE seq > ? ORDER BY seq", (fed,)
        ):
            expected.add(payload.encode(), seq, published_at)
            fed = seq
        snapshot = {seq for seq, _ in events}
        stored = summary_of_copy(path, tmp_path / "copy")
        assert snapshot_part(stored, snapshot) == snapshot_part(expected.dump(), snapshot), where
        next_seq = 1 + max(row[0] or 0 for table in ("events", *RECORD)
                           for row in read_rows(path, f"SELECT max(seq) FROM {table}"))
        assert stored["session"]["seq"] == next_seq - 1, where
    runs = read_rows(path, "SELECT run, ended_at IS NOT NULL, clean FROM runs ORDER BY run")
    # Each killed run was closed by the next one, as not clean.
    assert runs == [(run, 1, 0) for run in range(1, 20)] + [(20, 0, 0)]
    # Every trade of the events is in the trades table, with those appended after the runs' last snapshots.
    trade_events = {seq for seq, payload in stored_events(path) if payload.get("kind") == "trade"}
    trades = {row[0] for row in read_rows(path, "SELECT seq FROM trades")}
    assert trade_events and trade_events <= trades


FORKING_BOT = """
import json, os, sqlite3, sys, threading, time
sys.path.insert(0, sys.argv[2])
from store_support import SYMBOLS, market_payload, open_file_targets
from velmaris.dashboard.server import DashboardServer

log_dir = sys.argv[1]
server = DashboardServer(bot_id="forking", symbols=list(SYMBOLS), port=0, log_dir=log_dir)
server.start()
database = str(server.database_file)
done = threading.Event()
published = 0

def publish():
    global published
    while not done.is_set():
        server.publish(market_payload(published, time.time()))
        published += 1
        time.sleep(0.0005)

def files():
    # This process's descriptors of the database's files, by suffix.
    return sorted(target[len(database):] for target in open_file_targets("self") if target.startswith(database))

def child(number, report):
    seen = {"files": files(), "status": server.database_status()}
    # SQLite itself works here: a database of the child's own.
    own = sqlite3.connect(os.path.join(log_dir, f"child-{number}.sqlite3"))
    own.execute("CREATE TABLE t (x)")
    own.execute("INSERT INTO t VALUES (1)")
    own.commit()
    own.close()
    # Another dashboard of the bot finds the file in use by the parent.
    seen["other"] = DashboardServer(bot_id="forking", symbols=[], port=0, log_dir=log_dir).database_status()
    # The inherited server serves from the child in memory, never opening the file.
    server.start()
    server.publish({"child": number})
    seen["serving"] = (server.database_status()["state"], files())
    server.stop()
    os.write(report, (json.dumps(seen) + "\\n").encode())
    sys.exit(0)  # an ordinary exit: the interpreter's and the module's exit hooks run

publisher = threading.Thread(target=publish)
publisher.start()
time.sleep(0.3)
for number in range(5):
    reading, report = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reading)
        child(number, report)
    os.close(report)
    with os.fdopen(reading) as pipe:
        seen = json.loads(pipe.readline())
    _, status = os.waitpid(pid, 0)
    print(json.dumps({"child": seen, "exit": os.waitstatus_to_exitcode(status),
                      "written": server.database_status()["written_seq"]}), flush=True)
    time.sleep(0.2)
time.sleep(1.0)  # the parent goes on writing after its children are gone
done.set()
publisher.join()
print(json.dumps({"files": files(), "status": server.database_status(), "published": published, "pid": os.getpid()}),
      flush=True)
server.stop()
"""


def test_forked_children_leave_the_parents_database_alone(tmp_path: Path) -> None:
    log_dir = tmp_path / "logs"
    script = tmp_path / "forking.py"
    script.write_text(textwrap.dedent(FORKING_BOT), encoding="utf-8")
    result = subprocess.run([sys.executable, str(script), str(log_dir), str(TESTS)], capture_output=True, text=True,
                            timeout=60, stdin=subprocess.DEVNULL)
    assert result.returncode == 0, result.stderr
    *children, parent = (json.loads(line) for line in result.stdout.splitlines())
    assert len(children) == 5
    for report in children:
        seen = report["child"]
        assert report["exit"] == 0
        # No descriptor of the parent's files in the child, nor a writer: the file stays the parent's.
        assert seen["files"] == [] and seen["status"]["state"] == "off"
        assert "is this process's parent's: a forked child" in seen["status"]["warning"]
        assert seen["other"]["state"] == "failed"
        assert f"in use by another live dashboard of this bot (process {parent['pid']})" in seen["other"]["warning"]
        assert seen["serving"] == ["off", []]
    # The parent kept its files and went on writing while and after its children ran and ended.
    assert parent["files"] == ["", "-shm", "-wal", ".lock"]
    assert parent["status"]["state"] == "persisting"
    assert [report["written"] for report in children] == sorted(report["written"] for report in children)
    path = log_dir / database_file_name("forking")
    assert integrity(path) == "ok"
    seqs = [seq for seq, _ in stored_events(path)]
    assert seqs[-1] == parent["published"] > children[-1]["written"]
    assert not any("child" in payload for _, payload in stored_events(path))
    assert read_rows(path, "SELECT run, clean FROM runs") == [(1, 1)]


CHILD_OPENING_BOT = """
import json, os, select, sys, time
from velmaris.dashboard.server import DashboardServer

log_dir = sys.argv[1]

def dashboard(payload):
    # A dashboard of the bot's own: how long making and starting it took, and what became of the file.
    began = time.monotonic()
    server = DashboardServer(bot_id="opening", symbols=[], port=0, log_dir=log_dir)
    server.start()
    took = time.monotonic() - began
    state = server.database_status()
    server.publish(payload)
    server.stop()
    closed = server.database_status()
    return {"seconds": took, "state": state["state"], "warning": state["warning"],
            "closed": [closed["state"], closed["warning"], closed["written_seq"]]}

def receive(fd):
    # The other process's next line, with a generous deadline.
    ready, _, _ = select.select([fd], [], [], 30)
    if not ready:
        raise SystemExit("no word within 30 s")
    return json.loads(os.read(fd, 65536).decode())

def send(fd, value):
    os.write(fd, (json.dumps(value) + "\\n").encode())

parent = DashboardServer(bot_id="opening", symbols=[], port=0, log_dir=log_dir)
parent.start()
parent.publish({"by": "parent"})
to_child, from_parent = os.pipe()
from_child, to_parent = os.pipe()
pid = os.fork()
if pid == 0:
    # Forked while the parent's dashboard holds the file: refused at once, then the file once it is let go.
    began = time.monotonic()
    refused = DashboardServer(bot_id="opening", symbols=[], port=0, log_dir=log_dir).database_status()
    send(to_parent, {"seconds": time.monotonic() - began, "state": refused["state"], "warning": refused["warning"]})
    receive(to_child)
    send(to_parent, dashboard({"by": "child forked while the parent ran"}))
    os._exit(0)
refused = receive(from_child)
parent.stop()
send(from_parent, "closed")
opened = receive(from_child)
os.waitpid(pid, 0)
pid = os.fork()
if pid == 0:
    # Forked after the parent's close, the parent alive.
    send(to_parent, dashboard({"by": "child forked after the parent's close"}))
    os._exit(0)
after = receive(from_child)
os.waitpid(pid, 0)
print(json.dumps({"pid": os.getpid(), "refused": refused, "opened": opened, "after": after}), flush=True)
"""


def test_a_forked_child_opens_the_file_once_the_parent_lets_it_go(tmp_path: Path) -> None:
    # The child's SQLite inherits the parent's record of the file's locks: the child's own open must forget it
    # first, or it waits for locks nobody will release (10 s), then fails (SQLITE_PROTOCOL).
    log_dir = tmp_path / "logs"
    script = tmp_path / "opening.py"
    script.write_text(textwrap.dedent(CHILD_OPENING_BOT), encoding="utf-8")
    result = subprocess.run(
        [sys.executable, str(script), str(log_dir)],
        capture_output=True,
        text=True,
        timeout=120,
        stdin=subprocess.DEVNULL,
    )
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    print("seconds:", {key: report[key]["seconds"] for key in ("refused", "opened", "after")})
    refused = report["refused"]
    assert refused["state"] == "failed"
    assert f"in use by another live dashboard of this bot (process {report['pid']})" in refused["warning"]
    for child in (report["opened"], report["after"]):
        assert [child["state"], child["warning"]] == ["persisting", None], child
        assert child["closed"][:2] == ["closed", None]
    # A later reader finds each child's payload after the parent's, in one sequence, each run closed cleanly.
    path = log_dir / database_file_name("opening")
    assert integrity(path) == "ok"
    assert stored_events(path) == [
        (1, {"by": "parent"}),
        (2, {"by": "child forked while the parent ran"}),
        (3, {"by": "child forked after the parent's close"}),
    ]
    assert [report["opened"]["closed"][2], report["after"]["closed"][2]] == [2, 3]
    assert read_rows(path, "SELECT run, clean FROM runs ORDER BY run") == [(1, 1), (2, 1), (3, 1)]
