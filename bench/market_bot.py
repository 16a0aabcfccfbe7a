"""A bot for bench/page_cost.py: the demo's market (``RandomWalkMarket`` of
``python -m velmaris.dashboard``) sped up, published through ``start_dashboard``
on a ``Trader``.

    python bench/market_bot.py --seconds S [--rate 1000] [--symbols 3] [--trades 2] [--warnings 1] [--errors 0.2] [--seed 19]

Prints the dashboard's address, then publishes ``--rate`` price ticks per
second spread over the demo's 3 symbols (or ``--symbols`` of them: the demo's
and then made-up pairs), with trades (each with the position
it leaves and a log line), warnings and errors at the rates given, and every
half second the open positions and the account; until its stdin closes or
``--seconds`` pass. Listens on 127.0.0.1 only and never runs past its
deadline.
"""

from __future__ import annotations

import argparse
import random
import sys
import threading
import time

ACCOUNT_EVERY_SECONDS = 0.5


def symbol_names(count: int, defaults: list[str]) -> list[str]:
    """The demo's symbols, then made-up pairs up to `count`."""
    return (defaults + [f"P{index:03d}-USDT" for index in range(count)])[:count]


def publish_market(
    rate: float, symbol_count: int, trades: float, warnings: float, errors: float, seconds: float, seed: int
) -> int:
    """The child: a bot that publishes until its stdin closes or `seconds` pass."""
    import velmaris.dashboard._demo_market as demo
    from velmaris.dashboard import start_dashboard
    from velmaris.trader import Trader

    symbols = symbol_names(symbol_count, list(demo.DEFAULT_SYMBOLS))
    # The market's own chances are per symbol and market tick (one tick of every symbol).
    market_ticks_per_second = rate / len(symbols) if rate else 0.0
    if market_ticks_per_second:
        demo.TRADE_CHANCE = trades / (market_ticks_per_second * len(symbols))
        demo.WARNING_CHANCE = warnings / market_ticks_per_second
        demo.ERROR_CHANCE = errors / market_ticks_per_second
    market = demo.RandomWalkMarket(symbols, random.Random(seed))
    trader = Trader("page-cost-bot", symbols)
    handle = start_dashboard(trader, host="127.0.0.1", port=0, auto_open=False)
    print(handle.url, flush=True)
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    started = time.monotonic()
    deadline = started + seconds
    market_ticks = 0
    next_account = started
    try:
        while not stop.is_set() and time.monotonic() < deadline:
            now = time.monotonic()
            due = int((now - started) * market_ticks_per_second)
            while market_ticks < due:
                for payload in market.tick():
                    handle.publish(payload)
                market_ticks += 1
            if rate and now >= next_account:
                for payload in market.positions():
                    handle.publish(payload)
                handle.publish(market.account())
                next_account += ACCOUNT_EVERY_SECONDS
            stop.wait(0.002)
    finally:
        handle.close()
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, required=True, help="publish for at most this long")
    parser.add_argument("--rate", type=float, default=1000.0, help="price ticks per second over the symbols")
    parser.add_argument("--symbols", type=int, default=3, help="symbols traded (at most the server's 64)")
    parser.add_argument("--trades", type=float, default=2.0, help="trades per second")
    parser.add_argument("--warnings", type=float, default=1.0, help="warning log lines per second")
    parser.add_argument("--errors", type=float, default=0.2, help="error log lines per second")
    parser.add_argument("--seed", type=int, default=19, help="seed of the random walk")
    args = parser.parse_args()
    return publish_market(args.rate, args.symbols, args.trades, args.warnings, args.errors, args.seconds, args.seed)


if __name__ == "__main__":
    sys.exit(main())
