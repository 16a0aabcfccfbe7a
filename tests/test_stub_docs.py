"""Editors show the stub's docstrings for the compiled module (whose own
``__doc__`` values are fixed and short): every public callable and member in
the installed stub has one, and so has the TraderLike protocol."""

from __future__ import annotations

import ast
from collections.abc import Iterator
from pathlib import Path

import pytest

from velmaris.dashboard import TraderLike, runtime

STUB = Path(runtime.__file__).with_name("runtime.pyi")


def is_public(name: str) -> bool:
    return not name.startswith("_") or name == "__init__"


def stub_members() -> Iterator[tuple[str, bool]]:
    """(qualified name, has a docstring) for every public definition in the stub."""
    for node in ast.parse(STUB.read_text(encoding="utf-8")).body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and is_public(node.name):
            yield node.name, bool(ast.get_docstring(node))
        if not isinstance(node, ast.ClassDef):
            continue
        body = node.body
        for index, item in enumerate(body):
            if isinstance(item, ast.FunctionDef) and is_public(item.name):
                yield f"{node.name}.{item.name}", bool(ast.get_docstring(item))
            elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name) and is_public(item.target.id):
                # An attribute's docstring is the string statement right after it.
                following = body[index + 1] if index + 1 < len(body) else None
                documented = (
                    isinstance(following, ast.Expr)
                    and isinstance(following.value, ast.Constant)
                    and isinstance(following.value.value, str)
                    and bool(following.value.value.strip())
                )
                yield f"{node.name}.{item.target.id}", documented


STUB_MEMBERS = dict(stub_members())


def test_stub_covers_the_public_interface() -> None:
    expected = {
        "start_dashboard",
        "DashboardOptions",
        "DashboardHandle",
        "DashboardHandle.__init__",
        "DashboardHandle.server",
        "DashboardHandle.url",
        "DashboardHandle.owned_by_trader",
        "DashboardHandle.is_running",
        "DashboardHandle.mark_owned",
        "DashboardHandle.start",
        "DashboardHandle.ensure_running",
        "DashboardHandle.publish",
        "DashboardHandle.close",
    } | {f"DashboardOptions.{field}" for field in ("host", "port", "auto_open", "log_level")}
    assert expected <= set(STUB_MEMBERS)


@pytest.mark.parametrize("qualname", sorted(STUB_MEMBERS))
def test_stub_member_has_a_docstring(qualname: str) -> None:
    assert STUB_MEMBERS[qualname], f"{qualname} has no docstring in {STUB.name}"


@pytest.mark.parametrize("member", ["bot_id", "symbols", "_dashboard_handle"])
def test_trader_protocol_documents_each_member(member: str) -> None:
    assert TraderLike.__doc__ and "start_dashboard" in TraderLike.__doc__
    assert getattr(TraderLike, member).__doc__
