"""Assembles the dashboard page from its sources in page/ into the one
self-contained document the server sends, and computes its
Content-Security-Policy.

    python scripts/build_page.py [--source page] --output DIR

writes DIR/_page.html (the document) and DIR/_page.csp (the policy, one line).
CMake runs it at build time and installs both next to the server module.

page/index.html is the template: the markup, with one ``<style>`` and one
``<script>`` block whose contents are include lines,

    <!-- include styles/theme.css -->

each replaced by that file, every non-empty line indented as the include line
is. Whatever comes before ``<!doctype html>`` in the template is the
template's own header and is not sent. The policy admits exactly the
document's inline script and style (their sha256) and nothing from elsewhere.

Uses the standard library only (it runs in the isolated build environment)
and never changes a source: a source it cannot place in the document (missing,
outside page/, included twice or not at all, or one that would end its block
early) stops the build with the reason.
"""

from __future__ import annotations

import argparse
import hashlib
import re
import sys
from base64 import b64encode
from pathlib import Path

TEMPLATE = "index.html"
PAGE_FILE = "_page.html"
POLICY_FILE = "_page.csp"
DOCTYPE = "<!doctype html>"
INCLUDE = re.compile(r"^(?P<indent>[ \t]*)<!-- include (?P<path>\S+) -->$")
# Text that would end, or change the parsing of, the block a source is put into.
BLOCK_BREAKERS = re.compile(r"</(script|style)|<!--", re.IGNORECASE)
# Folders of the page's sources that must all be included.
SOURCE_FOLDERS = ("styles", "scripts")
POLICY = (
    "default-src 'none'; "
    "script-src {script}; "
    "style-src {style}; "
    "connect-src 'self'; img-src 'self' data:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"
)


class PageError(Exception):
    """The sources do not make a page; the message says why."""


def assemble(source: Path) -> str:
    """The document made of the template in `source` and the files it includes."""
    template_path = source / TEMPLATE
    try:
        template = template_path.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise PageError(f"{template_path}: the page's template is missing") from None
    start = template.find(DOCTYPE)
    if start < 0:
        raise PageError(f"{template_path}: no {DOCTYPE} line")
    root = source.resolve()
    included: set[Path] = set()
    lines: list[str] = []
    for number, line in enumerate(template[start:].split("\n"), start=template.count("\n", 0, start) + 1):
        match = INCLUDE.match(line)
        if match is None:
            if "<!-- include" in line:
                raise PageError(f"{template_path}:{number}: an include must be alone on its line: {line.strip()}")
            lines.append(line)
            continue
        path = (source / match["path"]).resolve()
        where = f"{template_path}:{number}"
        if not path.is_relative_to(root):
            raise PageError(f"{where}: {match['path']} is outside {source}")
        if path in included:
            raise PageError(f"{where}: {match['path']} is included twice")
        try:
            text = path.read_text(encoding="utf-8")
        except FileNotFoundError:
            raise PageError(f"{where}: {match['path']} does not exist") from None
        breaker = BLOCK_BREAKERS.search(text)
        if breaker is not None:
            row = text.count("\n", 0, breaker.start()) + 1
            raise PageError(f"{path}:{row}: {breaker.group(0)!r} would end or break the block it is put into")
        included.add(path)
        indent = match["indent"]
        lines.extend(indent + row if row else row for row in text.removesuffix("\n").split("\n"))
    for folder in SOURCE_FOLDERS:
        for path in sorted((source / folder).rglob("*")):
            if path.is_file() and path.resolve() not in included:
                raise PageError(f"{path}: not included by {template_path}")
    return "\n".join(lines)


def block_digest(document: str, tag: str) -> str:
    """The CSP source of the document's one inline `tag` block."""
    blocks = re.findall(rf"<{tag}>(.*?)</{tag}>", document, re.DOTALL)
    if len(blocks) != 1:
        raise PageError(f"the page must have exactly one <{tag}> block, not {len(blocks)}")
    sha = hashlib.sha256(blocks[0].encode("utf-8")).digest()
    return f"'sha256-{b64encode(sha).decode('ascii')}'"


def policy_for(document: str) -> str:
    """A Content-Security-Policy that admits exactly the document's own inline
    script and style and nothing from elsewhere."""
    return POLICY.format(script=block_digest(document, "script"), style=block_digest(document, "style"))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    default_source = Path(__file__).resolve().parent.parent / "page"
    parser.add_argument("--source", type=Path, default=default_source, help="the page's sources (default: %(default)s)")
    parser.add_argument("--output", type=Path, required=True, help=f"folder to write {PAGE_FILE} and {POLICY_FILE} to")
    args = parser.parse_args(argv)
    try:
        document = assemble(args.source)
        policy = policy_for(document)
    except PageError as exc:
        print(f"build_page: {exc}", file=sys.stderr)
        return 1
    args.output.mkdir(parents=True, exist_ok=True)
    (args.output / PAGE_FILE).write_text(document, encoding="utf-8", newline="")
    (args.output / POLICY_FILE).write_text(policy + "\n", encoding="utf-8", newline="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
