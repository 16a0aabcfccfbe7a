"""DashboardHandle lifecycle: start, ensure_running, publish, close and the browser step."""

from __future__ import annotations

import builtins
import contextlib
import gc
import sys
import weakref
from typing import Any

import pytest

from conftest import (
    DEFAULT_URL,
    Event,
    EventLog,
    FakeWebbrowser,
    HandleFactory,
    TruthTrap,
    browser_open,
    entry,
    entry_names,
    frame_names,
)
from loading_support import run_child

BUILTIN_EXCEPTION = builtins.Exception
START = entry("DashboardHandle.start")
ENSURE = entry("DashboardHandle.ensure_running")
OPEN_BROWSER = entry("DashboardHandle._open_browser")
ABSENT = object()  # marks an argument that is not passed


def guarded_browser_events(url: Any = DEFAULT_URL) -> list[Event]:
    """What the guarded step of the browser call does on a RecordingHandle."""
    return [("webbrowser.get", "open"), ("handle.get", "server"), ("server.get", "url"), browser_open(url)]


def start_body_events(flag: bool, running: bool) -> list[Event]:
    """The events of start's body after it was looked up, on a RecordingHandle."""
    steps: list[Event] = [("handle.set", "_auto_open", flag), ("handle.get", "server"), ("server.get", "is_running")]
    if not running:
        steps += [("handle.get", "server"), ("server.get", "start"), ("server.start", (), [])]
        if flag:
            steps += [("handle.get", "_open_browser"), *guarded_browser_events()]
    return steps


def opens(events: list[Event]) -> int:
    return sum(1 for event in events if event[0] == "webbrowser.open")


def check_browser_call(browser: FakeWebbrowser, url: Any) -> None:
    (args, kwargs), = browser.fake_calls
    assert len(args) == 1 and args[0] is url
    assert list(kwargs) == ["new", "autoraise"]
    assert type(kwargs["new"]) is int and kwargs["new"] == 2
    assert kwargs["autoraise"] is True


# --- start -------------------------------------------------------------------------------------


@pytest.mark.parametrize("running", [False, True], ids=["stopped", "running"])
@pytest.mark.parametrize(("auto_open", "flag"), [
    (ABSENT, True), (True, True), (False, False), (0, False), ("", False), ([1], True), (1, True),
], ids=["absent", "True", "False", "zero", "empty-str", "list", "one"])
def test_start(make_handle: HandleFactory, recording_handle_class: type[Any], events: EventLog, browser: FakeWebbrowser,
               running: bool, auto_open: Any, flag: bool) -> None:
    handle = make_handle(recording_handle_class)
    handle._auto_open = not flag
    handle.server.fake_set(is_running=running)
    events.clear()

    result = handle.start() if auto_open is ABSENT else handle.start(auto_open=auto_open)

    assert result is None
    taken = events.take()
    assert taken == [("handle.get", "start"), *start_body_events(flag, running)]
    assert taken[1][2] is flag
    assert vars(handle)["_auto_open"] is flag
    if flag and not running:
        check_browser_call(browser, DEFAULT_URL)


def test_start_takes_the_flag_by_position(make_handle: HandleFactory, events: EventLog) -> None:
    handle = make_handle()

    handle.start(0)

    assert handle._auto_open is False
    assert opens(events) == 0
    assert vars(handle.server)["is_running"] is True


def test_start_flag_truth_error_changes_nothing(make_handle: HandleFactory, recording_handle_class: type[Any],
                                                events: EventLog) -> None:
    handle = make_handle(recording_handle_class)
    error = LookupError("no verdict")

    with pytest.raises(LookupError) as excinfo:
        handle.start(TruthTrap(error))

    assert excinfo.value is error
    assert entry_names(error) == [START]
    assert events == [("handle.get", "start")]


def test_start_stops_when_the_flag_cannot_be_stored(make_handle: HandleFactory, recording_handle_class: type[Any],
                                                    events: EventLog) -> None:
    handle = make_handle(recording_handle_class)
    error = AttributeError("read-only handle")
    recording_handle_class.store_errors["_auto_open"] = error

    with pytest.raises(AttributeError) as excinfo:
        handle.start(False)

    assert excinfo.value is error
    assert entry_names(error) == [START]
    assert events == [("handle.get", "start"), ("handle.set", "_auto_open", False)]


@pytest.mark.parametrize("how", ["read", "truth"])
def test_start_stores_the_flag_before_asking_the_server(make_handle: HandleFactory, recording_handle_class: type[Any],
                                                        events: EventLog, how: str) -> None:
    handle = make_handle(recording_handle_class)
    error = TimeoutError("server unreachable")
    if how == "read":
        handle.server.fake_read_errors["is_running"] = error
    else:
        handle.server.fake_set(is_running=TruthTrap(error))
    events.clear()

    with pytest.raises(TimeoutError) as excinfo:
        handle.start(False)

    assert excinfo.value is error
    assert entry_names(error) == [START]
    assert events == [("handle.get", "start"), ("handle.set", "_auto_open", False), ("handle.get", "server"),
                      ("server.get", "is_running")]
    assert vars(handle)["_auto_open"] is False


def test_server_start_error_leaves_flag_stored_and_browser_closed(make_handle: HandleFactory, events: EventLog) -> None:
    handle = make_handle()
    handle._auto_open = False
    error = OSError("address in use")
    handle.server.fake_call_errors["start"] = error

    with pytest.raises(OSError) as excinfo:
        handle.start(True)

    assert excinfo.value is error
    assert entry_names(error) == [START]
    assert handle._auto_open is True
    assert events[-1] == ("server.start", (), [])
    assert opens(events) == 0


def test_start_calls_open_browser_looked_up_on_the_handle(runtime: Any, make_handle: HandleFactory,
                                                          events: EventLog) -> None:
    seen: list[tuple[Any, ...]] = []

    class OwnBrowser(runtime.DashboardHandle):  # type: ignore[name-defined,misc]
        def _open_browser(self, *args: Any, **kwargs: Any) -> str:
            seen.append((self, args, kwargs))
            return "ignored"

    handle = make_handle(OwnBrowser)
    assert handle.start() is None
    assert seen == [(handle, (), {})]

    plain = make_handle()
    plain._open_browser = lambda *args, **kwargs: seen.append((args, kwargs))
    plain.start()
    assert seen[1:] == [((), {})]
    assert opens(events) == 0


def test_start_calls_the_servers_start_found_on_the_instance(make_handle: HandleFactory, events: EventLog) -> None:
    handle = make_handle()
    calls: list[tuple[Any, ...]] = []
    handle.server.fake_set(start=lambda *args, **kwargs: calls.append((args, kwargs)))

    handle.start(False)

    assert calls == [((), {})]
    assert not any(event[0] == "server.start" for event in events)


# --- ensure_running ----------------------------------------------------------------------------


@pytest.mark.parametrize("running", [True, "yes", 1], ids=["True", "str", "one"])
def test_ensure_running_on_a_running_server_reads_only_is_running(make_handle: HandleFactory,
                                                                  recording_handle_class: type[Any], events: EventLog,
                                                                  running: Any) -> None:
    handle = make_handle(recording_handle_class)
    handle.server.fake_set(is_running=running)
    events.clear()

    assert handle.ensure_running() is None
    assert events == [("handle.get", "ensure_running"), ("handle.get", "server"), ("server.get", "is_running")]


# owned flag, browser flag (as stored, possibly set from outside), the value handed to start
RESTART_TABLE = [
    (True, True, True),
    (True, False, False),
    (True, 1, 1),
    (True, 0, 0),
    (True, "", ""),
    (False, True, False),
    (False, False, False),
    (False, 1, False),
    (1, True, True),
    ("", True, False),
]


@pytest.mark.parametrize(("owned", "stored", "passed"), RESTART_TABLE,
                         ids=[f"owned={o!r}-auto_open={s!r}" for o, s, _ in RESTART_TABLE])
def test_ensure_running_restarts_under_the_ownership_rule(make_handle: HandleFactory, recording_handle_class: type[Any],
                                                          events: EventLog, owned: Any, stored: Any,
                                                          passed: Any) -> None:
    received: list[dict[str, Any]] = []

    class Restarting(recording_handle_class):  # type: ignore[misc,valid-type]
        def start(self, *args: Any, **kwargs: Any) -> Any:
            events.append(("start called", args, list(kwargs)))
            received.append(kwargs)
            return super().start(*args, **kwargs)

    handle = make_handle(Restarting)
    handle._owned_by_trader = owned
    handle._auto_open = stored
    events.clear()

    assert handle.ensure_running() is None

    flag = bool(passed)
    reads: list[Event] = [("handle.get", "ensure_running"), ("handle.get", "server"), ("server.get", "is_running"),
                          ("handle.get", "_owned_by_trader")]
    if owned:
        reads.append(("handle.get", "_auto_open"))
    expected = [*reads, ("handle.get", "start"), ("start called", (), ["auto_open"]), *start_body_events(flag, False)]
    assert events == expected
    assert received[0]["auto_open"] is passed
    assert vars(handle)["_auto_open"] is flag


def test_ensure_running_calls_start_found_on_the_instance(make_handle: HandleFactory, events: EventLog) -> None:
    handle = make_handle()
    calls: list[tuple[Any, ...]] = []
    handle.start = lambda *args, **kwargs: calls.append((args, kwargs))

    handle.ensure_running()

    assert calls == [((), {"auto_open": False})]
    assert calls[0][1]["auto_open"] is False
    assert not any(event[0] == "server.start" for event in events)


@pytest.mark.parametrize("failure", ["is_running read", "is_running truth", "ownership truth", "ownership missing",
                                     "browser flag missing"])
def test_ensure_running_failures_before_the_restart_change_nothing(make_handle: HandleFactory,
                                                                   recording_handle_class: type[Any], events: EventLog,
                                                                   failure: str) -> None:
    handle = make_handle(recording_handle_class)
    error: BaseException = RuntimeError(failure)
    if failure == "is_running read":
        handle.server.fake_read_errors["is_running"] = error
    elif failure == "is_running truth":
        handle.server.fake_set(is_running=TruthTrap(error))
    elif failure == "ownership truth":
        handle._owned_by_trader = TruthTrap(error)
    elif failure == "ownership missing":
        del handle._owned_by_trader
    else:
        handle.mark_owned(True)
        del handle._auto_open
    before = dict(vars(handle))
    events.clear()

    with pytest.raises((RuntimeError, AttributeError)) as excinfo:
        handle.ensure_running()

    if "missing" in failure:
        assert type(excinfo.value) is AttributeError
    else:
        assert excinfo.value is error
    assert entry_names(excinfo.value) == [ENSURE]
    assert not any(event[0] in ("handle.set", "server.start") or event == ("handle.get", "start") for event in events)
    assert vars(handle) == before


def test_ensure_running_passes_start_errors_out(make_handle: HandleFactory, events: EventLog) -> None:
    handle = make_handle()
    error = ConnectionRefusedError("cannot bind")
    handle.server.fake_call_errors["start"] = error

    with pytest.raises(ConnectionRefusedError) as excinfo:
        handle.ensure_running()

    assert excinfo.value is error
    assert entry_names(error) == [ENSURE, START]
    assert handle._auto_open is False


def test_close_then_ensure_running_starts_the_server_again(make_handle: HandleFactory, events: EventLog) -> None:
    handle = make_handle()
    handle.start()
    handle.close()
    assert vars(handle.server)["is_running"] is False

    handle.ensure_running()

    starts = [event for event in events if event[0] == "server.start"]
    assert len(starts) == 2
    assert opens(events) == 1  # not owned: the restart opens no browser
    assert vars(handle.server)["is_running"] is True
    assert handle._auto_open is False


def test_owned_handle_reopens_the_browser_only_while_its_flag_is_set(make_handle: HandleFactory,
                                                                     events: EventLog) -> None:
    handle = make_handle()
    handle.mark_owned(True)
    handle.start(True)
    handle.close()
    handle.ensure_running()
    assert opens(events) == 2

    handle.start(False)
    handle.close()
    handle.ensure_running()
    assert opens(events) == 2


# --- publish and close -------------------------------------------------------------------------


@pytest.mark.parametrize("running", [False, True], ids=["stopped", "running"])
def test_publish_forwards_the_payload_whatever_the_state(make_handle: HandleFactory, recording_handle_class: type[Any],
                                                         events: EventLog, running: bool) -> None:
    handle = make_handle(recording_handle_class)
    handle.server.fake_set(is_running=running)
    payload = {"equity": 1000.5}
    events.clear()

    assert handle.publish(payload) is None
    assert handle.publish(payload=payload) is None

    call: list[Event] = [("handle.get", "publish"), ("handle.get", "server"), ("server.get", "publish"),
            ("server.publish", (payload,), [])]
    assert events == call + call
    assert events[3][1][0] is payload and events[7][1][0] is payload


@pytest.mark.parametrize("running", [False, True], ids=["stopped", "running"])
def test_close_stops_the_server_whatever_the_state(make_handle: HandleFactory, recording_handle_class: type[Any],
                                                   events: EventLog, running: bool) -> None:
    handle = make_handle(recording_handle_class)
    handle.server.fake_set(is_running=running)
    handle.mark_owned(True)
    events.clear()

    assert handle.close() is None

    assert events == [("handle.get", "close"), ("handle.get", "server"), ("server.get", "stop"),
                      ("server.stop", (), [])]
    assert vars(handle)["_owned_by_trader"] is True and vars(handle)["_auto_open"] is True


@pytest.mark.parametrize(("operation", "method", "args"), [("publish", "publish", ("payload",)), ("close", "stop", ())])
def test_server_errors_pass_out_of_publish_and_close(make_handle: HandleFactory, operation: str, method: str,
                                                     args: tuple[Any, ...]) -> None:
    handle = make_handle()
    error = BrokenPipeError(method)
    handle.server.fake_call_errors[method] = error

    with pytest.raises(BrokenPipeError) as excinfo:
        getattr(handle, operation)(*args)

    assert excinfo.value is error
    assert entry_names(error) == [entry(f"DashboardHandle.{operation}")]
    del handle.server
    with pytest.raises(AttributeError) as missing:
        getattr(handle, operation)(*args)
    assert entry_names(missing.value) == [entry(f"DashboardHandle.{operation}")]


@pytest.mark.parametrize(("operation", "method"), [("publish", "publish"), ("close", "stop")])
def test_server_methods_are_found_on_the_instance(make_handle: HandleFactory, operation: str, method: str) -> None:
    handle = make_handle()
    payload = object()
    calls: list[tuple[Any, ...]] = []
    handle.server.fake_set(**{method: lambda *args, **kwargs: calls.append((args, kwargs))})

    getattr(handle, operation)(*([payload] if operation == "publish" else []))

    assert calls == [((payload,) if operation == "publish" else (), {})]


# --- the browser step --------------------------------------------------------------------------


@pytest.mark.parametrize("url", [
    "".join(["http://127.0.0.1:", "9999/"]), 10**20, None, type("Address", (str,), {})(DEFAULT_URL),
], ids=["str", "int", "None", "str-subclass"])
def test_open_browser_opens_the_servers_url_in_a_new_tab(make_handle: HandleFactory, recording_handle_class: type[Any],
                                                         events: EventLog, browser: FakeWebbrowser, url: Any) -> None:
    handle = make_handle(recording_handle_class)
    handle.server.fake_set(url=url)
    events.clear()

    assert handle._open_browser() is None

    assert events == [("handle.get", "_open_browser"), *guarded_browser_events(url)]
    check_browser_call(browser, url)


def _no_webbrowser(runtime: Any, handle: Any, browser: FakeWebbrowser) -> None:
    del runtime.webbrowser


SUPPRESSED: dict[str, Any] = {
    "open-raises-RuntimeError": lambda runtime, handle, browser: setattr(browser, "fake_open_error", RuntimeError("x")),
    "open-raises-OSError": lambda runtime, handle, browser: setattr(browser, "fake_open_error", OSError("no display")),
    "no-open": lambda runtime, handle, browser: browser.fake_read_errors.update(open=AttributeError("open")),
    "no-webbrowser": _no_webbrowser,
    "no-url": lambda runtime, handle, browser: handle.server.fake_read_errors.update(url=AttributeError("url")),
    "no-server": lambda runtime, handle, browser: handle.__delattr__("server"),
}


@pytest.mark.parametrize("break_it", list(SUPPRESSED.values()), ids=list(SUPPRESSED))
def test_ordinary_browser_errors_are_suppressed(runtime: Any, make_handle: HandleFactory,
                                                browser: FakeWebbrowser, break_it: Any) -> None:
    handle = make_handle()
    server = handle.server
    break_it(runtime, handle, browser)

    assert handle._open_browser() is None
    assert sys.exception() is None
    if "server" in vars(handle):
        assert handle.start() is None
        assert vars(server)["is_running"] is True


@pytest.mark.parametrize("error_type", [KeyboardInterrupt, SystemExit, GeneratorExit,
                                        type("Halt", (BaseException,), {})])
def test_non_exception_errors_from_the_browser_pass_out(make_handle: HandleFactory, browser: FakeWebbrowser,
                                                        error_type: type[BaseException]) -> None:
    handle = make_handle()
    error = error_type("stop now")
    browser.fake_open_error = error

    with pytest.raises(error_type) as excinfo:
        handle._open_browser()
    assert excinfo.value is error
    assert entry_names(error) == [OPEN_BROWSER]
    assert "open" in frame_names(error), "re-raised without the traceback of the browser call"

    error.__traceback__ = None
    with pytest.raises(error_type) as excinfo:
        handle.start()
    assert excinfo.value is error
    assert entry_names(error) == [START, OPEN_BROWSER]
    assert vars(handle.server)["is_running"] is True


class RecordingManager:
    """A context manager that records the protocol calls; `exit_result` is what __exit__ returns."""

    def __init__(self, events: EventLog, exit_result: Any = True, exit_error: BaseException | None = None,
                 enter_error: BaseException | None = None) -> None:
        self.events = events
        self.exit_result = exit_result
        self.exit_error = exit_error
        self.enter_error = enter_error
        self.exit_calls: list[tuple[Any, ...]] = []

    def __enter__(self) -> str:
        self.events.append(("enter",))
        if self.enter_error is not None:
            raise self.enter_error
        return "ignored"

    def __exit__(self, *args: Any) -> Any:
        value = args[1] if len(args) == 3 else None
        self.exit_calls.append((self, args, sys.exception(), value is not None and args[2] is value.__traceback__))
        self.events.append(("exit",))
        if self.exit_error is not None:
            raise self.exit_error
        return self.exit_result


@pytest.fixture
def install_manager(runtime: Any, events: EventLog) -> Any:
    """Replace `suppress` by a factory handing out the given manager and logging its arguments."""

    def install(manager: Any) -> Any:
        def recording_suppress(*args: Any, **kwargs: Any) -> Any:
            events.append(("suppress", args, kwargs))
            return manager

        runtime.suppress = recording_suppress
        return manager

    return install


def test_open_browser_guards_the_call_with_suppress_of_exception(make_handle: HandleFactory, events: EventLog,
                                                                 install_manager: Any) -> None:
    handle = make_handle()
    manager = install_manager(RecordingManager(events))

    handle._open_browser()

    assert events == [("suppress", (BUILTIN_EXCEPTION,), {}), ("enter",), ("webbrowser.get", "open"),
                      ("server.get", "url"), browser_open(), ("exit",)]
    assert events[0][1][0] is BUILTIN_EXCEPTION
    assert manager.exit_calls == [(manager, (None, None, None), None, False)]


def test_suppress_always_gets_the_builtin_exception(runtime: Any, make_handle: HandleFactory, events: EventLog,
                                                    install_manager: Any) -> None:
    handle = make_handle()
    install_manager(RecordingManager(events))
    impostor = type("Exception", (BUILTIN_EXCEPTION,), {})

    runtime.Exception = impostor
    handle._open_browser()
    del runtime.Exception
    builtins.Exception = impostor
    try:
        handle._open_browser()
    finally:
        builtins.Exception = BUILTIN_EXCEPTION

    passed = [event[1] for event in events if event[0] == "suppress"]
    assert len(passed) == 2 and all(args[0] is BUILTIN_EXCEPTION and len(args) == 1 for args in passed)


@pytest.mark.parametrize("error", [RuntimeError("no browser"), KeyboardInterrupt()], ids=["RuntimeError",
                                                                                        "KeyboardInterrupt"])
def test_exit_gets_the_guarded_exception_while_it_is_being_handled(make_handle: HandleFactory, events: EventLog,
                                                                   browser: FakeWebbrowser, install_manager: Any,
                                                                   error: BaseException) -> None:
    handle = make_handle()
    manager = install_manager(RecordingManager(events, exit_result=True))
    browser.fake_open_error = error

    assert handle._open_browser() is None  # a true result suppresses whatever was raised

    assert manager.exit_calls == [(manager, (type(error), error, error.__traceback__), error, True)]
    assert events[-2:] == [browser_open(), ("exit",)]


@pytest.mark.parametrize("result", [True, 1, "yes", [0]], ids=["True", "one", "str", "list"])
def test_true_exit_result_suppresses(make_handle: HandleFactory, events: EventLog, browser: FakeWebbrowser,
                                     install_manager: Any, result: Any) -> None:
    handle = make_handle()
    manager = install_manager(RecordingManager(events, exit_result=result))
    browser.fake_open_error = SystemExit(3)

    assert handle._open_browser() is None
    assert len(manager.exit_calls) == 1


@pytest.mark.parametrize("result", [None, False, 0, ""], ids=["None", "False", "zero", "empty-str"])
def test_false_exit_result_reraises_the_same_exception(make_handle: HandleFactory, events: EventLog,
                                                       browser: FakeWebbrowser, install_manager: Any,
                                                       result: Any) -> None:
    handle = make_handle()
    manager = install_manager(RecordingManager(events, exit_result=result))
    error = ValueError("browser refused")
    browser.fake_open_error = error

    with pytest.raises(ValueError) as excinfo:
        handle._open_browser()

    assert excinfo.value is error
    assert entry_names(error) == [OPEN_BROWSER]
    assert "open" in frame_names(error)
    assert len(manager.exit_calls) == 1


@pytest.mark.parametrize("guarded_fails", [False, True], ids=["guarded-ok", "guarded-fails"])
@pytest.mark.parametrize("how", ["exit-raises", "result-truth-raises"])
def test_errors_of_exit_pass_out(make_handle: HandleFactory, events: EventLog, browser: FakeWebbrowser,
                                 install_manager: Any, guarded_fails: bool, how: str) -> None:
    handle = make_handle()
    error = ZeroDivisionError("exit failed")
    if how == "exit-raises":
        manager = install_manager(RecordingManager(events, exit_error=error))
    else:
        manager = install_manager(RecordingManager(events, exit_result=TruthTrap(error)))
    if guarded_fails:
        browser.fake_open_error = RuntimeError("guarded")

    if guarded_fails or how == "exit-raises":
        with pytest.raises(ZeroDivisionError) as excinfo:
            handle._open_browser()
        assert excinfo.value is error
        assert entry_names(error) == [OPEN_BROWSER]
    else:  # after a successful guarded step the result of __exit__ is discarded untested
        assert handle._open_browser() is None
        assert manager.exit_result.tests == 0
    assert len(manager.exit_calls) == 1


def test_enter_error_passes_out_before_the_guarded_step(make_handle: HandleFactory, events: EventLog,
                                                        install_manager: Any) -> None:
    handle = make_handle()
    error = RuntimeError("cannot enter")
    manager = install_manager(RecordingManager(events, enter_error=error))

    with pytest.raises(RuntimeError) as excinfo:
        handle._open_browser()

    assert excinfo.value is error
    assert entry_names(error) == [OPEN_BROWSER]
    assert manager.exit_calls == []
    assert [event[0] for event in events] == ["suppress", "enter"]


def test_suppress_is_found_by_global_lookup(runtime: Any, make_handle: HandleFactory, events: EventLog,
                                            monkeypatch: pytest.MonkeyPatch) -> None:
    handle = make_handle()
    del runtime.suppress

    with pytest.raises(NameError) as excinfo:
        handle._open_browser()
    assert str(excinfo.value) == "name 'suppress' is not defined"
    assert entry_names(excinfo.value) == [OPEN_BROWSER]
    assert events == []

    manager = RecordingManager(events)
    monkeypatch.setattr(builtins, "suppress", lambda *args: manager, raising=False)
    handle._open_browser()
    assert len(manager.exit_calls) == 1

    error = TypeError("suppress broke")

    def failing_suppress(*args: Any) -> None:
        raise error

    runtime.suppress = failing_suppress
    with pytest.raises(TypeError) as failed:
        handle._open_browser()
    assert failed.value is error


class LoggedMethod:
    """A class attribute whose binding is logged, to see the order of the special-method lookups."""

    def __init__(self, name: str, log: list[Any]) -> None:
        self.name = name
        self.log = log

    def __get__(self, instance: Any, owner: type | None = None) -> Any:
        self.log.append(("lookup", self.name, instance))
        name = self.name

        def bound(*args: Any) -> Any:
            self.log.append(("call", name, args))
            return True

        return bound


def test_exit_is_looked_up_before_enter_on_the_managers_type(make_handle: HandleFactory, events: EventLog,
                                                             install_manager: Any) -> None:
    handle = make_handle()
    log: list[Any] = []
    manager_type = type("Manager", (), {"__exit__": LoggedMethod("__exit__", log),
                                        "__enter__": LoggedMethod("__enter__", log)})
    manager = install_manager(manager_type())
    manager.__enter__ = manager.__exit__ = lambda *args: pytest.fail("instance attribute used")

    handle._open_browser()

    assert log == [("lookup", "__exit__", manager), ("lookup", "__enter__", manager), ("call", "__enter__", ()),
                   ("call", "__exit__", (None, None, None))]


@pytest.mark.parametrize(("has_exit", "has_enter", "missing"), [(False, True, "__exit__"), (False, False, "__exit__"),
                                                                (True, False, "__enter__")])
def test_missing_protocol_method_raises_attribute_error(make_handle: HandleFactory, events: EventLog,
                                                        install_manager: Any, has_exit: bool, has_enter: bool,
                                                        missing: str) -> None:
    handle = make_handle()
    log: list[Any] = []
    namespace: dict[str, Any] = {}
    if has_exit:
        namespace["__exit__"] = LoggedMethod("__exit__", log)
    if has_enter:
        namespace["__enter__"] = LoggedMethod("__enter__", log)
    manager = install_manager(type("Manager", (), namespace)())
    manager.__enter__ = manager.__exit__ = lambda *args: True  # instance attributes do not count

    with pytest.raises(AttributeError) as excinfo:
        handle._open_browser()

    assert excinfo.value.args == (missing,)
    assert entry_names(excinfo.value) == [OPEN_BROWSER]
    assert not any(item[0] == "call" for item in log)
    assert not any(event[0].startswith("webbrowser") for event in events)


@pytest.mark.parametrize("outcome", ["succeeds", "suppressed", "reraised"])
def test_the_callers_handled_exception_is_restored(make_handle: HandleFactory, browser: FakeWebbrowser,
                                                   events: EventLog, install_manager: Any, outcome: str) -> None:
    handle = make_handle()
    manager = install_manager(RecordingManager(events, exit_result=outcome != "reraised"))
    guarded = KeyboardInterrupt("guarded")
    if outcome != "succeeds":
        browser.fake_open_error = guarded

    try:
        raise LookupError("being handled by the caller")
    except LookupError as outer:
        handled = outer
        if outcome == "reraised":
            with pytest.raises(KeyboardInterrupt):
                handle._open_browser()
        else:
            handle._open_browser()
        assert sys.exception() is outer
    assert sys.exception() is None
    assert manager.exit_calls[0][2] is (handled if outcome == "succeeds" else guarded)


def test_real_suppress_restores_the_callers_handled_exception(make_handle: HandleFactory,
                                                              browser: FakeWebbrowser) -> None:
    handle = make_handle()
    browser.fake_open_error = RuntimeError("no display")

    try:
        raise LookupError("being handled by the caller")
    except LookupError as outer:
        handle._open_browser()
        assert sys.exception() is outer


# --- loops made of the module's own callables -----------------------------------------------


@pytest.mark.parametrize(("loop", "expected_entry"), [
    ("h.server = h; h.url", "DashboardHandle.url"),
    ("h.server = h; h.is_running", "DashboardHandle.is_running"),
    ("h.server = h; h.start()", "DashboardHandle.start"),
    ("h.server = h; h.ensure_running()", "DashboardHandle.ensure_running"),
    ("h.server = h; h.publish(1)", "DashboardHandle.publish"),
    ("other = new_handle(); h.server = other; other.server = h; h.is_running", "DashboardHandle.is_running"),
], ids=["url", "is_running", "start", "ensure_running", "publish", "two-handles"])
def test_a_loop_through_the_modules_callables_raises_recursion_error(loop: str, expected_entry: str) -> None:
    # In a child: without a depth check the loop overflows the C stack.
    result = run_child(
        f"LOOP = {loop!r}",
        """
        import types
        from velmaris.dashboard.runtime import DashboardHandle

        def new_handle():
            return DashboardHandle.__new__(DashboardHandle)

        h = new_handle()
        try:
            exec(LOOP)
        except RecursionError as exc:
            failure = describe(exc)
        else:
            failure = None
        # The depth is given back: an ordinary call works afterwards.
        h.server = types.SimpleNamespace(url="http://after/", is_running=False)
        report(failure=failure, after=[h.url, h.is_running])
        """
    )
    failure = result["failure"]
    assert failure is not None
    module_entries = [name for name in failure["entries"] if name.startswith("velmaris.")]
    assert module_entries[0] == entry(expected_entry)
    assert len(module_entries) > 50
    assert result["after"] == ["http://after/", False]


@pytest.mark.parametrize("guarded_error", [RuntimeError, KeyboardInterrupt], ids=["suppressed", "reraised"])
def test_open_browser_in_a_generator_leaves_no_handled_exception_behind(
        make_handle: HandleFactory, browser: FakeWebbrowser, guarded_error: type[BaseException]) -> None:
    handle = make_handle()
    browser.fake_open_error = guarded_error("guarded")

    def steps() -> Any:
        with contextlib.suppress(KeyboardInterrupt):
            handle._open_browser()
        yield sys.exception()
        yield sys.exception()

    class CallersError(LookupError):
        pass  # unlike the built-in classes, it can be weakly referenced

    generator = steps()
    try:
        raise CallersError("being handled by the caller")
    except CallersError as outer:
        assert next(generator) is outer  # seen through the caller's frame
        caller_exception = weakref.ref(outer)
    browser.fake_open_error = None  # its __context__ is the caller's exception
    gc.collect()
    assert next(generator) is None
    assert caller_exception() is None
