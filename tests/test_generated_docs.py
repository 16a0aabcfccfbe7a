"""The documentation generated from the declarations (scripts/generate_docs.py):
docs/openapi.json, the rows' field tables of docs/dashboard.md and the
database schema table of docs/operations.md are what the generator writes
now, and a generated part edited by hand is told and written back."""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from velmaris.dashboard import _stream

ROOT = Path(__file__).resolve().parents[1]
SCRIPT = ROOT / "scripts" / "generate_docs.py"
DOCS = ROOT / "docs"
GENERATED = ("openapi.json", "dashboard.md", "operations.md")

pytestmark = pytest.mark.skipif(
    not SCRIPT.exists(), reason="the checkout's scripts are not here (the suite was copied to test a package)"
)


def generate(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, str(SCRIPT), *args], capture_output=True, text=True, timeout=60)


def test_the_docs_are_what_the_generator_writes() -> None:
    result = generate("--check")
    assert result.returncode == 0, f"run scripts/generate_docs.py:\n{result.stdout}{result.stderr}"
    assert json.loads((DOCS / "openapi.json").read_text(encoding="utf-8")) == json.loads(_stream.openapi_document())


@pytest.mark.parametrize(
    ("name", "old", "new"),
    [
        ("openapi.json", '"openapi": "3.1.0"', '"openapi": "3.0.0"'),
        ("dashboard.md", "| `qty` | number | quantity |  | the fill's size |", "| `qty` | number | | | size |"),
        ("operations.md", "`fee` (REAL, money, `NULL` when absent:", "`fee` (REAL:"),
    ],
)
def test_a_generated_part_edited_by_hand_is_told_and_written_back(
    tmp_path: Path, name: str, old: str, new: str
) -> None:
    docs = tmp_path / "docs"
    docs.mkdir()
    for each in GENERATED:
        shutil.copyfile(DOCS / each, docs / each)
    text = (docs / name).read_text(encoding="utf-8")
    assert text.count(old) == 1, old
    (docs / name).write_text(text.replace(old, new), encoding="utf-8")
    checked = generate("--check", "--docs", str(docs))
    assert (checked.returncode, checked.stdout) == (1, f"differs: {docs / name}\n")
    assert generate("--docs", str(docs)).returncode == 0
    for each in GENERATED:
        assert (docs / each).read_bytes() == (DOCS / each).read_bytes(), each
