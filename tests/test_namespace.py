"""What a load leaves behind: the module namespace in its order, DashboardOptions and the
DashboardHandle class object."""

from __future__ import annotations

import dataclasses
import inspect
from importlib import import_module
from typing import Any

import pytest

from loading_support import MODULE_NAME, RECORD_REQUESTS, run_child

# Typed as Any: the tests hand the callables values that their annotations rule out.
runtime: Any = import_module("velmaris.dashboard.runtime")

HANDLE_DOC = "\n    Thin wrapper around DashboardServer that keeps track of ownership.\n    "
HANDLE_MEMBERS = ["__init__", "url", "owned_by_trader", "mark_owned", "is_running", "start",
                  "ensure_running", "publish", "close", "_open_browser"]
PROPERTIES = ["url", "owned_by_trader", "is_running"]


def test_fresh_namespace_holds_the_body_names_in_order() -> None:
    result = run_child(
        RECORD_REQUESTS,
        """
        import builtins, contextlib, dataclasses, pathlib, typing, webbrowser
        import velmaris.dashboard.runtime as m
        import velmaris.dashboard.server as server

        # The same class object built in Python from the same namespace, for its key order.
        H = m.DashboardHandle
        members = ["__init__", "url", "owned_by_trader", "mark_owned", "is_running", "start",
                   "ensure_running", "publish", "close", "_open_browser"]
        reference = type("DashboardHandle", (), {
            "__module__": H.__module__, "__qualname__": "DashboardHandle", "__doc__": H.__doc__,
            **{name: None for name in members},
        })
        report(
            names=list(vars(m)),
            handle_names=list(vars(H)),
            reference_handle_names=list(vars(reference)),
            values=[
                m.__builtins__ is builtins,
                m.suppress is contextlib.suppress,
                m.webbrowser is webbrowser,
                m.dataclass is dataclasses.dataclass,
                m.Path is pathlib.Path,
                m.Optional is typing.Optional,
                m.Sequence is typing.Sequence,
                m.TYPE_CHECKING is False,
                m.DashboardServer is server.DashboardServer,
                type(m.__test__) is dict and m.__test__ == {},
                m.__doc__ is None,
                m.__file__ == m.__spec__.origin,
                m.__loader__ is m.__spec__.loader,
            ],
            package=m.__package__,
            server_requested="velmaris.dashboard.server" in requests,
            trader_loaded="velmaris.trader" in sys.modules,
        )
        """
    )
    assert result["names"] == [
        # what every module object and the import system give it
        "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
        # the exec step and the body
        "__builtins__", "suppress", "webbrowser", "dataclass", "Path", "Optional", "Sequence",
        "TYPE_CHECKING", "DashboardServer", "DashboardOptions", "DashboardHandle", "start_dashboard",
        "__test__",
    ]
    assert result["handle_names"] == result["reference_handle_names"]
    assert result["handle_names"][:12] == ["__module__", "__doc__", *HANDLE_MEMBERS]
    assert result["values"] == [True] * 13
    assert result["package"] == "velmaris.dashboard"
    assert result["server_requested"]
    assert not result["trader_loaded"]


def reference_options() -> Any:
    """DashboardOptions as the same steps give it in Python: type(...) then dataclass(...)."""
    namespace = {
        "__module__": MODULE_NAME,
        "__qualname__": "DashboardOptions",
        "__annotations__": {"host": "str", "port": "int", "auto_open": "bool", "log_level": "str"},
        "host": "127.0.0.1",
        "port": 8787,
        "auto_open": True,
        "log_level": "warning",
    }
    return dataclasses.dataclass(type("DashboardOptions", (), namespace))


def test_dashboard_options_is_the_plain_dataclass_of_its_fields() -> None:
    options = runtime.DashboardOptions
    reference = reference_options()

    assert options.__bases__ == (object,)
    assert (options.__name__, options.__qualname__, options.__module__) == (
        "DashboardOptions", "DashboardOptions", MODULE_NAME)
    assert list(vars(options)) == list(vars(reference))
    assert list(options.__annotations__.items()) == [
        ("host", "str"), ("port", "int"), ("auto_open", "bool"), ("log_level", "str")]
    assert [(f.name, f.type, f.default) for f in dataclasses.fields(options)] == [
        (f.name, f.type, f.default) for f in dataclasses.fields(reference)]
    assert repr(options.__dataclass_params__) == repr(reference.__dataclass_params__)
    assert options.__doc__ == reference.__doc__
    assert str(inspect.signature(options)) == str(inspect.signature(reference))
    assert options.__hash__ is None  # eq=True without frozen, as the decorator's defaults give
    assert type(options) is type


def test_dashboard_options_defaults_and_record_behaviour() -> None:
    options = runtime.DashboardOptions()
    assert (options.host, options.port, options.auto_open, options.log_level) == (
        "127.0.0.1", 8787, True, "warning")
    assert options.auto_open is True and type(options.port) is int
    assert repr(options) == (
        "DashboardOptions(host='127.0.0.1', port=8787, auto_open=True, log_level='warning')")
    assert runtime.DashboardOptions(port=9000) == runtime.DashboardOptions(port=9000)
    assert runtime.DashboardOptions(port=9000) != options
    assert runtime.DashboardOptions("0.0.0.0", 1, False, "debug").log_level == "debug"


def test_dashboard_handle_is_a_plain_class_with_its_docstring() -> None:
    handle_class = runtime.DashboardHandle
    assert handle_class.__bases__ == (object,)
    assert (handle_class.__name__, handle_class.__qualname__, handle_class.__module__) == (
        "DashboardHandle", "DashboardHandle", MODULE_NAME)
    assert handle_class.__doc__ == HANDLE_DOC and len(HANDLE_DOC) == 76
    assert "__slots__" not in vars(handle_class)
    assert vars(handle_class.__new__(handle_class)) == {}

    function_type = type(runtime.start_dashboard)
    for name in HANDLE_MEMBERS:
        member = vars(handle_class)[name]
        if name in PROPERTIES:
            assert type(member) is property
        else:
            assert type(member) is function_type, name

    class Subclass(handle_class):  # type: ignore[misc,valid-type]
        pass

    assert Subclass.start is handle_class.start
    assert type(handle_class) is type


@pytest.mark.parametrize("name", PROPERTIES)
def test_read_only_members_are_properties_with_a_getter_alone(name: str) -> None:
    member = vars(runtime.DashboardHandle)[name]
    assert type(member) is property
    assert member.fset is None and member.fdel is None
    getter: Any = member.fget
    assert type(getter) is type(runtime.start_dashboard)
    assert (getter.__name__, getter.__qualname__) == (name, f"DashboardHandle.{name}")
    assert member.__doc__ is None

    handle = runtime.DashboardHandle.__new__(runtime.DashboardHandle)
    with pytest.raises(AttributeError):
        setattr(handle, name, "value")
    with pytest.raises(AttributeError):
        delattr(handle, name)

