"""The module's function objects: their type, the method descriptor, the attribute table
with its assignment rules, metadata, code objects and signatures, and the object protocols
(weak references, identity, copying, pickling, garbage collection)."""

from __future__ import annotations

import copy
import gc
import inspect
import pickle
import types
import warnings
import weakref
from collections.abc import Iterator
from importlib import import_module
from typing import Any, NamedTuple

import pytest

from loading_support import MODULE_NAME, run_child

# Typed as Any: the tests hand the callables values that their annotations rule out.
runtime: Any = import_module("velmaris.dashboard.runtime")

Handle = runtime.DashboardHandle
START_DOC = "\n    Public helper that starts the embedded dashboard for a Trader instance.\n    "
NONE_RETURN = [("return", "None")]


def function(qualname: str) -> Any:
    """The function object of a callable, by qualified name (property getters included)."""
    if qualname == "start_dashboard":
        return runtime.start_dashboard
    member = vars(Handle)[qualname.removeprefix("DashboardHandle.")]
    return member.fget if isinstance(member, property) else member


class Metadata(NamedTuple):
    qualname: str
    defaults: tuple[Any, ...] | None
    kwdefaults: list[tuple[str, Any]] | None
    annotations: list[tuple[str, str]]
    doc: str | None
    argcount: int
    kwonlyargcount: int
    varnames: tuple[str, ...]
    signature: str


METADATA = [
    Metadata("DashboardHandle.__init__", None, [("log_level", "warning"), ("log_dir", None)],
             [("bot_id", "str"), ("symbols", "Sequence[str]"), ("host", "str"), ("port", "int"),
              ("log_level", "str"), ("log_dir", "Optional[Path]"), ("return", "None")], None,
             1, 6, ("self", "bot_id", "symbols", "host", "port", "log_level", "log_dir"),
             "(self, *, bot_id: 'str', symbols: 'Sequence[str]', host: 'str', port: 'int',"
             " log_level: 'str' = 'warning', log_dir: 'Optional[Path]' = None) -> 'None'"),
    Metadata("DashboardHandle.url", None, None, [("return", "str")], None,
             1, 0, ("self",), "(self) -> 'str'"),
    Metadata("DashboardHandle.owned_by_trader", None, None, [("return", "bool")], None,
             1, 0, ("self",), "(self) -> 'bool'"),
    Metadata("DashboardHandle.mark_owned", None, None, [("owned", "bool"), ("return", "None")], None,
             2, 0, ("self", "owned"), "(self, owned: 'bool') -> 'None'"),
    Metadata("DashboardHandle.is_running", None, None, [("return", "bool")], None,
             1, 0, ("self",), "(self) -> 'bool'"),
    Metadata("DashboardHandle.start", (True,), None, [("auto_open", "bool"), ("return", "None")], None,
             2, 0, ("self", "auto_open"), "(self, auto_open: 'bool' = True) -> 'None'"),
    Metadata("DashboardHandle.ensure_running", None, None, NONE_RETURN, None,
             1, 0, ("self",), "(self) -> 'None'"),
    Metadata("DashboardHandle.publish", None, None, NONE_RETURN, None,
             2, 0, ("self", "payload"), "(self, payload) -> 'None'"),
    Metadata("DashboardHandle.close", None, None, NONE_RETURN, None,
             1, 0, ("self",), "(self) -> 'None'"),
    Metadata("DashboardHandle._open_browser", None, None, NONE_RETURN, None,
             1, 0, ("self",), "(self) -> 'None'"),
    Metadata("start_dashboard", None,
             [("host", "127.0.0.1"), ("port", 8787), ("auto_open", True), ("log_level", "warning")],
             [("trader", "'Trader'"), ("host", "str"), ("port", "int"), ("auto_open", "bool"),
              ("log_level", "str"), ("return", "DashboardHandle")], START_DOC,
             1, 4, ("trader", "host", "port", "auto_open", "log_level", "handle"),
             "(trader: \"'Trader'\", *, host: 'str' = '127.0.0.1', port: 'int' = 8787,"
             " auto_open: 'bool' = True, log_level: 'str' = 'warning') -> 'DashboardHandle'"),
]
QUALNAMES = [entry.qualname for entry in METADATA]
by_qualname = pytest.mark.parametrize("meta", METADATA, ids=QUALNAMES)


def typed(items: list[tuple[Any, Any]] | None) -> list[tuple[Any, type, Any]] | None:
    """Items with their value types, so True and 1 (or "8787" and 8787) differ."""
    return None if items is None else [(key, type(value), value) for key, value in items]


# --- the type ----------------------------------------------------------------------------


def test_every_callable_is_of_one_function_type_that_is_not_the_interpreters() -> None:
    function_type = type(runtime.start_dashboard)
    assert {type(function(name)) for name in QUALNAMES} == {function_type}
    assert function_type not in (types.FunctionType, types.BuiltinFunctionType, types.MethodType,
                                 types.MethodDescriptorType, types.WrapperDescriptorType)
    assert function_type.__bases__ == (object,)
    assert not inspect.isfunction(runtime.start_dashboard)
    assert not inspect.isbuiltin(runtime.start_dashboard)
    with pytest.raises(TypeError):
        function_type()
    with pytest.raises(TypeError):
        function_type(runtime.start_dashboard.__code__, vars(runtime))


def test_a_function_read_through_an_instance_is_a_new_bound_method_each_time() -> None:
    handle: Any = Handle.__new__(Handle)
    start = Handle.start
    assert start is vars(Handle)["start"] and Handle.start is start
    assert start.__get__(None, Handle) is start

    assert handle.start is not handle.start
    assert handle.start == handle.start
    bound = handle.start
    assert type(bound) is types.MethodType
    assert bound.__func__ is start and bound.__self__ is handle

    other = start.__get__(handle, Handle)
    assert type(other) is types.MethodType and other.__func__ is start and other.__self__ is handle
    assert runtime.start_dashboard.__get__(None, object) is runtime.start_dashboard


# --- metadata ----------------------------------------------------------------------------


@by_qualname
def test_metadata_of_each_function(meta: Metadata) -> None:
    func = function(meta.qualname)
    assert func.__qualname__ == meta.qualname
    assert func.__name__ == meta.qualname.rpartition(".")[2]
    assert func.__module__ == MODULE_NAME
    assert func.__globals__ is vars(runtime)
    assert func.__closure__ is None
    assert func.__doc__ == meta.doc

    defaults = func.__defaults__
    if meta.defaults is None:
        assert defaults is None
    else:
        assert type(defaults) is tuple and typed(list(enumerate(defaults))) == typed(
            list(enumerate(meta.defaults)))
    kwdefaults = func.__kwdefaults__
    assert typed(None if kwdefaults is None else list(kwdefaults.items())) == typed(meta.kwdefaults)
    annotations = func.__annotations__
    assert type(annotations) is dict
    assert typed(list(annotations.items())) == typed(meta.annotations)


def test_the_trader_annotation_is_the_quoted_name() -> None:
    annotation = runtime.start_dashboard.__annotations__["trader"]
    assert annotation == "'Trader'" and len(annotation) == 8


@by_qualname
def test_code_object_describes_the_parameters(meta: Metadata) -> None:
    func = function(meta.qualname)
    code = func.__code__
    assert type(code) is types.CodeType
    assert code.co_name == func.__name__
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (
        meta.argcount, 0, meta.kwonlyargcount)
    assert code.co_varnames == meta.varnames
    assert code.co_nlocals == len(meta.varnames)
    excluded = (inspect.CO_VARARGS | inspect.CO_VARKEYWORDS | inspect.CO_GENERATOR | inspect.CO_COROUTINE
                | inspect.CO_ASYNC_GENERATOR | inspect.CO_ITERABLE_COROUTINE)
    assert code.co_flags & excluded == 0


@by_qualname
def test_signature_of_each_function(meta: Metadata) -> None:
    assert str(inspect.signature(function(meta.qualname))) == meta.signature


def test_signatures_of_bound_methods_and_of_the_class_drop_the_instance() -> None:
    handle = Handle.__new__(Handle)
    for name in ("__init__", "mark_owned", "start", "publish", "close"):
        full = inspect.signature(getattr(Handle, name))
        expected = full.replace(parameters=list(full.parameters.values())[1:])
        assert inspect.signature(getattr(handle, name)) == expected, name
    init = inspect.signature(Handle.__init__)
    assert inspect.signature(Handle) == init.replace(parameters=list(init.parameters.values())[1:])


# --- attribute assignment ----------------------------------------------------------------

RESTORED = ("__name__", "__qualname__", "__module__", "__doc__", "__defaults__", "__kwdefaults__",
            "__annotations__")


@pytest.fixture
def restore() -> Iterator[None]:
    """Puts back the attributes that a test assigns on the function objects."""
    saved = {name: {attribute: getattr(function(name), attribute) for attribute in RESTORED}
             for name in QUALNAMES}
    saved_dicts = {name: dict(function(name).__dict__) for name in QUALNAMES}
    yield
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for name, attributes in saved.items():
            func = function(name)
            for attribute, value in attributes.items():
                setattr(func, attribute, value)
            func.__dict__ = saved_dicts[name]


class StrSubclass(str):
    pass


class TupleSubclass(tuple):  # type: ignore[type-arg]
    pass


class DictSubclass(dict):  # type: ignore[type-arg]
    pass


@pytest.mark.usefixtures("restore")
@pytest.mark.parametrize("attribute", ["__name__", "__qualname__"])
def test_names_accept_strings_and_refuse_anything_else(attribute: str) -> None:
    func = Handle.start
    for value in ("renamed", StrSubclass("sub-renamed")):
        setattr(func, attribute, value)
        assert getattr(func, attribute) is value
    message = f"{attribute} must be set to a string object"
    with pytest.raises(TypeError) as excinfo:
        setattr(func, attribute, 1)
    assert str(excinfo.value) == message
    with pytest.raises(TypeError) as excinfo:
        delattr(func, attribute)
    assert str(excinfo.value) == message
    assert getattr(func, attribute) == "sub-renamed"


@pytest.mark.usefixtures("restore")
@pytest.mark.parametrize("attribute", ["__module__", "__doc__"])
def test_module_and_doc_accept_any_object_and_read_none_after_deletion(attribute: str) -> None:
    func = runtime.start_dashboard
    marker = object()
    setattr(func, attribute, marker)
    assert getattr(func, attribute) is marker
    delattr(func, attribute)
    assert getattr(func, attribute) is None


@pytest.mark.usefixtures("restore")
def test_instance_dictionary_follows_the_generic_rule() -> None:
    func = Handle.close
    func.note = "kept"
    assert func.__dict__ == {"note": "kept"} and func.note == "kept"
    del func.note
    assert func.__dict__ == {}
    replacement = {"other": 1}
    func.__dict__ = replacement
    assert func.__dict__ is replacement and func.other == 1
    with pytest.raises(TypeError) as excinfo:
        func.__dict__ = []
    assert str(excinfo.value) == "__dict__ must be set to a dictionary, not a 'list'"
    with pytest.raises(TypeError) as excinfo:
        del func.__dict__
    assert str(excinfo.value) == "cannot delete __dict__"


@pytest.mark.parametrize("attribute", ["__globals__", "__closure__", "__code__"])
def test_read_only_attributes_refuse_assignment_and_deletion(attribute: str) -> None:
    func = runtime.start_dashboard
    before = getattr(func, attribute)
    with pytest.raises(AttributeError):
        setattr(func, attribute, before)
    with pytest.raises(AttributeError):
        delattr(func, attribute)
    assert getattr(func, attribute) is before


class DefaultsCase(NamedTuple):
    qualname: str
    attribute: str
    accepted: Any
    subclass_instance: Any
    refused: Any
    message: str


DEFAULTS_CASES = [
    DefaultsCase("DashboardHandle.start", "__defaults__", (False,), TupleSubclass((False,)), [False],
                 "__defaults__ must be set to a tuple object"),
    DefaultsCase("start_dashboard", "__kwdefaults__", {"port": 1}, DictSubclass(port=1), [("port", 1)],
                 "__kwdefaults__ must be set to a dict object"),
]
defaults_cases = pytest.mark.parametrize("case", DEFAULTS_CASES, ids=lambda case: case.attribute)


def change_warnings(record: list[warnings.WarningMessage]) -> list[warnings.WarningMessage]:
    return [w for w in record if issubclass(w.category, RuntimeWarning)]


@pytest.mark.usefixtures("restore")
@defaults_cases
def test_accepted_default_changes_warn_once_each(case: DefaultsCase) -> None:
    func = function(case.qualname)
    for value in (case.accepted, case.subclass_instance, None):
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            setattr(func, case.attribute, value)
        [warning] = change_warnings(record)
        assert warning.category is RuntimeWarning
        assert warning.filename == __file__  # stack level 1: the assigning code
        assert getattr(func, case.attribute) is value

    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        delattr(func, case.attribute)
    assert len(change_warnings(record)) == 1
    assert getattr(func, case.attribute) is None


@pytest.mark.usefixtures("restore")
@defaults_cases
def test_refused_default_changes_raise_and_keep_the_value(case: DefaultsCase) -> None:
    func = function(case.qualname)
    before = getattr(func, case.attribute)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        with pytest.raises(TypeError) as excinfo:
            setattr(func, case.attribute, case.refused)
    assert str(excinfo.value) == case.message
    assert change_warnings(record) == []
    assert getattr(func, case.attribute) is before


@pytest.mark.usefixtures("restore")
@defaults_cases
def test_change_warning_raised_as_an_error_keeps_the_old_value(case: DefaultsCase) -> None:
    func = function(case.qualname)
    before = getattr(func, case.attribute)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning):
            setattr(func, case.attribute, case.accepted)
        with pytest.raises(RuntimeWarning):
            delattr(func, case.attribute)
    assert getattr(func, case.attribute) is before


@pytest.mark.usefixtures("restore")
def test_annotations_none_or_deleted_give_a_new_empty_dictionary_that_is_kept() -> None:
    func = Handle.publish
    original = func.__annotations__
    replacement = DictSubclass(payload="object")
    func.__annotations__ = replacement
    assert func.__annotations__ is replacement

    func.__annotations__ = None
    fresh = func.__annotations__
    assert fresh == {} and type(fresh) is dict and fresh is not original
    assert func.__annotations__ is fresh

    del func.__annotations__
    after_delete = func.__annotations__
    assert after_delete == {} and after_delete is not fresh
    assert func.__annotations__ is after_delete

    with pytest.raises(TypeError) as excinfo:
        func.__annotations__ = [("return", "None")]
    assert str(excinfo.value) == "__annotations__ must be set to a dict object"
    assert func.__annotations__ is after_delete


# --- binding never reads the changed defaults --------------------------------------------


class RunningServer:
    """A server that already runs: start() on the handle then only records its flag."""

    is_running = True
    url = "http://127.0.0.1:8787/"


@pytest.mark.usefixtures("restore")
def test_binding_ignores_assigned_defaults(runtime: Any, server_class: Any, browser: Any) -> None:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        Handle.start.__defaults__ = (False,)
        Handle.__init__.__kwdefaults__ = {"log_level": "debug", "log_dir": "elsewhere"}
        runtime.start_dashboard.__kwdefaults__ = {"host": "0.0.0.0", "port": 1, "auto_open": False,
                                                  "log_level": "debug"}

    handle = Handle.__new__(Handle)
    handle.server = RunningServer()
    handle._auto_open = "untouched"
    handle.start()
    assert handle._auto_open is True

    built = Handle(bot_id="bot", symbols=[], host="127.0.0.1", port=8787)
    kwargs = built.server.fake_kwargs
    assert kwargs["log_level"] == "warning"
    assert kwargs["log_dir"] == runtime.Path("logs")

    trader = types.SimpleNamespace(bot_id="bot", symbols=[])
    started = runtime.start_dashboard(trader)
    kwargs = started.server.fake_kwargs
    assert (kwargs["host"], kwargs["port"], kwargs["log_level"]) == ("127.0.0.1", 8787, "warning")
    assert started._auto_open is True
    assert len(browser.fake_calls) == 1  # auto_open bound as true


# --- object protocols --------------------------------------------------------------------


def test_weak_references_identity_hash_and_comparison() -> None:
    func = Handle.start
    reference = weakref.ref(func)
    assert reference() is func
    assert set(weakref.WeakSet([func, runtime.start_dashboard])) == {func, runtime.start_dashboard}
    assert hash(func) == object.__hash__(func)
    assert func == func and func != Handle.close and func != "DashboardHandle.start"
    assert func.__eq__(Handle.close) is NotImplemented


@pytest.mark.parametrize("qualname", QUALNAMES)
def test_reduce_gives_the_qualified_name_so_copies_are_the_object_itself(qualname: str) -> None:
    func = function(qualname)
    assert func.__reduce__() == qualname
    assert copy.copy(func) is func
    assert copy.deepcopy(func) is func
    assert copy.deepcopy({"f": [func]})["f"][0] is func


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("qualname", ["DashboardHandle.start", "start_dashboard", "DashboardHandle.__init__"])
def test_pickle_by_reference(qualname: str, protocol: int) -> None:
    func = function(qualname)
    assert pickle.loads(pickle.dumps(func, protocol)) is func


def test_functions_take_part_in_cyclic_garbage_collection() -> None:
    func = Handle.publish
    try:
        func.__dict__["me"] = func
        assert gc.is_tracked(func)
        referents = gc.get_referents(func)
        for held in (func.__dict__, func.__globals__, func.__code__, func.__annotations__):
            assert any(r is held for r in referents)
        assert any(r is func for r in gc.get_referents(func.__dict__))
        start = Handle.start
        assert any(r is start.__defaults__ for r in gc.get_referents(start))
        assert any(r is runtime.start_dashboard.__kwdefaults__ for r in gc.get_referents(runtime.start_dashboard))
    finally:
        func.__dict__.pop("me", None)


def test_an_unreachable_function_in_a_cycle_is_collected() -> None:
    result = run_child(
        """
        import gc, weakref
        from velmaris.dashboard.runtime import DashboardHandle

        func = DashboardHandle.close
        del DashboardHandle.close  # the class namespace was its only holder
        func.__dict__["me"] = func
        reference = weakref.ref(func)
        del func
        gc.collect()
        report(collected=reference() is None)
        """,
        python_args=("-W", "ignore::RuntimeWarning"),
    )
    assert result == {"collected": True}

