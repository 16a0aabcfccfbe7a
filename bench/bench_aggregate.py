"""Cost of the session aggregation (velmaris.dashboard._stream.Aggregator).

    python bench/bench_aggregate.py [--payloads N] [--fan-outs N] [--baseline MODULE.so]

Times add() for each payload convention (one Python call each, so the figures
include the call's own ~100 ns), with the summary stream's change tracking
off and on; the delta built once per fan-out (20 payloads each, as 1,000
payloads/s at 50 fan-outs/s) over 3 and 64 symbols; and state_json(),
summary_json() and metrics_text() on a summary filled to its bounds: the work
the server's core does per payload, per fan-out and per request. Prints one
line per measurement. With --baseline (another build's _stream*.so, say
main's), every add() timing runs interleaved with that build's in this one
process and is reported side by side, so a shared machine's drift hits both
alike.
"""

from __future__ import annotations

import argparse
import importlib.machinery
import importlib.util
import json
import time
from collections.abc import Callable, Sequence
from typing import Any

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
PER_FAN_OUT = 20


def best_of(repeats: int, run: Callable[[], object]) -> float:
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def market(symbols: int, count: int, start: int = 0) -> list[bytes]:
    """Ticks over `symbols` symbols moving through time, with a trade every
    tenth payload: what a busy bot publishes."""
    payloads = []
    for n in range(start, start + count):
        symbol = f"SYM-{n % symbols}"
        if n % 10 == 9:
            side = "buy" if n % 20 == 9 else "sell"
            payload = {"kind": "trade", "symbol": symbol, "side": side, "qty": 1, "price": 100 + n % 7,
                       "time": 1.7e9 + n * 0.001}
        else:
            payload = {"symbol": symbol, "price": 100 + n % 13, "volume": 1, "time": 1.7e9 + n * 0.001}
        payloads.append(json.dumps(payload, separators=(",", ":")).encode())
    return payloads


def load_build(path: str) -> Any:
    """Another build of the native module, loaded beside this one."""
    loader = importlib.machinery.ExtensionFileLoader("baseline_build._stream", path)
    spec = importlib.util.spec_from_loader(loader.name, loader)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def adding(cls: Any, payloads: list[bytes], tracked: bool) -> Callable[[], None]:
    """A run that adds every payload to a fresh aggregator of `cls`."""

    def run() -> None:
        aggregator = cls("bench")
        if tracked:
            aggregator.track("delta", True)
        add = aggregator.add
        for seq, text in enumerate(payloads, 1):
            add(text, seq, 1.7e9)

    return run


def time_adds(label: str, payloads: list[bytes], baseline: Any, tracked: bool = False) -> None:
    mine = adding(Aggregator, payloads, tracked)
    other = adding(baseline.Aggregator, payloads, False) if baseline is not None else None
    best = [float("inf"), float("inf")]
    for _ in range(7):  # interleaved: both builds see the same machine
        best[0] = min(best[0], best_of(1, mine))
        if other is not None:
            best[1] = min(best[1], best_of(1, other))
    line = f"add {label:<28} {best[0] / len(payloads) * 1e9:6.0f} ns/payload"
    if other is not None:
        line += f"  (baseline {best[1] / len(payloads) * 1e9:4.0f} ns, x{best[0] / best[1]:.2f})"
    print(line)


def time_deltas(fan_outs: int, symbols: int) -> None:
    aggregator = Aggregator("bench")
    warm = market(symbols, 20_000)
    for seq, text in enumerate(warm, 1):
        aggregator.add(text, seq, 1.7e9)
    aggregator.track("delta", True)
    aggregator.delta_json()
    batches = [market(symbols, PER_FAN_OUT, 20_000 + i * PER_FAN_OUT) for i in range(fan_outs)]
    seq = len(warm)
    spent = 0.0
    size = 0
    for batch in batches:
        for text in batch:
            seq += 1
            aggregator.add(text, seq, 1.7e9)
        start = time.perf_counter()
        delta = aggregator.delta_json()
        spent += time.perf_counter() - start
        size += len(delta)
    print(f"delta ({symbols} symbols, {PER_FAN_OUT} payloads) {spent / fan_outs * 1e6:8.1f} us/fan-out  "
          f"({size / fan_outs / 1e3:.1f} kB)")


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--payloads", type=int, default=100_000, help="payloads per timing (default: %(default)s)")
    parser.add_argument("--fan-outs", type=int, default=2000, help="deltas per timing (default: %(default)s)")
    parser.add_argument("--baseline", help="another build's _stream*.so to compare add() with")
    args = parser.parse_args(argv)
    count = args.payloads
    baseline = load_build(args.baseline) if args.baseline else None

    for kind, payload in PAYLOADS.items():
        text = json.dumps(payload, separators=(",", ":")).encode()
        time_adds(f"{kind} ({len(text)} bytes)", [text] * count, baseline)
        time_adds(f"{kind}, deltas tracked", [text] * count, None, tracked=True)
    for symbols in (3, 64):
        payloads = market(symbols, count)
        time_adds(f"market of {symbols} symbols", payloads, baseline)
        time_adds(f"market of {symbols}, deltas tracked", payloads, None, tracked=True)
        time_deltas(args.fan_outs, symbols)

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
    if hasattr(aggregator, "summary_json"):
        summary = aggregator.summary_json()
        summary_seconds = best_of(20, aggregator.summary_json)
        print(f"summary_json (full) {summary_seconds * 1e3:8.2f} ms  ({len(summary) / 1e6:.2f} MB)")
    print(f"metrics_text (full) {metrics_seconds * 1e6:8.1f} us  ({len(metrics) / 1e3:.1f} kB)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
