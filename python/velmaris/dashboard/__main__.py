"""Demo: a dashboard for a made-up bot, fed with random-walk prices and
a toy account trading at them.

    python -m velmaris.dashboard [--host HOST] [--port PORT] [--symbols A,B,...]
                                 [--bot-id ID] [--log-dir DIR] [--log-level LEVEL]
                                 [--no-browser] [--duration SECONDS] [--version]

It builds a ``Trader`` (``--bot-id``: one per running demo, to tell them apart
in Prometheus), makes and starts its dashboard as ``start_dashboard`` (the
compiled runtime) does, with the log directory and level given, prints the
dashboard's address and its log file (and says so when no web browser could
be found to open it, or when the session will not be saved, and why),
publishes a price for every symbol a few times a second, now and then a trade
(with the position it leaves and a log line), an account summary every two
seconds, and stops on Ctrl-C, SIGTERM or when the duration is over.

Exit status, once the dashboard has stopped: 0 after the duration, 1 when it
cannot start, 2 for bad options, 130 on Ctrl-C, 143 on SIGTERM (a shell's
128 + the signal's number).
"""

from __future__ import annotations

import argparse
import errno
import math
import random
import signal
import sys
import threading
import time
import webbrowser
from collections.abc import Sequence
from pathlib import Path
from types import FrameType
from typing import TYPE_CHECKING

from velmaris.dashboard._demo_market import ACCOUNT_EVERY_TICKS, DEFAULT_SYMBOLS, TICKS_PER_SECOND, RandomWalkMarket
from velmaris.dashboard._settings import (
    DEFAULT_HOST,
    DEFAULT_LOG_DIR,
    DEFAULT_LOG_LEVEL,
    DEFAULT_PORT,
    LOG_LEVELS,
    checked_bot_id,
    checked_log_dir,
    checked_log_level,
    checked_port,
    package_version,
)
from velmaris.trader import Trader

if TYPE_CHECKING:
    from velmaris.dashboard.runtime import DashboardHandle

BOT_ID = "velmaris-demo"
# What the demo exits with after a stop by a signal: 128 + its number, as a
# shell reports a command that the signal ended.
EXIT_INTERRUPTED = 128 + signal.SIGINT
EXIT_TERMINATED = 128 + signal.SIGTERM
# The tail of the core's warnings about the session database, which
# "session not saved" says already.
_MEMORY_ONLY = "; this dashboard keeps its session in memory only"
def _port(text: str) -> int:
    try:
        port = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"port must be a whole number, not {text!r}") from None
    try:
        return checked_port(port)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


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


def _bot_id(text: str) -> str:
    if not text:  # Prometheus takes an empty label for no label at all
        raise argparse.ArgumentTypeError("bot id must not be empty")
    return checked_bot_id(text)


def _log_dir(text: str) -> Path:
    if not text:  # an unset shell variable, most likely
        raise argparse.ArgumentTypeError("give a directory, for example logs")
    return checked_log_dir(text)


def _log_level(text: str) -> str:
    try:
        return checked_log_level(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def browser_available() -> bool:
    """Whether the webbrowser module finds a browser it could start here."""
    try:
        webbrowser.get()
    except webbrowser.Error:
        return False
    return True


def log_file(handle: DashboardHandle) -> Path:
    """Where the dashboard's server writes its log."""
    return handle.server.log_file.resolve()


def unsaved_session(handle: DashboardHandle) -> str | None:
    """Why the dashboard's session will not be saved in its database, or
    None when it will be."""
    status = handle.server.database_status()
    if status["state"] == "off":
        return "persistence is off (DashboardServer.persistence)"
    if status["state"] != "failed":
        return None
    warning = str(status["warning"] or "the session database cannot be used")
    return warning.partition(_MEMORY_ONLY)[0]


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
    parser.add_argument("--host", default=DEFAULT_HOST, help="address to listen on (default: %(default)s)")
    parser.add_argument("--port", type=_port, default=DEFAULT_PORT, help="port to listen on, 0 for any free port (default: %(default)s)")
    parser.add_argument(
        "--symbols",
        type=_symbols,
        default=list(DEFAULT_SYMBOLS),
        help=f"comma-separated symbols (default: {','.join(DEFAULT_SYMBOLS)})",
    )
    parser.add_argument("--bot-id", type=_bot_id, default=BOT_ID, metavar="ID", help="the bot's id on the page and in /metrics, one per running demo (default: %(default)s)")
    parser.add_argument("--log-dir", type=_log_dir, default=Path(DEFAULT_LOG_DIR), metavar="DIR", help="directory of the log and the session database (default: %(default)s)")
    parser.add_argument("--log-level", type=_log_level, default=DEFAULT_LOG_LEVEL, metavar="LEVEL", help=f"the log's level: {', '.join(LOG_LEVELS)} (default: %(default)s)")
    parser.add_argument("--no-browser", action="store_true", help="do not open the dashboard in a web browser")
    parser.add_argument("--duration", type=_duration, metavar="SECONDS", help="stop after this many seconds (default: run until Ctrl-C)")
    parser.add_argument("--version", action="version", version=f"velmaris-dashboard {package_version()}")
    return parser.parse_args(argv)


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    stop_requested = threading.Event()

    def on_sigterm(signum: int, frame: FrameType | None) -> None:
        stop_requested.set()

    previous_sigterm = None
    if threading.current_thread() is threading.main_thread():
        previous_sigterm = signal.signal(signal.SIGTERM, on_sigterm)

    trader = Trader(args.bot_id, args.symbols)
    status = 0
    try:
        try:
            handle = start(trader, args)
        except OSError as exc:
            print(f"velmaris demo: {start_failure(exc)}", file=sys.stderr)
            return 1
        announce(handle, trader, look_for_browser=not args.no_browser)
        feed(handle, RandomWalkMarket(trader.symbols, random.Random()), args.duration, stop_requested)
        if stop_requested.is_set():
            status = EXIT_TERMINATED
    except KeyboardInterrupt:
        status = EXIT_INTERRUPTED
    finally:
        # The handle is on the trader before its server starts, so a Ctrl-C
        # at any moment after the start still closes it.
        started = trader.dashboard
        if started is not None and started.is_running:
            started.close()
            print("velmaris demo: dashboard stopped", flush=True)
        if previous_sigterm is not None:
            signal.signal(signal.SIGTERM, previous_sigterm)
    return status


def start(trader: Trader, args: argparse.Namespace) -> DashboardHandle:
    """Make the trader's dashboard and start it, as ``start_dashboard`` does
    (the handle is stored on the trader first), with the log directory and
    level of the command line, which ``start_dashboard`` does not take."""
    from velmaris.dashboard import DashboardHandle

    handle = DashboardHandle(
        bot_id=trader.bot_id,
        symbols=trader.symbols,
        host=args.host,
        port=args.port,
        log_level=args.log_level,
        log_dir=args.log_dir,
    )
    trader._dashboard_handle = handle
    handle.start(auto_open=not args.no_browser)
    return handle


def announce(handle: DashboardHandle, trader: Trader, *, look_for_browser: bool) -> None:
    """Print the dashboard's address, its log file, and what to do without a browser."""
    print(f"velmaris demo dashboard for bot {trader.bot_id!r}: {handle.url}", flush=True)
    print(f"log file: {log_file(handle)}", flush=True)
    reason = unsaved_session(handle)
    if reason is not None:
        print(f"velmaris demo: session not saved: {reason}", file=sys.stderr, flush=True)
    if look_for_browser and not browser_available():
        print(
            "velmaris demo: no web browser found here; open the address above in a browser yourself",
            file=sys.stderr,
            flush=True,
        )
    print(
        f"publishing random-walk prices for {', '.join(trader.symbols)}; press Ctrl-C to stop",
        flush=True,
    )


def feed(handle: DashboardHandle, market: RandomWalkMarket, duration: float | None, stop: threading.Event) -> None:
    """Publish the market's ticks, positions and account until ``stop`` is set
    or ``duration`` seconds are over."""
    deadline = None if duration is None else time.monotonic() + duration
    tick = 0
    while not stop.is_set():
        for payload in market.tick():
            handle.publish(payload)
        if tick % ACCOUNT_EVERY_TICKS == 0:
            for payload in market.positions():
                handle.publish(payload)
            handle.publish(market.account())
        tick += 1
        wait = 1.0 / TICKS_PER_SECOND
        if deadline is not None:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            wait = min(wait, remaining)
        stop.wait(wait)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:  # a second Ctrl-C while the dashboard stopped
        sys.exit(EXIT_INTERRUPTED)
