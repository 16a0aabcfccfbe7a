"""GET /metrics: the Prometheus text exposition of a running DashboardServer,
read back with prometheus_client's own parser, the bot process's own figures
(process_*) checked against what /proc says of a bot in a child process, and
the summary in /api/state."""

from __future__ import annotations

import http.client
import json
import logging
import os
import subprocess
import sys
import threading
import time
import urllib.request
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

parser = pytest.importorskip("prometheus_client.parser", reason="prometheus_client is not installed")

from server_support import (  # noqa: E402
    TIMEOUT,
    EventStream,
    port_of,
    prometheus_tool,
    request,
    tool_environment,
    wait_until,
)
from velmaris.dashboard._stream import Aggregator  # noqa: E402
from velmaris.dashboard.server import LOGGER_NAME, DashboardServer, package_version  # noqa: E402

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"

LOG_LEVELS = ("debug", "info", "warning", "error", "critical", "other")

Samples = dict[tuple[str, tuple[tuple[str, str], ...]], float]


def parse_families(body: bytes) -> tuple[Samples, dict[str, str]]:
    """Every sample by (name, sorted labels), and each family's type."""
    samples: Samples = {}
    types: dict[str, str] = {}
    for family in parser.text_string_to_metric_families(body.decode("utf-8")):
        types[family.name] = family.type
        for sample in family.samples:
            key = (sample.name, tuple(sorted(sample.labels.items())))
            assert key not in samples, key
            samples[key] = sample.value
    return samples, types


def parse(body: bytes) -> Samples:
    return parse_families(body)[0]


def scrape(server: DashboardServer) -> tuple[Samples, dict[str, str]]:
    status, headers, body = request(server, "GET", "/metrics")
    assert status == 200
    assert headers["Content-Type"] == CONTENT_TYPE
    return parse_families(body)


def labels(bot: str, symbol: str | None = None) -> tuple[tuple[str, str], ...]:
    return (("bot_id", bot),) if symbol is None else (("bot_id", bot), ("symbol", symbol))


def test_metrics_carry_the_values_just_published(
    server: DashboardServer, open_stream: Callable[..., EventStream]
) -> None:
    samples, types = scrape(server)
    bot = labels("test-bot")
    assert samples[("velmaris_dashboard_info", (("bot_id", "test-bot"), ("version", package_version())))] == 1
    assert samples[("velmaris_dashboard_published_total", bot)] == 0
    assert samples[("velmaris_dashboard_last_publish_timestamp_seconds", bot)] == 0
    # Nothing reported yet is not reported as 0.
    for name in ("equity", "balance", "realised_pnl", "unrealised_pnl"):
        assert not any(sample_name == f"velmaris_dashboard_{name}" for sample_name, _ in samples)

    open_stream(server)
    assert wait_until(lambda: server.stream_clients == 1)
    before = time.time()
    for price in (100.0, 97.5, 101.25):
        server.publish({"symbol": "BTC-USD", "price": price})
    server.publish({"symbol": "ETH-USD", "price": 3000})
    server.publish({"kind": "trade", "symbol": "BTC-USD", "side": "buy", "qty": 0.5, "price": 101.0})
    server.publish({"kind": "position", "symbol": "BTC-USD", "qty": 0.5, "avg_price": 101.0, "unrealised_pnl": 0.125})
    server.publish({"kind": "position", "symbol": "ETH-USD", "qty": -2, "avg_price": 3001.0, "unrealised_pnl": 2})
    server.publish({"kind": "position", "symbol": "SOL-USD", "qty": 1, "avg_price": 150.0})
    server.publish({"kind": "account", "equity": 10_000, "balance": 9_000, "realised_pnl": 1})
    server.publish({"kind": "account", "equity": 10_250.75, "balance": 9_500.5, "realised_pnl": -12.5})

    samples, types = scrape(server)
    assert samples[("velmaris_dashboard_published_total", bot)] == 10
    assert samples[("velmaris_dashboard_clients", bot)] == 1
    assert before <= samples[("velmaris_dashboard_last_publish_timestamp_seconds", bot)] <= time.time()
    assert samples[("velmaris_dashboard_symbol_price", labels("test-bot", "BTC-USD"))] == 101.25
    assert samples[("velmaris_dashboard_symbol_price", labels("test-bot", "ETH-USD"))] == 3000
    assert samples[("velmaris_dashboard_symbol_updates_total", labels("test-bot", "BTC-USD"))] == 3
    assert samples[("velmaris_dashboard_position", labels("test-bot", "BTC-USD"))] == 0.5
    assert samples[("velmaris_dashboard_position", labels("test-bot", "ETH-USD"))] == -2
    assert samples[("velmaris_dashboard_trades_total", bot)] == 1
    # The last account payload; the core's own figures: realised as the bot
    # reported it last, unrealised valued at each symbol's last price (a
    # position with no price to value it at adds nothing).
    assert samples[("velmaris_dashboard_equity", bot)] == 10_250.75
    assert samples[("velmaris_dashboard_balance", bot)] == 9_500.5
    assert samples[("velmaris_dashboard_realised_pnl", bot)] == -12.5
    assert samples[("velmaris_dashboard_unrealised_pnl", bot)] == 0.5 * (101.25 - 101) - 2 * (3000 - 3001)
    assert samples[("velmaris_dashboard_drawdown_ratio", bot)] == 0
    assert samples[("velmaris_dashboard_silent_after_seconds", bot)] == 10
    # prometheus_client names a counter's family without its _total.
    for name in ("published", "trades", "symbol_updates", "log_lines", "log_records_dropped"):
        assert types[f"velmaris_dashboard_{name}"] == "counter"
    for name in ("info", "clients", "symbol_price", "position", "equity", "balance", "realised_pnl",
                 "unrealised_pnl", "drawdown_ratio", "max_drawdown_ratio", "last_publish_timestamp_seconds",
                 "publish_age_seconds", "silent_after_seconds"):
        assert types[f"velmaris_dashboard_{name}"] == "gauge"


def test_an_account_without_balance_reports_none_and_the_realised_pnl_the_bot_sent_last(server: DashboardServer) -> None:
    server.publish({"kind": "account", "equity": 5, "balance": 4, "realised_pnl": 3})
    server.publish({"kind": "account", "equity": 6})
    samples, _ = scrape(server)
    bot = labels("test-bot")
    assert samples[("velmaris_dashboard_equity", bot)] == 6
    assert samples[("velmaris_dashboard_realised_pnl", bot)] == 3
    assert not any(name == "velmaris_dashboard_balance" for name, _ in samples)
    # Nothing to value: no unrealised figure.
    assert not any(name == "velmaris_dashboard_unrealised_pnl" for name, _ in samples)


FILLS = [
    {"symbol": "BTC-USD", "price": 100},
    {"kind": "trade", "symbol": "BTC-USD", "side": "buy", "qty": 2, "price": 100, "fee": 0.5},
    {"kind": "trade", "symbol": "BTC-USD", "side": "sell", "qty": 1, "price": 110, "fee": 0.5},
    {"symbol": "BTC-USD", "price": 120},
]
EQUITY = [{"kind": "account", "equity": equity} for equity in (1000, 1200, 900, 1100)]


@pytest.mark.parametrize(
    ("payloads", "expected"),
    [
        # Realised by average cost, net of fees: 1 * (110 - 100) - 1; the
        # open unit valued at the last price: 1 * (120 - 100).
        (FILLS, {"realised_pnl": 9, "unrealised_pnl": 20}),
        # 100 below a peak of 1200 now, 300 below it at worst.
        (EQUITY, {"drawdown_ratio": 100 / 1200, "max_drawdown_ratio": 300 / 1200}),
        (FILLS + EQUITY, {"realised_pnl": 9, "unrealised_pnl": 20, "drawdown_ratio": 100 / 1200,
                          "max_drawdown_ratio": 300 / 1200}),
        ([{"symbol": "BTC-USD", "price": 1}, {"kind": "account", "equity": 0}, {"kind": "account", "equity": -5}], {}),
    ],
)
def test_pnl_and_drawdown_gauges_are_the_figures_the_page_shows(
    payloads: list[dict[str, Any]], expected: dict[str, float]
) -> None:
    aggregator = Aggregator("bot")
    for seq, payload in enumerate(payloads, 1):
        aggregator.add(json.dumps(payload).encode(), seq, 1000.0 + seq)
    samples = parse(aggregator.metrics_text(len(payloads), 0, 1000.0 + len(payloads)))
    names = ("realised_pnl", "unrealised_pnl", "drawdown_ratio", "max_drawdown_ratio")
    found = {name: samples[(f"velmaris_dashboard_{name}", labels("bot"))] for name in names
             if (f"velmaris_dashboard_{name}", labels("bot")) in samples}
    assert found == pytest.approx(expected)
    figures = json.loads(aggregator.state_json())["figures"]
    page = {"realised_pnl": figures["realised"], "unrealised_pnl": figures["unrealised"],
            "drawdown_ratio": (figures["drawdown_pct"] or 0) / 100,
            "max_drawdown_ratio": (figures["max_drawdown_pct"] or 0) / 100}
    assert found == pytest.approx({name: page[name] for name in found})


@pytest.mark.parametrize(("gap", "silent_after"), [(1.0, 10.0), (20.0, 60.0), (2000.0, 3600.0)])
def test_the_silent_threshold_is_the_liveness_rule_of_the_page(gap: float, silent_after: float) -> None:
    aggregator = Aggregator("bot", started_at=0.0)
    for seq in range(1, 11):
        aggregator.add(b'{"symbol": "A", "price": 1}', seq, seq * gap)
    samples = parse(aggregator.metrics_text(10, 0, 10 * gap))
    assert samples[("velmaris_dashboard_silent_after_seconds", labels("bot"))] == silent_after
    assert json.loads(aggregator.liveness_json(10 * gap, 4.0))["silent_after"] == silent_after


def test_publish_age_is_measured_when_scraped(make_server: Callable[..., DashboardServer]) -> None:
    server = make_server()
    started = time.time()
    server.start()
    running = time.time()
    age_key = ("velmaris_dashboard_publish_age_seconds", labels("test-bot"))

    def scrape_age() -> tuple[float, float, float]:
        before = time.time()
        samples, _ = scrape(server)
        return before, samples[age_key], time.time()

    # Nothing published yet: the age of this run of the server.
    time.sleep(0.05)
    before, age, after = scrape_age()
    assert before - running <= age <= after - started and age >= 0.05
    server.publish({"symbol": "BTC-USD", "price": 1})
    published = get_published_at(server)
    time.sleep(0.05)
    first = scrape_age()
    time.sleep(0.05)
    second = scrape_age()
    for before, age, after in (first, second):
        assert before <= published + age <= after
    assert second[1] > first[1]


def get_published_at(server: DashboardServer) -> float:
    _, _, body = request(server, "GET", "/api/state")
    published_at: float = json.loads(body)["last_published_at"]
    return published_at


@pytest.mark.parametrize(
    ("level", "counted_as"),
    [
        ("debug", "debug"),
        ("INFO", "info"),
        ("Warning", "warning"),
        ("warn", "warning"),
        ("error", "error"),
        ("CRITICAL", "critical"),
        ("fatal", "critical"),
        ("notice", "other"),
        ("", "other"),
        ("error " * 10, "other"),
    ],
)
def test_log_lines_are_counted_by_a_fixed_set_of_levels(level: str, counted_as: str) -> None:
    aggregator = Aggregator("bot")
    # More lines than the summary keeps: the count covers every one.
    for seq in range(1, 251):
        aggregator.add(json.dumps({"kind": "log", "level": level, "message": f"line {seq}"}).encode(), seq, 1.0)
    aggregator.add(b'{"kind": "log", "level": "error"}', 251, 1.0)  # no message: not a log line
    samples = parse(aggregator.metrics_text(251, 0, 1.0))
    counts = {dict(key)["level"]: value for (name, key), value in samples.items() if name == "velmaris_dashboard_log_lines_total"}
    assert counts == {name: 250 if name == counted_as else 0 for name in LOG_LEVELS}
    assert len(json.loads(aggregator.state_json())["logs"]) == 200


def test_dropped_log_records_are_counted_by_reason(make_server: Callable[..., DashboardServer]) -> None:
    server = make_server(log_level="debug")
    written = threading.Event()
    release = threading.Event()

    class Blocking(logging.Handler):
        """Holds the server's log thread in its first write, as a stalled disk would."""

        def emit(self, record: logging.LogRecord) -> None:
            if threading.current_thread().name == "velmaris-dashboard-log":
                written.set()
                release.wait(60)

    blocking = Blocking()
    logger = logging.getLogger(LOGGER_NAME)
    # A bot that logs the dashboard's debug records itself: its handler sees them.
    level = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(blocking)
    try:
        server.start()
        request(server, "GET", "/api/state")  # a debug record for the log thread to write
        assert written.wait(TIMEOUT)
        # Every request is a debug record: more than the core's queue holds.
        conn = http.client.HTTPConnection("127.0.0.1", port_of(server), timeout=TIMEOUT)
        for _ in range(1200):
            conn.request("GET", "/api/state", headers={"Host": "127.0.0.1"})
            conn.getresponse().read()
        conn.close()
        server._core.count_unwritten_log_records(3)
        samples, _ = scrape(server)
    finally:
        release.set()
        server.stop()
        logger.removeHandler(blocking)
        logger.setLevel(level)
    dropped = {dict(key)["reason"]: value for (name, key), value in samples.items()
               if name == "velmaris_dashboard_log_records_dropped_total"}
    assert dropped["write_failed"] == 3
    assert dropped["queue_full"] >= 200
    # The log says how many went, counted up to when it could say so.
    [line] = [line for line in server.log_file.read_text(encoding="utf-8").splitlines() if "were dropped" in line]
    assert int(line.split(" log records of the server core were dropped")[0].rsplit(" ", 1)[1]) >= dropped["queue_full"]


def test_promtool_finds_nothing_to_say(make_server: Callable[..., DashboardServer]) -> None:
    promtool = prometheus_tool("promtool")
    server = make_server(bot_id='odd "bot"\\\n é')
    server.start()
    server.publish({"symbol": 'odd"sym\\bol\nname 😀', "price": 1.5})
    server.publish({"symbol": "BTC-USD", "price": 1e300})
    server.publish({"kind": "trade", "symbol": "BTC-USD", "side": "buy", "qty": 1, "price": 2})
    server.publish({"kind": "position", "symbol": "BTC-USD", "qty": -1e-9, "avg_price": 2, "unrealised_pnl": -0.5})
    server.publish({"kind": "account", "equity": 1, "balance": 2, "realised_pnl": 3})
    server.publish({"kind": "log", "level": "error", "message": "x"})
    _, _, body = request(server, "GET", "/metrics")
    result = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True,
                            env=tool_environment(), timeout=TIMEOUT * 2)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")


def test_label_values_survive_quotes_backslashes_newlines_and_unicode(make_server: Callable[..., DashboardServer]) -> None:
    bot_id = 'bot "α"\\1\n'
    symbol = 'odd"sym\\bol\nname 😀'
    server = make_server(bot_id=bot_id)
    server.start()
    server.publish({"symbol": symbol, "price": 1.5})
    samples, _ = scrape(server)
    assert samples[("velmaris_dashboard_symbol_price", labels(bot_id, symbol))] == 1.5


# -- the bot process's own figures ---------------------------------------------------

PROCESS_TYPES = {
    # prometheus_client names a counter's family without its _total.
    "process_cpu_seconds": "counter",
    "process_resident_memory_bytes": "gauge",
    "process_virtual_memory_bytes": "gauge",
    "process_start_time_seconds": "gauge",
    "process_open_fds": "gauge",
    "process_max_fds": "gauge",
}

# A bot of its own: a dashboard, then on each line of its standard input a
# thing to do ("spin SECONDS" of CPU, "hold BYTES" of memory written to,
# "open PIPES"), answered with "done" once done.
PROCESS_BOT = """
import os, sys, time
from velmaris.dashboard.server import DashboardServer
server = DashboardServer(bot_id="process-bot", symbols=[], port=0, log_dir=sys.argv[1])
server.start()
print(server.url, flush=True)
held = []
for line in sys.stdin:
    command, _, argument = line.partition(" ")
    if command == "spin":
        end = time.process_time() + float(argument)
        while time.process_time() < end:
            pass
    elif command == "hold":
        held.append(b"\\x01" * int(argument))
    elif command == "open":
        held.extend(os.pipe() for _ in range(int(argument)))
    print("done", flush=True)
"""


class ProcessBot:
    def __init__(self, log_dir: Path) -> None:
        self.spawned_at = time.time()
        self.process = subprocess.Popen([sys.executable, "-c", PROCESS_BOT, str(log_dir)], text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert self.process.stdout is not None and self.process.stdin is not None
        self.stdin, self.stdout = self.process.stdin, self.process.stdout
        self.url = self.stdout.readline().strip()
        self.serving_at = time.time()
        assert self.url.startswith("http://127.0.0.1:"), self.url

    def do(self, command: str) -> None:
        self.stdin.write(command + "\n")
        self.stdin.flush()
        assert self.stdout.readline() == "done\n"

    def scrape(self) -> dict[str, float]:
        with urllib.request.urlopen(self.url + "metrics", timeout=TIMEOUT) as response:
            samples, types = parse_families(response.read())
        assert {name: types.get(name) for name in PROCESS_TYPES} == PROCESS_TYPES
        return {name: value for (name, labels), value in samples.items()
                if name.startswith("process_") and labels == (("bot_id", "process-bot"),)}

    def proc(self, name: str) -> str:
        return Path(f"/proc/{self.process.pid}/{name}").read_text(encoding="utf-8")

    def status_bytes(self, field: str) -> int:
        [line] = [line for line in self.proc("status").splitlines() if line.startswith(f"{field}:")]
        kilobytes, unit = line.split()[1:]
        assert unit == "kB"
        return int(kilobytes) * 1024

    def open_fds(self) -> int:
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))


@pytest.fixture
def process_bot(tmp_path: Path) -> Iterator[ProcessBot]:
    bot = ProcessBot(tmp_path)
    try:
        yield bot
    finally:
        bot.process.kill()
        bot.process.wait(TIMEOUT)


def close_to(value: float, expected: float, within: float) -> bool:
    return abs(value - expected) <= within


MIB = 1024 * 1024


def test_the_process_series_are_what_proc_says_of_the_bot(process_bot: ProcessBot) -> None:
    fds = process_bot.open_fds()
    memory = [(process_bot.status_bytes("VmRSS"), process_bot.status_bytes("VmSize"))]
    samples = process_bot.scrape()
    # (Serving the scrape may map memory: a thread's first allocation, say.)
    memory.append((process_bot.status_bytes("VmRSS"), process_bot.status_bytes("VmSize")))
    assert set(samples) == {"process_cpu_seconds_total"} | set(PROCESS_TYPES) - {"process_cpu_seconds"}
    for index, name in enumerate(("process_resident_memory_bytes", "process_virtual_memory_bytes")):
        low, high = min(read[index] for read in memory), max(read[index] for read in memory)
        assert low - 4 * MIB <= samples[name] <= high + 4 * MIB, name
    # Its descriptors, and the connection of this scrape (the one of an
    # earlier request may be closing).
    assert fds - 1 <= samples["process_open_fds"] <= fds + 2
    [limit] = [line.split()[3] for line in process_bot.proc("limits").splitlines() if line.startswith("Max open files")]
    assert samples["process_max_fds"] == float(limit)
    # The boot time the kernel gives is in whole seconds.
    assert process_bot.spawned_at - 1.02 <= samples["process_start_time_seconds"] <= process_bot.serving_at + 0.5
    assert 0 < samples["process_cpu_seconds_total"] < time.time() - process_bot.spawned_at + 1


def test_the_process_series_follow_what_the_bot_does_scrape_by_scrape(process_bot: ProcessBot) -> None:
    first, started = process_bot.scrape(), time.monotonic()
    process_bot.do("spin 0.5")
    process_bot.do(f"hold {64 * MIB}")
    process_bot.do("open 40")
    second, elapsed = process_bot.scrape(), time.monotonic() - started
    grown = {name: second[name] - first[name] for name in first}
    # Half a second of CPU time at least, in seconds (its idle threads add little).
    assert 0.5 - 0.02 <= grown["process_cpu_seconds_total"] <= elapsed + 0.25
    assert grown["process_resident_memory_bytes"] >= 60 * MIB
    assert grown["process_virtual_memory_bytes"] >= 60 * MIB
    assert close_to(grown["process_open_fds"], 80, 2)
    assert (grown["process_start_time_seconds"], grown["process_max_fds"]) == (0, 0)
    assert close_to(second["process_resident_memory_bytes"], process_bot.status_bytes("VmRSS"), 8 * MIB)
    third = process_bot.scrape()
    assert third["process_cpu_seconds_total"] >= second["process_cpu_seconds_total"]


def test_head_and_other_methods(server: DashboardServer) -> None:
    server.publish({"symbol": "BTC-USD", "price": 1})
    _, get_headers, body = request(server, "GET", "/metrics")
    status, headers, head_body = request(server, "HEAD", "/metrics")
    assert (status, head_body) == (200, b"")
    # As long as a GET's body, but for the figures measured per request: the publish
    # age, and the process's CPU time, memory and descriptors (a digit or two at most).
    assert headers["Content-Type"] == CONTENT_TYPE
    assert abs(int(headers["Content-Length"]) - len(body)) <= 24
    status, headers, _ = request(server, "POST", "/metrics")
    assert status == 405 and headers["Allow"] == "GET, HEAD"


@pytest.mark.parametrize("host", ["evil.example", "localhost.evil.example:{port}", None])
@pytest.mark.parametrize("method", ["GET", "HEAD"])
def test_metrics_follow_the_host_rule(server: DashboardServer, host: str | None, method: str) -> None:
    server.publish({"symbol": "BTC-USD", "price": 1})
    status, _, body = request(server, method, "/metrics", host=None if host is None else host.format(port=port_of(server)))
    assert status == 403 and b"velmaris_dashboard" not in body


def test_state_carries_the_summary_at_its_own_seq(server: DashboardServer) -> None:
    for n in range(5):
        server.publish({"symbol": "ETH-USD", "price": 10 + n})
    server.publish({"note": "<b>hi</b>"})
    status, _, body = request(server, "GET", "/api/state")
    assert status == 200 and body.isascii()
    state: dict[str, Any] = json.loads(body)
    summary = state["summary"]
    assert summary["seq"] == state["seq"] == 6
    [eth] = summary["symbols"]
    assert (eth["symbol"], eth["updates"], eth["first"], eth["last"], eth["change"]) == ("ETH-USD", 5, 10, 14, 4)
    assert summary["message"]["payload"] == {"note": "<b>hi</b>"}
