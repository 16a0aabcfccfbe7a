"""The session database's phases of bench/bot_cost.py, all with the demo's
market (``RandomWalkMarket`` of the demo, ``python -m velmaris.dashboard``, the mix
bench/market_bot.py publishes): price ticks over its 3 symbols with volume,
2 trades/s (each with the position it leaves and a log line), 1 warning/s
and 0.2 errors/s, and every half second the open positions and the account.

* persistence: two servers up at once, each with stream clients, one with
  the database off and one with it on; the bot publishes the market into
  one or the other in alternate segments, so that adjacent segments' ratios
  cancel a shared machine's drift. The writer thread's CPU, and what it
  writes (``wchar``: bytes it hands to write(); ``write_bytes``: bytes it
  sends towards storage), come from its /proc task files.
* growth: a market at 1000 ticks/s published faster than real time (dated
  as the market runs), the file's bytes in use and rows before and after,
  scaled to an hour of market.
* read-back: a file holding a long session (``hours`` of market), made by
  publishing it faster than real time with 4 ticks per symbol and second
  (the trades, log lines, account points and positions of the real market,
  and the same candle rows: one per symbol, timeframe and bucket; only the
  events table, bounded at the history's 1000 payloads, and the candles'
  tick counts differ from a 1000 ticks/s market), then the time a new
  DashboardServer of the bot takes to be made from it, and to start.
"""

from __future__ import annotations

import gc
import json
import random
import sqlite3
import statistics
import time
import urllib.request
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from cost_bot import LoopResult, bot_loop, make_server, note, port_of, thread_cpu_seconds, written_bytes
from cost_readers import Readers

TABLES = ("events", "candles", "trades", "positions", "account", "logs", "symbols", "pnl", "daily")
WRITER = "velmaris-store"
TRADES_PER_SECOND, WARNINGS_PER_SECOND, ERRORS_PER_SECOND = 2.0, 1.0, 0.2
ACCOUNT_EVERY_SECONDS = 0.5


def market(ticks_per_second: float, seed: int = 19) -> Iterator[tuple[float, dict[str, Any]]]:
    """The demo's market at ``ticks_per_second`` price ticks over its symbols:
    (market seconds since its start, payload), endlessly."""
    import velmaris.dashboard._demo_market as demo

    symbols = list(demo.DEFAULT_SYMBOLS)
    market_ticks_per_second = ticks_per_second / len(symbols)  # a market tick moves every symbol once
    demo.TRADE_CHANCE = TRADES_PER_SECOND / ticks_per_second
    demo.WARNING_CHANCE = WARNINGS_PER_SECOND / market_ticks_per_second
    demo.ERROR_CHANCE = ERRORS_PER_SECOND / market_ticks_per_second
    walk = demo.RandomWalkMarket(symbols, random.Random(seed))
    account_every = max(1, round(market_ticks_per_second * ACCOUNT_EVERY_SECONDS))
    ticks = 0
    while True:
        at = ticks / market_ticks_per_second
        for payload in walk.tick():
            yield at, payload
        ticks += 1
        if ticks % account_every == 0:
            for payload in (*walk.positions(), walk.account()):
                yield at, payload


def market_payloads(count: int) -> list[dict[str, Any]]:
    """``count`` payloads of the market at 1000 ticks/s, undated (the bot
    dates each as it publishes it)."""
    payloads = []
    for _, payload in market(1000.0):
        payload.pop("time", None)
        payloads.append(payload)
        if len(payloads) == count:
            return payloads
    raise AssertionError("the market never ends")


def thread_io(name: str) -> dict[str, int]:
    """``wchar`` and ``write_bytes`` of this process's threads called ``name``."""
    totals = {"wchar": 0, "write_bytes": 0}
    for task in Path("/proc/self/task").iterdir():
        try:
            if (task / "comm").read_text(encoding="ascii").strip() != name:
                continue
            lines = (task / "io").read_text(encoding="ascii").splitlines()
        except OSError:
            continue
        for line in lines:
            key, _, value = line.partition(":")
            if key in totals:
                totals[key] += int(value)
    return totals


def database_bytes(database: Path) -> int:
    """The database file and its write-ahead log."""
    return sum(path.stat().st_size for path in database.parent.glob(database.name + "*") if path.suffix != ".lock")


def in_use(database: Path) -> dict[str, Any]:
    """Bytes in use (pages in use times the page size) and rows per table, read-only."""
    connection = sqlite3.connect(f"file:{database}?mode=ro", uri=True)
    try:
        pages, free, size = (connection.execute(f"PRAGMA {name}").fetchone()[0]
                             for name in ("page_count", "freelist_count", "page_size"))
        rows = {table: connection.execute(f"SELECT count(*) FROM {table}").fetchone()[0] for table in TABLES}
    finally:
        connection.close()
    return {"bytes": (pages - free) * size, "rows": rows}


def measure_persistence(clients: int, rate: float, seconds: float, log_dir: str) -> dict[str, Any]:
    """Two servers up at once, each with ``clients`` streams, one with the
    session database off and one with it on; the bot publishes the market
    into one or the other in alternate segments (``seconds`` in all each)."""
    segment = min(1.0, seconds / 4)
    servers = {mode: make_server(str(Path(log_dir) / f"persistence-{mode}"), persistence=mode == "on")
               for mode in ("off", "on")}
    payloads = market_payloads(20_000)
    loops: dict[str, list[LoopResult]] = {"off": [], "on": []}
    # Each server gets the market from where its last segment left it.
    offsets = {"off": 0, "on": 0}
    ratios = []
    try:
        readers = {mode: Readers(port_of(server), clients) for mode, server in servers.items()}
        note(f"persistence off and on: {sum(r.connected for r in readers.values())} streams connected")
        cpu_before, io_before, process_before = thread_cpu_seconds(WRITER), thread_io(WRITER), written_bytes()
        for round_no in range(max(2, round(seconds / segment))):
            order = ("off", "on") if round_no % 2 == 0 else ("on", "off")  # neither order is favoured
            for mode in order:
                loop = bot_loop(segment, rate, servers[mode].publish, first_n=offsets[mode], market=payloads)
                offsets[mode] += loop.published
                loops[mode].append(loop)
            ratios.append(loops["on"][-1].rate / loops["off"][-1].rate)
        time.sleep(1.0)  # the last batch is written
        writer_cpu = thread_cpu_seconds(WRITER) - cpu_before
        io_after = thread_io(WRITER)
        process_bytes = written_bytes() - process_before
        for reader in readers.values():
            reader.finish()
        status = servers["on"].database_status()
        database = servers["on"].database_file
        file_bytes = database_bytes(database)
        rows = in_use(database)
    finally:
        for server in servers.values():
            server.stop()

    def figures(mode: str) -> dict[str, Any]:
        results = loops[mode]
        return {
            "iterations_per_s": statistics.median(r.rate for r in results),
            "pauses_over_1ms": sum(r.pauses for r in results),
            "longest_pause_ms": max(r.longest_pause_ms for r in results),
            "publish_median_us": statistics.median(ns for r in results for ns in r.publish_ns) / 1000,
            "publish_share": statistics.mean(r.publish_share for r in results),
            "preempted": sum(r.preempted for r in results),
            "published": sum(r.published for r in results),
        }

    on_seconds = segment * len(loops["on"])
    persisted = max(1, int(status["events"]))
    # Per payload stored, as an hour of publishing at `rate`.
    per_hour = rate * 3600 / persisted
    return {
        "clients": clients,
        "rate": rate,
        "seconds": on_seconds,
        "segment": segment,
        "off": figures("off"),
        "on": figures("on"),
        "throughput_ratio": statistics.median(ratios),
        "writer_cpu_share": writer_cpu / on_seconds,
        "batches": int(status["batches"]),
        "refused": int(status["refused"]),
        "slowest_batch_ms": float(status["slowest_batch"]) * 1000,
        "write_seconds": float(status["write_seconds"]),
        "events_written": int(status["events"]),
        "database_bytes": file_bytes,
        "rows": rows["rows"],
        "writer_wchar_per_hour": (io_after["wchar"] - io_before["wchar"]) * per_hour,
        "writer_write_bytes_per_hour": (io_after["write_bytes"] - io_before["write_bytes"]) * per_hour,
        "process_write_bytes_per_hour": process_bytes * per_hour,
    }


def publish_market(server: Any, seconds: float, ticks_per_second: float, started: float) -> int:
    """``seconds`` of market published as fast as the core takes it (about
    40,000 payloads/s), dated from ``started`` on; the payloads published."""
    published = 0
    for at, payload in market(ticks_per_second):
        if at >= seconds:
            break
        payload["time"] = started + at
        server.publish(payload)
        published += 1
        if published % 2000 == 0:
            time.sleep(0.05)  # the core takes every payload before the next 2000 come
    return published


def wait_written(server: Any, timeout: float = 300.0) -> int:
    """Waits until the writer has written all that was published; the
    payloads the summary took (all of them, unless the core fell behind)."""
    seq = server._core.runs[-1]["last_seq"]
    deadline = time.monotonic() + timeout
    while server.database_status()["written_seq"] < seq:
        if time.monotonic() > deadline:
            raise RuntimeError(f"the writer did not reach seq {seq}: {server.database_status()}")
        time.sleep(0.05)
    with urllib.request.urlopen(server.url + "api/summary", timeout=30) as answer:
        return int(json.load(answer)["summary"]["payloads"])


def measure_growth(market_seconds: float, log_dir: str) -> dict[str, Any]:
    """The session database's growth per hour of a market at 1000 ticks/s."""
    server = make_server(str(Path(log_dir) / "growth"), persistence=True)
    database = server.database_file
    started = time.time() - market_seconds - 60
    try:
        # The events table fills to the history's bound first: it grows no further.
        warm = publish_market(server, 10.0, 1000.0, started - 10)
        wait_written(server)
        before = in_use(database)
        published = publish_market(server, market_seconds, 1000.0, started)
        taken = wait_written(server)
        after = in_use(database)
    finally:
        server.stop()
    scale = 3600 / market_seconds
    return {
        "market_seconds": market_seconds,
        "payloads_per_hour": published * scale,
        # Payloads the core let go before the summary took them (none, unless it fell behind).
        "missed": warm + published - taken,
        "bytes_per_hour": (after["bytes"] - before["bytes"]) * scale,
        "rows_per_hour": {table: (after["rows"][table] - before["rows"][table]) * scale for table in TABLES},
        "bytes_at_end": after["bytes"],
    }


def measure_readback(hours: float, log_dir: str, repeats: int = 3) -> dict[str, Any]:
    """A file holding ``hours`` of market, then the time a new server of
    the bot takes to be made from it (and to start), against one made with
    no file yet."""
    from velmaris.dashboard.server import DashboardServer

    directory = Path(log_dir) / "readback"
    server = make_server(str(directory), persistence=True, bot_id="bench-long")
    database = server.database_file
    made = time.monotonic()
    try:
        published = publish_market(server, hours * 3600, 12.0, time.time() - hours * 3600 - 60)
        taken = wait_written(server)
        lost = [line for line in (directory / "dashboard.log").read_text(encoding="utf-8").splitlines()
                if "session database" in line]
    finally:
        server.stop()
    note(f"read-back: {hours:g} h of market written in {time.monotonic() - made:.0f} s")
    del server
    gc.collect()
    size, rows = database_bytes(database), in_use(database)

    def timed(bot_id: str, where: Path) -> tuple[float, float]:
        began = time.perf_counter()
        again = DashboardServer(bot_id=bot_id, symbols=[], host="127.0.0.1", port=0, log_level="warning",
                                log_dir=where)
        constructed = time.perf_counter()
        again.start()
        started = time.perf_counter()
        again.stop()
        return constructed - began, started - constructed

    made_s, start_s = zip(*(timed("bench-long", directory) for _ in range(repeats)), strict=True)
    fresh = [timed(f"bench-fresh-{n}", Path(log_dir) / f"fresh-{n}")[0] for n in range(repeats)]
    connection = sqlite3.connect(f"file:{database}?mode=ro", uri=True)
    began = time.perf_counter()
    verdict = connection.execute("PRAGMA quick_check").fetchone()[0]
    quick_check_s = time.perf_counter() - began
    connection.close()
    return {
        "hours": hours,
        "payloads": published,
        "missed": published - taken,
        "warnings": lost,
        "file_bytes": size,
        "rows": rows["rows"],
        "construct_s": statistics.median(made_s),
        "construct_max_s": max(made_s),
        "start_s": statistics.median(start_s),
        "construct_fresh_s": statistics.median(fresh),
        "quick_check_s": quick_check_s,
        "quick_check": verdict,
    }
