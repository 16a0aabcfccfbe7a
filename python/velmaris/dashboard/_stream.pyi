"""Native server core of the velmaris dashboard (see server.py)."""

from typing import final

@final
class Core:
    """Native server core of one dashboard."""

    def __new__(
        cls,
        *,
        state_fields: str,
        page: bytes,
        page_policy: str,
        host_alias: str,
        history_limit: int,
        history_bytes: int,
        max_payload_bytes: int,
    ) -> Core: ...
    def publish(self, json: bytes, /) -> None: ...
    def start(
        self,
        fd: int,
        *,
        loopback_only: bool,
        token: str,
        log_level: int,
        header_timeout: float,
        idle_timeout: float,
        stall_timeout: float,
        heartbeat: float,
        max_connections: int,
        queue_events: int,
        queue_bytes: int,
    ) -> None: ...
    def stop(self) -> None: ...
    def take_logs(self, wait: bool, /) -> list[tuple[int, str]]: ...
    def interrupt_logs(self) -> None: ...
    @property
    def published(self) -> int: ...
    @property
    def clients(self) -> int: ...
    @property
    def running(self) -> bool: ...
    @property
    def heartbeat(self) -> float: ...
    @heartbeat.setter
    def heartbeat(self, seconds: float) -> None: ...
