"""The apt configuration make dist fetches Debian's SQLite source package
through (scripts/deb-src-apt.sh), on a machine whose apt has no deb-src entry:
its deb-src entries are the machine's entries for its Debian release, the
machine's own settings still apply, and apt's lists, cache, state and update
hooks stay out of the machine's directories. Each test builds a stand-in
machine (its source lists, apt.conf.d and state directories, reached through
APT_CONFIG) and, to fetch for real without the network, a Debian-style archive
served on 127.0.0.1."""

from __future__ import annotations

import functools
import hashlib
import http.server
import os
import re
import shutil
import subprocess
import threading
from collections.abc import Iterator
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
SCRIPT = ROOT / "scripts" / "deb-src-apt.sh"
CODENAME = "bookworm"

pytestmark = pytest.mark.skipif(
    not SCRIPT.is_file() or shutil.which("apt-get") is None or shutil.which("apt-config") is None,
    reason="needs the checkout's scripts/ and apt",
)


def tool_env(**settings: str) -> dict[str, str]:
    """The environment for apt and dpkg: a sanitizer runtime preloaded into the
    test interpreter (make sanitize-test) is meant for the extension, not them."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    return env | settings


class Machine:
    """A stand-in for the machine's apt: /etc/apt's files and /var/lib/apt's and
    /var/cache/apt's directories under `root`, named by the APT_CONFIG it hands on."""

    def __init__(self, root: Path, sources: dict[str, str], settings: str = "") -> None:
        self.root = root
        self.etc = root / "etc"
        self.state = root / "var-lib-apt"
        self.cache = root / "var-cache-apt"
        for directory in (self.etc / "sources.list.d", self.etc / "apt.conf.d", self.state / "lists", self.cache):
            directory.mkdir(parents=True)
        for name, text in sources.items():
            (self.etc / name).write_text(text, encoding="utf-8")
        (self.etc / "apt.conf.d" / "50machine").write_text(settings, encoding="utf-8")
        self.config = root / "apt.conf"
        self.config.write_text(
            f'Dir::Etc::sourcelist "{self.etc}/sources.list";\n'
            f'Dir::Etc::sourceparts "{self.etc}/sources.list.d";\n'
            f'Dir::Etc::parts "{self.etc}/apt.conf.d";\n'
            f'Dir::State "{self.state}";\n'
            f'Dir::Cache "{self.cache}";\n',
            encoding="utf-8",
        )
        self.os_release = root / "os-release"
        self.os_release.write_text(f"ID=debian\nVERSION_CODENAME={CODENAME}\n", encoding="utf-8")
        self.env = tool_env(APT_CONFIG=str(self.config), OS_RELEASE=str(self.os_release))

    def make_private_apt(self, directory: Path) -> subprocess.CompletedProcess[str]:
        return subprocess.run(
            [str(SCRIPT), str(directory)], env=self.env, capture_output=True, text=True, timeout=60, check=False
        )

    def snapshot(self) -> dict[str, tuple[int, int]]:
        """Every file of the machine's apt with its size and modification time."""
        return {
            str(path.relative_to(self.root)): (path.stat().st_size, path.stat().st_mtime_ns)
            for path in sorted(self.root.rglob("*"))
        }


def private_apt(config: str, *args: str, cwd: Path | None = None) -> subprocess.CompletedProcess[str]:
    """apt-get as sqlite-source.sh runs it: APT_CONFIG and -c both naming the private file."""
    return subprocess.run(
        ["apt-get", "-c", config, *args], env=tool_env(APT_CONFIG=config), cwd=cwd, capture_output=True, text=True, timeout=120, check=False
    )


def source_indexes(config: str) -> set[str]:
    """The Sources indexes apt would fetch, by its own reading of the private source list."""
    listed = private_apt(config, "--print-uris", "update")
    assert listed.returncode == 0, listed.stderr
    return set(re.findall(r"'(\S+/source/Sources)(?:\.\w+)?'", listed.stdout))


INLINE_KEY = """Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
 -----END PGP PUBLIC KEY BLOCK-----
"""
DEB822 = f"""Types: deb
URIs: http://127.0.0.1:9/debian
Suites: {CODENAME} {CODENAME}-updates stable
Components: main contrib
Architectures: amd64
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

# the security archive, with its key inline and sources already
Types: deb deb-src
URIs: http://127.0.0.1:9/debian-security
Suites: {CODENAME}-security
Components: main
{INLINE_KEY}
Types: deb
Enabled: no
URIs: http://127.0.0.1:9/debian
Suites: {CODENAME}-backports
Components: main
"""
THIRD_PARTY = """Types: deb
URIs: http://127.0.0.1:9/node_20.x
Suites: nodistro
Components: main
"""
ONE_LINE = f"""# deb http://127.0.0.1:9/commented {CODENAME} main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://127.0.0.1:9/debian {CODENAME} main contrib # the archive
deb-src [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://127.0.0.1:9/debian {CODENAME} main contrib
deb http://127.0.0.1:9/ubuntu jammy main
"""


@pytest.mark.parametrize(
    ("sources", "expected", "kept"),
    [
        (
            {"sources.list.d/debian.sources": DEB822, "sources.list.d/nodesource.sources": THIRD_PARTY},
            [f"debian/dists/{CODENAME}/main", f"debian/dists/{CODENAME}/contrib", f"debian/dists/{CODENAME}-updates/main",
             f"debian/dists/{CODENAME}-updates/contrib", f"debian-security/dists/{CODENAME}-security/main"],
            ["Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n", INLINE_KEY],
        ),
        (
            {"sources.list": ONE_LINE, "sources.list.d/security.list": f"deb http://127.0.0.1:9/debian-security {CODENAME}-security main\n",
             "sources.list.d/other.list.disabled": f"deb http://127.0.0.1:9/other {CODENAME} main\n"},
            [f"debian/dists/{CODENAME}/main", f"debian/dists/{CODENAME}/contrib", f"debian-security/dists/{CODENAME}-security/main"],
            ["[arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]"],
        ),
    ],
    ids=["deb822", "one-line"],
)
def test_the_deb_src_entries_are_the_machines_entries_for_its_release(
    tmp_path: Path, sources: dict[str, str], expected: list[str], kept: list[str]
) -> None:
    machine = Machine(tmp_path / "machine", sources)
    made = machine.make_private_apt(tmp_path / "apt")
    assert made.returncode == 0, made.stderr
    config = made.stdout.strip()
    assert config == str(tmp_path / "apt" / "apt.conf")
    assert source_indexes(config) == {f"http://127.0.0.1:9/{index}/source/Sources" for index in expected}
    # The options of each entry (its key, inline or by file) come along as they were.
    lists = [tmp_path / "apt" / "sources.list", *sorted((tmp_path / "apt" / "sources.list.d").iterdir())]
    written = "".join(path.read_text(encoding="utf-8") for path in lists)
    for text in kept:
        assert text in written


def test_a_machine_with_no_entry_for_its_release_is_told_so(tmp_path: Path) -> None:
    machine = Machine(tmp_path / "machine", {"sources.list.d/nodesource.sources": THIRD_PARTY})
    made = machine.make_private_apt(tmp_path / "apt")
    assert made.returncode != 0
    assert made.stdout == ""
    assert f"no entry for Debian {CODENAME}" in made.stderr


def build_archive(root: Path, suite: str) -> None:
    """A Debian-style archive holding one native source package, velmaris-probe."""
    package = root / "build" / "velmaris-probe-1.0"
    (package / "debian" / "source").mkdir(parents=True)
    (package / "probe.txt").write_text("fetched through the private apt\n", encoding="utf-8")
    (package / "debian" / "source" / "format").write_text("3.0 (native)\n", encoding="utf-8")
    (package / "debian" / "control").write_text(
        "Source: velmaris-probe\nMaintainer: Dev <dev@velmaris.local>\n\n"
        "Package: velmaris-probe\nArchitecture: all\nDescription: probe\n probe\n",
        encoding="utf-8",
    )
    (package / "debian" / "changelog").write_text(
        f"velmaris-probe (1.0) {suite}; urgency=low\n\n  * Probe.\n\n"
        " -- Dev <dev@velmaris.local>  Mon, 01 Jan 2024 00:00:00 +0000\n",
        encoding="utf-8",
    )
    pool = root / "archive" / "pool" / "main"
    pool.mkdir(parents=True)
    built = subprocess.run(
        ["dpkg-source", "-b", str(package)], cwd=pool, env=tool_env(), capture_output=True, text=True, timeout=60
    )
    assert built.returncode == 0, built.stderr
    index = root / "archive" / "dists" / suite / "main" / "source" / "Sources"
    index.parent.mkdir(parents=True)
    scanned = subprocess.run(
        ["dpkg-scansources", "pool/main"], cwd=root / "archive", env=tool_env(), capture_output=True, text=True, timeout=60
    )
    assert scanned.returncode == 0 and "velmaris-probe" in scanned.stdout, scanned.stderr
    index.write_text(scanned.stdout, encoding="utf-8")
    data = index.read_bytes()
    (root / "archive" / "dists" / suite / "Release").write_text(
        f"Suite: {suite}\nCodename: {suite}\nComponents: main\nDate: Mon, 01 Jan 2024 00:00:00 UTC\n"
        f"SHA256:\n {hashlib.sha256(data).hexdigest()} {len(data)} main/source/Sources\n",
        encoding="utf-8",
    )


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format: str, *args: object) -> None:
        pass


@pytest.fixture
def archive(tmp_path: Path) -> Iterator[str]:
    """The base URL of a Debian-style archive for CODENAME served on 127.0.0.1."""
    if shutil.which("dpkg-source") is None or shutil.which("dpkg-scansources") is None:
        pytest.skip("dpkg-dev is not installed")
    build_archive(tmp_path / "served", CODENAME)
    handler = functools.partial(QuietHandler, directory=str(tmp_path / "served" / "archive"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def test_update_and_source_fetch_into_its_own_directory_with_the_machines_settings(
    tmp_path: Path, archive: str
) -> None:
    # The machine's apt.conf.d: a per-host proxy setting, update hooks, and
    # directories of its own that would pull apt's lists and cache back.
    hooks = tmp_path / "hooks"
    settings = (
        'Acquire::http::Proxy::127.0.0.1 "DIRECT";\n'
        'Acquire::Retries "0";\n'
        f'APT::Update::Pre-Invoke {{ "touch {hooks}-pre"; }};\n'
        f'APT::Update::Post-Invoke-Success {{ "touch {hooks}-post"; }};\n'
        f'Dir::State::lists "{tmp_path}/machine/var-lib-apt/lists/";\n'
        f'Dir::Cache::archives "{tmp_path}/machine/var-cache-apt/archives/";\n'
    )
    # Debian's entry has no deb-src; the other two would fail the update if they were fetched.
    sources = {
        "sources.list.d/debian.sources": f"Types: deb\nURIs: {archive}\nSuites: {CODENAME}\nComponents: main\nTrusted: yes\n\n"
        f"Types: deb\nEnabled: no\nURIs: {archive}/missing\nSuites: {CODENAME}-backports\nComponents: main\n",
        "sources.list.d/other.list": f"deb [trusted=yes] {archive}/missing nodistro main\n",
    }
    machine = Machine(tmp_path / "machine", sources, settings)
    before = machine.snapshot()
    made = machine.make_private_apt(tmp_path / "apt")
    assert made.returncode == 0, made.stderr
    config = made.stdout.strip()

    dumped = subprocess.run(
        ["apt-config", "-c", config, "dump"], env=tool_env(APT_CONFIG=config),
        capture_output=True, text=True, timeout=60, check=True,
    ).stdout
    assert 'Acquire::http::Proxy::127.0.0.1 "DIRECT";' in dumped
    assert 'Acquire::Retries "0";' in dumped

    updated = private_apt(config, "update")
    assert updated.returncode == 0, updated.stdout + updated.stderr
    fetched = tmp_path / "download"
    fetched.mkdir()
    source = private_apt(config, "source", "velmaris-probe", cwd=fetched)
    assert source.returncode == 0, source.stdout + source.stderr
    assert (fetched / "velmaris-probe-1.0" / "probe.txt").read_text(encoding="utf-8") == "fetched through the private apt\n"

    # The lists are in the private directory; the machine's apt is as it was and ran no hook.
    assert any("_source_Sources" in path.name for path in (tmp_path / "apt" / "state" / "lists").iterdir())
    assert machine.snapshot() == before
    assert not Path(f"{hooks}-pre").exists() and not Path(f"{hooks}-post").exists()
