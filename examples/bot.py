"""Example bot: starts its dashboard, publishes a few price updates, then closes.

    python examples/bot.py                          # opens the dashboard in your browser
    python examples/bot.py --no-browser --port 0    # headless, on a free port
"""

from __future__ import annotations

import argparse
import errno
import math
import sys
import time
import webbrowser
from collections.abc import Sequence

from velmaris.dashboard.runtime import DashboardHandle, DashboardOptions, start_dashboard
from velmaris.trader import Trader


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    defaults = DashboardOptions()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--host", default=defaults.host, help="address to serve on (default: %(default)s)")
    parser.add_argument(
        "--port", type=int, default=defaults.port, help="port to serve on, 0 for a free one (default: %(default)s)"
    )
    parser.add_argument(
        "--no-browser",
        dest="auto_open",
        action="store_false",
        default=defaults.auto_open,
        help="do not open the dashboard in the web browser",
    )
    parser.add_argument("--ticks", type=int, default=5, help="number of updates to publish (default: %(default)s)")
    parser.add_argument(
        "--interval", type=float, default=0.2, help="seconds between updates (default: %(default)s)"
    )
    return parser.parse_args(argv)


def quote(symbol_index: int, tick: int) -> float:
    """A made-up price that wanders a little from tick to tick."""
    base = 100.0 * (symbol_index + 1)
    return round(base + 2.5 * math.sin(tick / 3 + symbol_index), 2)


def run(handle: DashboardHandle, trader: Trader, ticks: int, interval: float) -> None:
    for tick in range(ticks):
        # A no-op while the server is up; restarts it if it has stopped.
        handle.ensure_running()
        for index, symbol in enumerate(trader.symbols):
            # Payloads with a "symbol" fill that symbol's row on the page.
            handle.publish({"symbol": symbol, "price": quote(index, tick), "tick": tick})
        # Any other JSON value shows up as the latest raw payload.
        handle.publish({"kind": "status", "bot_id": trader.bot_id, "ticks_done": tick + 1})
        time.sleep(interval)


def browser_available() -> bool:
    """Whether Python's webbrowser module finds a browser to start here."""
    try:
        webbrowser.get()
    except webbrowser.Error:
        return False
    return True


def serve(trader: Trader, host: str, port: int, auto_open: bool, ticks: int, interval: float) -> int:
    """Start the trader's dashboard, say where it is and run the bot; 1 if it cannot start."""
    try:
        handle = start_dashboard(trader, host=host, port=port, auto_open=auto_open)
    except OSError as exc:  # the address cannot be bound
        hint = "; try --port 0 for any free port" if exc.errno == errno.EADDRINUSE else ""
        print(f"example-bot: {exc.strerror or exc}{hint}", file=sys.stderr)
        return 1
    except ValueError as exc:  # a port out of range, for example
        print(f"example-bot: {exc}", file=sys.stderr)
        return 1
    # The bot owns this dashboard from here on: if its server ever stops,
    # ensure_running() restarts it and reopens the browser tab it started with.
    handle.mark_owned(True)
    print(f"dashboard for {trader.bot_id} at {handle.url}", flush=True)
    # The server logs to dashboard.log in its log directory (logs/ by default).
    print(f"log file: {handle.server.log_file.resolve()}", flush=True)
    if auto_open and not browser_available():
        print("example-bot: no web browser found; open the address above yourself", file=sys.stderr)
    run(handle, trader, ticks, interval)
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    trader = Trader("example-bot", ["BTC-USD", "ETH-USD", "SOL-USD"])
    try:
        return serve(trader, args.host, args.port, args.auto_open, args.ticks, args.interval)
    finally:
        # start_dashboard stores its handle on the trader before it starts the
        # server, so whatever ends the bot (Ctrl-C included, at any moment)
        # closes a dashboard that was started.
        handle = trader.dashboard
        if handle is not None and handle.is_running:
            handle.close()
            print("dashboard closed", flush=True)


if __name__ == "__main__":
    try:
        status = main()
    except KeyboardInterrupt:  # Ctrl-C: main() has closed the dashboard on its way out
        print("example-bot: interrupted", file=sys.stderr)
        status = 130
    raise SystemExit(status)
