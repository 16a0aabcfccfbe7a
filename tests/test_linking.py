"""What the installed native modules ask of the machine they load on: the glibc
and C++ runtime symbol versions they import, the libraries they need, and which
SQLite they run with. A manylinux wheel promises, in its platform tag, the
oldest glibc it runs on; a source build needs only what its own machine has.
Runs against the wheel and the sdist build in fresh venvs too
(scripts/check-package.sh)."""

from __future__ import annotations

import ctypes
import importlib
import importlib.metadata
import os
import re
from pathlib import Path

import pytest

from elf_support import DynamicInfo, read_dynamic_info

DISTRIBUTION = "velmaris-dashboard"
EXTENSIONS = ["velmaris.dashboard.runtime", "velmaris.dashboard._stream"]
# What the manylinux policies let a wheel need from the system (the rest must be inside it).
POLICY_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "ld-linux-x86-64.so.2"}
CXX_RUNTIME_VERSION = re.compile(r"(GLIBCXX|CXXABI|GCC)_")
# The version the wheel's SQLite was compiled from (set by scripts/check-package.sh for a wheel).
BUNDLED_SQLITE = os.environ.get("VELMARIS_EXPECT_BUNDLED_SQLITE")


def version_tuple(text: str) -> tuple[int, ...]:
    return tuple(int(part) for part in text.split("."))


def manylinux_floor() -> tuple[int, ...] | None:
    """The oldest glibc the installed wheel's platform tags promise, or None for a
    distribution built here (platform tag linux_x86_64)."""
    wheel_metadata = importlib.metadata.distribution(DISTRIBUTION).read_text("WHEEL") or ""
    floors = []
    for line in wheel_metadata.splitlines():
        if not line.startswith("Tag:"):
            continue
        platform = line.split("-")[-1].strip()
        legacy = {"manylinux1": (2, 5), "manylinux2010": (2, 12), "manylinux2014": (2, 17)}
        match = re.fullmatch(r"manylinux_(\d+)_(\d+)_x86_64", platform)
        if match:
            floors.append((int(match.group(1)), int(match.group(2))))
        elif platform.removesuffix("_x86_64") in legacy:
            floors.append(legacy[platform.removesuffix("_x86_64")])
    return min(floors) if floors else None


def extension_info(name: str) -> DynamicInfo:
    return read_dynamic_info(Path(importlib.import_module(name).__file__ or ""))



@pytest.mark.parametrize("name", EXTENSIONS)
def test_extensions_need_no_newer_glibc_than_they_promise(name: str) -> None:
    """A wheel's modules import glibc symbols no newer than its platform tag, no
    C++ runtime (it is linked in statically), only the libraries the policy
    allows, and every other symbol by version: an unversioned libc function
    (declared by newer headers) would be missing on an older glibc. A source
    build needs no newer glibc than the one running it."""
    info = extension_info(name)
    glibc = [
        version_tuple(symbol.version.removeprefix("GLIBC_"))
        for symbol in info.imports
        if symbol.version and symbol.version.startswith("GLIBC_") and symbol.library in POLICY_LIBRARIES
    ]
    newest = max(glibc, default=(0,))
    floor = manylinux_floor()
    if BUNDLED_SQLITE is not None:
        assert floor is not None, "a wheel's check runs against a distribution without a manylinux tag"
    if floor is None:
        running = version_tuple(os.confstr("CS_GNU_LIBC_VERSION").split()[-1])
        assert newest <= running, f"{name} needs GLIBC_{'.'.join(map(str, newest))}, this machine has {running}"
        return
    assert newest <= floor, f"{name} needs GLIBC_{'.'.join(map(str, newest))}, the wheel promises {floor}"
    cxx_runtime = sorted({s.version for s in info.imports if s.version and CXX_RUNTIME_VERSION.match(s.version)})
    assert cxx_runtime == [], f"{name} imports the C++ runtime: {cxx_runtime}"
    assert set(info.needed) <= POLICY_LIBRARIES, f"{name} needs {sorted(set(info.needed) - POLICY_LIBRARIES)}"
    unversioned = sorted(
        s.name for s in info.imports if s.version is None and not s.weak and not s.name.startswith(("Py", "_Py"))
    )
    assert unversioned == [], f"{name} imports these without a version: {unversioned}"


def test_sqlite_is_the_one_the_build_links() -> None:
    """A wheel runs with the SQLite compiled into the server core (and needs no
    libsqlite3); a source build with the system's libsqlite3, whose own
    sqlite3_libversion() the module reports."""
    stream = importlib.import_module("velmaris.dashboard._stream")
    assert re.fullmatch(r"3\.\d+\.\d+(\.\d+)?", stream.sqlite_version), stream.sqlite_version
    info = extension_info("velmaris.dashboard._stream")
    sqlite_imports = sorted(s.name for s in info.imports if s.name.startswith("sqlite3_"))
    if manylinux_floor() is not None:
        assert not any(library.startswith("libsqlite3") for library in info.needed), info.needed
        assert sqlite_imports == []
        if BUNDLED_SQLITE is not None:
            assert stream.sqlite_version == BUNDLED_SQLITE
        return
    assert "libsqlite3.so.0" in info.needed, info.needed
    assert "sqlite3_libversion" in sqlite_imports
    # The library the dynamic linker gave the module (already loaded: the same handle).
    system = ctypes.CDLL("libsqlite3.so.0")
    system.sqlite3_libversion.restype = ctypes.c_char_p
    assert stream.sqlite_version == system.sqlite3_libversion().decode()

