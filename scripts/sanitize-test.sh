#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# (gcc) into its own venv and runs the whole test suite against it.
#
#   scripts/sanitize-test.sh [pytest arguments...]
#
# The interpreter itself is not instrumented, so the sanitizer runtimes are
# preloaded into it. PYTHONMALLOC=malloc sends every object allocation through
# the sanitized malloc, so a use of a freed object is caught as well. Leak
# detection is off: the interpreter keeps many allocations alive until exit on
# purpose; reference leaks are checked by tests/test_refleaks.py instead.
# Every report goes to build/asan/reports/; the run fails if there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=${SANITIZE_VENV:-.venv-asan}
BUILD_DIR=build/asan
REPORT_DIR=$BUILD_DIR/reports
SANITIZERS=address,undefined

command -v gcc >/dev/null || { echo "sanitize-test: gcc is required" >&2; exit 1; }
ASAN_RUNTIME=$(gcc -print-file-name=libasan.so)
UBSAN_RUNTIME=$(gcc -print-file-name=libubsan.so)
for runtime in "$ASAN_RUNTIME" "$UBSAN_RUNTIME"; do
    [ -e "$runtime" ] || { echo "sanitize-test: $runtime not found (Debian: apt-get install gcc)" >&2; exit 1; }
done

if [ ! -x "$VENV/bin/python" ]; then
    "$(scripts/find-python.sh)" -m venv "$VENV"
    "$VENV/bin/python" -m pip install --disable-pip-version-check -q --upgrade pip
fi
# RelWithDebInfo: optimised code as shipped, with line numbers in the reports.
CC=gcc CXX=g++ "$VENV/bin/python" -m pip install --disable-pip-version-check -q \
    --config-settings=cmake.define.VELMARIS_SANITIZE=$SANITIZERS \
    --config-settings=cmake.build-type=RelWithDebInfo \
    --config-settings=build-dir=$BUILD_DIR \
    ".[test]"

for module in velmaris.dashboard.runtime velmaris.dashboard._stream; do
    MODULE_FILE=$("$VENV/bin/python" -c "import importlib.util as u; print(u.find_spec('$module').origin)")
    if [ "$(nm -D --undefined-only "$MODULE_FILE" | grep -c __asan_)" -eq 0 ]; then
        echo "sanitize-test: $MODULE_FILE is not instrumented" >&2
        exit 1
    fi
done

# Deselected under the sanitizers, each for its reason:
DESELECT=(
    # Chromium does not start with the ASan runtime preloaded (its launch times out).
    --ignore=tests/test_server_browser.py
    --ignore=tests/test_page_browser.py
    --ignore=tests/test_page_liveness_browser.py
    --ignore=tests/test_candle_chart_browser.py
    --ignore=tests/test_watchlist_browser.py
    --deselect=tests/test_server_hostile.py::test_a_page_on_a_rebound_name_never_reads_the_state
    --deselect=tests/test_server_hostile.py::test_the_page_opened_from_the_token_url_goes_live
    # The benchmarks' smoke runs time the same calls the suite makes.
    --ignore=tests/test_bench_smoke.py
    # Kills its bot 20 times to check the file each kill leaves: the writer's
    # paths it runs are those the other store tests run under the sanitizers.
    --deselect=tests/test_store_restart.py::test_a_bot_killed_at_random_moments_loses_at_most_the_last_second
    # Builds and loads a second copy of the extension without the sanitizers;
    # its C++ is the same source that this run checks.
    --ignore=tests/test_version_warning.py
    # Only configures the project with CMake (which would run with the
    # sanitizers preloaded); no extension code runs.
    --ignore=tests/test_sqlite_build.py
)

ASAN_FLAGS=detect_leaks=0:allocator_may_return_null=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1
sanitized() {  # sanitized REPORT_PREFIX COMMAND...
    local prefix=$1
    shift
    env \
        LD_PRELOAD="$ASAN_RUNTIME:$UBSAN_RUNTIME" \
        PYTHONMALLOC=malloc \
        ASAN_OPTIONS="$ASAN_FLAGS:log_path=$prefix/asan" \
        UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$prefix/ubsan" \
        "$@"
}

# First make sure the preloaded runtime really reports: a planted
# use-after-free in the interpreter process must end it with a report.
PROBE_DIR=$PWD/$BUILD_DIR/probe
rm -rf "$PROBE_DIR"
mkdir -p "$PROBE_DIR"
if sanitized "$PROBE_DIR" "$VENV/bin/python" -c '
import ctypes
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
block = libc.malloc(16)
libc.free(block)
ctypes.string_at(block, 16)
'; then
    echo "sanitize-test: a planted use-after-free went unnoticed; the sanitizer runtime is not active" >&2
    exit 1
fi
grep -q heap-use-after-free "$PROBE_DIR"/asan.* || {
    echo "sanitize-test: the planted use-after-free left no report in $PROBE_DIR" >&2
    exit 1
}

rm -rf "$REPORT_DIR"
mkdir -p "$REPORT_DIR"
status=0
sanitized "$PWD/$REPORT_DIR" "$VENV/bin/python" -m pytest -p no:cacheprovider "${DESELECT[@]}" "$@" || status=$?
# The stress script's error paths as well.
if [ "$status" -eq 0 ]; then
    sanitized "$PWD/$REPORT_DIR" "$VENV/bin/python" scripts/stress.py --rounds 2 || status=$?
fi

if compgen -G "$REPORT_DIR/*" >/dev/null; then
    echo "sanitize-test: sanitizer reports:" >&2
    for report in "$REPORT_DIR"/*; do
        echo "==> $report" >&2
        cat "$report" >&2
    done
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "sanitize-test: the test suite failed under the sanitizers (status $status)" >&2
    exit "$status"
fi
echo "sanitize-test: clean (no ASan or UBSan report)"
