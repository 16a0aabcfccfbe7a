"""The installed distribution: where it is imported from, its version and the
metadata users see. Runs against the wheel and the sdist build in fresh venvs
too (scripts/check-package.sh), where the checkout is not importable."""

from __future__ import annotations

import importlib
import importlib.metadata
import os
import re
import subprocess
import sys
import sysconfig
import tomllib
from pathlib import Path

import pytest

DISTRIBUTION = "velmaris-dashboard"
ROOT = Path(__file__).resolve().parents[1]
PYPROJECT = ROOT / "pyproject.toml"
INSTALLED_MODULES = [
    "velmaris",
    "velmaris.dashboard",
    "velmaris.dashboard.runtime",
    "velmaris.dashboard._stream",
    "velmaris.dashboard.server",
    "velmaris.trader",
]


@pytest.fixture(scope="module")
def metadata() -> importlib.metadata.PackageMetadata:
    return importlib.metadata.metadata(DISTRIBUTION)


@pytest.mark.parametrize("name", INSTALLED_MODULES)
def test_modules_come_from_the_installed_distribution(name: str) -> None:
    """Tests must exercise what was installed, never a source tree on sys.path."""
    origin = Path(importlib.import_module(name).__file__ or "").resolve()
    site_dirs = {Path(sysconfig.get_paths()[key]).resolve() for key in ("purelib", "platlib")}
    assert any(origin.is_relative_to(site) for site in site_dirs), f"{name} imported from {origin}"
    expected_prefix = os.environ.get("VELMARIS_EXPECT_INSTALLED")
    if expected_prefix:
        assert origin.is_relative_to(Path(expected_prefix).resolve())
    files = importlib.metadata.files(DISTRIBUTION) or []
    installed = {Path(str(f.locate())).resolve() for f in files}
    assert origin in installed, f"{origin} is not a file of the {DISTRIBUTION} distribution"


def test_version_option_prints_the_metadata_version() -> None:
    result = subprocess.run(
        [sys.executable, "-m", "velmaris.dashboard", "--version"], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    version = importlib.metadata.version(DISTRIBUTION)
    assert result.stdout == f"{DISTRIBUTION} {version}\n"
    # --version answers without loading the extension or starting anything.
    assert result.stderr == ""


@pytest.mark.skipif(not PYPROJECT.is_file(), reason="no pyproject.toml beside the tests (installed-package run)")
def test_installed_version_is_the_one_written_in_pyproject() -> None:
    with PYPROJECT.open("rb") as f:
        project = tomllib.load(f)["project"]
    assert "version" not in project.get("dynamic", [])
    assert importlib.metadata.version(DISTRIBUTION) == project["version"]


def test_metadata_declares_platform_interpreter_language_and_licence(
    metadata: importlib.metadata.PackageMetadata,
) -> None:
    classifiers = set(metadata.get_all("Classifier") or [])
    assert {
        "Operating System :: POSIX :: Linux",
        "Programming Language :: C++",
        "Programming Language :: Python :: 3.12",
        "Programming Language :: Python :: Implementation :: CPython",
        "Typing :: Typed",
    } <= classifiers
    assert metadata["Requires-Python"] == "==3.12.*"
    assert metadata["License-Expression"] == "MIT"
    [license_file] = metadata.get_all("License-File") or []
    files = {str(f) for f in importlib.metadata.files(DISTRIBUTION) or []}
    assert any(f.endswith(f".dist-info/licenses/{license_file}") for f in files), files
    # No project URLs are published that would lead nowhere.
    assert metadata.get_all("Project-URL") is None


def test_runtime_dependencies_are_pinned_to_compatible_ranges(
    metadata: importlib.metadata.PackageMetadata,
) -> None:
    """Each runtime requirement has a lower bound and an upper bound below the next
    major version (or ~=), so an incompatible release is never picked up."""
    runtime = [r for r in metadata.get_all("Requires-Dist") or [] if "extra ==" not in r]
    for requirement in runtime:
        spec = requirement.split(";")[0]
        assert "~=" in spec or (">=" in spec and re.search(r"<\s*\d", spec)), requirement
