"""Dashboard server (placeholder until the web server lands): keeps state in memory only."""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Any

__all__ = ["DashboardServer"]


class DashboardServer:
    def __init__(
        self,
        *,
        bot_id: str,
        symbols: Sequence[str],
        host: str = "127.0.0.1",
        port: int = 8787,
        log_level: str = "warning",
        log_dir: str | os.PathLike[str] = "logs",
    ) -> None:
        self.bot_id = bot_id
        self.symbols = list(symbols)
        self.host = host
        self.port = port
        self.log_level = log_level
        self.log_dir = log_dir
        self.is_running = False
        self.url: str | None = None
        self.published: list[Any] = []

    def start(self) -> None:
        raise NotImplementedError("the web server is not built yet")

    def stop(self) -> None:
        self.is_running = False

    def publish(self, payload: Any) -> None:
        self.published.append(payload)
