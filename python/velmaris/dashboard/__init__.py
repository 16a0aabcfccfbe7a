"""Embedded web dashboard for velmaris trading bots.

Nothing is imported eagerly: ``start_dashboard``, ``DashboardHandle`` and
``DashboardOptions`` are loaded from the compiled runtime on first use.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

__all__ = ["DashboardHandle", "DashboardOptions", "start_dashboard"]

if TYPE_CHECKING:
    from .runtime import DashboardHandle, DashboardOptions, start_dashboard


def __getattr__(name: str) -> Any:
    if name in __all__:
        from . import runtime

        return getattr(runtime, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(list(globals()) + __all__)
