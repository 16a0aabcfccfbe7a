"""How the build finds SQLite: when neither the system's development files nor a
usable amalgamation are there, configuring stops with a message that says what
to install or to give. (A build that links either one is what the rest of the
suite, make dist and make check-dist run against.)"""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

from test_version_warning import PROJECT_ROOT, find_cxx_compiler, find_tool

pytestmark = pytest.mark.skipif(
    not (PROJECT_ROOT / "CMakeLists.txt").is_file(), reason="no CMake project beside the tests (installed-package run)"
)


@pytest.mark.parametrize(
    ("settings", "expected"),
    [
        # As on a machine without libsqlite3-dev / sqlite-devel.
        (["-DCMAKE_DISABLE_FIND_PACKAGE_SQLite3=ON"], ["libsqlite3-dev", "sqlite-devel", "VELMARIS_SQLITE_SOURCE"]),
        (["-DVELMARIS_SQLITE_SOURCE={empty}"], ["VELMARIS_SQLITE_SOURCE={empty} holds no sqlite3.c"]),
    ],
    ids=["no-system-sqlite", "amalgamation-missing"],
)
def test_configuring_without_sqlite_stops_and_says_what_to_install(
    tmp_path: Path, settings: list[str], expected: list[str]
) -> None:
    cmake, compiler = find_tool("cmake"), find_cxx_compiler()
    if cmake is None or compiler is None:
        pytest.skip("cmake or a C++ compiler is not installed")
    empty = tmp_path / "empty"
    empty.mkdir()
    configure = [
        cmake, "-S", str(PROJECT_ROOT), "-B", str(tmp_path / "build"),
        f"-DPython_EXECUTABLE={sys.executable}", f"-DCMAKE_CXX_COMPILER={compiler}",
        *(setting.format(empty=empty) for setting in settings),
    ]
    completed = subprocess.run(configure, capture_output=True, text=True, timeout=300, check=False)
    assert completed.returncode != 0, completed.stdout
    message = " ".join(completed.stderr.split())
    for text in expected:
        assert text.format(empty=empty) in message, completed.stderr
