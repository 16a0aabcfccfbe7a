"""The interpreter-version check of the exec step.

On 3.12 the check never fires, so a test-only build declares another built-for minor
version at configure time; that module is loaded from its build directory under the
module's full name in a child interpreter."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from loading_support import INIT_ENTRY, run_child

PROJECT_ROOT = Path(__file__).resolve().parents[1]
MISMATCH_WARNING = (
    "compile time Python version 3.11 of module 'velmaris.dashboard.runtime' "
    "does not match runtime version 3.12"
)


def find_tool(name: str) -> str | None:
    """A tool from this interpreter's environment (where the test extra installs it) or PATH."""
    beside_python = Path(sys.executable).parent / name
    if beside_python.is_file() and os.access(beside_python, os.X_OK):
        return str(beside_python)
    return shutil.which(name)


def find_cxx_compiler() -> str | None:
    candidates = [os.environ.get("CXX", ""), "c++", "g++", "clang++"]
    return next((found for found in map(shutil.which, filter(None, candidates)) if found), None)


@pytest.fixture(scope="module")
def mismatched_module(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The extension module built as if for CPython 3.11."""
    cmake = find_tool("cmake")
    if cmake is None:
        pytest.skip("cmake is not installed")
    compiler = find_cxx_compiler()
    if compiler is None:
        pytest.skip("no C++ compiler is installed")
    build_dir = tmp_path_factory.mktemp("built-for-3.11")
    configure = [
        cmake, "-S", str(PROJECT_ROOT), "-B", str(build_dir),
        "-DVELMARIS_BUILT_FOR_MINOR=11",
        f"-DPython_EXECUTABLE={sys.executable}",
        f"-DCMAKE_CXX_COMPILER={compiler}",
        "-DCMAKE_BUILD_TYPE=Release",
    ]
    build = [cmake, "--build", str(build_dir), "--parallel", str(os.cpu_count() or 2)]
    for command in (configure, build):
        completed = subprocess.run(command, capture_output=True, text=True, timeout=900, check=False)
        assert completed.returncode == 0, f"{command}\n{completed.stdout}\n{completed.stderr}"
    [module_file] = build_dir.glob("runtime*.so")
    return module_file


def load_child(module_file: Path, body: str) -> str:
    """Child source that defines load() for the given module file, followed by `body`."""
    return f"""
import importlib.util, sys, warnings

def load():
    '''Load the module file under the module's full name; return the module or the failure.'''
    spec = importlib.util.spec_from_file_location("velmaris.dashboard.runtime", {str(module_file)!r})
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException as exc:
        del sys.modules[spec.name]
        return describe(exc)
    return module

def mismatch_warnings(record):
    return [[w.category.__name__, str(w.message)] for w in record if issubclass(w.category, RuntimeWarning)]
""" + body


def test_other_interpreter_version_warns_once_and_loads(mismatched_module: Path) -> None:
    result = run_child(load_child(mismatched_module, """
with warnings.catch_warnings(record=True) as record:
    warnings.simplefilter("always")
    module = load()
loaded = not isinstance(module, dict)
report(
    warnings=mismatch_warnings(record),
    loaded=loaded,
    names=[name for name in ("DashboardOptions", "DashboardHandle", "start_dashboard")
           if loaded and name in vars(module)],
)
"""))
    assert result == {
        "warnings": [["RuntimeWarning", MISMATCH_WARNING]],
        "loaded": True,
        "names": ["DashboardOptions", "DashboardHandle", "start_dashboard"],
    }


def test_version_warning_turned_into_an_error_fails_each_attempt(mismatched_module: Path) -> None:
    result = run_child(load_child(mismatched_module, """
attempts = [load(), load()]
# The load state is ready again after each failure, so once the filter allows the
# warning the same process loads the module, checking the version once more.
warnings.resetwarnings()
with warnings.catch_warnings(record=True) as record:
    warnings.simplefilter("always")
    module = load()
report(
    attempts=attempts,
    final_warnings=mismatch_warnings(record),
    final_loaded=not isinstance(module, dict),
)
"""), python_args=("-W", "error::RuntimeWarning"))
    for attempt in result["attempts"]:
        assert (attempt["type"], attempt["message"]) == ("RuntimeWarning", MISMATCH_WARNING)
        assert INIT_ENTRY not in attempt["entries"]
    assert result["final_warnings"] == [["RuntimeWarning", MISMATCH_WARNING]]
    assert result["final_loaded"]


def test_the_matching_interpreter_version_issues_no_warning() -> None:
    result = run_child("""
import warnings
with warnings.catch_warnings(record=True) as record:
    warnings.simplefilter("always")
    import velmaris.dashboard.runtime
report(runtime_warnings=[str(w.message) for w in record if issubclass(w.category, RuntimeWarning)])
""", python_args=("-W", "error::RuntimeWarning"))
    assert result == {"runtime_warnings": []}
