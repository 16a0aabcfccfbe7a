"""The native sources' layout: each folder of src/ (and each room of the
server's core, src/stream/<room>/) includes only from itself and the folders
below it in the declared order, every quoted include names a file of src/, and
no C++ source is over 420 lines."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
SOURCES = ROOT / "src"
MAX_SOURCE_LINES = 420

# What each folder may include besides itself, lowest first. src/stream/README.md
# and each room's README.md say the same in words.
MAY_INCLUDE: dict[str, set[str]] = {
    "core": set(),
    "function": {"core"},
    "dashboard": {"core", "function"},
    "stream/session": {"core"},
    "stream/store": {"core", "stream/session"},
    "stream/engine": {"core", "stream/session", "stream/store"},
    "stream/http": {"core", "stream/session", "stream/store", "stream/engine"},
    "stream/python": {"core", "stream/session", "stream/store", "stream/engine", "stream/http"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)

pytestmark = pytest.mark.skipif(not SOURCES.is_dir(), reason="needs the checkout's src/ (installed-package run)")


def cxx_sources(root: Path) -> list[Path]:
    return sorted(path for path in root.rglob("*") if path.suffix in {".cpp", ".hpp"})


def folder_of(root: Path, path: Path) -> str:
    parts = path.relative_to(root).parts
    return "/".join(parts[:2]) if parts[0] == "stream" else parts[0]


def layering_violations(root: Path) -> list[str]:
    """Every include that leaves its folder's allowance or names no file, as text."""
    found = []
    for path in cxx_sources(root):
        name = str(path.relative_to(root))
        folder = folder_of(root, path)
        if folder not in MAY_INCLUDE:
            found.append(f"{name}: not in a declared folder")
            continue
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            target = root / included
            if not target.is_file():
                found.append(f"{name}: includes {included}, which is not a file of src/")
            elif (into := folder_of(root, target)) != folder and into not in MAY_INCLUDE[folder]:
                found.append(f"{name}: includes {included} ({folder} may not include {into})")
    return found


def test_no_folder_includes_from_one_above_it() -> None:
    assert layering_violations(SOURCES) == []


def test_every_room_of_the_core_is_declared_and_says_what_it_may_include() -> None:
    rooms = {f"stream/{path.name}" for path in (SOURCES / "stream").iterdir() if path.is_dir()}
    assert rooms == {folder for folder in MAY_INCLUDE if folder.startswith("stream/")}
    assert [path.name for path in (SOURCES / "stream").iterdir() if path.suffix in {".cpp", ".hpp"}] == []
    for room in rooms:
        assert "May include:" in (SOURCES / room / "README.md").read_text(encoding="utf-8"), room


def test_the_layering_check_sees_an_include_from_above(tmp_path: Path) -> None:
    for name, text in {
        "core/ref.hpp": "#pragma once\n",
        "stream/session/rows.hpp": '#include "core/ref.hpp"\n',
        "stream/engine/engine.hpp": '#include "stream/session/rows.hpp"\n',
        "stream/store/writer.cpp": '#include "stream/engine/engine.hpp"\n#include "stream/store/gone.hpp"\n',
    }.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text, encoding="utf-8")
    assert layering_violations(tmp_path) == [
        "stream/store/writer.cpp: includes stream/engine/engine.hpp (stream/store may not include stream/engine)",
        "stream/store/writer.cpp: includes stream/store/gone.hpp, which is not a file of src/",
    ]


def test_every_native_source_is_at_most_420_lines() -> None:
    lengths = {str(path.relative_to(ROOT)): len(path.read_text(encoding="utf-8").splitlines())
               for path in cxx_sources(SOURCES)}
    assert len(lengths) > 50
    assert {name: lines for name, lines in lengths.items() if lines > MAX_SOURCE_LINES} == {}
