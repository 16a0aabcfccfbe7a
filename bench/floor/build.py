"""Builds the C floor extension for the running interpreter.

Compiles ``floor.c`` with the interpreter's own compiler settings (sysconfig)
into a cache directory keyed by the source, the interpreter and the flags, so
repeated benchmark runs reuse the build. Needs only a C compiler, no
setuptools.

    python bench/floor/build.py            # prints the directory to put on sys.path
"""

from __future__ import annotations

import hashlib
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

MODULE_NAME = "velmaris_bench_floor"
SOURCE = Path(__file__).resolve().with_name("floor.c")
# The runtime is built at -O2 (CMakeLists.txt); the floor gets the same optimisation level.
OPTIMISATION_FLAGS = ["-O2", "-DNDEBUG"]


class FloorBuildError(RuntimeError):
    """The floor extension could not be compiled."""


def compiler_command() -> list[str]:
    """The C compiler the interpreter was built with, if it is present here, else cc/gcc/clang."""
    configured = shlex.split(sysconfig.get_config_var("CC") or "")
    if configured and shutil.which(configured[0]):
        return configured
    for candidate in ("cc", "gcc", "clang"):
        found = shutil.which(candidate)
        if found:
            return [found]
    raise FloorBuildError("no C compiler found (looked for the interpreter's CC, cc, gcc and clang)")


def have_compiler() -> bool:
    try:
        compiler_command()
    except FloorBuildError:
        return False
    return True


def default_build_root() -> Path:
    return Path(tempfile.gettempdir()) / "velmaris-bench-floor"


def build(build_root: Path | None = None, *, force: bool = False) -> Path:
    """Compiles the floor if needed and returns the directory holding the extension."""
    compiler = compiler_command()
    include_dir = sysconfig.get_paths()["include"]
    suffix = sysconfig.get_config_var("EXT_SUFFIX") or ".so"
    command_tail = [
        *OPTIMISATION_FLAGS,
        "-fPIC",
        "-shared",
        "-Wall",
        "-Wextra",
        "-Wno-unused-parameter",
        "-Wno-missing-field-initializers",
        f"-I{include_dir}",
    ]
    fingerprint = hashlib.sha256()
    fingerprint.update(SOURCE.read_bytes())
    fingerprint.update(sys.version.encode())
    fingerprint.update(sys.executable.encode())
    fingerprint.update(" ".join(compiler + command_tail).encode())
    out_dir = (build_root or default_build_root()) / fingerprint.hexdigest()[:16]
    target = out_dir / f"{MODULE_NAME}{suffix}"
    if target.exists() and not force:
        return out_dir

    out_dir.mkdir(parents=True, exist_ok=True)
    # Compile to a private name, then rename: concurrent builds never see a half-written file.
    partial = out_dir / f".{MODULE_NAME}.{os.getpid()}{suffix}"
    command = [*compiler, *command_tail, str(SOURCE), "-o", str(partial)]
    completed = subprocess.run(command, capture_output=True, text=True)
    if completed.returncode != 0:
        partial.unlink(missing_ok=True)
        raise FloorBuildError(
            f"compiling the floor failed ({shlex.join(command)}):\n{completed.stdout}{completed.stderr}"
        )
    if completed.stderr.strip():
        print(completed.stderr, file=sys.stderr, end="")
    os.replace(partial, target)
    return out_dir


def main() -> int:
    import argparse

    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", type=Path, default=None, help="cache root (default: %(default)s → temp dir)")
    parser.add_argument("--force", action="store_true", help="rebuild even if a build is cached")
    options = parser.parse_args()
    try:
        print(build(options.build_dir, force=options.force))
    except FloorBuildError as error:
        print(error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
