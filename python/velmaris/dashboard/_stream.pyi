"""Native core of the velmaris dashboard server: the parts of serving that run
without the interpreter lock."""

from collections.abc import Buffer
from typing import Self, final

@final
class Aggregator:
    """Summary of a dashboard session: per-symbol prices, positions, trades, equity and log lines."""

    def __new__(cls, bot_id: str) -> Self: ...
    def add(self, json: Buffer, seq: int, received_at: float, /) -> None:
        """Take one published payload (its JSON bytes), in seq order."""
    def state_json(self) -> bytes:
        """The summary as JSON (ASCII bytes)."""
    def metrics_text(self, published: int, clients: int, last_publish_time: float) -> bytes:
        """The Prometheus text exposition (format 0.0.4) as UTF-8 bytes."""
