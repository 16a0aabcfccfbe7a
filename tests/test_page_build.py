"""The page as it is built: the served document's Content-Security-Policy
admits exactly its inline blocks; the installed page is what the checkout's
page/ assembles to; the sources stay small; and scripts/build_page.py refuses
sources it cannot place in the document."""

from __future__ import annotations

import hashlib
import importlib.util
import re
import subprocess
import sys
from base64 import b64encode
from importlib import resources
from pathlib import Path
from types import ModuleType

import pytest

from server_support import request
from velmaris.dashboard.server import DashboardServer

ROOT = Path(__file__).resolve().parents[1]
PAGE_SOURCES = ROOT / "page"
BUILD_SCRIPT = ROOT / "scripts" / "build_page.py"
MAX_SOURCE_LINES = 400

needs_checkout = pytest.mark.skipif(not BUILD_SCRIPT.is_file() or not PAGE_SOURCES.is_dir(),
                                    reason="needs the checkout's page/ and scripts/ (installed-package run)")


def sha256_source(text: str) -> str:
    return "'sha256-" + b64encode(hashlib.sha256(text.encode("utf-8")).digest()).decode("ascii") + "'"


@pytest.fixture(scope="module")
def build_page() -> ModuleType:
    if not BUILD_SCRIPT.is_file():
        pytest.skip("needs the checkout's scripts/build_page.py (installed-package run)")
    spec = importlib.util.spec_from_file_location("build_page", BUILD_SCRIPT)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_served_policy_admits_exactly_the_pages_inline_blocks(server: DashboardServer) -> None:
    status, headers, body = request(server, "GET", "/")
    assert status == 200
    page = body.decode("utf-8")
    directives = dict(d.strip().split(" ", 1) for d in headers["Content-Security-Policy"].split(";"))
    for tag, directive in (("script", "script-src"), ("style", "style-src")):
        # Exactly one block of each, every opening tag without attributes (a
        # nonce or src would bypass or miss the hash).
        assert len(re.findall(rf"<{tag}\b", page)) == 1
        [block] = re.findall(rf"<{tag}>(.*?)</{tag}>", page, re.DOTALL)
        assert directives[directive] == sha256_source(block)
    assert directives["default-src"] == "'none'"
    assert "'unsafe-inline'" not in headers["Content-Security-Policy"]
    # No inline event handler, which no hash admits.
    assert re.search(r"<[^>]*\son[a-z]+=", page) is None


@needs_checkout
def test_the_installed_page_is_the_assembly_of_the_checkouts_sources(build_page: ModuleType) -> None:
    document = build_page.assemble(PAGE_SOURCES)
    installed = resources.files("velmaris.dashboard")
    assert installed.joinpath("_page.html").read_text(encoding="utf-8") == document, (
        "the installed page is older than page/ (make install reinstalls when a source changes)")
    assert installed.joinpath("_page.csp").read_text(encoding="ascii").strip() == build_page.policy_for(document)
    assert document.startswith("<!doctype html>") and "<!-- include" not in document


@needs_checkout
def test_every_page_source_is_at_most_400_lines() -> None:
    sources = [path for path in PAGE_SOURCES.rglob("*") if path.is_file()]
    assert {path.suffix for path in sources} == {".html", ".css", ".js"}
    lengths = {str(path.relative_to(ROOT)): len(path.read_text(encoding="utf-8").splitlines()) for path in sources}
    assert {name: lines for name, lines in lengths.items() if lines > MAX_SOURCE_LINES} == {}


def write_sources(root: Path, files: dict[str, str]) -> Path:
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text, encoding="utf-8")
    return root


TEMPLATE = """<!-- the template's own notes -->
<!doctype html>
<style>
<!-- include styles/a.css -->
</style>
<script>
(() => {
  <!-- include scripts/a.js -->
})();
</script>
"""
GOOD = {"index.html": TEMPLATE, "styles/a.css": "p { color: red; }\n",
        "scripts/a.js": "const a = 1;\n\nif (a) {\n  a;\n}\n"}


@needs_checkout
def test_the_build_writes_the_document_and_its_policy(tmp_path: Path) -> None:
    source = write_sources(tmp_path / "page", GOOD)

    completed = subprocess.run([sys.executable, str(BUILD_SCRIPT), "--source", str(source), "--output", str(tmp_path / "out")],
                               capture_output=True, text=True, timeout=60)

    assert completed.returncode == 0, completed.stderr
    document = (tmp_path / "out" / "_page.html").read_text(encoding="utf-8")
    style = "\np { color: red; }\n"
    # Included lines take the include line's indentation; empty lines stay empty.
    script = "\n(() => {\n  const a = 1;\n\n  if (a) {\n    a;\n  }\n})();\n"
    assert document == f"<!doctype html>\n<style>{style}</style>\n<script>{script}</script>\n"
    policy = (tmp_path / "out" / "_page.csp").read_text(encoding="ascii").strip()
    assert f"script-src {sha256_source(script)}; style-src {sha256_source(style)};" in policy


@needs_checkout
@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"scripts/a.js": None}, "scripts/a.js does not exist"),
        ({"scripts/b.js": "const b = 2;\n"}, "b.js: not included by"),
        ({"scripts/a.js": "const a = '</script>';\n"}, "a.js:1: '</script' would end or break"),
        ({"styles/a.css": "p {}\n/* </STYLE> */\n"}, "a.css:2: '</STYLE' would end or break"),
        ({"index.html": TEMPLATE.replace("styles/a.css", "../a.css")}, "../a.css is outside"),
        ({"index.html": TEMPLATE.replace("</style>\n", "</style>\n<style>\n</style>\n")}, "exactly one <style> block, not 2"),
        ({"index.html": TEMPLATE + "<p>\n  <!-- include scripts/a.js -->\n"}, "scripts/a.js is included twice"),
        ({"index.html": TEMPLATE.replace("(() => {\n", "(() => { <!-- include scripts/a.js -->\n")},
         "an include must be alone on its line"),
        ({"index.html": TEMPLATE.replace("<!doctype html>", "<html>")}, "no <!doctype html> line"),
    ],
)
def test_the_build_refuses_sources_it_cannot_place(build_page: ModuleType, tmp_path: Path,
                                                   change: dict[str, str | None], message: str) -> None:
    files = {name: text for name, text in {**GOOD, **change}.items() if text is not None}
    source = write_sources(tmp_path / "page", files)

    with pytest.raises(build_page.PageError, match=re.escape(message)):
        build_page.policy_for(build_page.assemble(source))
