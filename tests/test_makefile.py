"""The Makefile as a new user meets it: a missing or wrong Python stops it at
one clear line, a venv of another Python is rebuilt, and the package is
reinstalled only when what it is built from has changed, a build says so
first. Runs make in dry-run mode (-n) against a scratch venv, or for real
with a stand-in interpreter there, so nothing is built or installed."""

from __future__ import annotations

import os
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
MAKE = shutil.which("make")

pytestmark = pytest.mark.skipif(MAKE is None or not (ROOT / "Makefile").is_file(), reason="needs make and the checkout")


# A sanitizer runtime preloaded into the test interpreter (make sanitize-test) is
# meant for the extension module, not for make and the shell.
NOT_FOR_MAKE = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


def make(*args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    assert MAKE is not None
    env = dict(os.environ if env is None else env)
    for name in NOT_FOR_MAKE:
        env.pop(name, None)
    return subprocess.run(
        [MAKE, "--no-print-directory", "-C", str(ROOT), *args],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )


def executable(path: Path, text: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


def fake_python(path: Path, version: str) -> Path:
    """A stand-in interpreter that reports `version` and is never CPython 3.12."""
    return executable(
        path,
        "#!/bin/sh\n"
        f'case "$*" in *python_version*) echo "CPython {version}"; exit 0;; *version_info*) echo "{version[:4]}";; esac\n'
        "exit 1\n",
    )


def fake_venv(root: Path, python: Path | None) -> Path:
    venv = root / "venv"
    (venv / "bin").mkdir(parents=True)
    (venv / "pyvenv.cfg").write_text("home = /nowhere\n", encoding="utf-8")
    if python is not None:
        (venv / "bin" / "python").symlink_to(python)
    return venv


def test_without_cpython_312_make_stops_at_one_line(tmp_path: Path) -> None:
    # Nothing but make's own directories on PATH, and no pyenv to fall back on.
    path = os.pathsep.join(d for d in ("/usr/bin", "/bin") if Path(d).is_dir())
    if shutil.which("python3.12", path=path) or shutil.which("pyenv", path=path):
        pytest.skip("this machine has CPython 3.12 in its system directories")
    env = {k: v for k, v in os.environ.items() if k != "PYTHON"} | {"PATH": path}
    result = make("demo", f"VENV={tmp_path / 'venv'}", env=env)
    assert result.returncode != 0
    assert result.stdout == ""
    [line] = result.stderr.splitlines()
    assert "no CPython 3.12 found: install it, or set PYTHON=/path/to/python3.12" in line
    assert not (tmp_path / "venv").exists()


def test_a_python_that_is_not_312_is_refused_before_anything_is_made(tmp_path: Path) -> None:
    python = fake_python(tmp_path / "python3.11", "3.11.9")
    result = make("demo", f"VENV={tmp_path / 'venv'}", env=os.environ | {"PYTHON": str(python)})
    assert result.returncode != 0
    [line] = result.stderr.splitlines()
    assert f"PYTHON={python} is CPython 3.11.9; velmaris-dashboard needs CPython 3.12" in line
    assert not (tmp_path / "venv").exists()


@pytest.mark.parametrize("interpreter", ["3.11", "gone"])
def test_a_venv_of_another_python_is_rebuilt(tmp_path: Path, interpreter: str) -> None:
    python = fake_python(tmp_path / "old-python", "3.11.9") if interpreter == "3.11" else tmp_path / "deleted-python"
    venv = fake_venv(tmp_path, python)
    result = make("-n", "install", f"VENV={venv}", env={k: v for k, v in os.environ.items() if k != "PYTHON"})
    assert result.returncode == 0, result.stderr
    expected = "runs Python 3.11" if interpreter == "3.11" else "runs Python that no longer starts"
    assert f"{venv} {expected}, not 3.12: rebuilding it with " in result.stdout
    assert not venv.exists()
    commands = result.stdout.splitlines()
    assert any(c.endswith(f"-m venv {venv}") and "python3.12" in c for c in commands), commands
    assert any("pip install" in c and ".[test]" in c for c in commands), commands


# A C++ source, a page source (assembled at build time) and the page's build script.
@pytest.mark.parametrize("input_file", ["src/dashboard/module.cpp", "page/scripts/stream.js", "scripts/build_page.py"])
def test_install_runs_pip_only_when_a_build_input_is_newer_than_the_last_install(tmp_path: Path, input_file: str) -> None:
    venv = fake_venv(tmp_path, Path(sys.executable))
    stamp = venv / ".installed-test"

    def pip_commands(goal: str) -> list[str]:
        result = make("-n", goal, f"VENV={venv}")
        assert result.returncode == 0, result.stderr
        return [c for c in result.stdout.splitlines() if "pip install" in c]

    # Never installed into this venv: install (and so test) run pip.
    assert len(pip_commands("install")) == 1
    # Installed after every input was last changed: test goes straight to pytest.
    stamp.touch()
    (venv / ".installed-runtime").touch()
    assert pip_commands("test") == []
    assert pip_commands("demo") == []
    # This one source newer than the install: its time is set ahead of the
    # install's (and every other input's), then put back.
    source = ROOT / input_file
    original = source.stat()
    ahead = stamp.stat().st_mtime + 10
    os.utime(venv / ".installed-runtime", (ahead + 1, ahead + 1))
    try:
        os.utime(source, (ahead, ahead))
        [command] = pip_commands("test")
        # The demo's install of the package alone follows its own record.
        assert pip_commands("demo") == []
    finally:
        os.utime(source, ns=(original.st_atime_ns, original.st_mtime_ns))
    assert '".[test]"' in command and "VELMARIS_WERROR=ON" in command


def pip_recorder(path: Path, log: Path) -> Path:
    """A stand-in venv interpreter: says it is 3.12 and records each pip install, doing nothing."""
    return executable(
        path,
        "#!/bin/sh\n"
        f'case "$*" in *version_info*) echo "3.12";; *"pip install"*) echo "$*" >> "{log}";; *) exit 1;; esac\n',
    )


@pytest.mark.parametrize("goal", ["install", "install-runtime"])
@pytest.mark.parametrize("built_before", [False, True], ids=["first-build", "rebuild"])
def test_a_build_is_announced_in_one_line_before_pip_and_only_then(tmp_path: Path, goal: str, built_before: bool) -> None:
    pip_log = tmp_path / "pip.log"
    venv = fake_venv(tmp_path, pip_recorder(tmp_path / "python", pip_log))
    build_dir = tmp_path / "build"
    if built_before:
        build_dir.mkdir()
    result = make(goal, f"VENV={venv}", f"BUILD_DIR={build_dir}")
    assert result.returncode == 0, result.stderr
    note = "rebuilding the native extension" if built_before else "building the native extension, about a minute"
    lines = result.stdout.splitlines()
    assert lines[0] == note, lines
    assert "pip install" in lines[1] and f"build-dir={build_dir}" in lines[1], lines
    assert len(pip_log.read_text(encoding="utf-8").splitlines()) == 1
    # Installed now: the next run goes straight on, saying nothing.
    again = make(goal, f"VENV={venv}", f"BUILD_DIR={build_dir}")
    assert again.returncode == 0, again.stderr
    assert "native extension" not in again.stdout
    assert len(pip_log.read_text(encoding="utf-8").splitlines()) == 1
