"""One home for the dashboard's defaults and one rule for its port: the
server module's constants and ``checked_port``, which the compiled runtime,
the demo and the example agree with."""

from __future__ import annotations

import ast
import importlib.util
import inspect
from pathlib import Path
from types import ModuleType

import pytest

from velmaris.dashboard import __main__ as demo
from velmaris.dashboard import runtime
from velmaris.dashboard.server import DEFAULT_HOST, DEFAULT_LOG_LEVEL, DEFAULT_PORT, DashboardServer, checked_port

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE_BOT = ROOT / "examples" / "bot.py"
# The stub as installed next to the module (the checkout's, or a wheel's).
RUNTIME_STUB = Path(runtime.__file__).with_name("runtime.pyi")
DEFAULTS = {"host": DEFAULT_HOST, "port": DEFAULT_PORT, "log_level": DEFAULT_LOG_LEVEL}


def example_bot() -> ModuleType:
    spec = importlib.util.spec_from_file_location("example_bot", EXAMPLE_BOT)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def signature_defaults(function: object, names: list[str]) -> dict[str, object]:
    parameters = inspect.signature(function).parameters  # type: ignore[arg-type]
    return {name: parameters[name].default for name in names}


def test_the_runtime_and_the_server_share_their_defaults() -> None:
    options = runtime.DashboardOptions()
    assert {name: getattr(options, name) for name in DEFAULTS} == DEFAULTS
    assert signature_defaults(runtime.start_dashboard, list(DEFAULTS)) == DEFAULTS
    assert signature_defaults(DashboardServer, list(DEFAULTS)) == DEFAULTS
    assert signature_defaults(runtime.DashboardHandle.__init__, ["log_level"]) == {"log_level": DEFAULT_LOG_LEVEL}
    for value in DEFAULTS.values():
        assert type(value) in (str, int)


def test_the_stub_shows_the_same_defaults() -> None:
    """A stub must spell its defaults out: they are read from the stub here."""
    tree = ast.parse(RUNTIME_STUB.read_text(encoding="utf-8"))
    options = next(node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "DashboardOptions")
    fields = {
        node.target.id: ast.literal_eval(node.value)
        for node in options.body
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) and node.value is not None
    }
    helper = next(node for node in tree.body if isinstance(node, ast.FunctionDef) and node.name == "start_dashboard")
    keywords = {
        argument.arg: ast.literal_eval(default)
        for argument, default in zip(helper.args.kwonlyargs, helper.args.kw_defaults, strict=True)
        if default is not None
    }
    for found in (fields, keywords):
        assert {name: found[name] for name in DEFAULTS} == DEFAULTS


def test_the_demo_and_the_example_listen_where_the_server_does_by_default() -> None:
    parsed = demo.parse_args([])
    assert (parsed.host, parsed.port) == (DEFAULT_HOST, DEFAULT_PORT)
    parsed = example_bot().parse_args([])
    assert (parsed.host, parsed.port) == (DEFAULT_HOST, DEFAULT_PORT)


def test_the_demo_logs_where_and_as_the_server_does_by_default() -> None:
    parsed = demo.parse_args([])
    server = signature_defaults(DashboardServer, ["log_dir", "log_level"])
    assert (parsed.log_dir, parsed.log_level) == (Path(str(server["log_dir"])), server["log_level"])
    assert parsed.bot_id == "velmaris-demo"


@pytest.mark.parametrize("port", [0, 1, 8787, 65535])
def test_a_port_in_range_is_accepted_everywhere(port: int) -> None:
    assert checked_port(port) == port
    assert demo.parse_args(["--port", str(port)]).port == port
    DashboardServer(bot_id="b", symbols=[], port=port)


@pytest.mark.parametrize(
    ("value", "error", "message"),
    [
        (-1, ValueError, "port must be between 0 and 65535, not -1"),
        (65536, ValueError, "port must be between 0 and 65535, not 65536"),
        (True, TypeError, "port must be an int, not bool"),
        ("8787", TypeError, "port must be an int, not str"),
        (8787.0, TypeError, "port must be an int, not float"),
    ],
)
def test_the_server_refuses_a_port_by_the_one_rule(value: object, error: type[Exception], message: str) -> None:
    with pytest.raises(error) as raised:
        checked_port(value)
    assert str(raised.value) == message
    with pytest.raises(error) as raised:
        DashboardServer(bot_id="b", symbols=[], port=value)  # type: ignore[arg-type]
    assert str(raised.value) == message


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("-1", "port must be between 0 and 65535, not -1"),
        ("70000", "port must be between 0 and 65535, not 70000"),
        ("http", "port must be a whole number, not 'http'"),
        ("80.5", "port must be a whole number, not '80.5'"),
    ],
)
def test_the_demo_refuses_a_port_by_the_same_rule(text: str, message: str, capsys: pytest.CaptureFixture[str]) -> None:
    with pytest.raises(SystemExit) as exited:
        demo.parse_args(["--port", text])
    assert exited.value.code == 2
    assert capsys.readouterr().err.endswith(f"error: argument --port: {message}\n")
