"""The page's document and its live feed over a real server: /api/summary,
/api/summary/events (a snapshot, coalesced deltas, beats; a slow client gets
a fresh snapshot, never a gap), /api/candles and the CSV exports, with the
Host and token rules every route follows."""

from __future__ import annotations

import copy
import csv
import io
import json
import socket
import time
from datetime import datetime
from typing import Any

import pytest

from server_support import TIMEOUT, MakeServer, SummaryStream, port_of, request, wait_until
from summary_merge import apply_delta
from velmaris.dashboard.server import DashboardServer

T0 = 1_700_000_000.0


def get_json(server: DashboardServer, path: str) -> dict[str, Any]:
    status, headers, body = request(server, "GET", path)
    assert status == 200 and headers["Content-Type"] == "application/json"
    document: dict[str, Any] = json.loads(body)
    return document


def without_age(document: dict[str, Any]) -> dict[str, Any]:
    """The document less what depends on when it was written."""
    copied = copy.deepcopy(document)
    copied["liveness"].pop("publish_age")
    return copied


def publish_session(server: DashboardServer, rounds: int, symbols: int = 3, pad: str = "") -> None:
    for n in range(rounds):
        for index in range(symbols):
            server.publish({"symbol": f"S{index}", "price": 100 + (n * 7 + index) % 13, "time": T0 + n * 0.3,
                            "volume": n % 4, "pad": pad})
        server.publish({"kind": "trade", "symbol": "S0", "side": "buy" if n % 2 else "sell", "qty": 1 + n % 3,
                        "price": 100 + n % 5, "fee": 0.1, "time": T0 + n * 0.3})
        if n % 3 == 0:
            server.publish({"kind": "account", "equity": 1000 + n, "time": T0 + n * 0.3})
            server.publish({"kind": "position", "symbol": "S1", "qty": n % 4 - 2, "avg_price": 101})
            server.publish({"kind": "log", "level": "info", "message": f"round {n}"})


def test_a_snapshot_then_deltas_reproduce_the_summary_document(server: DashboardServer) -> None:
    server.publish({"symbol": "S0", "price": 99, "time": T0 - 1})
    stream = SummaryStream(server)
    try:
        seq, page = stream.until("snapshot")
        assert seq == page["seq"] == 1 and page["clients"] == 1
        assert "history" not in page and "latest" not in page and "series" not in page["summary"]["symbols"][0]
        for _ in range(5):
            publish_session(server, 20)
            time.sleep(0.05)  # a few fan-outs
        deltas = 0
        while page["seq"] < server.published:
            seq, delta = stream.until("summary")
            assert seq == delta["seq"]
            deltas += apply_delta(page, delta)
        assert deltas >= 2
        assert without_age(page) == without_age(get_json(server, "/api/summary"))
        assert page["summary"]["figures"]["trades"] == 100 and page["summary"]["positions"][0]["mark"] is not None
    finally:
        stream.close()


def test_a_steady_publisher_gets_coalesced_deltas_and_the_last_is_not_held_back(server: DashboardServer) -> None:
    stream = SummaryStream(server)
    try:
        stream.until("snapshot")
        began = time.monotonic()
        for n in range(200):  # about a second of ticks, every 5 ms
            server.publish({"symbol": f"S{n % 3}", "price": 100 + n % 7, "time": T0 + n * 0.005})
            time.sleep(0.005)
        window = time.monotonic() - began
        last = server.published
        deltas = 0
        while True:
            seq, delta = stream.until("summary")
            deltas += 1
            if seq == last:  # sent though nothing was published after it
                break
        # At most one delta per 100 ms (with one at each end of the window).
        assert 2 <= deltas <= window / 0.1 + 2, (deltas, window)
        symbols = [row["symbol"] for row in delta["summary"].get("symbols", [])]
        assert len(symbols) == len(set(symbols)) and set(symbols) <= {"S0", "S1", "S2"}  # each changed row once
    finally:
        stream.close()


def test_a_client_that_falls_behind_gets_a_fresh_snapshot_not_a_gap(make_server: MakeServer,
                                                                     monkeypatch: pytest.MonkeyPatch) -> None:
    # One delta queued beyond what the socket holds is one too many.
    monkeypatch.setattr(DashboardServer, "queue_events", 1)
    server = make_server(log_level="info")
    server.start()
    pad = "p" * 3800  # every tick row of a delta carries its payload: deltas of ~250 kB
    with socket.socket() as stuck:
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        stuck.settimeout(TIMEOUT)
        stuck.connect(("127.0.0.1", port_of(server)))
        stuck.sendall(b"GET /api/summary/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert wait_until(lambda: server.stream_clients == 1)
        # Until the server says it replaced the client's queue (the kernel's
        # buffers take a few megabytes first).
        for _ in range(300):
            publish_session(server, 1, symbols=64, pad=pad)
            time.sleep(0.03)
            if "gets a fresh snapshot" in server.log_file.read_text(encoding="utf-8"):
                break
        final = server.published
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)  # now read it all quickly
        received = b""
        last = b"\nid: %d\n" % final
        while last not in received or b"\n\n" not in received[received.index(last) :]:
            chunk = stuck.recv(1 << 20)
            assert chunk, "the stream ended"
            received += chunk
    blocks = [block for block in received.split(b"\r\n\r\n", 1)[1].decode().split("\n\n") if "data: " in block]
    events = []
    for block in blocks:
        fields = dict(line.split(": ", 1) for line in block.splitlines())
        events.append((fields["event"], json.loads(fields["data"])))
    kinds = [kind for kind, _ in events]
    assert kinds[0] == "snapshot" and kinds.count("snapshot") >= 2, kinds
    page: dict[str, Any] = {}
    for kind, data in events:
        if kind == "snapshot":
            assert not page or data["seq"] >= page["seq"]
            page = data
        elif kind == "summary":
            apply_delta(page, data)  # asserts that nothing between was missed
    assert page["seq"] == final
    assert without_age(page) == without_age(get_json(server, "/api/summary")) | {"clients": 1}


def test_beats_carry_the_liveness_and_come_at_once_when_it_changes(server: DashboardServer) -> None:
    server.heartbeat_interval = 0.2
    stream = SummaryStream(server, timeout=15)
    try:
        _, snapshot = stream.until("snapshot")
        assert snapshot["liveness"]["state"] == "waiting"
        kind, seq, beat = stream.next()
        assert (kind, seq) == ("beat", None)
        assert beat == {"seq": 0, "published": 0, "clients": 1, "liveness": beat["liveness"]}
        assert beat["liveness"]["state"] == "waiting" and beat["liveness"]["heartbeat"] == 0.2
        server.publish({"symbol": "S0", "price": 1})
        _, delta = stream.until("summary")
        assert delta["liveness"]["state"] == "live" and delta["liveness"]["silent_after"] == 10
        server.heartbeat_interval = 60.0
        published = time.monotonic()
        beat = stream.until("beat")[1]
        assert beat["liveness"]["state"] == "silent" and beat["liveness"]["publish_age"] > 10
        assert time.monotonic() - published < 15  # the change, not a heartbeat
    finally:
        stream.close()


def test_the_heartbeat_is_four_seconds_unless_set(make_server: MakeServer) -> None:
    server = make_server()
    assert server.heartbeat_interval == 4.0
    server.start()
    assert get_json(server, "/api/state")["liveness"]["heartbeat"] == 4.0


def test_candles_over_http(server: DashboardServer) -> None:
    for n in range(5):
        server.publish({"symbol": "BTC/USD", "price": 10 + n, "time": T0 + n})
    server.publish({"kind": "trade", "symbol": "BTC/USD", "side": "buy", "qty": 1, "price": 11, "time": T0 + 1.5})
    document = get_json(server, "/api/candles?symbol=BTC%2FUSD&tf=1s&since=1700000001&limit=2")
    assert document["candles"] == [[T0 + 1, 11, 11, 11, 11, 1, 1, 1, 0], [T0 + 2, 12, 12, 12, 12, 1, 1, 0, 0]]
    assert [t["time"] for t in document["trades"]] == [T0 + 1.5]
    assert get_json(server, "/api/candles?symbol=BTC%2FUSD")["tf"] == "1m"
    assert get_json(server, "/api/candles?symbol=nope&tf=1h")["candles"] == []
    state = get_json(server, "/api/state")
    assert state["summary"]["candles"]["symbols"]["BTC/USD"]["1s"] == get_json(
        server, "/api/candles?symbol=BTC%2FUSD&tf=1s")["candles"]


@pytest.mark.parametrize(
    "target",
    ["/api/candles", "/api/candles?tf=1m", "/api/candles?symbol=A&tf=2m", "/api/candles?symbol=A&since=x",
     "/api/candles?symbol=A&since=inf", "/api/candles?symbol=A&limit=0", "/api/candles?symbol=A&limit=-1",
     "/api/candles.csv?tf=1s"],
)
def test_bad_candle_queries_are_400(server: DashboardServer, target: str) -> None:
    assert request(server, "GET", target)[0] == 400


def read_csv(server: DashboardServer, path: str, filename: str) -> list[dict[str, str]]:
    status, headers, body = request(server, "GET", path)
    assert status == 200 and headers["Content-Type"] == "text/csv; charset=utf-8; header=present"
    assert headers["Content-Disposition"] == f'attachment; filename="{filename}"'
    text = body.decode("utf-8")
    assert text.endswith("\r\n") and text.index("\n") == text.index("\r\n") + 1  # CRLF line ends
    return list(csv.DictReader(io.StringIO(text, newline="")))


def seconds_of(text: str) -> float:
    assert text.endswith("Z") and len(text) == 24, text
    return datetime.fromisoformat(text).timestamp()


HOSTILE_TEXT = ["=HYPERLINK(\"http://x\")", "+1+1", "-2", "@SUM(A1)", "\tlead", "\rlead", "plain, with \"quotes\"\nand a line"]


def test_csv_exports_read_back_equal_the_state(make_server: MakeServer) -> None:
    server = make_server(bot_id="my bot/1")
    server.start()
    for n, text in enumerate(HOSTILE_TEXT):
        server.publish({"symbol": "A", "price": -1.5 - n, "time": T0 + n, "volume": 2})
        server.publish({"kind": "trade", "symbol": text, "side": "sell", "qty": 0.5, "price": -3.25, "fee": -0.1,
                        "id": text if n % 2 else -n, "time": T0 + n + 0.1234})
        server.publish({"kind": "log", "level": "warning", "message": text, "time": T0 + n})
        server.publish({"kind": "account", "equity": 1000 - n, "balance": -5 if n % 2 else None, "time": T0 + n})
    summary = get_json(server, "/api/state")["summary"]

    trades = read_csv(server, "/api/trades.csv", "velmaris-my_bot_1-trades.csv")
    assert [row["symbol"] for row in trades] == ["'" + t if t[0] in "=+-@\t\r" else t for t in HOSTILE_TEXT]
    for row, trade in zip(trades, summary["trades"], strict=True):
        assert int(row["seq"]) == trade["seq"] and seconds_of(row["time"]) == pytest.approx(trade["time"], abs=5e-4)
        assert (float(row["qty"]), float(row["price"]), float(row["fee"])) == (trade["qty"], trade["price"], trade["fee"])
        assert row["side"] == trade["side"]
        assert row["id"] == (str(trade["id"]) if isinstance(trade["id"], int) else trades_text(trade["id"]))

    logs = read_csv(server, "/api/log.csv", "velmaris-my_bot_1-log.csv")
    assert [(int(r["seq"]), r["level"]) for r in logs] == [(line["seq"], line["level"]) for line in summary["logs"]]
    assert [r["message"] for r in logs] == [trades_text(line["message"]) for line in summary["logs"]]

    equity = read_csv(server, "/api/equity.csv", "velmaris-my_bot_1-equity.csv")
    assert [(seconds_of(r["time"]), float(r["equity"])) for r in equity] == [tuple(p) for p in summary["equity"]["points"]]
    assert [r["balance"] for r in equity] == ["" if n % 2 == 0 else "-5.0" for n in range(len(HOSTILE_TEXT))]
    assert [r["realised_pnl"] for r in equity] == [""] * len(HOSTILE_TEXT)

    rows = read_csv(server, "/api/candles.csv?symbol=A&tf=1s", "velmaris-my_bot_1-candles-A-1s.csv")
    candles = get_json(server, "/api/candles?symbol=A&tf=1s")["candles"]
    assert [[seconds_of(r["start"])] + [float(r[k]) for k in ("open", "high", "low", "close", "volume")] +
            [int(r[k]) for k in ("ticks", "buys", "sells")] for r in rows] == candles


def trades_text(text: str) -> str:
    """A text cell as the export writes it: a formula's first character defused."""
    return "'" + text if text[:1] in ("=", "+", "-", "@", "\t", "\r") else text


NEW_ROUTES = ["/api/summary", "/api/summary/events", "/api/candles?symbol=A", "/api/candles.csv?symbol=A",
              "/api/trades.csv", "/api/equity.csv", "/api/log.csv"]


@pytest.mark.parametrize("path", NEW_ROUTES)
def test_new_routes_follow_the_host_rule(server: DashboardServer, path: str) -> None:
    assert request(server, "GET", path, host="rebound.example")[0] == 403
    assert request(server, "GET", path, host=None)[0] == 403
    assert request(server, "GET", path, host=f"localhost:{port_of(server)}")[0] == 200


@pytest.mark.parametrize("path", NEW_ROUTES)
def test_new_routes_need_the_token_where_one_is_required(make_server: MakeServer, monkeypatch: pytest.MonkeyPatch,
                                                          path: str) -> None:
    token = "t0ken-for-the-tests-only_0123456789"
    monkeypatch.setattr(DashboardServer, "require_token", True)
    monkeypatch.setenv("VELMARIS_DASHBOARD_TOKEN", token)
    server = make_server()
    server.start()
    assert request(server, "GET", path)[0] == 401
    joiner = "&" if "?" in path else "?"
    assert request(server, "GET", f"{path}{joiner}token=wrong-{token}")[0] == 401
    assert request(server, "GET", f"{path}{joiner}token={token}")[0] == 200


@pytest.mark.parametrize("path", ["/api/summary", "/api/trades.csv", "/api/candles?symbol=A"])
def test_head_of_a_document_has_its_length_and_no_body(server: DashboardServer, path: str) -> None:
    status, headers, body = request(server, "HEAD", path)
    assert status == 200 and body == b"" and int(headers["Content-Length"]) > 0
    assert request(server, "POST", path)[0] == 405
    assert request(server, "HEAD", "/api/summary/events")[0] == 405
