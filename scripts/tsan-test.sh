#!/usr/bin/env bash
# Builds the extension with ThreadSanitizer (gcc) into its own venv and runs
# the server core's tests against it: the core's thread, the session
# database's writer thread, the export thread and the publishing threads share the history, the
# wake-up flag, the log queue and the batches handed to the writer, and every
# such access must be ordered by a lock or an atomic.
#
#   scripts/tsan-test.sh [pytest arguments...]   (default: tests/test_stream_core.py, tests/test_store.py,
#                            tests/test_store_files.py, tests/test_store_restart.py, tests/test_store_stopped.py,
#                            tests/test_store_checks.py, tests/test_server.py,
#                            tests/test_server_hostile.py, tests/test_metrics.py,
#                            tests/test_server_capacity.py, tests/test_server_log.py, tests/test_http_framing.py,
#                            tests/test_summary_stream.py, tests/test_process.py, tests/test_core_bursts.py,
#                            tests/test_csv_downloads.py)
#
# The interpreter is not instrumented, so libtsan is preloaded into it; its
# own memory accesses are invisible to the sanitizer, while its locks (the
# interpreter lock among them) are intercepted, so the core's accesses are
# judged with every ordering the interpreter provides. scripts/tsan.supp lists
# what is suppressed, with its reason. Reports go to build/tsan/reports/; the
# run fails if there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=${TSAN_VENV:-.venv-tsan}
BUILD_DIR=build/tsan
REPORT_DIR=$BUILD_DIR/reports

command -v gcc >/dev/null || { echo "tsan-test: gcc is required" >&2; exit 1; }
TSAN_RUNTIME=$(gcc -print-file-name=libtsan.so)
[ -e "$TSAN_RUNTIME" ] || { echo "tsan-test: $TSAN_RUNTIME not found (Debian: apt-get install libtsan2)" >&2; exit 1; }

if [ ! -x "$VENV/bin/python" ]; then
    "$(scripts/find-python.sh)" -m venv "$VENV"
    "$VENV/bin/python" -m pip install --disable-pip-version-check -q --upgrade pip
fi
CC=gcc CXX=g++ "$VENV/bin/python" -m pip install --disable-pip-version-check -q \
    --config-settings=cmake.define.VELMARIS_SANITIZE=thread \
    --config-settings=cmake.build-type=RelWithDebInfo \
    --config-settings=build-dir=$BUILD_DIR \
    ".[test]"

MODULE_FILE=$("$VENV/bin/python" -c 'import importlib.util as u; print(u.find_spec("velmaris.dashboard._stream").origin)')
if [ "$(nm -D --undefined-only "$MODULE_FILE" | grep -c __tsan_)" -eq 0 ]; then
    echo "tsan-test: $MODULE_FILE is not instrumented" >&2
    exit 1
fi

# The fork tests run too (the core is parked and resumed across each fork of
# a pool), except the ones whose child starts a dashboard of its own:
# ThreadSanitizer cannot follow a child that starts threads after a fork of
# a process with threads.
if [ "$#" -eq 0 ]; then
    set -- -q tests/test_stream_core.py tests/test_server.py tests/test_server_hostile.py tests/test_metrics.py tests/test_store.py \
        tests/test_store_files.py tests/test_store_restart.py tests/test_store_stopped.py tests/test_store_checks.py \
        tests/test_store_writes.py \
        tests/test_core_bursts.py \
        tests/test_server_capacity.py tests/test_server_log.py tests/test_http_framing.py tests/test_process.py \
        tests/test_summary_stream.py tests/test_csv_downloads.py \
        --deselect=tests/test_server_hostile.py::test_a_page_on_a_rebound_name_never_reads_the_state \
        --deselect=tests/test_process.py::test_a_forked_child_keeps_none_of_the_parents_sockets_and_can_serve_its_own \
        --deselect=tests/test_store_restart.py::test_forked_children_leave_the_parents_database_alone \
        --deselect=tests/test_store_restart.py::test_a_forked_child_opens_the_file_once_the_parent_lets_it_go \
        --deselect=tests/test_server_hostile.py::test_the_page_opened_from_the_token_url_goes_live
fi

rm -rf "$REPORT_DIR"
mkdir -p "$REPORT_DIR"
status=0
# report_signal_unsafe=0: the interpreter's own signal handlers are not ours to judge;
# scripts/tsan.supp says why its one suppression is glibc's, not ours.
env LD_PRELOAD="$TSAN_RUNTIME" \
    TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:report_signal_unsafe=0:suppressions=$PWD/scripts/tsan.supp:log_path=$PWD/$REPORT_DIR/tsan" \
    "$VENV/bin/python" -m pytest -p no:cacheprovider "$@" || status=$?

if compgen -G "$REPORT_DIR/*" >/dev/null; then
    echo "tsan-test: ThreadSanitizer reports:" >&2
    for report in "$REPORT_DIR"/*; do
        echo "==> $report" >&2
        head -c 20000 "$report" >&2
    done
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "tsan-test: the tests failed under ThreadSanitizer (status $status)" >&2
    exit "$status"
fi
echo "tsan-test: clean (no ThreadSanitizer report)"
