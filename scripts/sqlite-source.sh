#!/usr/bin/env bash
# Makes the SQLite amalgamation (sqlite3.c, sqlite3.h) that the wheel compiles
# into the server core, from the Debian source package of SQLite with Debian's
# patches applied, and prints the directory holding it. A directory made
# before is reused; `make clean` removes it.
#
#   scripts/sqlite-source.sh     (prints build/sqlite/amalgamation)
#
# apt-get fetches the source package through an apt configuration of its own
# in build/sqlite/apt/ (APT_CONFIG, made by scripts/deb-src-apt.sh): deb-src
# entries made from the machine's own Debian entries, with its lists, cache
# and state there too; the machine's apt configuration is only read, so
# `make dist` needs no deb-src entry and no root.
#
# Needs: network to the machine's Debian mirror, dpkg-dev (apt-get source
# unpacks with dpkg-source), tclsh and a C compiler (SQLite's own tools
# generate the amalgamation). It never installs anything and never writes
# under /etc/apt, /var/lib/apt or /var/cache/apt; it runs as any user.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

WORK=build/sqlite
OUT=$WORK/amalgamation
if [ -f "$OUT/sqlite3.c" ] && [ -f "$OUT/sqlite3.h" ] && [ -f "$OUT/SOURCE" ]; then
    echo "$ROOT/$OUT"
    exit 0
fi
say() { echo "sqlite-source: $*" >&2; }
for tool in apt-get apt-config awk dpkg-source tclsh make cc; do
    command -v "$tool" >/dev/null || {
        say "$tool is missing (Debian: apt-get install dpkg-dev tcl make gcc)"; exit 1; }
done

rm -rf "$WORK"
mkdir -p "$WORK/debian" "$WORK/tree"

APT_CONFIG=$(scripts/deb-src-apt.sh "$WORK/apt") || {
    say "set VELMARIS_SQLITE_SOURCE to a directory holding sqlite3.c and sqlite3.h instead"; exit 1; }
export APT_CONFIG
private_apt() { apt-get -c "$APT_CONFIG" "$@"; }

say "fetching the Debian source package sqlite3 (apt configuration in $WORK/apt)"
# A failed index of some other entry is not fatal: apt-get source below says
# whether the one it needs is there.
private_apt update -qq >"$WORK/apt-update.log" 2>&1 ||
    say "apt-get update reported errors (log in $WORK/apt-update.log); trying apt-get source anyway"
(cd "$WORK/debian" && private_apt source -qq sqlite3 >../apt-source.log 2>&1) || {
    cat "$WORK/apt-update.log" "$WORK/apt-source.log" >&2
    say "apt-get source sqlite3 failed through the sources in $WORK/apt (made from the machine's own)"
    exit 1
}
dsc=$(find "$WORK/debian" -maxdepth 1 -name 'sqlite3_*.dsc' | head -n 1)
unpacked=$(find "$WORK/debian" -mindepth 1 -maxdepth 1 -type d -name 'sqlite3-*' | head -n 1)
[ -n "$dsc" ] && [ -n "$unpacked" ] || { say "apt-get source left no sqlite3 source tree in $WORK/debian"; exit 1; }
package_version=$(basename "$dsc" .dsc)
package_version=${package_version#sqlite3_}

say "generating sqlite3.c from Debian's sqlite3 $package_version"
# SQLite's generators are built and run with the machine's own compiler.
(cd "$WORK/tree" && env -u CFLAGS -u CPPFLAGS -u LDFLAGS CC=cc "$ROOT/$unpacked/configure" --disable-tcl \
    >../configure.log 2>&1 && make -j"$(nproc)" sqlite3.c >../make.log 2>&1) || {
    tail -n 40 "$WORK/configure.log" "$WORK/make.log" >&2 2>/dev/null || true
    say "generating the amalgamation failed (logs in $WORK)"
    exit 1
}
mkdir -p "$OUT.tmp"
cp "$WORK/tree/sqlite3.c" "$WORK/tree/sqlite3.h" "$OUT.tmp/"
echo "Debian source package sqlite3 $package_version" >"$OUT.tmp/SOURCE"
mv "$OUT.tmp" "$OUT"
say "SQLite $(sed -n 's/^#define SQLITE_VERSION *"\(.*\)"/\1/p' "$OUT/sqlite3.h") in $OUT"
echo "$ROOT/$OUT"
