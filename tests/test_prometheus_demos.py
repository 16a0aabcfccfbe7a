"""Two demos, told apart by their ``--bot-id``, scraped by one real Prometheus
(Debian's package, as in test_prometheus.py): two rows of the fleet board's
bot table (docs/grafana/velmaris-fleet.json, read as it is now), and the one
that stops is the one the shipped alerting rules report absent."""

from __future__ import annotations

import json
import signal
from pathlib import Path

import pytest

from server_support import prometheus_tool, running_demo
from test_prometheus import BOARD, Prometheus, active_alerts, with_grafana_values

pytestmark = pytest.mark.skipif(
    not BOARD.exists(), reason="the checkout's docs/grafana is not here (the suite was copied to test a package)"
)


def test_two_demos_with_their_own_bot_ids_are_two_rows_of_the_board(tmp_path: Path) -> None:
    board = json.loads(BOARD.read_text(encoding="utf-8"))
    [table] = [panel for panel in board["panels"] if panel["type"] == "table"]
    state_expr = with_grafana_values(table["targets"][0]["expr"], board)
    # Side by side in one directory, as a newcomer would start them.
    with running_demo(["--port", "0", "--bot-id", "demo-a"], tmp_path) as first, \
            running_demo(["--port", "0", "--bot-id", "demo-b"], tmp_path) as second:
        ports = [first.wait_for_url()[1], second.wait_for_url()[1]]
        prometheus = Prometheus(prometheus_tool("prometheus"), tmp_path, ports)
        try:
            def rows_are(expected: dict[str, float]) -> bool:
                return prometheus.values(state_expr) == expected

            # Both running: a row each (state 0), not one row for both.
            prometheus.wait_for("a row per demo", lambda: rows_are({"demo-a": 0, "demo-b": 0}))
            second.process.send_signal(signal.SIGTERM)
            assert second.finish() == 143
            # The stopped one: not scraped (state 2), and absent for the alerting rules.
            prometheus.wait_for("the stopped demo's row", lambda: rows_are({"demo-a": 0, "demo-b": 2}))
            prometheus.wait_for(
                "the stopped demo reported absent",
                lambda: "demo-b" in active_alerts(prometheus).get("VelmarisBotAbsent", {}),
            )
            assert "demo-a" not in active_alerts(prometheus).get("VelmarisBotAbsent", {})
        finally:
            prometheus.stop()
