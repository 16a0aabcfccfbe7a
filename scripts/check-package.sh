#!/usr/bin/env bash
# Installs a built distribution into a fresh venv and checks the installed
# package there, away from the checkout:
#   - both native modules import, from the venv's site-packages;
#   - `python -m velmaris.dashboard --version` prints the metadata version;
#   - the demo runs for a few seconds (--no-browser --port 0 --duration 3),
#     serves, stops by itself and leaves its log file;
#   - the fast part of the test suite passes, run from a copy of tests/ in a
#     temporary directory, so only the installed package can be imported (for
#     a wheel, with the SQLite version make dist compiled into it expected).
#     An sdist is built with the system's compiler and SQLite, as make test's
#     build is, so its run keeps to the tests of what such a build decides:
#     loading and linking the modules, the server core, the session database.
#
#   scripts/check-package.sh [--no-compiler] DIST_FILE
#
# DIST_FILE is a wheel or an sdist (.tar.gz); pip builds an sdist in its own
# temporary directory, from the archive alone. With --no-compiler, CC and CXX
# name a program that fails and PATH holds no compiler (only that same
# program under the compilers' names) while pip installs, only binary
# distributions are accepted, and the checks run with that PATH too: the
# wheel must install and work where nothing can be compiled.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

no_compiler=0
if [ "${1:-}" = "--no-compiler" ]; then
    no_compiler=1
    shift
fi
[ $# -eq 1 ] || { echo "usage: scripts/check-package.sh [--no-compiler] DIST_FILE" >&2; exit 2; }
DIST_FILE=$(realpath "$1")
[ -f "$DIST_FILE" ] || { echo "check-package: $1 not found (run make dist first)" >&2; exit 1; }
NAME=$(basename "$DIST_FILE")
say() { echo "check-package [$NAME]: $*"; }

# A wheel carries the SQLite make dist compiled in: the suite checks that the
# installed module runs with that version.
BUNDLED_SQLITE=
if [[ "$NAME" == *.whl ]]; then
    sqlite_header=${VELMARIS_SQLITE_SOURCE:-build/sqlite/amalgamation}/sqlite3.h
    [ -f "$sqlite_header" ] || { echo "check-package: $sqlite_header not found (run make dist first)" >&2; exit 1; }
    BUNDLED_SQLITE=$(sed -n 's/^#define SQLITE_VERSION *"\(.*\)"/\1/p' "$sqlite_header")
fi

PY_BOOT=$(scripts/find-python.sh)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/velmaris-check.XXXXXX")
VENV=$WORK/venv
keep_work() { echo "check-package: left $WORK for inspection" >&2; }
trap keep_work ERR

# The test suite's own requirements, taken from the test extra; only the
# ones the fast part needs (no browser driver, type checker or build tools).
mapfile -t TEST_REQUIREMENTS < <("$PY_BOOT" - "$ROOT/pyproject.toml" <<'EOF'
import re
import sys
import tomllib

with open(sys.argv[1], "rb") as f:
    extra = tomllib.load(f)["project"]["optional-dependencies"]["test"]
for requirement in extra:
    if re.match(r"(pytest|hypothesis)\b", requirement):
        print(requirement)
EOF
)

say "fresh venv in $VENV"
"$PY_BOOT" -m venv "$VENV"
PIP=("$VENV/bin/python" -m pip --disable-pip-version-check -q)

CHECK_PATH=$VENV/bin:$PATH
if [ "$no_compiler" -eq 1 ]; then
    NO_CC=$WORK/no-compiler
    mkdir -p "$NO_CC"
    cat >"$NO_CC/refuse" <<'EOF'
#!/bin/sh
echo "check-package: a compiler was called ($0 $*) while installing the wheel" >&2
exit 1
EOF
    chmod +x "$NO_CC/refuse"
    for compiler in cc c++ gcc g++ clang clang++ cpp; do
        ln -s refuse "$NO_CC/$compiler"
    done
    CHECK_PATH=$VENV/bin:$NO_CC
    for compiler in cc c++ gcc g++ clang clang++; do
        found=$(PATH=$CHECK_PATH command -v "$compiler")
        [ "$found" = "$NO_CC/$compiler" ] || { echo "check-package: $compiler is still reachable as $found" >&2; exit 1; }
    done
    say "installing with no compiler reachable (CC=$NO_CC/cc, PATH=$CHECK_PATH)"
    env PATH="$CHECK_PATH" CC="$NO_CC/cc" CXX="$NO_CC/c++" \
        "${PIP[@]}" install --only-binary=:all: "$DIST_FILE" "${TEST_REQUIREMENTS[@]}"
else
    say "installing (an sdist is built from the archive alone)"
    "${PIP[@]}" install "$DIST_FILE"
    "${PIP[@]}" install "${TEST_REQUIREMENTS[@]}"
fi

run() {  # run COMMAND... in the work directory with the check's PATH
    (cd "$WORK" && env PATH="$CHECK_PATH" ${NO_CC:+CC=$NO_CC/cc CXX=$NO_CC/c++} "$@")
}

say "importing both native modules"
run "$VENV/bin/python" - "$VENV" <<'EOF'
import importlib
import importlib.metadata
import sys
import sysconfig
from pathlib import Path

venv = Path(sys.argv[1]).resolve()
site = Path(sysconfig.get_paths()["platlib"]).resolve()
assert site.is_relative_to(venv), (site, venv)
for name in ("velmaris.dashboard.runtime", "velmaris.dashboard._stream", "velmaris.dashboard.server"):
    module = importlib.import_module(name)
    origin = Path(module.__file__).resolve()
    assert origin.is_relative_to(site), f"{name} was imported from {origin}, not from {site}"
    print(f"  {name}: {origin.relative_to(venv)}")
print(f"  version {importlib.metadata.version('velmaris-dashboard')}")
print(f"  SQLite {importlib.import_module('velmaris.dashboard._stream').sqlite_version}")
EOF

say "--version"
expected=$(run "$VENV/bin/python" -c 'import importlib.metadata as m; print(m.version("velmaris-dashboard"))')
shown=$(run "$VENV/bin/python" -m velmaris.dashboard --version)
[ "$shown" = "velmaris-dashboard $expected" ] || { echo "check-package: --version printed '$shown', expected 'velmaris-dashboard $expected'" >&2; exit 1; }

say "the demo for 3 seconds"
mkdir -p "$WORK/demo"
demo_out=$WORK/demo/output.txt
(cd "$WORK/demo" && env PATH="$CHECK_PATH" "$VENV/bin/python" -m velmaris.dashboard --no-browser --port 0 --duration 3) \
    >"$demo_out" 2>&1 || { cat "$demo_out" >&2; echo "check-package: the demo failed" >&2; exit 1; }
sed 's/^/  /' "$demo_out"
grep -q "http://127.0.0.1:[0-9]*/" "$demo_out" || { echo "check-package: the demo printed no address" >&2; exit 1; }
[ -f "$WORK/demo/logs/dashboard.log" ] || {
    echo "check-package: the demo left no logs/dashboard.log" >&2; exit 1; }

# Left out of this run, each for its reason (make test runs them all):
SKIPPED=(
    # Chromium through Playwright: a browser install is not part of the package.
    --ignore=tests/test_server_browser.py
    --ignore=tests/test_page_browser.py
    # Build a second copy of the extension, or the benchmark's C floor, with a compiler.
    --ignore=tests/test_version_warning.py
    --ignore=tests/test_bench_smoke.py
    # Configure the checkout's CMake project.
    --ignore=tests/test_sqlite_build.py
    # Compile test tables against the checkout's headers.
    --ignore=tests/test_binding_limits.py
    # Check the checkout itself: the stub and sources with mypy, the Makefile, examples/,
    # the apt configuration make dist fetches SQLite's source with.
    --ignore=tests/test_typing.py
    --ignore=tests/test_makefile.py
    --ignore=tests/test_deb_src_apt.py
    --ignore=tests/test_examples.py
    --deselect=tests/test_aggregate.py::test_the_stub_matches_the_module
    --deselect=tests/test_defaults.py::test_the_demo_and_the_example_listen_where_the_server_does_by_default
    --deselect=tests/test_interrupts.py::test_the_example_closes_its_dashboard_on_ctrl_c_at_its_first_line
    # Long model-based run (Hypothesis); make test covers it.
    --ignore=tests/test_binding_model.py
)
say "the fast part of the test suite against the installed package"
mkdir -p "$WORK/suite"
cp -r "$ROOT/tests" "$WORK/suite/tests"
# The version written there is checked against the installed metadata.
cp "$ROOT/pyproject.toml" "$WORK/suite/"
rm -rf "$WORK/suite/tests/__pycache__" "$WORK/suite/tests/artifacts"
SUITE=(tests)
if [[ "$NAME" == *.tar.gz ]]; then
    SUITE=(tests/test_package.py tests/test_module_loading.py tests/test_linking.py tests/test_namespace.py
           tests/test_start_dashboard.py tests/test_stream_core.py tests/test_server.py
           tests/test_store.py tests/test_store_files.py)
fi
(cd "$WORK/suite" && env PATH="$CHECK_PATH" VELMARIS_EXPECT_INSTALLED="$VENV" \
    ${BUNDLED_SQLITE:+VELMARIS_EXPECT_BUNDLED_SQLITE=$BUNDLED_SQLITE} \
    "$VENV/bin/python" -m pytest -p no:cacheprovider -q -ra "${SKIPPED[@]}" "${SUITE[@]}")

trap - ERR
rm -rf "$WORK"
say "passed"
