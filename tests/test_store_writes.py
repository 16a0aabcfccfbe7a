"""How the session database is written: new files get small pages; a file
of the first layout (made by the version-1 schema text, 4 KiB pages, as
earlier releases made them) is written on as it is and reads back; what
waits for a snapshot (the events, the summary's keyed rows) reaches the
file once the bot goes quiet, and the trader's record while it goes on
publishing."""

from __future__ import annotations

import re
import sqlite3
import threading
import time
from pathlib import Path

import pytest

from server_support import MakeServer, eventually, get_state
from store_support import integrity, read_rows, stored_events, written
from velmaris.dashboard.server import database_file_name

SCHEMA_SOURCE = Path(__file__).resolve().parent.parent / "src" / "stream" / "store" / "schema.cpp"
APPLICATION_ID = 0x564D4442
SNAPSHOT_SECONDS = 10.0  # the events' and keyed rows' snapshot interval


def version_1_schema() -> str:
    """The version-1 migration's SQL, as the source holds it."""
    text = SCHEMA_SOURCE.read_text(encoding="utf-8")
    found = re.search(r'kVersion1 = R"sql\((.*?)\)sql"', text, re.S)
    assert found, "schema.cpp holds the version-1 migration"
    return found.group(1)


def make_version_1_file(path: Path) -> None:
    """A file as an earlier release left it after a clean close: one run, a
    trade, a log line, an account point and its events."""
    path.parent.mkdir(parents=True, exist_ok=True)
    connection = sqlite3.connect(path)
    connection.executescript("PRAGMA page_size = 4096; PRAGMA auto_vacuum = INCREMENTAL;")
    connection.execute("PRAGMA journal_mode = WAL")
    connection.executescript(version_1_schema())
    now = time.time() - 60
    connection.executescript(
        f"PRAGMA user_version = 1; PRAGMA application_id = {APPLICATION_ID};"
        f"INSERT INTO runs VALUES (1, {now}, {now + 1}, {now + 1}, 1, 3, 3, 1);"
        "INSERT INTO meta VALUES ('last_seq', '3');"
        f'INSERT INTO events VALUES (1, {now}, 1, \'{{"kind":"trade","symbol":"BTC-USD","side":"buy","qty":1,"price":100}}\');'
        f'INSERT INTO events VALUES (2, {now}, 1, \'{{"kind":"log","level":"info","message":"old"}}\');'
        f'INSERT INTO events VALUES (3, {now}, 1, \'{{"kind":"account","equity":1000}}\');'
        f"INSERT INTO trades VALUES (1, {now}, 'BTC-USD', 'buy', 1, 100, NULL, NULL, 0, {now});"
        f"INSERT INTO logs VALUES (2, {now}, 'info', 'old', {now});"
        f"INSERT INTO account VALUES (3, {now}, 1000, NULL, NULL, {now});"
    )
    connection.commit()
    connection.close()


def test_new_files_have_small_pages(make_server: MakeServer) -> None:
    server = make_server()
    server.start()
    server.publish({"symbol": "BTC-USD", "price": 1.0})
    assert written(server, 1)
    assert server.database_file is not None
    assert read_rows(server.database_file, "PRAGMA page_size") == [(1024,)]


@pytest.mark.skipif(
    not SCHEMA_SOURCE.exists(), reason="the checkout's sources are not here (the suite was copied to test a package)"
)
def test_a_file_of_the_first_layout_is_written_on_and_read_back(make_server: MakeServer, tmp_path: Path) -> None:
    log_dir = tmp_path / "logs"
    path = log_dir / database_file_name("test-bot")
    make_version_1_file(path)
    server = make_server()
    server.start()
    summary = get_state(server)["summary"]
    assert [trade["seq"] for trade in summary["trades"]] == [1] and summary["logs"][0]["message"] == "old"
    server.publish({"kind": "trade", "symbol": "BTC-USD", "side": "sell", "qty": 1, "price": 110})
    server.publish({"kind": "log", "level": "warning", "message": "new"})
    server.stop()
    assert integrity(path) == "ok"
    assert read_rows(path, "PRAGMA page_size") == [(4096,)]
    assert read_rows(path, "PRAGMA user_version") == [(1,)]
    assert read_rows(path, "SELECT seq, side FROM trades ORDER BY seq") == [(1, "buy"), (4, "sell")]
    assert read_rows(path, "SELECT run, first_seq, last_seq, clean FROM runs ORDER BY run") == [
        (1, 1, 3, 1),
        (2, 4, 5, 1),
    ]
    assert [seq for seq, _ in stored_events(path)] == [1, 2, 3, 4, 5]
    again = make_server()
    again.start()
    back = get_state(again)["summary"]
    assert [trade["seq"] for trade in back["trades"]] == [1, 4]
    assert [line["message"] for line in back["logs"]] == ["old", "new"]


def test_the_trader_record_is_written_while_the_rest_waits_for_quiet(make_server: MakeServer) -> None:
    server = make_server()
    server.start()
    path = server.database_file
    assert path is not None
    stop = threading.Event()

    def ticks() -> None:
        n = 0
        while not stop.is_set():
            server.publish({"symbol": "BTC-USD", "price": 100.0 + n % 7})
            n += 1
            time.sleep(0.002)

    publisher = threading.Thread(target=ticks)
    publisher.start()
    try:
        eventually(lambda: server.database_status()["written_seq"], lambda seq: seq > 0, "the first snapshot")
        server.publish({"kind": "trade", "symbol": "BTC-USD", "side": "buy", "qty": 1, "price": 100})
        # The trade reaches its table while the ticks go on: within the
        # second the record promises, well before the next snapshot is due.
        [(trade_seq,)] = eventually(
            lambda: read_rows(path, "SELECT seq FROM trades"),
            bool,
            "the trade in the file",
            timeout=SNAPSHOT_SECONDS / 2,
        )
    finally:
        stop.set()
        publisher.join()
    last = get_state(server)["seq"]
    # Quiet now: the events and the keyed rows follow.
    assert written(server, last)
    assert read_rows(path, "SELECT max(seq) FROM events") == [(last,)]
    assert read_rows(path, "SELECT seq, payloads FROM session") == [(last, last)]
    assert read_rows(path, "SELECT updates FROM symbols WHERE symbol = 'BTC-USD'") == [(last - 1,)]
    assert trade_seq < last
