"""Helpers for tests that need a fresh interpreter.

The extension module keeps a process-wide load state (the interpreter it was
first loaded into and the module object it built), so every behaviour that
depends on that state runs in a child interpreter.  A child reports back by
calling ``report(...)`` once with JSON-serialisable values; the helpers below
parse that line and fail the test with the child's output otherwise.
"""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
from typing import Any

from conftest import MODULE_NAME

__all__ = ["INIT_ENTRY", "MODULE_NAME", "RECORD_REQUESTS", "run_child", "run_python"]

INIT_ENTRY = f"init {MODULE_NAME}"
RESULT_MARKER = "@@RESULT@@"

# Prepended to every child script.  Kept free of imports beyond json/sys so the
# child decides itself what is loaded before the extension module.
CHILD_PRELUDE = textwrap.dedent(
    f"""
    import json as _json
    import sys as _sys

    def entry_names(exc):
        names = []
        tb = exc.__traceback__
        while tb is not None:
            names.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        return names

    def describe(exc):
        return {{
            "type": type(exc).__name__,
            "message": str(exc),
            "entries": entry_names(exc),
        }}

    def report(**values):
        _sys.stdout.write({RESULT_MARKER!r} + _json.dumps(values) + "\\n")
        _sys.stdout.flush()
    """
)


def run_python(
    *pieces: str,
    python_args: tuple[str, ...] = (),
    timeout: float = 120.0,
) -> subprocess.CompletedProcess[str]:
    """Run the source ``pieces`` (each dedented on its own, after the child prelude) in a
    new interpreter."""
    script = CHILD_PRELUDE + "\n".join(textwrap.dedent(piece) for piece in pieces)
    return subprocess.run(
        [sys.executable, *python_args, "-c", script],
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
    )


def child_failure(completed: subprocess.CompletedProcess[str], why: str) -> str:
    return (
        f"{why} (exit code {completed.returncode})\n"
        f"--- stdout ---\n{completed.stdout}\n--- stderr ---\n{completed.stderr}"
    )


def parse_report(completed: subprocess.CompletedProcess[str]) -> dict[str, Any]:
    reports = [
        line[len(RESULT_MARKER) :]
        for line in completed.stdout.splitlines()
        if line.startswith(RESULT_MARKER)
    ]
    if len(reports) != 1:
        raise AssertionError(child_failure(completed, f"expected one report, got {len(reports)}"))
    result: dict[str, Any] = json.loads(reports[0])
    return result


def run_child(
    *pieces: str,
    python_args: tuple[str, ...] = (),
    timeout: float = 120.0,
) -> dict[str, Any]:
    """Run ``pieces`` in a new interpreter that must exit cleanly after one report."""
    completed = run_python(*pieces, python_args=python_args, timeout=timeout)
    if completed.returncode != 0:
        raise AssertionError(child_failure(completed, "child interpreter failed"))
    return parse_report(completed)


# Records every module name the import system is asked to find.
RECORD_REQUESTS = """
import sys

requests = []

class RecordingFinder:
    def find_spec(self, name, path=None, target=None):
        requests.append(name)
        return None

sys.meta_path.insert(0, RecordingFinder())
"""
