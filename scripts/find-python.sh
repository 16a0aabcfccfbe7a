#!/usr/bin/env bash
# Prints the path of a CPython 3.12 interpreter: $PYTHON if set (and 3.12),
# else python3.12 on PATH, else pyenv's newest 3.12. Otherwise prints one line
# saying what is wrong on stderr and exits 1.
set -euo pipefail
is312() {
    "$1" -c 'import sys; sys.exit(sys.implementation.name != "cpython" or sys.version_info[:2] != (3, 12))' >/dev/null 2>&1
}
if [ -n "${PYTHON:-}" ]; then
    found=$(command -v "$PYTHON" 2>/dev/null) || { echo "PYTHON=$PYTHON not found" >&2; exit 1; }
    if ! is312 "$found"; then
        version=$("$found" -c 'import platform; print(platform.python_implementation(), platform.python_version())' 2>/dev/null || echo "not a working Python")
        echo "PYTHON=$PYTHON is $version; velmaris-dashboard needs CPython 3.12" >&2
        exit 1
    fi
    echo "$found"; exit 0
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
echo "no CPython 3.12 found: install it, or set PYTHON=/path/to/python3.12" >&2
exit 1
