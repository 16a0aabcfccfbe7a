"""Cost of the session aggregation (velmaris.dashboard._stream.Aggregator).

    python bench/bench_aggregate.py [--payloads N]

Times add() for each payload convention (one Python call each, so the figures
include the call's own ~100 ns), and state_json()/metrics_text() on a summary
filled to its bounds: the work the server's core does per payload and per
/api/state or /metrics request. Prints one line per measurement.
"""

from __future__ import annotations

import argparse
import json
import time
from collections.abc import Callable, Sequence

from velmaris.dashboard._stream import Aggregator

PAYLOADS = {
    "tick": {"symbol": "BTC-USD", "price": 64012.5, "bid": 64010.0, "ask": 64015.0, "volume": 3, "time": 1.7e9},
    "trade": {"kind": "trade", "symbol": "BTC-USD", "side": "buy", "qty": 0.05, "price": 64010.0, "id": "f-1",
              "fee": 3.2, "time": "2024-05-01T12:00:00.250Z"},
    "position": {"kind": "position", "symbol": "BTC-USD", "qty": 0.25, "avg_price": 63990.0, "unrealised_pnl": 5.5},
    "account": {"kind": "account", "equity": 100250.5, "balance": 98000.0, "realised_pnl": 120.5},
    "log": {"kind": "log", "level": "info", "message": "bought 0.05 BTC-USD at 64,010.00"},
    "other": {"note": "anything else", "values": [1, 2, 3], "nested": {"a": {"b": None}}},
}


def best_of(repeats: int, run: object) -> float:
    assert callable(run)
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--payloads", type=int, default=100_000, help="payloads per timing (default: %(default)s)")
    args = parser.parse_args(argv)
    count = args.payloads

    for kind, payload in PAYLOADS.items():
        text = json.dumps(payload, separators=(",", ":")).encode()
        aggregator = Aggregator("bench")
        add = aggregator.add

        # Bound now: each timing runs within its own turn of the loop.
        def run(add: Callable[[bytes, int, float], object] = add, text: bytes = text) -> None:
            for seq in range(count):
                add(text, seq, 1.7e9)

        seconds = best_of(3, run)
        print(f"add {kind:<9} {seconds / count * 1e9:8.0f} ns/payload  ({len(text)} bytes)")

    # A summary at its bounds: 64 symbols with full series, 200 trades and log lines.
    aggregator = Aggregator("bench")
    seq = 0
    for index in range(64 * 2000):
        seq += 1
        aggregator.add(b'{"symbol":"SYM-%d","price":%d.25,"time":%d}' % (index % 64, index, index), seq, float(index))
    for kind in ("trade", "log", "position", "account"):
        for _ in range(300):
            seq += 1
            aggregator.add(json.dumps(PAYLOADS[kind]).encode(), seq, 1.7e9)
    state = aggregator.state_json()
    metrics = aggregator.metrics_text(seq, 3, 1.7e9)
    state_seconds = best_of(20, aggregator.state_json)
    metrics_seconds = best_of(200, lambda: aggregator.metrics_text(seq, 3, 1.7e9))
    print(f"state_json (full)   {state_seconds * 1e3:8.2f} ms  ({len(state) / 1e6:.2f} MB)")
    print(f"metrics_text (full) {metrics_seconds * 1e6:8.1f} us  ({len(metrics) / 1e3:.1f} kB)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
