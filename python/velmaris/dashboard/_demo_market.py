"""The demo's market: a geometric random walk of each symbol's price and a
toy account trading at it, in the dashboard's payload conventions.

The demo (``python -m velmaris.dashboard``) and the benchmarks that publish
its market use it; the benchmarks set the chances below on this module to
publish at their own rates. It never publishes anything itself.
"""

from __future__ import annotations

import math
import random
import time
from collections.abc import Sequence
from datetime import UTC, datetime
from typing import Any

DEFAULT_SYMBOLS = ("BTC-USD", "ETH-USD", "SOL-USD")
STARTING_PRICES = {"BTC-USD": 64_000.0, "ETH-USD": 3_200.0, "SOL-USD": 145.0}
TICKS_PER_SECOND = 4
ACCOUNT_EVERY_TICKS = 8
# Standard deviation of the per-tick log return: lively but believable.
TICK_VOLATILITY = 0.0015
STARTING_CASH = 100_000.0
# Chance per symbol and tick of a fill; the first fill comes on FIRST_TRADE_TICK.
TRADE_CHANCE = 0.01
FIRST_TRADE_TICK = 2
# Notional value of one fill, in quote currency, and the fee rate charged on it.
TRADE_NOTIONAL = (2_000.0, 9_000.0)
FEE_RATE = 0.001
# Chance per tick of a warning about the market, and of an error.
WARNING_CHANCE = 0.01
ERROR_CHANCE = 0.002


def _now_iso() -> str:
    return datetime.now(UTC).isoformat(timespec="milliseconds")


class RandomWalkMarket:
    """Geometric random walk of each symbol's price, and a toy trading
    account that fills random orders at those prices.

    Everything it returns follows the dashboard's payload conventions: ticks,
    trades, the positions that follow from them, the account's equity and log
    lines.
    """

    def __init__(self, symbols: Sequence[str], rng: random.Random) -> None:
        self._rng = rng
        self._prices = {s: STARTING_PRICES.get(s, rng.uniform(20.0, 500.0)) for s in symbols}
        self._cash = STARTING_CASH
        self._realised = 0.0
        self._positions: dict[str, tuple[float, float]] = {}  # symbol -> (signed qty, average price)
        self._fills = 0
        self._ticks = 0

    def tick(self) -> list[dict[str, Any]]:
        now = round(time.time(), 3)
        payloads: list[dict[str, Any]] = []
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
                    "time": now,
                }
            )
        first = next(iter(self._prices))
        for symbol in self._prices:
            forced = self._ticks == FIRST_TRADE_TICK and symbol == first
            if forced or self._rng.random() < TRADE_CHANCE:
                payloads.extend(self._fill(symbol, now))
        if self._rng.random() < WARNING_CHANCE:
            symbol = self._rng.choice(list(self._prices))
            payloads.append(self._log("warning", f"spread on {symbol} wider than usual; order sizes halved", now))
        if self._rng.random() < ERROR_CHANCE:
            payloads.append(self._log("error", "order rejected by the exchange: rate limit reached (demo)", now))
        self._ticks += 1
        return payloads

    def _fill(self, symbol: str, now: float) -> list[dict[str, Any]]:
        price = round(self._prices[symbol], 2)
        held, average = self._positions.get(symbol, (0.0, 0.0))
        # Lean towards closing a position, so positions stay moderate.
        if held and self._rng.random() < 0.6:
            side = "sell" if held > 0 else "buy"
        else:
            side = self._rng.choice(["buy", "sell"])
        qty = float(f"{self._rng.uniform(*TRADE_NOTIONAL) / price:.4g}")
        fee = round(qty * price * FEE_RATE, 2)
        signed = qty if side == "buy" else -qty
        self._cash -= signed * price + fee
        self._realised -= fee
        new_qty = held + signed
        if held == 0 or (held > 0) == (signed > 0):
            average = (held * average + signed * price) / new_qty
        else:
            closed = min(abs(signed), abs(held))
            self._realised += closed * (price - average) * (1 if held > 0 else -1)
            if abs(signed) > abs(held):
                average = price  # the position flipped; the rest opened at this price
        new_qty = round(new_qty, 8)
        if new_qty == 0:
            average = 0.0
        self._positions[symbol] = (new_qty, average)
        self._fills += 1
        verb = "bought" if side == "buy" else "sold"
        trade = {
            "kind": "trade",
            "symbol": symbol,
            "side": side,
            "qty": qty,
            "price": price,
            "fee": fee,
            "id": f"demo-{self._fills}",
            "time": _now_iso(),
        }
        log = self._log("info", f"{verb} {qty:g} {symbol} at {price:,.2f} (fee {fee:.2f})", now)
        return [trade, self._position(symbol, now), log]

    def _position(self, symbol: str, now: float) -> dict[str, Any]:
        qty, average = self._positions[symbol]
        return {
            "kind": "position",
            "symbol": symbol,
            "qty": qty,
            "avg_price": round(average, 2),
            "unrealised_pnl": round(qty * (self._prices[symbol] - average), 2),
            "time": now,
        }

    def positions(self) -> list[dict[str, Any]]:
        """Every open position, marked to the current price."""
        now = round(time.time(), 3)
        return [self._position(symbol, now) for symbol, (qty, _) in self._positions.items() if qty]

    @staticmethod
    def _log(level: str, message: str, now: float) -> dict[str, Any]:
        return {"kind": "log", "level": level, "message": message, "time": now}

    def account(self) -> dict[str, Any]:
        held = sum(qty * self._prices[symbol] for symbol, (qty, _) in self._positions.items())
        return {
            "kind": "account",
            "equity": round(self._cash + held, 2),
            "balance": round(self._cash, 2),
            "realised_pnl": round(self._realised, 2),
            "open_positions": sum(1 for qty, _ in self._positions.values() if qty),
            "time": _now_iso(),
            "note": "demo data, not a real account",
        }
