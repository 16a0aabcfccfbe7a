"""docs/reference.md against the class it documents: every public member of
DashboardServer (what a bot reaches through ``handle.server``) has a row in
its section, and no row names a member that is not there; methods are the
rows written as calls; each setting's default is the class's."""

from __future__ import annotations

import ast
import re
from pathlib import Path

import pytest

from velmaris.dashboard.server import DashboardServer

REFERENCE = Path(__file__).resolve().parents[1] / "docs" / "reference.md"

pytestmark = pytest.mark.skipif(
    not REFERENCE.exists(), reason="the checkout's docs are not here (the suite was copied to test a package)"
)

# A table row's first cell: `name`, or `name(arguments)` for a method.
ROW = re.compile(r"^\| `(\w+)(\(.*?\))?` \|(.*)$", re.MULTILINE)


def server_section() -> str:
    text = REFERENCE.read_text(encoding="utf-8")
    start = text.index("### `DashboardServer`\n")
    end = text.index("\n### ", start + 1)
    return text[start:end]


def rows() -> dict[str, tuple[bool, list[str]]]:
    """Member -> (written as a call, the row's other cells)."""
    found: dict[str, tuple[bool, list[str]]] = {}
    for name, call, rest in ROW.findall(server_section()):
        assert name not in found, f"{name} has two rows"
        found[name] = (bool(call), [cell.strip() for cell in rest.split(" | ")])
    return found


@pytest.fixture
def server(tmp_path: Path) -> DashboardServer:
    return DashboardServer(bot_id="reference", symbols=["BTC-USD"], port=0, log_dir=tmp_path)


def test_every_public_member_of_the_server_has_a_row_and_every_row_a_member(server: DashboardServer) -> None:
    public = {name for name in dir(server) if not name.startswith("_")}
    documented = rows()
    assert set(documented) == public
    methods = {name for name in public if callable(getattr(server, name))}
    assert {name for name, (call, _) in documented.items() if call} == methods


def test_each_setting_is_documented_with_the_class_default() -> None:
    section = server_section()
    settings = section[section.index("#### Settings") :]
    defaults = {name: cells[1] for name, _, rest in ROW.findall(settings) for cells in [rest.split(" | ")]}
    assert len(defaults) >= 13
    for name, default in defaults.items():
        value = ast.literal_eval(default.strip().strip("`"))
        assert (type(value), value) == (type(getattr(DashboardServer, name)), getattr(DashboardServer, name)), name
