#!/usr/bin/env bash
# Runs scripts/stress.py under valgrind's memcheck and fails on any memory
# error whose stack passes through an extension module (runtime*.so, _stream*.so):
# invalid reads and writes, invalid or mismatched frees, jumps or conditions on
# uninitialised values. Errors that never touch the module (the interpreter's
# own, libc's) are counted in the summary but do not fail the run.
#
#   scripts/valgrind-stress.sh [stress.py arguments...]
#
# Uses the module installed in $VENV (default .venv, as built by make install).
# PYTHONMALLOC=malloc makes every object allocation a malloc that memcheck
# tracks, instead of the interpreter's own arenas that it cannot see into.
# Leaks are not checked here: the interpreter keeps many blocks until exit on
# purpose; tests/test_refleaks.py checks the module for reference leaks.
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=${VENV:-.venv}
OUT_DIR=build/valgrind
command -v valgrind >/dev/null || { echo "valgrind-stress: valgrind is required (Debian: apt-get install valgrind)" >&2; exit 1; }
[ -x "$VENV/bin/python" ] || { echo "valgrind-stress: no $VENV/bin/python; run make install first" >&2; exit 1; }

rm -rf "$OUT_DIR"
mkdir -p "$OUT_DIR"
XML=$OUT_DIR/memcheck.xml
status=0
PYTHONMALLOC=malloc valgrind --tool=memcheck --error-limit=no --num-callers=40 \
    --xml=yes --xml-file="$XML" --log-file="$OUT_DIR/memcheck.log" \
    "$VENV/bin/python" scripts/stress.py "$@" || status=$?

"$VENV/bin/python" - "$XML" <<'EOF'
import re
import sys
import xml.etree.ElementTree as ET

IN_MODULE = re.compile(r"/(runtime|_stream)[^/]*\.so$")
root = ET.parse(sys.argv[1]).getroot()
# With XML output memcheck always lists leaks at exit; those are the
# interpreter's (see above), so only the other kinds are looked at.
errors = [e for e in root.findall("error") if not (e.findtext("kind") or "").startswith("Leak_")]
in_module = []
for error in errors:
    frames = error.findall("./stack/frame")
    if any(IN_MODULE.search(frame.findtext("obj", "")) for frame in frames):
        in_module.append(error)
for error in in_module:
    what = error.findtext("what") or error.findtext("xwhat/text") or ""
    print(f"valgrind-stress: {error.findtext('kind')}: {what}", file=sys.stderr)
    for frame in error.findall("./stack/frame")[:12]:
        where = frame.findtext("fn", "?")
        place = frame.findtext("file")
        line = frame.findtext("line")
        obj = frame.findtext("obj", "")
        print(f"    {where}  {place}:{line}" if place else f"    {where}  ({obj})", file=sys.stderr)
print(f"valgrind-stress: {len(errors)} memcheck errors in the process, {len(in_module)} in the module")
sys.exit(1 if in_module else 0)
EOF
if [ "$status" -ne 0 ]; then
    echo "valgrind-stress: stress.py failed under valgrind (status $status); see $OUT_DIR/memcheck.log" >&2
    exit "$status"
fi
