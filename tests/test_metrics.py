"""GET /metrics: the Prometheus text exposition of a running DashboardServer,
read back with prometheus_client's own parser, and the summary in /api/state."""

from __future__ import annotations

import json
import time
from collections.abc import Callable
from typing import Any

import pytest

parser = pytest.importorskip("prometheus_client.parser", reason="prometheus_client is not installed")

from server_support import EventStream, port_of, request, wait_until  # noqa: E402
from velmaris.dashboard.server import DashboardServer  # noqa: E402

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"

Samples = dict[tuple[str, tuple[tuple[str, str], ...]], float]


def scrape(server: DashboardServer) -> tuple[Samples, dict[str, str]]:
    """Every sample by (name, sorted labels), and each family's type."""
    status, headers, body = request(server, "GET", "/metrics")
    assert status == 200
    assert headers["Content-Type"] == CONTENT_TYPE
    samples: Samples = {}
    types: dict[str, str] = {}
    for family in parser.text_string_to_metric_families(body.decode("utf-8")):
        types[family.name] = family.type
        for sample in family.samples:
            key = (sample.name, tuple(sorted(sample.labels.items())))
            assert key not in samples, key
            samples[key] = sample.value
    return samples, types


def labels(bot: str, symbol: str | None = None) -> tuple[tuple[str, str], ...]:
    return (("bot_id", bot),) if symbol is None else (("bot_id", bot), ("symbol", symbol))


def test_metrics_carry_the_values_just_published(
    server: DashboardServer, open_stream: Callable[..., EventStream]
) -> None:
    samples, types = scrape(server)
    bot = labels("test-bot")
    assert samples[("velmaris_dashboard_published_total", bot)] == 0
    assert samples[("velmaris_dashboard_last_publish_timestamp_seconds", bot)] == 0
    assert not any(name == "velmaris_dashboard_equity" for name, _ in samples)

    open_stream(server)
    assert wait_until(lambda: server.stream_clients == 1)
    before = time.time()
    for price in (100.0, 97.5, 101.25):
        server.publish({"symbol": "BTC-USD", "price": price})
    server.publish({"symbol": "ETH-USD", "price": 3000})
    server.publish({"kind": "trade", "symbol": "BTC-USD", "side": "buy", "qty": 0.5, "price": 101.0})
    server.publish({"kind": "position", "symbol": "BTC-USD", "qty": 0.5, "avg_price": 101.0})
    server.publish({"kind": "position", "symbol": "ETH-USD", "qty": -2, "avg_price": 3001.0})
    server.publish({"kind": "account", "equity": 10_250.75})

    samples, types = scrape(server)
    assert samples[("velmaris_dashboard_published_total", bot)] == 8
    assert samples[("velmaris_dashboard_clients", bot)] == 1
    assert before <= samples[("velmaris_dashboard_last_publish_timestamp_seconds", bot)] <= time.time()
    assert samples[("velmaris_dashboard_symbol_price", labels("test-bot", "BTC-USD"))] == 101.25
    assert samples[("velmaris_dashboard_symbol_price", labels("test-bot", "ETH-USD"))] == 3000
    assert samples[("velmaris_dashboard_symbol_updates", labels("test-bot", "BTC-USD"))] == 3
    assert samples[("velmaris_dashboard_position", labels("test-bot", "BTC-USD"))] == 0.5
    assert samples[("velmaris_dashboard_position", labels("test-bot", "ETH-USD"))] == -2
    assert samples[("velmaris_dashboard_equity", bot)] == 10_250.75
    assert samples[("velmaris_dashboard_trades_total", bot)] == 1
    assert types["velmaris_dashboard_published"] == "counter"
    for name in ("clients", "symbol_price", "symbol_updates", "position", "equity", "last_publish_timestamp_seconds"):
        assert types[f"velmaris_dashboard_{name}"] == "gauge"


def test_label_values_survive_quotes_backslashes_newlines_and_unicode(make_server: Callable[..., DashboardServer]) -> None:
    bot_id = 'bot "α"\\1\n'
    symbol = 'odd"sym\\bol\nname 😀'
    server = make_server(bot_id=bot_id)
    server.start()
    server.publish({"symbol": symbol, "price": 1.5})
    samples, _ = scrape(server)
    assert samples[("velmaris_dashboard_symbol_price", labels(bot_id, symbol))] == 1.5


def test_head_and_other_methods(server: DashboardServer) -> None:
    server.publish({"symbol": "BTC-USD", "price": 1})
    _, get_headers, body = request(server, "GET", "/metrics")
    status, headers, head_body = request(server, "HEAD", "/metrics")
    assert (status, head_body) == (200, b"")
    assert headers["Content-Type"] == CONTENT_TYPE and headers["Content-Length"] == str(len(body))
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
