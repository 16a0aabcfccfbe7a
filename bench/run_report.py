"""The runtime benchmark's settings, results and report (see run.py).

Renders what the workers measured as the Markdown table run.py prints and
writes to bench/results/latest.md. Never measures anything itself.
"""

from __future__ import annotations

import datetime
import os
import platform
import subprocess
import sys
from dataclasses import dataclass, field

import workloads

FLOOR_TARGET = 1.15
# What the runtime imports while it loads; preloaded to measure the module's own import cost.
IMPORT_DEPENDENCIES = ("contextlib", "webbrowser", "dataclasses", "pathlib", "typing", "velmaris.dashboard.server")


@dataclass(frozen=True)
class Settings:
    workers: int
    rounds: int
    warmup_rounds: int
    sample_ms: float
    import_runs: int


@dataclass
class OperationResult:
    name: str
    extra: bool
    ns: dict[str, float] = field(default_factory=dict)
    worker_medians: dict[str, list[float]] = field(default_factory=dict)  # one per worker, to judge drift
    ratio: dict[str, tuple[float, float]] = field(default_factory=dict)  # median, half-IQR
    calls_per_sample: int = 0


def machine_description() -> str:
    """CPU model, logical CPUs and, on a virtual machine, the hypervisor (from lscpu where available)."""
    facts = {"Model name": platform.processor() or platform.machine()}
    try:
        listing = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
    except OSError:
        listing = ""
    for line in listing.splitlines():
        key, _, value = line.partition(":")
        if key.strip() in ("Model name", "Hypervisor vendor"):
            facts[key.strip()] = value.strip()
    guest = f", {facts['Hypervisor vendor']} guest" if "Hypervisor vendor" in facts else ""
    return f"{facts['Model name']}, {os.cpu_count()} logical CPUs{guest}, {platform.system()} {platform.release()}"


def git_revision() -> str:
    completed = subprocess.run(
        ["git", "-C", str(workloads.REPO_DIR), "rev-parse", "--short", "HEAD"], capture_output=True, text=True
    )
    return completed.stdout.strip() or "unknown"


def _ratio_cell(result: OperationResult, baseline: str) -> str:
    if baseline not in result.ratio:
        return "n/a"
    median, spread = result.ratio[baseline]
    return f"{median:.2f} ±{spread:.2f}"


def _target_cell(result: OperationResult) -> str:
    if "floor" not in result.ratio:
        return "n/a"
    if result.extra:
        return "(extra)"
    return "yes" if result.ratio["floor"][0] <= FLOOR_TARGET else "**no**"


def render_report(
    results: list[OperationResult],
    implementations: list[str],
    imports: list[tuple[str, str, float, float]],
    settings: Settings,
    cpu: int | None,
    quick: bool,
) -> str:
    lines = [
        "# Dashboard runtime benchmark",
        "",
        f"- date: {datetime.datetime.now().isoformat(timespec='seconds')}, revision {git_revision()}",
        f"- python: {platform.python_implementation()} {platform.python_version()} ({sys.executable})",
        f"- machine: {machine_description()}",
        f"- method: {settings.workers} worker process(es) x {settings.rounds} rounds, ~{settings.sample_ms:g} ms "
        f"per sample, {settings.warmup_rounds} warm-up round(s), "
        + (f"pinned to CPU {cpu}" if cpu is not None else "not pinned")
        + (" — QUICK RUN, figures only indicative" if quick else ""),
        "",
        "ns per call (median of all samples); ratios are medians of per-round ratios ± half the interquartile range.",
        f"'≤{FLOOR_TARGET:g}x floor' is the target for the module; '(extra)' rows are reported but not targeted.",
        "",
        f"| operation | {' | '.join(f'{impl} ns' for impl in implementations)} | module/floor | module/plain "
        f"| ≤{FLOOR_TARGET:g}x floor |",
        "|---|" + "---:|" * len(implementations) + "---:|---:|:---:|",
    ]
    for result in results:
        cells = [f"{result.ns[impl]:.1f}" for impl in implementations]
        lines.append(
            f"| `{result.name}` | {' | '.join(cells)} | {_ratio_cell(result, 'floor')} "
            f"| {_ratio_cell(result, 'plain')} | {_target_cell(result)} |"
        )
    if imports:
        lines += [
            "",
            f"Import time, µs, median over {settings.import_runs} fresh processes each. 'with dependencies': "
            f"nothing preloaded, so it includes {', '.join(IMPORT_DEPENDENCIES)}; 'own': those preloaded.",
            "",
            "| implementation | module | with dependencies | own |",
            "|---|---|---:|---:|",
        ]
        for impl, module, cold, own in imports:
            lines.append(f"| {impl} | `{module}` | {cold:.0f} | {own:.0f} |")
    return "\n".join(lines) + "\n"
