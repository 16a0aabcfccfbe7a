"""Demo: a dashboard for a made-up bot, fed with random-walk prices.

    python -m velmaris.dashboard [--host HOST] [--port PORT] [--symbols A,B,...]
                                 [--no-browser] [--duration SECONDS] [--version]

It builds a ``Trader``, starts its dashboard through ``start_dashboard`` (the
compiled runtime), prints the dashboard's address and its log file (and says
so when no web browser could be found to open it), publishes a price for every
symbol a few times a second plus an account summary every two seconds, and
stops on Ctrl-C, SIGTERM or when the duration is over.
"""

from __future__ import annotations

import argparse
import errno
import importlib.metadata
import math
import random
import signal
import sys
import threading
import time
import webbrowser
from collections.abc import Sequence
from datetime import datetime, timezone
from pathlib import Path
from types import FrameType
from typing import TYPE_CHECKING, Any

from velmaris.trader import Trader

if TYPE_CHECKING:
    from velmaris.dashboard.runtime import DashboardHandle

BOT_ID = "velmaris-demo"
DEFAULT_SYMBOLS = ("BTC-USD", "ETH-USD", "SOL-USD")
STARTING_PRICES = {"BTC-USD": 64_000.0, "ETH-USD": 3_200.0, "SOL-USD": 145.0}
TICKS_PER_SECOND = 4
ACCOUNT_EVERY_TICKS = 8
# Standard deviation of the per-tick log return: lively but believable.
TICK_VOLATILITY = 0.0015


class RandomWalkMarket:
    """Geometric random walk of each symbol's price, plus a toy account."""

    def __init__(self, symbols: Sequence[str], rng: random.Random) -> None:
        self._rng = rng
        self._prices = {s: STARTING_PRICES.get(s, rng.uniform(20.0, 500.0)) for s in symbols}
        self._equity = 100_000.0

    def tick(self) -> list[dict[str, Any]]:
        payloads = []
        for symbol, price in self._prices.items():
            price *= math.exp(self._rng.gauss(0.0, TICK_VOLATILITY))
            self._prices[symbol] = price
            spread = price * 0.0002
            payloads.append(
                {
                    "symbol": symbol,
                    "price": round(price, 2),
                    "bid": round(price - spread / 2, 2),
                    "ask": round(price + spread / 2, 2),
                    "volume": self._rng.randint(1, 40),
                }
            )
        return payloads

    def account(self) -> dict[str, Any]:
        self._equity *= math.exp(self._rng.gauss(0.0, TICK_VOLATILITY / 2))
        return {
            "kind": "account",
            "equity": round(self._equity, 2),
            "open_positions": self._rng.randint(0, len(self._prices)),
            "time": datetime.now(timezone.utc).isoformat(timespec="seconds"),
            "note": "demo data, not a real account",
        }


def _port(text: str) -> int:
    try:
        port = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"port must be a whole number, not {text!r}") from None
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"port must be between 0 and 65535, not {port}")
    return port


def _symbols(text: str) -> list[str]:
    symbols = list(dict.fromkeys(s.strip() for s in text.split(",") if s.strip()))
    if not symbols:
        raise argparse.ArgumentTypeError("give at least one symbol, for example BTC-USD,ETH-USD")
    return symbols


def _duration(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not 0 < seconds < math.inf:
        raise argparse.ArgumentTypeError(f"duration must be a positive number of seconds, not {text!r}")
    return seconds


def installed_version() -> str:
    """The package's version, from its installed metadata (set in pyproject.toml)."""
    try:
        return importlib.metadata.version("velmaris-dashboard")
    except importlib.metadata.PackageNotFoundError:
        return "(not installed)"


def browser_available() -> bool:
    """Whether the webbrowser module finds a browser it could start here."""
    try:
        webbrowser.get()
    except webbrowser.Error:
        return False
    return True


def log_file(handle: DashboardHandle) -> Path:
    """Where the dashboard's server writes its log."""
    from velmaris.dashboard._logs import LOG_FILE_NAME

    return (Path(handle.server.log_dir) / LOG_FILE_NAME).resolve()


def start_failure(exc: OSError) -> str:
    """One line saying why the dashboard did not start, with a way out when the port is taken."""
    message = exc.strerror or str(exc)
    if exc.errno == errno.EADDRINUSE:
        return f"{message}; try --port 0 for any free port"
    return message


def parse_args(argv: Sequence[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m velmaris.dashboard",
        description="Run a demo trading-bot dashboard fed with random-walk prices.",
    )
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default: %(default)s)")
    parser.add_argument("--port", type=_port, default=8787, help="port to listen on, 0 for any free port (default: %(default)s)")
    parser.add_argument(
        "--symbols",
        type=_symbols,
        default=list(DEFAULT_SYMBOLS),
        help="comma-separated symbols (default: %s)" % ",".join(DEFAULT_SYMBOLS),
    )
    parser.add_argument("--no-browser", action="store_true", help="do not open the dashboard in a web browser")
    parser.add_argument("--duration", type=_duration, metavar="SECONDS", help="stop after this many seconds (default: run until Ctrl-C)")
    parser.add_argument("--version", action="version", version=f"velmaris-dashboard {installed_version()}")
    return parser.parse_args(argv)


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    from velmaris.dashboard import start_dashboard

    stop_requested = threading.Event()

    def on_sigterm(signum: int, frame: FrameType | None) -> None:
        stop_requested.set()

    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGTERM, on_sigterm)

    trader = Trader(BOT_ID, args.symbols)
    try:
        handle = start_dashboard(
            trader, host=args.host, port=args.port, auto_open=not args.no_browser
        )
    except OSError as exc:
        print(f"velmaris demo: {start_failure(exc)}", file=sys.stderr)
        return 1

    print(f"velmaris demo dashboard for bot {trader.bot_id!r}: {handle.url}", flush=True)
    print(f"log file: {log_file(handle)}", flush=True)
    if not args.no_browser and not browser_available():
        print(
            "velmaris demo: no web browser found here; open the address above in a browser yourself",
            file=sys.stderr,
            flush=True,
        )
    print(
        f"publishing random-walk prices for {', '.join(trader.symbols)}; press Ctrl-C to stop",
        flush=True,
    )
    market = RandomWalkMarket(trader.symbols, random.Random())
    deadline = None if args.duration is None else time.monotonic() + args.duration
    tick = 0
    try:
        while not stop_requested.is_set():
            for payload in market.tick():
                handle.publish(payload)
            if tick % ACCOUNT_EVERY_TICKS == 0:
                handle.publish(market.account())
            tick += 1
            wait = 1.0 / TICKS_PER_SECOND
            if deadline is not None:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    break
                wait = min(wait, remaining)
            stop_requested.wait(wait)
    except KeyboardInterrupt:
        pass
    finally:
        handle.close()
    print("velmaris demo: dashboard stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
