"""Loading the extension module: the module definition, the create and exec steps and the
load state they share.  The load state is process-wide, so nearly every test here runs in a
fresh child interpreter (see loading_support)."""

from __future__ import annotations

import ctypes
import shutil
import subprocess
from importlib import import_module
from pathlib import Path

import pytest

from loading_support import INIT_ENTRY, MODULE_NAME, RECORD_REQUESTS, run_child

BODY_IMPORT_NAMES = ["suppress", "webbrowser", "dataclass", "Path", "Optional", "Sequence", "TYPE_CHECKING"]
BODY_NAMES = [*BODY_IMPORT_NAMES, "DashboardServer", "Trader", "DashboardOptions", "DashboardHandle",
              "start_dashboard", "__test__"]

# Python snippets shared by several children.  CAPTURE makes every exec step of the runtime
# module observable: the import system still finds and loads the real extension file, but
# the module object handed to the exec step is kept in `captured`, so a namespace that the
# import system discards after a failed load can still be inspected.
CAPTURE = """
import importlib.machinery
import sys

captured = []

class CapturingLoader(importlib.machinery.ExtensionFileLoader):
    def exec_module(self, module):
        captured.append(module)
        super().exec_module(module)

class CapturingFinder:
    def find_spec(self, name, path=None, target=None):
        if name != "velmaris.dashboard.runtime":
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        spec.loader = CapturingLoader(spec.loader.name, spec.loader.path)
        return spec

sys.meta_path.insert(0, CapturingFinder())
"""



def module_file() -> Path:
    return Path(import_module(MODULE_NAME).__file__ or "")


# --- the module definition ---------------------------------------------------------------


class ModuleDefSlot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]


class MethodDef(ctypes.Structure):
    _fields_ = [("ml_name", ctypes.c_char_p), ("ml_meth", ctypes.c_void_p),
                ("ml_flags", ctypes.c_int), ("ml_doc", ctypes.c_char_p)]


class ModuleDef(ctypes.Structure):
    """CPython 3.12's PyModuleDef, its PyModuleDef_Base header spelled out."""

    _fields_ = [
        ("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p),
        ("m_init", ctypes.c_void_p), ("m_index", ctypes.c_ssize_t), ("m_copy", ctypes.c_void_p),
        ("m_name", ctypes.c_char_p), ("m_doc", ctypes.c_char_p), ("m_size", ctypes.c_ssize_t),
        ("m_methods", ctypes.POINTER(MethodDef)), ("m_slots", ctypes.POINTER(ModuleDefSlot)),
        ("m_traverse", ctypes.c_void_p), ("m_clear", ctypes.c_void_p), ("m_free", ctypes.c_void_p),
    ]


PY_MOD_CREATE = 1
PY_MOD_EXEC = 2


def test_entry_returns_a_multi_phase_definition_with_exactly_create_and_exec() -> None:
    library = ctypes.PyDLL(str(module_file()))
    entry = library.PyInit_runtime
    entry.restype = ctypes.POINTER(ModuleDef)
    entry.argtypes = []
    definition = entry().contents

    module_def_type = ctypes.addressof(ctypes.c_char.in_dll(ctypes.pythonapi, "PyModuleDef_Type"))
    assert definition.ob_type == module_def_type  # passed through PyModuleDef_Init
    assert definition.m_name == b"runtime"
    assert definition.m_doc is None
    assert definition.m_size == 0
    assert not definition.m_methods or definition.m_methods[0].ml_name is None
    slots = []
    index = 0
    while definition.m_slots[index].slot != 0:
        slots.append(definition.m_slots[index].slot)
        index += 1
    assert slots == [PY_MOD_CREATE, PY_MOD_EXEC]
    assert (definition.m_traverse, definition.m_clear, definition.m_free) == (None, None, None)


def test_only_the_entry_is_exported() -> None:
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", str(module_file())],
                             capture_output=True, text=True, check=True).stdout
    exported = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    assert exported == {"PyInit_runtime"}


# --- the load state ----------------------------------------------------------------------


def test_import_after_removal_from_sys_modules_gives_the_same_module_without_rerunning_the_body() -> None:
    result = run_child(
        """
        import dataclasses, importlib, sys

        decorated = []
        real_dataclass = dataclasses.dataclass

        def counting_dataclass(cls):
            decorated.append(cls.__name__)
            return real_dataclass(cls)

        dataclasses.dataclass = counting_dataclass

        import velmaris.dashboard.runtime as first
        first.marker = "set before removal"
        originals = [first.DashboardOptions, first.DashboardHandle, first.start_dashboard]

        del sys.modules["velmaris.dashboard.runtime"]
        second = importlib.import_module("velmaris.dashboard.runtime")
        reloaded = importlib.reload(second)

        report(
            same_module=second is first,
            reload_same=reloaded is first,
            registered=sys.modules["velmaris.dashboard.runtime"] is first,
            marker=getattr(second, "marker", None),
            same_objects=[a is b for a, b in zip(originals, [second.DashboardOptions,
                                                             second.DashboardHandle,
                                                             second.start_dashboard])],
            decorated=decorated,
        )
        """
    )
    assert result == {
        "same_module": True,
        "reload_same": True,
        "registered": True,
        "marker": "set before removal",
        "same_objects": [True, True, True],
        "decorated": ["DashboardOptions"],  # the body ran once
    }


def test_exec_on_another_module_object_is_refused_and_leaves_the_loaded_module_alone() -> None:
    result = run_child(
        """
        import importlib.util, sys

        spec = importlib.util.find_spec("velmaris.dashboard.runtime")
        # All are made before any exec step, so all are new module objects.  (The
        # interpreter runs the exec step at most once per module object, hence two others.)
        first, second, another = (importlib.util.module_from_spec(spec) for _ in range(3))
        sys.modules[spec.name] = first
        spec.loader.exec_module(first)
        handle_class = first.DashboardHandle

        outcomes = []
        for other in (second, another):
            try:
                spec.loader.exec_module(other)
            except BaseException as exc:
                outcomes.append(describe(exc))
            else:
                outcomes.append(None)

        # After the load the create step hands back the remembered module.
        third = importlib.util.module_from_spec(spec)
        import velmaris.dashboard.runtime as imported
        report(
            distinct=len({id(first), id(second), id(another)}) == 3,
            outcomes=outcomes,
            others_touched=sorted((set(vars(second)) | set(vars(another)))
                                  & {"__builtins__", "suppress", "DashboardHandle"}),
            first_intact=first.DashboardHandle is handle_class,
            third_is_first=third is first,
            imported_is_first=imported is first,
        )
        """
    )
    assert result["distinct"]
    for outcome in result["outcomes"]:
        assert outcome is not None
        assert outcome["type"] == "RuntimeError"
        assert outcome["message"] == (
            "Module 'runtime' has already been imported. Re-initialisation is not supported."
        )
        assert INIT_ENTRY not in outcome["entries"]
    assert result["others_touched"] == []
    assert result["first_intact"] and result["third_is_first"] and result["imported_is_first"]


# Two ways for body step 6 to fail: a server module that lacks the class (the body's own
# "cannot import name" error), and a server module whose own body raises (passed through).
SERVER_WITHOUT_CLASS = """
import types
sys.modules["velmaris.dashboard.server"] = types.ModuleType("velmaris.dashboard.server")

def repair():
    del sys.modules["velmaris.dashboard.server"]
"""

SERVER_BODY_RAISES = """
import importlib.abc, importlib.util

class BrokenServerLoader(importlib.abc.Loader):
    def create_module(self, spec):
        return None

    def exec_module(self, module):
        raise LookupError("server module is broken")

class BrokenServerFinder:
    def find_spec(self, name, path=None, target=None):
        if name == "velmaris.dashboard.server":
            return importlib.util.spec_from_loader(name, BrokenServerLoader())
        return None

broken_finder = BrokenServerFinder()
sys.meta_path.insert(0, broken_finder)

def repair():
    sys.meta_path.remove(broken_finder)
"""


@pytest.mark.parametrize(("breakage", "expected"), [
    (SERVER_WITHOUT_CLASS, ("ImportError", "cannot import name DashboardServer")),
    (SERVER_BODY_RAISES, ("LookupError", "server module is broken")),
], ids=["server-lacks-the-class", "server-body-raises"])
def test_failed_body_leaves_its_bindings_behind_and_the_next_import_runs_everything_again(
        breakage: str, expected: tuple[str, str]) -> None:
    result = run_child(
        f"BODY_NAMES = {BODY_NAMES!r}",
        CAPTURE,
        "import velmaris.dashboard",
        breakage,
        """
        try:
            import velmaris.dashboard.runtime
        except BaseException as exc:
            failure = describe(exc)
        else:
            failure = None
        failed = captured[-1]
        bound_before_failure = [name for name in vars(failed) if name in BODY_NAMES]
        registered_after_failure = "velmaris.dashboard.runtime" in sys.modules

        repair()
        import velmaris.dashboard.runtime as loaded
        from velmaris.dashboard.server import DashboardServer

        report(
            failure=failure,
            bound_before_failure=bound_before_failure,
            registered_after_failure=registered_after_failure,
            exec_steps=len(captured),
            new_module=loaded is captured[-1] and loaded is not failed,
            real_server=loaded.DashboardServer is DashboardServer,
            complete=[name for name in vars(loaded) if name in BODY_NAMES],
        )
        """,
    )
    failure = result["failure"]
    assert failure is not None
    assert (failure["type"], failure["message"]) == expected
    assert failure["entries"].count(INIT_ENTRY) == 1
    assert result["bound_before_failure"] == BODY_IMPORT_NAMES
    assert not result["registered_after_failure"]  # the import system discarded it
    assert result["exec_steps"] == 2
    assert result["new_module"] and result["real_server"]
    assert result["complete"] == [name for name in BODY_NAMES if name != "Trader"]


def test_a_function_that_outlives_a_failed_load_keeps_its_own_namespace() -> None:
    result = run_child(
        """
        import builtins, sys
        import contextlib, dataclasses, pathlib, typing, webbrowser  # before property is patched
        import velmaris.dashboard.server

        real_property = builtins.property
        half_made = []

        class RefusedProperty:
            # type() hands the class it is making to __set_name__; refusing it fails the load.
            def __set_name__(self, owner, name):
                half_made.append(owner)
                raise LookupError("no properties today")

        builtins.property = lambda getter: RefusedProperty()
        try:
            import velmaris.dashboard.runtime
        except LookupError:
            pass
        finally:
            builtins.property = real_property
        [handle_class] = [cls for cls in half_made if cls.__qualname__ == "DashboardHandle"]
        leftover = vars(handle_class)["__init__"]
        own_namespace = leftover.__globals__

        made = []

        def server_named(label):
            def server(**kwargs):
                made.append(label)
            return server

        class Bare:
            pass

        def construct():
            leftover(Bare(), bot_id="b", symbols=[], host="h", port=1)

        own_namespace["DashboardServer"] = server_named("own namespace")
        construct()

        # A second load that fails before it makes anything.
        saved_builtins = sys.modules.pop("builtins")
        try:
            import velmaris.dashboard.runtime
        except KeyError:
            pass
        finally:
            sys.modules["builtins"] = saved_builtins
        construct()

        import velmaris.dashboard.runtime as loaded
        loaded.DashboardServer = server_named("later load")
        construct()
        del own_namespace["DashboardServer"]
        try:
            construct()
        except NameError as exc:
            missing = describe(exc)
        report(made=made, missing=missing, own_namespace_is_not_loaded=own_namespace is not vars(loaded))
        """
    )
    assert result["made"] == ["own namespace"] * 3
    assert result["missing"]["message"] == "name 'DashboardServer' is not defined"
    assert result["missing"]["entries"][-1] == MODULE_NAME + ".DashboardHandle.__init__"
    assert result["own_namespace_is_not_loaded"]


def test_missing_builtin_property_fails_the_load_before_the_body_imports_anything() -> None:
    result = run_child(
        CAPTURE,
        """
        import builtins
        import velmaris.dashboard

        saved_property = builtins.property
        del builtins.property
        try:
            import velmaris.dashboard.runtime
        except BaseException as exc:
            failure = describe(exc)
        else:
            failure = None
        finally:
            builtins.property = saved_property
        failed_namespace = vars(captured[0])

        import velmaris.dashboard.runtime as loaded
        report(
            failure=failure,
            failed_names=[name for name in ("__builtins__", "suppress", "webbrowser") if name in failed_namespace],
            loaded_url_is_property=type(vars(loaded.DashboardHandle)["url"]) is property,
        )
        """
    )
    failure = result["failure"]
    assert failure is not None
    assert (failure["type"], failure["message"]) == ("NameError", "name 'property' is not defined")
    assert failure["entries"].count(INIT_ENTRY) == 1
    assert result["failed_names"] == ["__builtins__"]
    assert result["loaded_url_is_property"]


def test_a_missing_builtins_entry_fails_the_load_with_the_lookups_own_error_and_writes_nothing() -> None:
    result = run_child(
        CAPTURE,
        """
        import builtins, sys
        import velmaris.dashboard

        del sys.modules["builtins"]
        try:
            import velmaris.dashboard.runtime
        except BaseException as exc:
            failure = describe(exc)
            failure["args"] = list(exc.args)
        else:
            failure = None
        table_after_failure = "builtins" in sys.modules
        failed_names = [name for name in vars(captured[0]) if not name.startswith("__") or name == "__builtins__"]
        sys.modules["builtins"] = builtins
        import velmaris.dashboard.runtime as loaded
        report(failure=failure, table_after_failure=table_after_failure, failed_names=failed_names,
               loaded=loaded.__builtins__ is builtins)
        """
    )
    failure = result["failure"]
    assert failure is not None
    assert (failure["type"], failure["args"]) == ("KeyError", ["builtins"])
    assert INIT_ENTRY not in failure["entries"]
    assert result["table_after_failure"] is False
    assert result["failed_names"] == []
    assert result["loaded"]


def test_a_builtins_entry_that_is_not_a_module_is_used_as_it_is() -> None:
    result = run_child(
        """
        import builtins, sys, types
        import velmaris.dashboard

        made_properties = []

        def recording_property(getter):
            made_properties.append(getter.__qualname__)
            return property(getter)

        stand_in = types.SimpleNamespace(**vars(builtins))
        stand_in.property = recording_property
        sys.modules["builtins"] = stand_in
        try:
            import velmaris.dashboard.runtime as m
        finally:
            table_entry = sys.modules["builtins"]
            sys.modules["builtins"] = builtins
        del m.suppress  # now found through the stand-in
        stand_in.suppress = lambda *exceptions: (_ for _ in ()).throw(LookupError("stand-in suppress"))
        try:
            m.DashboardHandle._open_browser(object())
        except LookupError as exc:
            suppress_error = str(exc)
        report(
            table_untouched=table_entry is stand_in,
            builtins=m.__builtins__ is stand_in,
            made_properties=made_properties,
            suppress_error=suppress_error,
        )
        """
    )
    assert result == {
        "table_untouched": True,
        "builtins": True,
        "made_properties": ["DashboardHandle.url", "DashboardHandle.owned_by_trader", "DashboardHandle.is_running"],
        "suppress_error": "stand-in suppress",
    }


# --- the body's imports ------------------------------------------------------------------


def test_body_takes_every_import_from_the_module_table_without_asking_the_import_system() -> None:
    result = run_child(
        RECORD_REQUESTS,
        """
        import types
        import velmaris.dashboard

        handed_to_dataclass = []

        def fake_dataclass(cls):
            handed_to_dataclass.append(cls)
            return "whatever the decorator returns"

        def module(name, **attributes):
            made = types.ModuleType(name)
            vars(made).update(attributes)
            return made

        tokens = {name: type(name, (), {}) for name in
                  ["suppress", "Path", "Optional", "Sequence", "DashboardServer"]}
        fake_webbrowser = object()  # a plain import takes whatever the table holds
        fakes = {
            "contextlib": module("contextlib", suppress=tokens["suppress"]),
            "webbrowser": fake_webbrowser,
            "dataclasses": module("dataclasses", dataclass=fake_dataclass),
            "pathlib": module("pathlib", Path=tokens["Path"]),
            "typing": module("typing", Optional=tokens["Optional"], Sequence=tokens["Sequence"],
                             TYPE_CHECKING=False),
            "velmaris.dashboard.server": module("velmaris.dashboard.server",
                                                DashboardServer=tokens["DashboardServer"]),
        }
        saved = {name: sys.modules[name] for name in fakes if name in sys.modules}
        sys.modules.update(fakes)
        requests.clear()
        try:
            import velmaris.dashboard.runtime as m
        finally:
            for name in fakes:
                del sys.modules[name]
            sys.modules.update(saved)

        reference = type("DashboardOptions", (), {
            "__module__": "velmaris.dashboard.runtime",
            "__qualname__": "DashboardOptions",
            "__annotations__": {"host": "str", "port": "int", "auto_open": "bool", "log_level": "str"},
            "host": "127.0.0.1", "port": 8787, "auto_open": True, "log_level": "warning",
        })
        [options] = handed_to_dataclass
        report(
            requests=requests,
            bound_from_table=[getattr(m, name) is token for name, token in tokens.items()],
            webbrowser=m.webbrowser is fake_webbrowser,
            dataclass=m.dataclass is fake_dataclass,
            type_checking=m.TYPE_CHECKING,
            options_bound_to_decorator_result=m.DashboardOptions == "whatever the decorator returns",
            options_class=[options.__name__, options.__qualname__, options.__module__,
                           [base.__name__ for base in options.__bases__], type(options).__name__],
            options_namespace=list(vars(options)) == list(vars(reference)),
            options_annotations=list(options.__dict__["__annotations__"].items()),
            options_defaults=[[name, repr(vars(options)[name])] for name in
                              ("host", "port", "auto_open", "log_level")],
            options_doc=options.__doc__,
        )
        """
    )
    assert result["requests"] == [MODULE_NAME]
    assert result["bound_from_table"] == [True] * 5
    assert result["webbrowser"] and result["dataclass"]
    assert result["type_checking"] is False
    assert result["options_bound_to_decorator_result"]
    assert result["options_class"] == ["DashboardOptions", "DashboardOptions", MODULE_NAME, ["object"], "type"]
    assert result["options_namespace"]
    assert result["options_annotations"] == [["host", "str"], ["port", "int"], ["auto_open", "bool"],
                                             ["log_level", "str"]]
    assert result["options_defaults"] == [["host", "'127.0.0.1'"], ["port", "8787"], ["auto_open", "True"],
                                          ["log_level", "'warning'"]]
    assert result["options_doc"] is None


def test_from_import_falls_back_to_the_module_table_entry_named_after_the_module() -> None:
    result = run_child(
        """
        import sys, types
        import velmaris.dashboard

        # The server module is registered under its usual key but calls itself otherwise:
        # the fallback key is built from its __name__, not from the key it was found under.
        sys.modules["velmaris.dashboard.server"] = types.ModuleType("elsewhere.server")
        fallback = type("FallbackServer", (), {})
        decoy = type("DecoyServer", (), {})
        sys.modules["elsewhere.server.DashboardServer"] = fallback
        sys.modules["velmaris.dashboard.server.DashboardServer"] = decoy

        import velmaris.dashboard.runtime as m
        report(bound=m.DashboardServer.__name__)
        """
    )
    assert result == {"bound": "FallbackServer"}


def test_module_table_entries_are_taken_without_reading_anything_but_the_from_list() -> None:
    result = run_child(
        """
        import dataclasses, pathlib, sys, types, typing  # the real modules, loaded first
        import velmaris.dashboard

        reads = []

        def recording(base, label):
            class Recording(base):
                def __getattribute__(self, name):
                    reads.append([label, name])
                    return super().__getattribute__(name)
            return Recording

        class Initialising:
            _initializing = True  # a module still being imported, as the import lock sees it

        contextlib_entry = recording(types.ModuleType, "contextlib")("contextlib")
        vars(contextlib_entry).update(suppress="suppress token", __spec__=Initialising())
        webbrowser_entry = recording(types.ModuleType, "webbrowser")("webbrowser")
        vars(webbrowser_entry)["__spec__"] = Initialising()
        fallback_entry = recording(object, "fallback")()
        sys.modules.update({
            "contextlib": contextlib_entry,
            "webbrowser": webbrowser_entry,
            # lacks DashboardServer, so the class comes from the entry named after the module
            "velmaris.dashboard.server": types.ModuleType("elsewhere.server"),
            "elsewhere.server.DashboardServer": fallback_entry,
        })
        reads.clear()
        import velmaris.dashboard.runtime as m
        report(
            reads=reads,
            bound=[m.suppress == "suppress token", m.webbrowser is webbrowser_entry,
                   m.DashboardServer is fallback_entry],
        )
        """
    )
    assert result == {"reads": [["contextlib", "suppress"], ["contextlib", "suppress"]],
                      "bound": [True, True, True]}


def test_an_error_while_consulting_the_module_table_fails_the_load() -> None:
    result = run_child(
        """
        import sys
        import velmaris.dashboard

        class CollidingKey(str):
            # Same hash as "webbrowser": looking that key up has to compare with this one.
            def __hash__(self):
                return hash("webbrowser")

            def __eq__(self, other):
                raise LookupError("comparison refused")

        sys.modules.pop("webbrowser", None)
        sys.modules[CollidingKey("not webbrowser")] = None
        try:
            import velmaris.dashboard.runtime
        except BaseException as exc:
            report(failure=describe(exc))
        """
    )
    failure = result["failure"]
    assert (failure["type"], failure["message"]) == ("LookupError", "comparison refused")
    assert failure["entries"].count(INIT_ENTRY) == 1


# Serves a stand-in velmaris.trader through the import system (not through the module table),
# so the body's level-2 import has to ask for it.
STAND_IN_TRADER = """
import importlib.abc, importlib.util, sys

class StandInTraderLoader(importlib.abc.Loader):
    def create_module(self, spec):
        return None

    def exec_module(self, module):
        exec("class Trader:\\n    pass\\n", vars(module))

class StandInTraderFinder:
    def find_spec(self, name, path=None, target=None):
        if name == "velmaris.trader":
            return importlib.util.spec_from_loader(name, StandInTraderLoader())
        return None

sys.meta_path.insert(0, StandInTraderFinder())
"""


@pytest.mark.parametrize("trader_source", ["stand-in", "project"])
def test_true_type_checking_imports_the_trader_module_and_binds_trader(trader_source: str) -> None:
    result = run_child(
        STAND_IN_TRADER if trader_source == "stand-in" else "",
        RECORD_REQUESTS,  # inserted in front of the stand-in's finder, so it sees every request
        """
        import typing
        typing.TYPE_CHECKING = True
        try:
            import velmaris.dashboard.runtime as m
        except BaseException as exc:
            report(failure=describe(exc))
            raise SystemExit(0)
        finally:
            typing.TYPE_CHECKING = False
        import velmaris.trader
        names = list(vars(m))
        report(
            failure=None,
            trader_requested="velmaris.trader" in requests,
            bound=m.Trader is velmaris.trader.Trader,
            position=names[names.index("DashboardServer") + 1],
        )
        """,
    )
    assert result == {"failure": None, "trader_requested": True, "bound": True, "position": "Trader"}


# --- import specifications ---------------------------------------------------------------


@pytest.mark.parametrize("key_taken", [False, True], ids=["key-free", "key-taken"])
def test_module_loaded_under_another_name_registers_and_reports_its_fixed_name(key_taken: bool) -> None:
    result = run_child(
        f"""
        import importlib, importlib.util, sys, types
        import velmaris.dashboard.server  # "server" would otherwise resolve against "alias"

        origin = importlib.util.find_spec("velmaris.dashboard.runtime").origin
        placeholder = types.ModuleType("placeholder")
        if {key_taken!r}:
            sys.modules["velmaris.dashboard.runtime"] = placeholder

        spec = importlib.util.spec_from_file_location("alias.runtime", origin)
        module = importlib.util.module_from_spec(spec)
        sys.modules["alias.runtime"] = module
        spec.loader.exec_module(module)

        registered = sys.modules["velmaris.dashboard.runtime"]
        H = module.DashboardHandle
        report(
            name=module.__name__,
            package=module.__package__,
            file=module.__file__ == origin,
            registered="module" if registered is module else "placeholder" if registered is placeholder else "other",
            modules=[obj.__module__ for obj in (module.DashboardOptions, H, module.start_dashboard,
                                                H.__init__, H.start, H.url.fget)],
            server=module.DashboardServer is velmaris.dashboard.server.DashboardServer,
        )
        """
    )
    assert result == {
        "name": "alias.runtime",
        "package": "alias",
        "file": True,
        "registered": "placeholder" if key_taken else "module",
        "modules": [MODULE_NAME] * 6,
        "server": True,
    }


def test_relative_imports_resolve_against_the_recorded_package() -> None:
    result = run_child(
        """
        import importlib.util, sys, types

        origin = importlib.util.find_spec("velmaris.dashboard.runtime").origin
        # Nothing under the usual key: "server" must resolve against __package__ "alias".
        sys.modules.pop("velmaris.dashboard.server", None)
        alias = types.ModuleType("alias")
        alias.__path__ = []
        alias_server = types.ModuleType("alias.server")
        alias_server.DashboardServer = type("AliasServer", (), {})
        sys.modules.update({"alias": alias, "alias.server": alias_server})

        spec = importlib.util.spec_from_file_location("alias.runtime", origin)
        module = importlib.util.module_from_spec(spec)
        sys.modules["alias.runtime"] = module
        spec.loader.exec_module(module)
        report(
            package=module.__package__,
            server=module.DashboardServer.__name__,
            usual_server_loaded="velmaris.dashboard.server" in sys.modules,
        )
        """
    )
    assert result == {"package": "alias", "server": "AliasServer", "usual_server_loaded": False}


SPEC_CHILD = """
import _imp, ctypes, importlib.util, sys
import velmaris.dashboard.server

origin = importlib.util.find_spec("velmaris.dashboard.runtime").origin
library = ctypes.PyDLL(origin)
entry = library.PyInit_runtime
entry.restype = ctypes.c_void_p
entry.argtypes = []
module_def = entry()
# The interpreter's own create routine, handed any object as the specification
# (the extension loader insists on a real spec with an origin before the create step).
from_def_and_spec = ctypes.pythonapi.PyModule_FromDefAndSpec2
from_def_and_spec.restype = ctypes.py_object
from_def_and_spec.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
PYTHON_API_VERSION = 1013

loader = object()
locations = ["somewhere"]

class Spec:
    def __init__(self, **attributes):
        vars(self).update(attributes)

class OriginRaises:
    name = "velmaris.dashboard.runtime"
    loader = loader

    @property
    def origin(self):
        raise ValueError("origin cannot be read")

def create(spec):
    return from_def_and_spec(module_def, spec, PYTHON_API_VERSION)

def show(module):
    namespace = vars(module)
    def one(key):
        if key not in namespace:
            return "absent"
        value = namespace[key]
        for label, known in (("loader", loader), ("locations", locations), ("None", None)):
            if value is known:
                return label
        return value
    return {key: one(key) for key in ("__name__", "__loader__", "__file__", "__package__", "__path__")}
"""


def test_create_step_copies_only_the_specification_attributes_that_exist() -> None:
    result = run_child(
        SPEC_CHILD,
        """
        NAME = "velmaris.dashboard.runtime"
        full = create(Spec(name=NAME, loader=loader, origin="/x/runtime.so", parent="velmaris.dashboard",
                           submodule_search_locations=locations))
        nones = create(Spec(name=NAME, loader=None, origin=None, parent=None, submodule_search_locations=None))
        bare = create(Spec(name=NAME))
        try:
            create(OriginRaises())
        except BaseException as exc:
            origin_failure = [type(exc).__name__, str(exc)]
        else:
            origin_failure = None

        # The module made from the barest specification still loads.
        _imp.exec_dynamic(bare)
        import velmaris.dashboard.runtime as imported
        # Once loaded, the create step hands back the loaded module and reads no specification.
        after_load = create(OriginRaises())

        report(
            full=show(full), nones=show(nones), bare=show(bare),
            distinct=len({id(full), id(nones), id(bare)}) == 3,
            origin_failure=origin_failure,
            bare_loaded="DashboardHandle" in vars(bare),
            imported_is_bare=imported is bare,
            after_load_is_bare=after_load is bare,
        )
        """
    )
    name = MODULE_NAME
    assert result["full"] == {"__name__": name, "__loader__": "loader", "__file__": "/x/runtime.so",
                              "__package__": "velmaris.dashboard", "__path__": "locations"}
    assert result["nones"] == {"__name__": name, "__loader__": "None", "__file__": "None",
                               "__package__": "None", "__path__": "absent"}
    # A plain module already holds None under __loader__ and __package__.
    assert result["bare"] == {"__name__": name, "__loader__": "None", "__file__": "absent",
                              "__package__": "None", "__path__": "absent"}
    assert result["distinct"]
    assert result["origin_failure"] == ["ValueError", "origin cannot be read"]
    assert result["bare_loaded"] and result["imported_is_bare"] and result["after_load_is_bare"]


# --- interpreters ------------------------------------------------------------------------

INTERPRETER_CHANGE = "Interpreter change detected - this module can only be loaded into one interpreter per process."

SUBINTERPRETER_IMPORT = """
import json, os, tempfile

def import_in_subinterpreter(run):
    '''Import the module in another interpreter; `run` executes source text there.'''
    descriptor, path = tempfile.mkstemp()
    os.close(descriptor)
    code = f'''
import json
try:
    import velmaris.dashboard.runtime as m
    outcome = {{"loaded": "DashboardHandle" in vars(m)}}
except BaseException as exc:
    outcome = {{"type": type(exc).__name__, "message": str(exc)}}
with open({path!r}, "w") as f:
    json.dump(outcome, f)
'''
    run(code)
    with open(path) as f:
        outcome = json.load(f)
    os.unlink(path)
    return outcome

def import_here():
    try:
        import velmaris.dashboard.runtime as m
    except BaseException as exc:
        return describe(exc)
    return {"loaded": "DashboardHandle" in vars(m)}
"""


def test_a_subinterpreter_cannot_load_the_module_after_the_main_interpreter() -> None:
    pytest.importorskip("_testcapi")
    result = run_child(
        SUBINTERPRETER_IMPORT,
        """
        import _testcapi
        main = import_here()
        sub = import_in_subinterpreter(_testcapi.run_in_subinterp)
        report(main=main, sub=sub)
        """
    )
    assert result["main"] == {"loaded": True}
    assert result["sub"] == {"type": "ImportError", "message": INTERPRETER_CHANGE}


def test_the_main_interpreter_cannot_load_the_module_after_a_subinterpreter() -> None:
    pytest.importorskip("_testcapi")
    result = run_child(
        SUBINTERPRETER_IMPORT,
        """
        import _testcapi
        sub = import_in_subinterpreter(_testcapi.run_in_subinterp)
        attempts = [import_here(), import_here()]
        report(sub=sub, attempts=attempts)
        """
    )
    assert result["sub"] == {"loaded": True}
    for attempt in result["attempts"]:
        assert (attempt["type"], attempt["message"]) == ("ImportError", INTERPRETER_CHANGE)
        assert INIT_ENTRY not in attempt["entries"]


def test_an_isolated_subinterpreter_is_refused_by_the_interpreter_before_the_create_step() -> None:
    pytest.importorskip("_xxsubinterpreters")
    result = run_child(
        SUBINTERPRETER_IMPORT,
        """
        import _xxsubinterpreters as interpreters
        isolated = interpreters.create()  # own GIL, strict extension checks
        try:
            sub = import_in_subinterpreter(lambda code: interpreters.run_string(isolated, code, None))
        finally:
            interpreters.destroy(isolated)
        # The refused interpreter was never remembered, so the main one loads the module.
        report(sub=sub, main=import_here())
        """
    )
    assert result["sub"] == {
        "type": "ImportError",
        "message": f"module {MODULE_NAME} does not support loading in subinterpreters",
    }
    assert result["main"] == {"loaded": True}
