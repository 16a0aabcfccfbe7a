#!/usr/bin/env python3
"""Long run of the model-based binding tests (tests/test_binding_model.py).

Runs the generated-call test with its long profile (at least 100,000 calls of
the module's callables, each checked against the model) and prints the
figures. Extra arguments go to pytest, for example ``--hypothesis-seed=1``.

    python bench/fuzz_binding.py [--examples N] [--min-calls N] [pytest args...]

The exit status is pytest's, or 1 when fewer calls than ``--min-calls`` ran.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TEST = "tests/test_binding_model.py::test_generated_calls_behave_like_the_model"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--examples", type=int, help="generated examples (default: the long profile's)")
    parser.add_argument("--min-calls", type=int, default=100_000, help="fail when fewer calls ran (default 100000)")
    options, pytest_args = parser.parse_known_args()

    with tempfile.TemporaryDirectory() as scratch:
        stats_file = Path(scratch) / "stats.json"
        env = {**os.environ, "VELMARIS_FUZZ_PROFILE": "long", "VELMARIS_FUZZ_STATS": str(stats_file)}
        if options.examples is not None:
            env["VELMARIS_FUZZ_EXAMPLES"] = str(options.examples)
        command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--hypothesis-show-statistics",
                   TEST, *pytest_args]
        started = time.monotonic()
        status = subprocess.run(command, cwd=ROOT, env=env, check=False).returncode
        elapsed = time.monotonic() - started
        stats = json.loads(stats_file.read_text()) if stats_file.exists() else {}

    calls = int(stats.get("calls", 0))
    print(
        f"fuzz_binding: {stats.get('examples', 0)} examples, {calls} calls "
        f"({stats.get('returned', 0)} returned, {stats.get('raised', 0)} raised), "
        f"model mismatches or crashes: {'none' if status == 0 else 'see above'}, {elapsed:.0f} s"
    )
    if status != 0:
        return status
    if calls < options.min_calls:
        print(f"fuzz_binding: only {calls} calls ran, fewer than {options.min_calls}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
