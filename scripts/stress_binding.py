"""The stress cases of velmaris.dashboard.runtime's binding, run against the
stand-ins of stress_support.py (no real server): binding errors of each kind,
the handle's life cycle, failing servers, a failing browser, a failing
``__exit__``, failing attribute stores, missing module names, odd ``url``
values, the function objects' attributes and a second import.  Each case
checks the kind of its outcome through ``expect``; none opens a socket.
"""

from __future__ import annotations

import copy
import inspect
import math
import pickle
import sys
import types
import warnings
import weakref
from pathlib import Path
from typing import Any

from stress_support import (
    URL,
    Browser,
    ExitRaises,
    ExitTruthRaises,
    Interrupt,
    NoEnter,
    Planted,
    RaisingBool,
    RaisingEqStr,
    RaisingIndex,
    SealedTrader,
    SubStr,
    Trader,
    TraderWithoutSymbols,
    UnreadableServer,
    expect,
    new_handle,
    patched,
    rt,
    server_failing,
    vectorcall,
)


def binding_errors() -> None:
    H = rt.DashboardHandle
    h = new_handle()
    good = {"bot_id": "b", "symbols": [], "host": "127.0.0.1"}
    expect(TypeError, H)
    expect(TypeError, H, 1)
    expect(TypeError, H, **good)
    expect(TypeError, H, **good, port=1, auto_open=True)
    for port, error in [("8787", TypeError), (None, TypeError), (1j, TypeError), (math.nan, ValueError),
                        (math.inf, OverflowError), (RaisingIndex(), Planted), (b"1", TypeError)]:
        expect(error, H, **good, port=port)
    for bad in ("bot_id", "host"):
        expect(TypeError, H, **{**good, bad: SubStr("x")}, port=1)
        expect(TypeError, H, **{**good, bad: 5}, port=1)
    expect(TypeError, H, **good, port=1, log_level=None)
    expect(TypeError, H, **good, port=1, log_level=type("L" * 300, (str,), {})("x"))
    expect(TypeError, lambda: H(**{1: 2}))  # type: ignore[arg-type]
    expect(TypeError, vectorcall, H.__init__, (h,), (7,), (1,))
    expect(TypeError, vectorcall, h.start, (), (b"auto_open",), (True,))
    # Keyword names that are not the interned parameter names, passed in a dictionary.
    expect(Planted, lambda: h.start(**{RaisingEqStr("auto_open"): True}))
    expect(None, lambda: h.start(**{SubStr("auto_open"): False}))
    expect(None, lambda: h.start(**{"".join(["auto", "_open"]): False}))
    expect(TypeError, h.start, 1, 2)
    expect(TypeError, H.start)
    expect(TypeError, H.start, auto_open=True)
    expect(Planted, h.start, RaisingBool())
    expect(TypeError, h.start, nope=1)
    expect(TypeError, h.mark_owned)
    expect(TypeError, H.mark_owned, self=h)
    expect(Planted, h.mark_owned, RaisingBool())
    expect(TypeError, h.publish, 1, payload=2)
    expect(TypeError, H.publish, payload=1)
    expect(TypeError, h.publish)
    for name in ("ensure_running", "close", "_open_browser"):
        expect(TypeError, getattr(H, name))
        expect(TypeError, getattr(h, name), 1)
        expect(TypeError, getattr(h, name), self=h)
    for name in ("url", "owned_by_trader", "is_running"):
        getter = vars(H)[name].fget
        expect(TypeError, getter)
        expect(TypeError, getter, h, 1)
        expect(TypeError, getter, h, x=1)
    t = Trader()
    expect(TypeError, rt.start_dashboard)
    expect(TypeError, rt.start_dashboard, t, 1)
    expect(TypeError, rt.start_dashboard, t, port="x", auto_open=RaisingBool())
    expect(Planted, rt.start_dashboard, t, host=1, auto_open=RaisingBool())
    expect(TypeError, rt.start_dashboard, t, host=None)
    expect(TypeError, rt.start_dashboard, t, trader=t)
    expect(TypeError, rt.start_dashboard, t, handle=1)


def lifecycle(browser: Browser) -> None:
    t = Trader()
    for log_dir in (None, "", "logs-x", Path("/tmp/velmaris-stress"), 0, [1]):
        h = new_handle(log_dir=log_dir)
        assert h.server.kwargs["log_dir"] is log_dir if log_dir else isinstance(h.server.kwargs["log_dir"], Path)
    expect(Planted, new_handle, log_dir=RaisingBool())
    h = expect(None, rt.start_dashboard, t)
    assert t._dashboard_handle is h and h.is_running is True
    expect(None, rt.start_dashboard, trader=t, host="localhost", port=8787.9, auto_open=False, log_level="info")
    h = new_handle(port=True)
    for flag in (True, False, 0, 1, "", [1], None):
        expect(None, h.start, flag)
        expect(None, h.start, auto_open=flag)
        expect(None, h.close)
        expect(None, h.start)
    owned_values: tuple[object, ...] = (True, False, 1, [], None)
    for owned in owned_values:
        expect(None, h.mark_owned, owned)
        expect(None, h.close)
        expect(None, h.ensure_running)
        expect(None, h.ensure_running)
    h._auto_open = 1
    h.mark_owned(True)
    h.close()
    expect(None, h.ensure_running)
    for payload in ({"p": 1}, None, [1, 2], h):
        expect(None, h.publish, payload)
        expect(None, rt.DashboardHandle.publish, h, payload=payload)
    for url in ("http://x/", None):
        h.server.url = url
        assert expect(None, getattr, h, "url") is url
    for not_a_url in (5, SubStr("http://x/"), b"http://x/"):
        h.server.url = not_a_url
        expect(TypeError, getattr, h, "url")
    h.server.url = URL
    h.server.is_running = "yes"
    assert h.is_running == "yes"
    h._owned_by_trader = 7
    assert h.owned_by_trader == 7
    expect(None, h._open_browser)
    expect(None, vars(rt.DashboardHandle)["close"], self=h)
    expect(None, vectorcall, rt.DashboardHandle.start, (h,), ("".join(["auto", "_open"]),), (False,))
    assert browser.opened


def refuse_handle(**kwargs: Any) -> None:
    raise Planted("no handle")


def failure_paths(browser: Browser) -> None:
    t = Trader()
    h = new_handle()
    for error in (RuntimeError("no display"), Planted("open")):
        browser.error = error
        expect(None, h._open_browser)
        h.close()
        expect(None, h.start)
    browser.error = Interrupt("stop")
    expect(Interrupt, h._open_browser)
    h.close()
    expect(Interrupt, h.start)
    expect(Interrupt, rt.start_dashboard, t)
    browser.error = None
    try:
        raise KeyError("being handled")
    except KeyError:
        expect(None, h._open_browser)
        assert isinstance(sys.exc_info()[1], KeyError)
    with patched(webbrowser=...):
        expect(None, h._open_browser)
    with patched(webbrowser=types.SimpleNamespace()):
        expect(None, h._open_browser)
    managers: list[tuple[type, type[BaseException] | None]] = [
        (ExitRaises, Planted), (ExitTruthRaises, None), (NoEnter, AttributeError), (object, AttributeError)]
    for manager, outcome in managers:
        with patched(suppress=lambda *exc, m=manager: m()):
            expect(outcome, h._open_browser)
    browser.error = Interrupt("stop")
    with patched(suppress=lambda *exc: ExitTruthRaises()):
        expect(Planted, h._open_browser)
    browser.error = None
    with patched(suppress=...):
        expect(NameError, h._open_browser)
    for steps in (("start",), ("stop",), ("publish",)):
        with patched(DashboardServer=server_failing(*steps)):
            f = new_handle()
            expect(Planted if "stop" in steps else None, f.close)
            expect(Planted if "start" in steps else None, f.start)
            expect(Planted if "publish" in steps else None, f.publish, 1)
            expect(Planted if "start" in steps else None, rt.start_dashboard, t)
    with patched(DashboardServer=server_failing("init")):
        expect(Planted, new_handle)
        expect(Planted, rt.start_dashboard, t)
    with patched(DashboardServer=UnreadableServer):
        u = new_handle()
        for call in (u.start, u.ensure_running):
            expect(Planted, call)
        expect(Planted, getattr, u, "url")
        expect(Planted, getattr, u, "is_running")
        expect(None, u._open_browser)
    with patched(DashboardServer=...):
        expect(NameError, new_handle, log_dir=RaisingBool())
        expect(NameError, rt.start_dashboard, t)
    with patched(Path=...):
        expect(NameError, new_handle)
        expect(None, new_handle, log_dir="set")
    with patched(DashboardHandle=...):
        expect(NameError, rt.start_dashboard, t)
    with patched(DashboardHandle=refuse_handle):
        expect(Planted, rt.start_dashboard, t)
    traders: list[tuple[object, type[BaseException]]] = [
        (TraderWithoutSymbols(), AttributeError), (SealedTrader(), Planted), (Trader(bot_id=SubStr("b")), TypeError),
        (Trader(bot_id=1), TypeError), (5, AttributeError)]
    for trader, failure in traders:
        expect(failure, rt.start_dashboard, trader)

    class Guarded(rt.DashboardHandle):  # type: ignore[misc]
        refuse: str | None = None

        def __setattr__(self, name: str, value: Any) -> None:
            if name == self.refuse:
                raise Planted(name)
            super().__setattr__(name, value)

    for name in ("server", "_owned_by_trader", "_auto_open"):
        Guarded.refuse = name
        expect(Planted, new_handle, Guarded)
    Guarded.refuse = None
    g = new_handle(Guarded)
    Guarded.refuse = "_auto_open"
    expect(Planted, g.start)
    Guarded.refuse = "_owned_by_trader"
    expect(Planted, g.mark_owned, True)
    Guarded.refuse = None
    del g._owned_by_trader
    expect(AttributeError, getattr, g, "owned_by_trader")
    g.close()
    expect(AttributeError, g.ensure_running)
    for odd in (None, 5, "s", object()):
        for name in ("start", "ensure_running", "publish", "close"):
            function = vars(rt.DashboardHandle)[name]
            args = (odd, 1) if name == "publish" else (odd,)
            expect(AttributeError, function, *args)
        expect(None, rt.DashboardHandle._open_browser, odd)  # the missing server is suppressed
        expect(AttributeError, vars(rt.DashboardHandle)["url"].fget, odd)
        expect(AttributeError, rt.DashboardHandle.__init__, odd, bot_id="b", symbols=[], host="h", port=1)


def function_objects() -> None:
    functions = [f for f in vars(rt.DashboardHandle).values() if type(f) is type(rt.start_dashboard)]
    functions += [vars(rt.DashboardHandle)[p].fget for p in ("url", "owned_by_trader", "is_running")]
    functions.append(rt.start_dashboard)
    for f in functions:
        for attribute in ("__name__", "__qualname__", "__module__", "__doc__", "__dict__", "__globals__",
                          "__closure__", "__code__", "__defaults__", "__kwdefaults__", "__annotations__"):
            getattr(f, attribute)
        repr(f)
        hash(f)
        assert copy.copy(f) is f and copy.deepcopy(f) is f
        f.__reduce__()
        weakref.ref(f)
        inspect.signature(f)
        f.__get__(object(), object)
        name, qualname = f.__name__, f.__qualname__
        f.__name__ = SubStr("renamed")
        f.__qualname__ = "Renamed.renamed"
        expect(TypeError, setattr, f, "__name__", 5)
        expect(TypeError, delattr, f, "__qualname__")
        f.__name__, f.__qualname__ = name, qualname
        module = f.__module__
        del f.__module__
        f.__module__ = module
        doc = f.__doc__
        f.__doc__ = "changed"
        del f.__doc__
        f.__doc__ = doc
        annotations = f.__annotations__
        f.__annotations__ = None
        assert f.__annotations__ == {}
        expect(TypeError, setattr, f, "__annotations__", [])
        f.__annotations__ = annotations
        f.extra = [f]  # a cycle through the function's own dictionary
        del f.extra
        for attribute in ("__globals__", "__closure__", "__code__"):
            expect(AttributeError, setattr, f, attribute, None)
        defaults, kwdefaults = f.__defaults__, f.__kwdefaults__
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            f.__defaults__ = (False,)
            f.__kwdefaults__ = {}
            del f.__defaults__
            del f.__kwdefaults__
            f.__defaults__, f.__kwdefaults__ = defaults, kwdefaults
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            expect(RuntimeWarning, setattr, f, "__defaults__", (1,))
        expect(TypeError, setattr, f, "__defaults__", [1])
        expect(TypeError, setattr, f, "__kwdefaults__", [1])
        assert f.__defaults__ == defaults and f.__kwdefaults__ == kwdefaults
    expect(TypeError, type(rt.start_dashboard))
    pickle.dumps(rt.start_dashboard)
    h = new_handle()
    assert h.start.__func__ is rt.DashboardHandle.start
    expect(AttributeError, setattr, h, "url", 1)
    expect(AttributeError, delattr, h, "owned_by_trader")
    rt.DashboardOptions()
    rt.DashboardOptions(host="h", port=1, auto_open=False, log_level="debug")


def reimport() -> None:
    module = sys.modules.pop("velmaris.dashboard.runtime")
    import importlib

    again = importlib.import_module("velmaris.dashboard.runtime")
    assert again is module
