"""Benchmarks the compiled dashboard runtime against a C floor and a plain-Python twin.

    python bench/run.py            # full run (about two minutes), table to stdout and bench/results/latest.md
    python bench/run.py --quick    # smoke run: a few seconds, figures only indicative

Method. Each worker is a fresh interpreter process. For every operation it
compiles one timing loop per implementation (identical byte code, the
statement unrolled), checks the statement once, calibrates the loop count so
that one sample takes about --sample-ms, warms up, and then takes --rounds
rounds; in every round each implementation runs one sample, in rotating order,
so the three share the machine's state of the moment. The module/floor and
module/plain ratios are computed per round, inside the worker, and reported as
the median over all rounds of all workers (± half the interquartile range).
The ns per call are the medians of all samples. The cyclic garbage collector is
off while a sample runs.

Import time is the median, over fresh processes, of the time ``import`` takes:
once with nothing preloaded (the standard-library modules the runtime imports
are included), once with those dependencies already imported (the module's own
cost).
"""

from __future__ import annotations

import argparse
import gc
import importlib.util
import json
import os
import platform
import py_compile
import shlex
import statistics
import subprocess
import sys
import textwrap
import time
from collections.abc import Sequence
from pathlib import Path
from typing import Any

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

import workloads  # noqa: E402
from floor import build as floor_build  # noqa: E402
from run_report import IMPORT_DEPENDENCIES, OperationResult, Settings, render_report  # noqa: E402

DEFAULT_OUTPUT = BENCH_DIR / "results" / "latest.md"
SERVER_BENCH = BENCH_DIR / "bench_server.py"


FULL = Settings(workers=5, rounds=25, warmup_rounds=3, sample_ms=8.0, import_runs=21)
QUICK = Settings(workers=1, rounds=5, warmup_rounds=1, sample_ms=1.0, import_runs=3)


# --------------------------------------------------------------------- worker side


def _calibrate(loops: dict[str, workloads.TimingLoop], unroll: int, sample_ns: float) -> int:
    """The loop count for which the slowest implementation's sample takes about ``sample_ns``."""
    count = 1
    while True:
        slowest = max(loop(count) for loop in loops.values())
        if slowest >= sample_ns / 8 or count >= 1 << 30:
            break
        count *= 2
    return max(1, round(count * sample_ns / max(slowest, 1)))


def measure_operation(
    operation: workloads.Operation, impls: dict[str, Any], settings: Settings
) -> dict[str, Any]:
    loops = {name: workloads.make_timing_loop(operation, impl) for name, impl in impls.items()}
    for impl in impls.values():
        workloads.check_operation(operation, impl)
    names = list(loops)
    gc.collect()
    gc.disable()
    try:
        count = _calibrate(loops, operation.unroll, settings.sample_ms * 1e6)
        calls = count * operation.unroll
        for _ in range(settings.warmup_rounds):
            for name in names:
                loops[name](count)
        samples: dict[str, list[float]] = {name: [] for name in names}
        ratios: dict[str, list[float]] = {"floor": [], "plain": []}
        for round_index in range(settings.rounds):
            shift = round_index % len(names)
            this_round = {}
            for name in names[shift:] + names[:shift]:
                this_round[name] = loops[name](count) / calls
            for name, value in this_round.items():
                samples[name].append(value)
            if "module" in this_round:
                for baseline in ratios:
                    if baseline in this_round:
                        ratios[baseline].append(this_round["module"] / this_round[baseline])
    finally:
        gc.enable()
    return {"calls_per_sample": calls, "samples": samples, "ratios": ratios}


def run_worker(config: dict[str, Any]) -> dict[str, Any]:
    if config.get("cpu") is not None:
        os.sched_setaffinity(0, {config["cpu"]})
    settings = Settings(**config["settings"])
    floor_dir = Path(config["floor_dir"]) if config.get("floor_dir") else None
    impls = {name: workloads.load_implementation(name, floor_dir) for name in config["implementations"]}
    return {
        name: measure_operation(workloads.operation_by_name(name), impls, settings) for name in config["operations"]
    }


# --------------------------------------------------------------------- parent side


def _median_and_spread(values: Sequence[float]) -> tuple[float, float]:
    if len(values) < 4:
        return statistics.median(values), 0.0
    quartiles = statistics.quantiles(values, n=4)
    return statistics.median(values), (quartiles[2] - quartiles[0]) / 2


def run_workers(
    operations: list[str], implementations: list[str], floor_dir: Path | None, settings: Settings, cpu: int | None
) -> list[OperationResult]:
    config = {
        "operations": operations,
        "implementations": implementations,
        "floor_dir": str(floor_dir) if floor_dir else None,
        "settings": settings.__dict__,
        "cpu": cpu,
    }
    raw_runs: list[dict[str, Any]] = []
    for index in range(settings.workers):
        print(f"  worker {index + 1}/{settings.workers} ...", file=sys.stderr, flush=True)
        completed = subprocess.run(
            [sys.executable, str(Path(__file__).resolve()), "--worker", json.dumps(config)],
            capture_output=True,
            text=True,
        )
        if completed.returncode != 0:
            raise RuntimeError(f"benchmark worker failed:\n{completed.stdout}{completed.stderr}")
        raw_runs.append(json.loads(completed.stdout))

    results = []
    for name in operations:
        result = OperationResult(name, workloads.operation_by_name(name).extra)
        for impl in implementations:
            result.ns[impl] = statistics.median(v for run in raw_runs for v in run[name]["samples"][impl])
            result.worker_medians[impl] = [statistics.median(run[name]["samples"][impl]) for run in raw_runs]
        for baseline in ("floor", "plain"):
            pooled = [v for run in raw_runs for v in run[name]["ratios"][baseline]]
            if pooled:
                result.ratio[baseline] = _median_and_spread(pooled)
        result.calls_per_sample = raw_runs[0][name]["calls_per_sample"]
        results.append(result)
    return results


IMPORT_SNIPPET = """\
import sys, time
sys.path[:0] = {paths!r}
for name in {preload!r}:
    __import__(name)
started = time.perf_counter_ns()
import {module}
print(time.perf_counter_ns() - started)
"""


def _time_import(module: str, extra_paths: list[str], preload: Sequence[str]) -> float:
    """One fresh process: the time ``import module`` takes there, in µs."""
    snippet = IMPORT_SNIPPET.format(paths=extra_paths, preload=tuple(preload), module=module)
    completed = subprocess.run([sys.executable, "-c", snippet], capture_output=True, text=True)
    if completed.returncode != 0:
        raise RuntimeError(f"import of {module} failed:\n{completed.stderr}")
    return int(completed.stdout.strip()) / 1000


def import_times(implementations: list[str], runs: int) -> list[tuple[str, str, float, float]]:
    """Median import times over fresh processes, the implementations alternating so drift hits both alike.

    The first round is not recorded: it warms the file-system cache and writes byte-code caches.
    """
    velmaris_path = [] if _velmaris_installed() else [str(workloads.REPO_DIR / "python")]
    targets = {
        "module": (workloads.MODULE_NAME, velmaris_path),
        "plain": (workloads.PLAIN_MODULE_NAME, [str(BENCH_DIR), *velmaris_path]),
    }
    measured = [impl for impl in ("module", "plain") if impl in implementations]
    if "plain" in measured:
        # A framework ships its byte code; compile the twin even where PYTHONDONTWRITEBYTECODE is set.
        twin_source = BENCH_DIR / f"{workloads.PLAIN_MODULE_NAME}.py"
        py_compile.compile(str(twin_source), cfile=importlib.util.cache_from_source(str(twin_source)), doraise=True)
    timings: dict[tuple[str, bool], list[float]] = {(impl, own): [] for impl in measured for own in (False, True)}
    for round_index in range(runs + 1):
        for impl in measured:
            module, paths = targets[impl]
            for own in (False, True):
                elapsed = _time_import(module, paths, IMPORT_DEPENDENCIES if own else ())
                if round_index:
                    timings[impl, own].append(elapsed)
    return [
        (impl, targets[impl][0], statistics.median(timings[impl, False]), statistics.median(timings[impl, True]))
        for impl in measured
    ]


def _velmaris_installed() -> bool:
    completed = subprocess.run(
        [sys.executable, "-c", "import importlib.util, sys; sys.exit(importlib.util.find_spec('velmaris') is None)"],
        capture_output=True,
    )
    return completed.returncode == 0


def module_importable() -> bool:
    workloads.ensure_velmaris_importable()
    completed = subprocess.run(
        [sys.executable, "-c", f"import sys; sys.path[:0] = {sys.path!r}; import {workloads.MODULE_NAME}"],
        capture_output=True,
    )
    return completed.returncode == 0


def run_server_bench(quick: bool, extra_arguments: Sequence[str]) -> str | None:
    """Runs the dashboard server's own benchmark, if present, and returns its output for the report."""
    if not SERVER_BENCH.exists():
        return None
    command = [sys.executable, str(SERVER_BENCH), *extra_arguments]
    if quick:
        usage = subprocess.run([sys.executable, str(SERVER_BENCH), "--help"], capture_output=True, text=True)
        if "--quick" not in usage.stdout:
            return f"(skipped in a quick run: `{SERVER_BENCH.name}` has no `--quick` option)\n"
        command.append("--quick")
    print(f"running {SERVER_BENCH.name} ...", file=sys.stderr, flush=True)
    completed = subprocess.run(command, capture_output=True, text=True)
    if completed.returncode != 0:
        output = (completed.stdout + completed.stderr).strip()
        return f"`{SERVER_BENCH.name}` failed (exit {completed.returncode}):\n\n```\n{output}\n```\n"
    return f"```\n{completed.stdout.strip()}\n```\n"


# ------------------------------------------------------------------------ main


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description=textwrap.dedent(__doc__ or ""), formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--quick", action="store_true", help="short smoke run: 1 worker, 5 rounds, 1 ms samples")
    parser.add_argument("--workers", type=int, help="fresh worker processes (default 5; quick 1)")
    parser.add_argument("--rounds", type=int, help="measured rounds per worker and operation (default 25; quick 5)")
    parser.add_argument("--sample-ms", type=float, help="target duration of one sample (default 8; quick 1)")
    parser.add_argument("--import-runs", type=int, help="fresh processes per import measurement (default 21)")
    parser.add_argument(
        "--op",
        dest="operations",
        action="append",
        metavar="NAME",
        help="measure only this operation (repeatable); names as in the table",
    )
    parser.add_argument("--list", action="store_true", help="list the operations and exit")
    parser.add_argument("--cpu", type=int, help="pin the worker processes to this CPU")
    parser.add_argument("--output", type=Path, default=DEFAULT_OUTPUT, help="markdown report (default %(default)s)")
    parser.add_argument("--json", type=Path, help="also write the aggregated figures as JSON")
    parser.add_argument("--floor-build-dir", type=Path, help="where the C floor is compiled (default: a temp dir)")
    parser.add_argument("--no-import-time", action="store_true", help="skip the import-time measurement")
    parser.add_argument("--skip-server", action="store_true", help=f"do not run {SERVER_BENCH.name}")
    parser.add_argument(
        "--server-args", default="", metavar="ARGS", help=f"arguments passed on to {SERVER_BENCH.name} (one string)"
    )
    parser.add_argument(
        "--allow-missing-module",
        action="store_true",
        help="if the compiled runtime cannot be imported, compare floor and plain twin only",
    )
    parser.add_argument("--worker", metavar="CONFIG", help=argparse.SUPPRESS)
    return parser.parse_args(argv)


def main(argv: Sequence[str] | None = None) -> int:
    options = parse_arguments(argv)
    if options.worker:
        print(json.dumps(run_worker(json.loads(options.worker))))
        return 0
    if options.list:
        for operation in workloads.OPERATIONS:
            print(operation.name + ("  (extra)" if operation.extra else ""))
        return 0
    if sys.version_info[:2] != (3, 12):
        print(f"warning: the runtime targets CPython 3.12, this is {platform.python_version()}", file=sys.stderr)

    base = QUICK if options.quick else FULL
    settings = Settings(
        workers=options.workers or base.workers,
        rounds=options.rounds or base.rounds,
        warmup_rounds=base.warmup_rounds,
        sample_ms=options.sample_ms or base.sample_ms,
        import_runs=options.import_runs or base.import_runs,
    )
    operations = options.operations or [operation.name for operation in workloads.OPERATIONS]
    for name in operations:
        workloads.operation_by_name(name)  # fails early on a typo

    implementations = list(workloads.IMPLEMENTATIONS)
    if not module_importable():
        if not options.allow_missing_module:
            print(f"error: {workloads.MODULE_NAME} cannot be imported (build it first: make install)", file=sys.stderr)
            return 2
        print(f"warning: {workloads.MODULE_NAME} not importable; comparing floor and plain only", file=sys.stderr)
        implementations.remove("module")

    print("building the C floor ...", file=sys.stderr, flush=True)
    floor_dir = floor_build.build(options.floor_build_dir)
    started = time.monotonic()
    print(f"measuring {len(operations)} operations ...", file=sys.stderr, flush=True)
    results = run_workers(operations, implementations, floor_dir, settings, options.cpu)
    imports = [] if options.no_import_time else import_times(implementations, settings.import_runs)
    report = render_report(results, implementations, imports, settings, options.cpu, options.quick)
    if not options.skip_server:
        server_report = run_server_bench(options.quick, shlex.split(options.server_args))
        if server_report:
            report += "\n## Dashboard server\n\n" + server_report
    print(f"done in {time.monotonic() - started:.0f} s", file=sys.stderr)

    print(report, end="")
    options.output.parent.mkdir(parents=True, exist_ok=True)
    options.output.write_text(report, encoding="utf-8")
    if options.json:
        options.json.write_text(
            json.dumps(
                {
                    "implementations": implementations,
                    "operations": [result.__dict__ for result in results],
                    "imports": imports,
                },
                indent=2,
            ),
            encoding="utf-8",
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
