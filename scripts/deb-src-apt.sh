#!/usr/bin/env bash
# Writes an apt configuration of its own into DIR, for fetching Debian source
# packages (apt-get source) on a machine whose apt has no deb-src entry, and
# prints the path of its configuration file (for APT_CONFIG and apt-get -c).
#
#   scripts/deb-src-apt.sh DIR    (scripts/sqlite-source.sh runs it)
#
# Its source list has a deb-src entry for each of the machine's entries for
# its Debian release (suite bookworm, bookworm-updates, bookworm-security, ...
# for bookworm), with the same options, URIs, suites, components and
# Signed-By; its lists, cache, state and log directories are under DIR.
# Everything else is the machine's apt as it is (apt.conf.d with any proxy or
# mirror setting, the trusted keys), so what reaches the machine's archive
# reaches this one. The machine's update hooks (PackageKit, AppStream) are
# cleared: they would refresh caches outside DIR.
#
# It only reads the machine's apt configuration: it never writes under
# /etc/apt, /var/lib/apt or /var/cache/apt, and needs no root.
set -euo pipefail
say() { echo "deb-src-apt: $*" >&2; }
[ $# -eq 1 ] || { say "usage: $0 DIR"; exit 2; }
mkdir -p "$1"
APT=$(cd "$1" && pwd)

# The machine's own source lists, wherever its apt configuration puts them.
SOURCELIST=/etc/apt/sources.list SOURCEPARTS=/etc/apt/sources.list.d
eval "$(apt-config shell SOURCELIST Dir::Etc::sourcelist/f SOURCEPARTS Dir::Etc::sourceparts/d)"
SOURCEPARTS=${SOURCEPARTS%/}
codename=$(. "${OS_RELEASE:-/etc/os-release}" 2>/dev/null && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || { say "${OS_RELEASE:-/etc/os-release} names no VERSION_CODENAME: no Debian release to fetch from"; exit 1; }

rm -rf "$APT/sources.list" "$APT/sources.list.d"
mkdir -p "$APT/sources.list.d" "$APT/state/lists/partial" "$APT/cache/archives/partial" "$APT/log"
: >"$APT/state/status"

# One-line entries (sources.list, *.list): each deb or deb-src line of the
# release's suites becomes one deb-src line with the same options, URI, suite
# and components.
one_line=()
[ -f "$SOURCELIST" ] && one_line+=("$SOURCELIST")
for file in "$SOURCEPARTS"/*.list; do [ -f "$file" ] && one_line+=("$file"); done
: >"$APT/sources.list"
if [ ${#one_line[@]} -gt 0 ]; then
    awk -v codename="$codename" '
        $1 == "deb" || $1 == "deb-src" {
            rest = $0
            sub(/[ \t]#.*$/, "", rest)
            sub(/^[ \t]*deb(-src)?[ \t]+/, "", rest)
            options = ""
            if (rest ~ /^\[/) {
                options = substr(rest, 1, index(rest, "]")) " "
                rest = substr(rest, index(rest, "]") + 1)
            }
            n = split(rest, word, " ")
            if (n >= 2 && (word[2] == codename || index(word[2], codename "-") == 1)) {
                line = "deb-src " options word[1] " " word[2]
                for (i = 3; i <= n; i++) line = line " " word[i]
                if (!(line in seen)) { seen[line] = 1; print line }
            }
        }' "${one_line[@]}" >"$APT/sources.list"
fi

# deb822 stanzas (*.sources): an enabled stanza of Types deb or deb-src is
# written again as Types deb-src with only the release's suites; its other
# fields, a Signed-By holding an inline key among them, are kept as they are
# (but Architectures: sources have none).
deb822=()
for file in "$SOURCEPARTS"/*.sources; do [ -f "$file" ] && deb822+=("$file"); done
if [ ${#deb822[@]} -gt 0 ]; then
    awk -v codename="$codename" '
        function flush(   i, k, n, word, suites, out) {
            if (count > 0 && tolower(value["enabled"]) !~ /^[ \t]*no[ \t]*$/ &&
                value["types"] ~ /(^|[ \t])deb(-src)?([ \t]|$)/) {
                n = split(value["suites"], word, " ")
                suites = ""
                for (k = 1; k <= n; k++)
                    if (word[k] == codename || index(word[k], codename "-") == 1) suites = suites " " word[k]
                if (suites != "") {
                    out = "Types: deb-src\nSuites:" suites "\n"
                    for (i = 1; i <= count; i++)
                        if (order[i] != "types" && order[i] != "suites" && order[i] != "architectures")
                            out = out text[order[i]]
                    printf "%s%s", (printed++ ? "\n" : ""), out
                }
            }
            split("", value); split("", text); split("", order); count = 0; field = ""
        }
        FNR == 1 { flush() }
        /^#/ { next }
        /^[ \t]*$/ { flush(); next }
        /^[ \t]/ { if (field != "") { text[field] = text[field] $0 "\n"; value[field] = value[field] " " $0 }; next }
        /^[A-Za-z0-9-]+:/ {
            field = tolower(substr($0, 1, index($0, ":") - 1))
            if (!(field in text)) order[++count] = field
            text[field] = $0 "\n"
            value[field] = substr($0, index($0, ":") + 1)
        }
        END { flush() }' "${deb822[@]}" >"$APT/sources.list.d/debian-src.sources"
fi
if [ ! -s "$APT/sources.list" ] && [ ! -s "$APT/sources.list.d/debian-src.sources" ]; then
    say "the machine's apt sources ($SOURCELIST, $SOURCEPARTS/) have no entry for Debian $codename to make a deb-src entry of"
    exit 1
fi

# Meant to be read twice: through APT_CONFIG, before the machine's apt.conf.d,
# and again through apt-get -c, after it, so that nothing there moves these
# directories back or brings its hooks back. An APT_CONFIG the caller had is
# included first, so that it counts as it did.
{
    echo "// Made by scripts/deb-src-apt.sh: Debian $codename's sources, fetched into"
    echo "// this directory with the machine's apt.conf.d and trusted keys."
    if [ -n "${APT_CONFIG:-}" ]; then
        [ -f "$APT_CONFIG" ] || { say "APT_CONFIG names $APT_CONFIG, which is not a file"; exit 1; }
        echo "#include \"$(realpath "$APT_CONFIG")\";"
    fi
} >"$APT/apt.conf"
cat >>"$APT/apt.conf" <<EOF
Dir::Etc::sourcelist "$APT/sources.list";
Dir::Etc::sourceparts "$APT/sources.list.d";
Dir::State "$APT/state";
Dir::State::lists "lists";
Dir::State::status "$APT/state/status";
Dir::State::extended_states "extended_states";
Dir::Cache "$APT/cache";
Dir::Cache::archives "archives";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
Dir::Log "$APT/log";
#clear APT::Update::Pre-Invoke;
#clear APT::Update::Post-Invoke;
#clear APT::Update::Post-Invoke-Success;
EOF
echo "$APT/apt.conf"
