"""The typed face of the compiled module: its stub, introspection and documentation.

The stub ``runtime.pyi`` is checked three ways: by ``mypy.stubtest`` against the
imported module, by comparing each ``inspect.signature`` with the signature written
in the stub, and by ``mypy --strict`` on the example bot and the package (which
includes the demo). The checkers read the stub from the source tree, so a stale
install cannot hide a change to it.
"""

from __future__ import annotations

import ast
import html
import inspect
import io
import os
import pydoc
import stat
import subprocess
import sys
import types
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

import velmaris
from velmaris.dashboard import runtime

ROOT = Path(__file__).resolve().parents[1]
PACKAGE_SOURCE = ROOT / "python"
STUB = PACKAGE_SOURCE / "velmaris" / "dashboard" / "runtime.pyi"
ALLOWLIST = ROOT / "tests" / "stubtest-allowlist.txt"
EXAMPLE_BOT = ROOT / "examples" / "bot.py"

P = inspect.Parameter
# What a stub parameter written as ``name: T = ...`` promises: some default, value unstated.
SOME_DEFAULT = object()


def checker_env() -> dict[str, str]:
    """Environment for mypy and stubtest: they read the stub and the package sources from
    the source tree, and stubtest imports the runtime module just as this test run does."""
    return {**os.environ, "MYPYPATH": str(PACKAGE_SOURCE)}


def run_checker(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", *args],
        cwd=ROOT,
        env=checker_env(),
        capture_output=True,
        text=True,
        timeout=300,
    )


# -- the stub as written ------------------------------------------------------


def _stub_default(node: ast.expr | None) -> Any:
    if node is None:
        return P.empty
    value = ast.literal_eval(node)
    return SOME_DEFAULT if value is Ellipsis else value


def _signature_from_stub(func: ast.FunctionDef) -> inspect.Signature:
    arguments = func.args
    parameters: list[P] = []
    positional: list[tuple[ast.arg, inspect._ParameterKind]] = [(a, P.POSITIONAL_ONLY) for a in arguments.posonlyargs]
    positional += [(a, P.POSITIONAL_OR_KEYWORD) for a in arguments.args]
    defaults: list[ast.expr | None] = [None] * (len(positional) - len(arguments.defaults))
    defaults += arguments.defaults
    for (arg, kind), default in zip(positional, defaults, strict=True):
        parameters.append(P(arg.arg, kind, default=_stub_default(default)))
    if arguments.vararg is not None:
        parameters.append(P(arguments.vararg.arg, P.VAR_POSITIONAL))
    for arg, default in zip(arguments.kwonlyargs, arguments.kw_defaults, strict=True):
        parameters.append(P(arg.arg, P.KEYWORD_ONLY, default=_stub_default(default)))
    if arguments.kwarg is not None:
        parameters.append(P(arguments.kwarg.arg, P.VAR_KEYWORD))
    return inspect.Signature(parameters)


def stub_signatures() -> dict[str, inspect.Signature]:
    """Signature of every function in the stub, keyed by qualified name; a dataclass
    appears under its class name with the signature of its generated constructor."""
    found: dict[str, inspect.Signature] = {}
    for node in ast.parse(STUB.read_text(encoding="utf-8")).body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = _signature_from_stub(node)
        elif isinstance(node, ast.ClassDef):
            fields = []
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    found[f"{node.name}.{item.name}"] = _signature_from_stub(item)
                elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
                    fields.append(P(item.target.id, P.POSITIONAL_OR_KEYWORD, default=_stub_default(item.value)))
            if any(isinstance(d, ast.Name) and d.id == "dataclass" for d in node.decorator_list):
                found[node.name] = inspect.Signature(fields)
    return found


def shape(signature: inspect.Signature, against: inspect.Signature) -> list[tuple[str, Any, Any]]:
    """Names, kinds and defaults of `signature`'s parameters, the part that a stub and the
    runtime must share (annotations differ in spelling: the runtime keeps its own strings).
    A default that `against` leaves unstated only has to exist; a stated one must match in
    type and value, so that True and 1 stay apart."""
    stated = {p.name: p.default for p in against.parameters.values()}
    described = []
    for p in signature.parameters.values():
        default: Any = p.default
        if default is not P.empty and stated.get(p.name) is SOME_DEFAULT:
            default = SOME_DEFAULT
        elif default is not P.empty:
            default = (type(default), default)
        described.append((p.name, p.kind, default))
    return described


def stub_shape(signature: inspect.Signature) -> list[tuple[str, Any, Any]]:
    return [
        (p.name, p.kind, p.default if p.default in (P.empty, SOME_DEFAULT) else (type(p.default), p.default))
        for p in signature.parameters.values()
    ]


def without_first(signature: inspect.Signature) -> inspect.Signature:
    return signature.replace(parameters=list(signature.parameters.values())[1:])


def runtime_callables() -> Iterator[tuple[str, Callable[..., Any]]]:
    """Every function object the module defines, property getters included."""
    yield "start_dashboard", runtime.start_dashboard
    for name, member in vars(runtime.DashboardHandle).items():
        if isinstance(member, property):
            assert member.fget is not None
            yield f"DashboardHandle.{name}", member.fget
        elif callable(member):
            yield f"DashboardHandle.{name}", member


STUB_SIGNATURES = stub_signatures()
RUNTIME_CALLABLES = dict(runtime_callables())


# -- stubtest and mypy ---------------------------------------------------------


def test_stubtest_finds_stub_and_module_in_agreement() -> None:
    result = run_checker("mypy.stubtest", "velmaris.dashboard.runtime", "--allowlist", str(ALLOWLIST))
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_strict_passes_on_example_bot_and_package(
    pytestconfig: pytest.Config, tmp_path_factory: pytest.TempPathFactory
) -> None:
    """The package directory holds the demo (``velmaris/dashboard/__main__.py``), the
    inline-typed server and trader, and the stub itself."""
    # pytest's cache directory keeps mypy's cache between runs, which makes reruns quick.
    cache = getattr(pytestconfig, "cache", None)
    cache_dir = cache.mkdir("mypy") if cache is not None else tmp_path_factory.mktemp("mypy-cache")
    result = run_checker(
        "mypy", "--strict", "--cache-dir", str(cache_dir), str(EXAMPLE_BOT), str(PACKAGE_SOURCE / "velmaris")
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_installed_package_ships_stub_and_typed_marker() -> None:
    """PEP 561: type checkers only read the stub of an installed package marked py.typed."""
    assert Path(runtime.__file__).with_name("runtime.pyi").is_file()
    assert (Path(velmaris.__file__).parent / "py.typed").is_file()


# -- introspection agrees with the stub ---------------------------------------


@pytest.mark.parametrize("qualname", sorted(RUNTIME_CALLABLES))
def test_signature_of_function_matches_stub(qualname: str) -> None:
    stub = STUB_SIGNATURES[qualname]
    actual = inspect.signature(RUNTIME_CALLABLES[qualname])
    assert shape(actual, stub) == stub_shape(stub)


@pytest.mark.parametrize("name", sorted(n for n, m in vars(runtime.DashboardHandle).items() if inspect.isroutine(m)))
def test_signature_of_bound_method_matches_stub(name: str) -> None:
    # A bare instance is enough to bind methods; no server is created.
    handle = runtime.DashboardHandle.__new__(runtime.DashboardHandle)
    bound = getattr(handle, name)
    assert isinstance(bound, types.MethodType) and bound.__self__ is handle
    stub = without_first(STUB_SIGNATURES[f"DashboardHandle.{name}"])
    assert shape(inspect.signature(bound), stub) == stub_shape(stub)


@pytest.mark.parametrize(
    ("cls", "stub_name"),
    [(runtime.DashboardHandle, "DashboardHandle.__init__"), (runtime.DashboardOptions, "DashboardOptions")],
    ids=["DashboardHandle", "DashboardOptions"],
)
def test_signature_of_class_call_matches_stub(cls: type[Any], stub_name: str) -> None:
    stub = STUB_SIGNATURES[stub_name]
    if stub_name.endswith(".__init__"):
        stub = without_first(stub)
    assert shape(inspect.signature(cls), stub) == stub_shape(stub)


# -- help() and pydoc -------------------------------------------------------------


def documented_objects() -> list[tuple[str, object]]:
    handle = runtime.DashboardHandle.__new__(runtime.DashboardHandle)
    return [
        ("module", runtime),
        ("DashboardHandle", runtime.DashboardHandle),
        ("DashboardOptions", runtime.DashboardOptions),
        ("start_dashboard", runtime.start_dashboard),
        ("DashboardHandle.start", runtime.DashboardHandle.start),
        ("bound start", handle.start),
        ("DashboardHandle.url", vars(runtime.DashboardHandle)["url"]),
    ]


@pytest.mark.parametrize(("label", "target"), documented_objects(), ids=[label for label, _ in documented_objects()])
def test_pydoc_renders_text_and_html(label: str, target: object) -> None:
    text = pydoc.plain(pydoc.render_doc(target))
    page = pydoc.HTMLDoc().page(pydoc.describe(target), pydoc.HTMLDoc().document(target))
    assert text.strip()
    doc = inspect.getdoc(target)
    if doc:  # the documentation string is shown, as help() finds it
        assert doc.splitlines()[0] in text
    if inspect.isroutine(target):
        # Both renderings carry the signature that inspect reports.
        signature = str(inspect.signature(target))
        assert signature in text
        assert html.escape(signature, quote=False) in page


def test_help_shows_module_api_with_signatures_and_docstrings() -> None:
    output = io.StringIO()
    pydoc.Helper(output=output)(runtime)
    page = pydoc.plain(output.getvalue())
    for fragment in [
        "class DashboardHandle(builtins.object)",
        "Thin wrapper around DashboardServer that keeps track of ownership.",
        f"__init__{inspect.signature(runtime.DashboardHandle.__init__)}",
        f"mark_owned{inspect.signature(runtime.DashboardHandle.mark_owned)}",
        f"start{inspect.signature(runtime.DashboardHandle.start)}",
        "class DashboardOptions(builtins.object)",
        f"start_dashboard{inspect.signature(runtime.start_dashboard)}",
        "Public helper that starts the embedded dashboard for a Trader instance.",
    ]:
        assert fragment in page
    # The getters are listed as read-only properties, not as methods.
    readonly = page.split("Readonly properties defined here:")[1].split("----")[0]
    assert all(name in readonly for name in ("url", "owned_by_trader", "is_running"))


# -- the example bot of the documentation ------------------------------------------


@pytest.fixture
def recording_browser(tmp_path: Path) -> Iterator[tuple[dict[str, str], Path]]:
    """An environment whose web browser is a script that records the URLs it is asked to open."""
    record = tmp_path / "opened.txt"
    script = tmp_path / "record-browser"
    script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{record}"\n', encoding="utf-8")
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    env = {name: value for name, value in os.environ.items() if name not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["BROWSER"] = str(script)
    yield env, record


@pytest.mark.parametrize("opens_browser", [True, False], ids=["browser", "no-browser"])
def test_example_bot_runs_to_completion(
    recording_browser: tuple[dict[str, str], Path], tmp_path: Path, opens_browser: bool
) -> None:
    env, record = recording_browser
    arguments = ["--port", "0", "--ticks", "3", "--interval", "0"]
    if not opens_browser:
        arguments.append("--no-browser")
    # The working directory takes the dashboard's default log directory.
    result = subprocess.run(
        [sys.executable, str(EXAMPLE_BOT), *arguments],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("dashboard for example-bot at http://127.0.0.1:")
    assert lines[-1] == "dashboard closed"
    url = lines[0].rsplit(" ", 1)[1]
    assert not url.endswith(":0/"), "the printed address should carry the port actually bound"
    if opens_browser:
        assert record.read_text(encoding="utf-8").splitlines() == [url]
    else:
        assert not record.exists()
