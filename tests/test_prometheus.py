"""A real Prometheus (Debian's package) scraping a fleet of three dashboards on
127.0.0.1 every second: the demo as a subprocess, a steady bot and a bot in
trouble in this process. Its HTTP API must give back what each bot published,
every query of the shipped Grafana board (docs/grafana/velmaris-fleet.json)
must return data, and the shipped alerting rules (docs/grafana/velmaris-alerts.yml,
loaded into this Prometheus) must fire for the bot in trouble."""

from __future__ import annotations

import importlib.metadata
import itertools
import json
import re
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest

from server_support import DemoProcess, port_of, prometheus_tool, running_demo, tool_environment
from velmaris.dashboard.server import DashboardServer

ROOT = Path(__file__).resolve().parents[1]
BOARD = ROOT / "docs" / "grafana" / "velmaris-fleet.json"
ALERTS = ROOT / "docs" / "grafana" / "velmaris-alerts.yml"
ALERTMANAGER_EXAMPLE = ROOT / "docs" / "grafana" / "velmaris-alertmanager.yml"
# The job name the documented scrape config and the alerting rules use.
JOB = "velmaris"
DEMO_BOT = "velmaris-demo"
# A wait on Prometheus: scrapes and rule evaluations come every second, so
# anything not there after this long is not coming.
PROMETHEUS_WAIT = 20.0
# What the board's variables and Grafana's own are replaced with.
GRAFANA_VALUES = {"job": JOB, "bot": ".*", "__range": "1h", "__rate_interval": "1m", "__interval": "1s"}

pytestmark = pytest.mark.skipif(
    not BOARD.exists(), reason="the checkout's docs/grafana is not here (the suite was copied to test a package)"
)

Result = list[dict[str, Any]]


class Prometheus:
    """A Prometheus server of its own: a temporary config and storage, a free port."""

    def __init__(self, binary: str, workdir: Path, targets: list[int]) -> None:
        config = {
            "global": {"scrape_interval": "1s", "scrape_timeout": "1s", "evaluation_interval": "1s"},
            "rule_files": [str(ALERTS)],
            "scrape_configs": [
                {"job_name": JOB, "static_configs": [{"targets": [f"127.0.0.1:{port}" for port in targets]}]}
            ],
        }
        config_file = workdir / "prometheus.yml"
        config_file.write_text(json.dumps(config), encoding="utf-8")  # JSON is YAML
        self.log = workdir / "prometheus.log"
        # A port that was free a moment ago; another process may take it first.
        for _ in range(3):
            self.port = free_port()
            with self.log.open("wb") as log:
                self.process = subprocess.Popen(
                    [
                        binary,
                        f"--config.file={config_file}",
                        f"--storage.tsdb.path={workdir / 'data'}",
                        f"--web.listen-address=127.0.0.1:{self.port}",
                    ],
                    stdout=log,
                    stderr=subprocess.STDOUT,
                    env=tool_environment(),
                )
            if self._became_ready():
                return
            self.stop()
            if "address already in use" not in self.log.read_text(errors="replace"):
                break
        raise AssertionError(f"Prometheus did not start:\n{self.log.read_text(errors='replace')[-3000:]}")

    def _became_ready(self) -> bool:
        deadline = time.monotonic() + PROMETHEUS_WAIT
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/-/ready", timeout=2) as response:
                    if response.status == 200:
                        return True
            except (urllib.error.URLError, ConnectionError):
                pass
            time.sleep(0.1)
        return False

    def api(self, path: str, **params: str) -> Any:
        url = f"http://127.0.0.1:{self.port}/api/v1/{path}?{urllib.parse.urlencode(params)}"
        try:
            with urllib.request.urlopen(url, timeout=5) as response:
                answer = json.loads(response.read())
        except urllib.error.HTTPError as exc:
            raise AssertionError(f"{path} {params}: {exc.read().decode(errors='replace')}") from None
        assert answer["status"] == "success", answer
        return answer["data"]

    def query(self, expr: str) -> Result:
        data = self.api("query", query=expr)
        assert data["resultType"] == "vector", (expr, data)
        result: Result = data["result"]
        return result

    def wait_for(self, what: str, found: Callable[[], Any]) -> Any:
        deadline = time.monotonic() + PROMETHEUS_WAIT
        while True:
            value = found()
            if value:
                return value
            assert time.monotonic() < deadline, f"timed out waiting for {what}"
            time.sleep(0.2)

    def wait_for_data(self, what: str, expr: str, bots: set[str] | frozenset[str] = frozenset()) -> Result:
        """The result of ``expr`` once it has data (a series for each of ``bots``)."""

        def data() -> Result:
            result = self.query(expr)
            return result if bots <= {series["metric"].get("bot_id") for series in result} else []

        result: Result = self.wait_for(what, data)
        return result

    def values(self, expr: str) -> dict[str, float]:
        """Each series' value, by bot_id."""
        return {series["metric"].get("bot_id", ""): float(series["value"][1]) for series in self.query(expr)}

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port: int = probe.getsockname()[1]
        return port


@dataclass
class Fleet:
    prometheus: Prometheus
    demo: DemoProcess
    demo_port: int
    steady: DashboardServer
    troubled: DashboardServer
    troubled_port: int


# The steady bot keeps publishing (plain payloads, which only count as
# published) so that it never goes silent; the troubled one publishes once
# and goes quiet until its trouble starts.
STEADY_BEAT_SECONDS = 0.5


def publish_steadily(server: DashboardServer, stop: threading.Event) -> None:
    beat = 0
    while not stop.wait(STEADY_BEAT_SECONDS):
        beat += 1
        server.publish({"beat": beat})


STEADY_PAYLOADS: list[dict[str, Any]] = [
    {"symbol": "ETH-USD", "price": 3000.5},
    {"kind": "trade", "symbol": "ETH-USD", "side": "buy", "qty": 2, "price": 2990},
    {"kind": "position", "symbol": "ETH-USD", "qty": 2, "avg_price": 2990, "unrealised_pnl": 21},
    {"kind": "position", "symbol": "BTC-USD", "qty": -0.1, "avg_price": 64000, "unrealised_pnl": -4.5},
    {"kind": "account", "equity": 25_000.5, "balance": 19_000, "realised_pnl": 12.25},
    {"kind": "log", "level": "info", "message": "started"},
    {"kind": "log", "level": "warning", "message": "slow exchange"},
]


@pytest.fixture(scope="module")
def fleet(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Fleet]:
    binary = prometheus_tool("prometheus")
    workdir = tmp_path_factory.mktemp("prometheus")
    servers = [
        DashboardServer(bot_id=bot, symbols=["ETH-USD"], port=0, log_dir=workdir / bot)
        for bot in ("steady-bot", "troubled-bot")
    ]
    steady, troubled = servers
    stop_beats = threading.Event()
    beats = threading.Thread(target=publish_steadily, args=(steady, stop_beats), daemon=True)
    with running_demo(["--port", "0"], workdir) as demo:
        prometheus = None
        try:
            _, demo_port = demo.wait_for_url()
            for server in servers:
                server.start()
            for payload in STEADY_PAYLOADS:
                steady.publish(payload)
            beats.start()
            troubled.publish({"kind": "account", "equity": 1000, "balance": 1000, "realised_pnl": 0})
            prometheus = Prometheus(binary, workdir, [demo_port, port_of(steady), port_of(troubled)])
            yield Fleet(prometheus, demo, demo_port, steady, troubled, port_of(troubled))
        finally:
            stop_beats.set()
            if beats.is_alive():
                beats.join(10)
            if prometheus is not None:
                prometheus.stop()
            for server in servers:
                server.stop()


def test_prometheus_finds_each_bot_with_the_values_it_published(fleet: Fleet) -> None:
    prometheus = fleet.prometheus
    prometheus.wait_for("every bot's info metric", lambda: len(prometheus.query("velmaris_dashboard_info")) == 3)
    info = {series["metric"]["bot_id"]: series for series in prometheus.query("velmaris_dashboard_info")}
    version = importlib.metadata.version("velmaris-dashboard")
    ports = {DEMO_BOT: fleet.demo_port, "steady-bot": port_of(fleet.steady), "troubled-bot": fleet.troubled_port}
    assert {bot: (series["metric"], series["value"][1]) for bot, series in info.items()} == {
        bot: (
            {"__name__": "velmaris_dashboard_info", "bot_id": bot, "version": version, "job": JOB,
             "instance": f"127.0.0.1:{port}"},
            "1",
        )
        for bot, port in ports.items()
    }

    # The dashboard's own figures: realised as the bot reported it, the
    # ETH position valued at ETH's last price (BTC has none to value it at),
    # no drawdown from a single equity, the shortest silent threshold.
    steady = {
        "equity": 25_000.5,
        "balance": 19_000,
        "realised_pnl": 12.25,
        "unrealised_pnl": 2 * (3000.5 - 2990),
        "drawdown_ratio": 0,
        "silent_after_seconds": 10,
        "trades_total": 1,
        'symbol_price{symbol="ETH-USD"}': 3000.5,
        'symbol_updates_total{symbol="ETH-USD"}': 1,
        'position{symbol="BTC-USD"}': -0.1,
        'log_lines_total{level="warning"}': 1,
        'log_lines_total{level="error"}': 0,
        'log_records_dropped_total{reason="queue_full"}': 0,
    }
    for name, value in steady.items():
        expr = f"velmaris_dashboard_{name}"
        expr = expr.replace("{", '{bot_id="steady-bot",') if "{" in expr else expr + '{bot_id="steady-bot"}'
        [series] = prometheus.wait_for_data(expr, expr)
        assert float(series["value"][1]) == value, expr
    age = prometheus.values('velmaris_dashboard_publish_age_seconds{bot_id="steady-bot"}')["steady-bot"]
    assert 0 < age < 10
    # Its payloads and the beats published since, up to the moment asked.
    published = prometheus.values('velmaris_dashboard_published_total{bot_id="steady-bot"}')["steady-bot"]
    assert len(STEADY_PAYLOADS) < published <= fleet.steady.published

    # The demo publishes all the time: a scrape that began after one read of
    # its count, and was queried before the next, saw a count between the two.
    def demo_published() -> int:
        with urllib.request.urlopen(f"http://127.0.0.1:{fleet.demo_port}/api/state", timeout=5) as response:
            published: int = json.loads(response.read())["published"]
            return published

    before, asked = demo_published(), time.time()
    selector = f'velmaris_dashboard_published_total{{bot_id="{DEMO_BOT}"}}'
    scraped = prometheus.wait_for(
        "a scrape of the demo after its count was read",
        lambda: prometheus.values(f"{selector} and on () (timestamp({selector}) > {asked})"),
    )[DEMO_BOT]
    after = demo_published()
    assert before <= scraped <= after


def test_every_metric_prometheus_scraped_is_documented_with_its_type(fleet: Fleet) -> None:
    text = (ROOT / "docs" / "metrics.md").read_text(encoding="utf-8")
    section = text[text.index("## Metrics\n") : text.index("## Watching many bots\n")]
    families = r"(?:velmaris_dashboard|process)_\w+"
    documented = dict(re.findall(rf"^\| `({families})(?:\{{\w+\}})?` \| (\w+) \|", section, re.MULTILINE))
    assert len(documented) >= 21

    def scraped() -> dict[str, str]:
        metadata = fleet.prometheus.api("metadata")
        found = {name: entries[0]["type"] for name, entries in metadata.items() if re.fullmatch(families, name)}
        return found if len(found) >= len(documented) else {}

    assert fleet.prometheus.wait_for("the metadata of every family", scraped) == documented


# -- the board ------------------------------------------------------------------------


def board_queries(board: dict[str, Any]) -> list[tuple[str, str]]:
    """(where, PromQL) of every panel target of the board."""
    queries = []
    for panel in board["panels"]:
        assert panel["type"] == "row" or panel["datasource"] == {"type": "prometheus", "uid": "${datasource}"}, panel["title"]
        for target in panel.get("targets", []):
            assert target["datasource"] == panel["datasource"]
            queries.append((f"{panel['title']} {target['refId']}", target["expr"]))
    return queries


def with_grafana_values(expr: str, board: dict[str, Any]) -> str:
    values = dict(GRAFANA_VALUES)
    for variable in board["templating"]["list"]:
        if variable["type"] == "custom":
            values[variable["name"]] = variable["current"]["value"]
    substituted = re.sub(r"\$\{?(\w+)\}?", lambda match: values[match.group(1)], expr)
    return substituted


def test_every_query_of_the_board_returns_data(fleet: Fleet) -> None:
    board = json.loads(BOARD.read_text(encoding="utf-8"))
    assert board["uid"] == "velmaris-fleet" and board["id"] is None
    prometheus = fleet.prometheus
    queries = board_queries(board)
    assert len(queries) >= 20
    for where, expr in queries:
        promql = with_grafana_values(expr, board)
        # Rates and increases need two scrapes of each bot.
        bots = {DEMO_BOT, "steady-bot"} if re.match(r"\w+ by \(bot_id\b", expr) else set()
        prometheus.wait_for_data(f"data for {where}: {promql}", promql, bots)

    # The variables list what Prometheus has: the job, then its bots.
    variables = {v["name"]: v for v in board["templating"]["list"]}
    assert variables["datasource"]["query"] == "prometheus"
    for name, expected in (("job", {JOB}), ("bot", {DEMO_BOT, "steady-bot"})):
        match = re.fullmatch(r"label_values\((.+), (\w+)\)", variables[name]["query"]["query"])
        assert match is not None, variables[name]
        selector, label = with_grafana_values(match.group(1), board), match.group(2)
        assert expected <= set(prometheus.api(f"label/{label}/values", **{"match[]": selector}))

    # One row per bot: every query of the table is grouped by bot_id, and
    # the state column tells the bots apart.
    [table] = [panel for panel in board["panels"] if panel["type"] == "table"]
    assert all(re.match(r"(max|sum) by \(bot_id\b", target["expr"]) for target in table["targets"])
    assert [t["refId"] for t in table["targets"]] == list("ABCDEFGHI")
    state = with_grafana_values(table["targets"][0]["expr"], board)
    assert prometheus.values(state)["steady-bot"] == 0  # running: published within its threshold


def grown_between_scrapes(prometheus: Prometheus, selector: str, at: int) -> dict[str, float]:
    """What each bot's counter grew by, scrape by scrape, over the hour before
    ``at`` (a drop, a restart's fresh count, counting from 0), from the raw samples."""
    data = prometheus.api("query", query=f"{selector}[1h]", time=str(at))
    grown: dict[str, float] = {}
    for series in data["result"]:
        values = [float(value) for _, value in series["values"]]
        bot = series["metric"]["bot_id"]
        grown[bot] = grown.get(bot, 0.0) + sum(b - a if b >= a else b for a, b in itertools.pairwise(values))
    return grown


def test_the_fleet_totals_are_whole_counts_of_what_the_bots_did(fleet: Fleet) -> None:
    board = json.loads(BOARD.read_text(encoding="utf-8"))
    prometheus = fleet.prometheus
    totals = {panel["title"]: panel["targets"][0]["expr"] for panel in board["panels"] if panel["type"] == "stat"}
    [table] = [panel for panel in board["panels"] if panel["type"] == "table"]
    errors_by_bot = table["targets"][8]["expr"]
    selected = '{job="velmaris", bot_id="steady-bot"}'
    before = prometheus.values(f"velmaris_dashboard_trades_total{selected}")["steady-bot"]
    for n in range(3):
        fleet.steady.publish({"kind": "trade", "symbol": "ETH-USD", "side": "sell", "qty": 0.5, "price": 3001 + n})
    fleet.steady.publish({"kind": "log", "level": "critical", "message": "margin call (test)"})
    prometheus.wait_for("the steady bot's trades and critical line", lambda: prometheus.values(
        f"velmaris_dashboard_trades_total{selected} == {before + 3}") and prometheus.values(
        'velmaris_dashboard_log_lines_total{job="velmaris", bot_id="steady-bot", level="critical"} > 0'))
    # At a whole second (the last step of the board's per-interval sums),
    # once every scrape begun by then has been stored (a scrape times out
    # after a second).
    at = int(time.time()) + 1
    time.sleep(max(0.0, at + 1.5 - time.time()))

    def at_once(expr: str) -> dict[str, float]:
        result = prometheus.api("query", query=with_grafana_values(expr, board), time=str(at))["result"]
        return {series["metric"].get("bot_id", ""): float(series["value"][1]) for series in result}

    trades = grown_between_scrapes(prometheus, 'velmaris_dashboard_trades_total{job="velmaris"}', at)
    errors = grown_between_scrapes(prometheus, 'velmaris_dashboard_log_lines_total{job="velmaris", level=~"error|critical"}', at)
    assert trades["steady-bot"] >= 3 and errors["steady-bot"] >= 1
    assert at_once(totals["Trades"]) == {"": sum(trades.values())}
    assert at_once(totals["Error log lines"]) == {"": sum(errors.values())}
    assert at_once(errors_by_bot) == errors


# -- the alerting rules ----------------------------------------------------------------


def active_alerts(prometheus: Prometheus) -> dict[str, dict[str, float]]:
    """Alert name -> {bot_id (else instance): value} of every pending or firing alert."""
    alerts: dict[str, dict[str, float]] = {}
    for alert in prometheus.api("alerts")["alerts"]:
        labels = alert["labels"]
        alerts.setdefault(labels["alertname"], {})[labels.get("bot_id", labels.get("instance", ""))] = float(alert["value"])
    return alerts


def test_the_alerting_rules_fire_for_the_bot_in_trouble(fleet: Fleet) -> None:
    check = subprocess.run([prometheus_tool("promtool"), "check", "rules", str(ALERTS)], capture_output=True,
                           env=tool_environment(), timeout=30)
    assert check.returncode == 0, check.stdout + check.stderr
    prometheus = fleet.prometheus
    troubled = fleet.troubled
    # Its counters and equity were scraped before the trouble starts.
    prometheus.wait_for(
        "the troubled bot's first samples",
        lambda: prometheus.values('velmaris_dashboard_log_lines_total{bot_id="troubled-bot", level="error"}')
        and prometheus.values('velmaris_dashboard_equity{bot_id="troubled-bot"}'),
    )

    def evaluated_rules() -> list[dict[str, Any]]:
        [group] = prometheus.api("rules")["groups"]
        rules: list[dict[str, Any]] = group["rules"]
        return rules if all(rule["health"] == "ok" for rule in rules) else []

    rules = prometheus.wait_for("every rule evaluated without error", evaluated_rules)
    alerts = {rule["name"]: rule["query"] for rule in rules if rule["type"] == "alerting"}

    # Quiet since its first payload, past its own threshold (10 s for a bot
    # with no usual gap yet): silent, on the board as in the alerts, while
    # the bots that keep publishing are not.
    silent = prometheus.wait_for(
        "the troubled bot's silence", lambda: active_alerts(prometheus).get("VelmarisBotSilent", {}).get("troubled-bot")
    )
    assert silent > 10
    assert not {DEMO_BOT, "steady-bot"} & set(active_alerts(prometheus).get("VelmarisBotSilent", {}))
    board = json.loads(BOARD.read_text(encoding="utf-8"))
    [table] = [panel for panel in board["panels"] if panel["type"] == "table"]
    state_expr = with_grafana_values(table["targets"][0]["expr"], board)
    assert prometheus.values(state_expr)["troubled-bot"] == 1

    troubled.publish({"kind": "account", "equity": 700, "balance": 650, "realised_pnl": -300})
    troubled.publish({"kind": "log", "level": "error", "message": "order rejected"})
    troubled._core.count_unwritten_log_records(2)
    expected = {"VelmarisBotErrors", "VelmarisBotDrawdown", "VelmarisDashboardLogRecordsDropped"}

    def troubled_alerts() -> dict[str, dict[str, float]]:
        now = active_alerts(prometheus)
        return now if expected <= {name for name, bots in now.items() if "troubled-bot" in bots} else {}

    active = prometheus.wait_for("the troubled bot's alerts", troubled_alerts)
    assert active["VelmarisBotDrawdown"]["troubled-bot"] == pytest.approx(0.3)

    troubled.stop()
    instance = f"127.0.0.1:{fleet.troubled_port}"

    def stopped_alerts() -> bool:
        now = active_alerts(prometheus)
        return "troubled-bot" in now.get("VelmarisBotAbsent", {}) and instance in now.get("VelmarisTargetDown", {})

    prometheus.wait_for("the stopped bot's alerts", stopped_alerts)
    # The board shows it as not scraped, the others as running, and still
    # with the instance and version it was last scraped with.
    state = prometheus.values(state_expr)
    assert (state["troubled-bot"], state["steady-bot"], state[DEMO_BOT]) == (2, 0, 0)
    [identity] = [series["metric"] for series in prometheus.query(with_grafana_values(table["targets"][2]["expr"], board))
                  if series["metric"]["bot_id"] == "troubled-bot"]
    assert identity == {"bot_id": "troubled-bot", "instance": instance,
                        "version": importlib.metadata.version("velmaris-dashboard")}
    fired = {"VelmarisBotSilent", "VelmarisBotAbsent", "VelmarisTargetDown"} | expected
    assert set(alerts) == fired

    # The example's inhibition holds back the target's alert for the bot's,
    # and nothing else.
    source, target, equal = inhibit_rule()
    now = [alert["labels"] for alert in prometheus.api("alerts")["alerts"]]
    inhibited = [labels for labels in now if labels_match(labels, target) and any(
        labels_match(other, source) and all(other.get(name) == labels.get(name) for name in equal)
        for other in now)]
    assert [(labels["alertname"], labels["instance"]) for labels in inhibited] == [("VelmarisTargetDown", instance)]
    assert all(labels["alertname"] == "VelmarisTargetDown" for labels in now if labels_match(labels, target))


def inhibit_rule() -> tuple[dict[str, str], dict[str, str], list[str]]:
    """The source matchers, target matchers and equal labels of the example's one inhibit rule."""
    text = ALERTMANAGER_EXAMPLE.read_text(encoding="utf-8")
    [(source, target, equal)] = re.findall(
        r"^  - source_matchers: \[(.*)\]\n    target_matchers: \[(.*)\]\n    equal: \[(.*)\]$", text, re.MULTILINE)

    def matchers(text: str) -> dict[str, str]:
        found = dict(re.findall(r"'(\w+)=\"([^\"]*)\"'", text))
        assert found and len(found) == text.count("="), text
        return found

    return matchers(source), matchers(target), [name.strip() for name in equal.split(",")]


def labels_match(labels: dict[str, str], matchers: dict[str, str]) -> bool:
    return all(labels.get(name) == value for name, value in matchers.items())


def test_the_alertmanager_example_is_a_configuration_amtool_accepts() -> None:
    amtool = prometheus_tool("amtool", "prometheus-alertmanager")
    check = subprocess.run([amtool, "check-config", str(ALERTMANAGER_EXAMPLE)], capture_output=True,
                           env=tool_environment(), timeout=30)
    assert check.returncode == 0, check.stdout + check.stderr
    assert b"1 inhibit rules" in check.stdout

