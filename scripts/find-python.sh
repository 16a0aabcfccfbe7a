#!/usr/bin/env bash
# Prints the path of a CPython 3.12 interpreter: $PYTHON if set, else
# python3.12 on PATH, else pyenv's newest 3.12.
set -euo pipefail
is312() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; }
if [ -n "${PYTHON:-}" ]; then
    command -v "$PYTHON" >/dev/null || { echo "PYTHON=$PYTHON not found" >&2; exit 1; }
    command -v "$PYTHON"; exit 0
fi
if command -v python3.12 >/dev/null 2>&1 && is312 "$(command -v python3.12)"; then
    command -v python3.12; exit 0
fi
if command -v pyenv >/dev/null 2>&1; then
    root=$(pyenv root)
    for candidate in $(ls -d "$root"/versions/3.12* 2>/dev/null | sort -V -r); do
        if [ -x "$candidate/bin/python3.12" ] && is312 "$candidate/bin/python3.12"; then
            echo "$candidate/bin/python3.12"; exit 0
        fi
    done
fi
echo "no CPython 3.12 found: set PYTHON=/path/to/python3.12" >&2
exit 1
