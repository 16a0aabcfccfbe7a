"""The dashboard's page as the build assembled it, read once at import.

scripts/build_page.py assembles page/ into one document and its
Content-Security-Policy, installed beside this module. Never builds or
changes the page itself.
"""

from __future__ import annotations

from importlib import resources
from typing import Final

#: The page as the build assembles it from page/ (scripts/build_page.py), and
#: its Content-Security-Policy, which admits exactly its own inline script and
#: style and nothing from elsewhere.
PAGE_FILE: Final = "_page.html"
PAGE_POLICY_FILE: Final = "_page.csp"


def load_page() -> tuple[bytes, str]:
    """Read the assembled page and its policy, installed beside this module."""
    package = resources.files(__package__)
    try:
        page = package.joinpath(PAGE_FILE).read_bytes()
        policy = package.joinpath(PAGE_POLICY_FILE).read_text(encoding="ascii").strip()
    except FileNotFoundError as exc:
        raise RuntimeError(
            f"the dashboard page ({exc.filename or PAGE_FILE}) is missing from {package}: the build assembles it "
            "from page/ (scripts/build_page.py); install the package with pip (pip install . or make install), "
            "not by copying python/"
        ) from None
    return page, policy
