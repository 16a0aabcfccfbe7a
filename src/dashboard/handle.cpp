// DashboardHandle: the bodies of its members and their parameter tables.
//
// Every name a body uses is looked up when it runs: module globals by global
// lookup, handle and server members on the objects themselves. Nothing is
// cached between calls, so replacing a module attribute, an instance
// attribute or a method in a subclass changes what the next call does.
#include <span>

#include "dashboard/callables.hpp"
#include "dashboard/constants.hpp"
#include "dashboard/messages.hpp"
#include "dashboard/server_contract.hpp"

namespace velmaris {

// The value travels under the keyword auto_open, so an override of start must accept that name.
// Turning it into a flag is left to the binding of start.
Ref call_start(PyObject* handle, PyObject* auto_open) {
    return call_method_with_keyword(handle, name(Name::start), auto_open,
                                    constants().auto_open_keyword.get());
}

namespace {

constexpr const char* kSourceFile = "src/dashboard/handle.cpp";

// --- parameter tables, each with the slot names its body reads ------------------

enum class SelfSlot { self };
constexpr Parameter kSelfOnly[] = {{.name = "self"}};

enum class InitSlot { self, bot_id, symbols, host, port, log_level, log_dir };
// Everything after self must be passed by keyword, and just log_level and log_dir may be left out.
// symbols has no check or conversion. The defaults refer to entries of g_constants because those
// objects are made at load time, after this table is fixed.
constexpr Parameter kInitParameters[] = {
    {.name = "self"},
    {.name = "bot_id", .keyword_only = true, .exact_type = ExactType::str},
    {.name = "symbols", .keyword_only = true},
    {.name = "host", .keyword_only = true, .exact_type = ExactType::str},
    {.name = "port",
     .keyword_only = true,
     .conversion = Conversion::to_int,
     .exact_type = ExactType::int_},
    {.name = "log_level",
     .keyword_only = true,
     .default_value = default_to(g_constants.value.default_log_level),
     .exact_type = ExactType::str},
    {.name = "log_dir", .keyword_only = true, .default_value = default_to(g_constants.value.none)},
};
// Ties slot numbers to table positions: putting host before symbols in the table alone would stop
// the build here instead of swapping the two values in handle_init.
static_assert(parameter_index(kInitParameters, "bot_id") == int(InitSlot::bot_id));
static_assert(parameter_index(kInitParameters, "symbols") == int(InitSlot::symbols));
static_assert(parameter_index(kInitParameters, "host") == int(InitSlot::host));
static_assert(parameter_index(kInitParameters, "port") == int(InitSlot::port));
static_assert(parameter_index(kInitParameters, "log_level") == int(InitSlot::log_level));
static_assert(parameter_index(kInitParameters, "log_dir") == int(InitSlot::log_dir));

enum class MarkOwnedSlot { self, owned };
constexpr Parameter kMarkOwnedParameters[] = {
    {.name = "self"},
    {.name = "owned", .conversion = Conversion::truth},
};
static_assert(parameter_index(kMarkOwnedParameters, "owned") == int(MarkOwnedSlot::owned));

enum class StartSlot { self, auto_open };
// The body reads auto_open as args.flag, where a truth conversion leaves its result, and not as an
// object. An omitted argument counts as True.
constexpr Parameter kStartParameters[] = {
    {.name = "self"},
    {.name = "auto_open",
     .default_value = default_to(g_constants.value.true_),
     .conversion = Conversion::truth},
};
static_assert(parameter_index(kStartParameters, "auto_open") == int(StartSlot::auto_open));

enum class PublishSlot { self, payload };
constexpr Parameter kPublishParameters[] = {{.name = "self"}, {.name = "payload"}};
static_assert(parameter_index(kPublishParameters, "payload") == int(PublishSlot::payload));

// What binding accepts is decided by the parameter table, not by these texts: symbols is annotated
// Sequence[str], yet its table row asks for no check.
constexpr Annotation kInitAnnotations[] = {
    {"bot_id", "str"},    {"symbols", "Sequence[str]"},  {"host", "str"},    {"port", "int"},
    {"log_level", "str"}, {"log_dir", "Optional[Path]"}, {"return", "None"},
};
constexpr Annotation kReturnsStr[] = {{"return", "str"}};
constexpr Annotation kReturnsBool[] = {{"return", "bool"}};
constexpr Annotation kReturnsNone[] = {{"return", "None"}};
constexpr Annotation kMarkOwnedAnnotations[] = {{"owned", "bool"}, {"return", "None"}};
constexpr Annotation kStartAnnotations[] = {{"auto_open", "bool"}, {"return", "None"}};

// --- bodies -----------------------------------------------------------------------

// Truth value of server.is_running, read through self.server; -1 on error.
int server_is_running(PyObject* self) {
    Ref server = get_attr(self, Name::server);
    if (!server) return -1;
    Ref running = server_contract::is_running(server.get());
    if (!running) return -1;
    return truth(running.get());
}

// The class is looked up first, so a missing DashboardServer raises before log_dir is tested or
// Path is called. The three attributes are set after the server is built; if construction raises,
// this call sets none of them.
PyObject* handle_init(Arguments& args) {
    PyObject* self = args[InitSlot::self];
    Ref server_class = global_lookup(args.scope, name(Name::DashboardServer));
    if (!server_class) return nullptr;
    // The test is for truth, not for None: a false log_dir is replaced, while a true one goes on
    // without becoming a Path. Leaving it out gives None, which tests 0, so Path("logs") is made
    // for the server.
    int has_log_dir = truth(args[InitSlot::log_dir]);
    if (has_log_dir < 0) return nullptr;
    Ref log_dir;
    if (has_log_dir) {
        log_dir = Ref::borrow(args[InitSlot::log_dir]);
    } else {
        Ref path = global_lookup(args.scope, name(Name::Path));
        if (!path) return nullptr;
        log_dir = Ref::steal(PyObject_CallOneArg(path.get(), constants().default_log_dir.get()));
        if (!log_dir) return nullptr;
    }
    Ref server = server_contract::construct(
        server_class.get(), args[InitSlot::bot_id], args[InitSlot::symbols], args[InitSlot::host],
        args[InitSlot::port], args[InitSlot::log_level], log_dir.get());
    if (!server) return nullptr;
    if (set_attr(self, Name::server, server.get()) < 0) return nullptr;
    if (set_attr(self, Name::_owned_by_trader, Py_False) < 0) return nullptr;
    if (set_attr(self, Name::_auto_open, Py_True) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* handle_url(Arguments& args) {
    Ref server = get_attr(args[SelfSlot::self], Name::server);
    if (!server) return nullptr;
    Ref url = server_contract::url(server.get());
    if (!url) return nullptr;
    // An exact str and None pass through; anything else, even an instance of a str subclass,
    // raises TypeError.
    if (PyUnicode_CheckExact(url.get()) || url.get() == Py_None) return url.release();
    PyErr_Format(PyExc_TypeError, message::kExpectedResult, "str", Py_TYPE(url.get())->tp_name);
    return nullptr;
}

PyObject* handle_owned_by_trader(Arguments& args) {
    return get_attr(args[SelfSlot::self], Name::_owned_by_trader).release();
}

PyObject* handle_mark_owned(Arguments& args) {
    if (set_attr(args[MarkOwnedSlot::self], Name::_owned_by_trader, boolean(args.flag)) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* handle_is_running(Arguments& args) {
    Ref server = get_attr(args[SelfSlot::self], Name::server);
    if (!server) return nullptr;
    return server_contract::is_running(server.get()).release();
}

PyObject* handle_start(Arguments& args) {
    PyObject* self = args[StartSlot::self];
    // Stored before the running check, so start(auto_open=False) on a running server starts
    // nothing but still changes the flag that ensure_running uses for an owned handle.
    if (set_attr(self, Name::_auto_open, boolean(args.flag)) < 0) return nullptr;
    int running = server_is_running(self);
    if (running < 0) return nullptr;
    if (running) Py_RETURN_NONE;
    Ref server = get_attr(self, Name::server);
    if (!server) return nullptr;
    if (!server_contract::start(server.get())) return nullptr;
    // Only a start performed here opens the browser, and only for a true
    // bound flag; _auto_open is not read back.
    if (args.flag && !call_method(self, Name::_open_browser)) return nullptr;
    Py_RETURN_NONE;
}

// Restarts through self.start, so an override takes part. If an owned handle was last started with
// auto_open=False, the restart passes that False on. An unowned restart also passes False, which
// this class's start stores, so marking the handle owned afterwards does not bring back an earlier
// True.
PyObject* handle_ensure_running(Arguments& args) {
    PyObject* self = args[SelfSlot::self];
    int running = server_is_running(self);
    if (running < 0) return nullptr;
    if (running) Py_RETURN_NONE;
    Ref owned = get_attr(self, Name::_owned_by_trader);
    if (!owned) return nullptr;
    int is_owned = truth(owned.get());
    if (is_owned < 0) return nullptr;
    // An owned handle restarts with its stored browser flag, unconverted; a
    // handle nobody owns restarts without a browser.
    Ref auto_open = is_owned ? get_attr(self, Name::_auto_open) : Ref::borrow(Py_False);
    if (!auto_open) return nullptr;
    if (!call_start(self, auto_open.get())) return nullptr;
    Py_RETURN_NONE;
}

// The payload goes to the server untouched and without asking whether it is running; the server's
// return value is dropped, and just an exception is passed on.
PyObject* handle_publish(Arguments& args) {
    Ref server = get_attr(args[PublishSlot::self], Name::server);
    if (!server) return nullptr;
    if (!server_contract::publish(server.get(), args[PublishSlot::payload])) return nullptr;
    Py_RETURN_NONE;
}

// The server is told to stop without a check that it runs, and self.server is not cleared here, so
// a later start can use the same object.
PyObject* handle_close(Arguments& args) {
    Ref server = get_attr(args[SelfSlot::self], Name::server);
    if (!server) return nullptr;
    if (!server_contract::stop(server.get())) return nullptr;
    Py_RETURN_NONE;
}

// webbrowser.open(self.server.url, new=2, autoraise=True); 0 or -1.
int open_in_browser(Scope scope, PyObject* self) {
    // Lookups follow the order of the Python expression: the function before its arguments. A
    // failure returns -1 with the exception set for handle_open_browser to judge. The url comes
    // straight from the server, so handle_url's type check does not apply.
    Ref browser = global_lookup(scope, name(Name::webbrowser));
    if (!browser) return -1;
    Ref open = get_attr(browser.get(), Name::open);
    if (!open) return -1;
    Ref server = get_attr(self, Name::server);
    if (!server) return -1;
    Ref url = server_contract::url(server.get());
    if (!url) return -1;
    // One positional argument, then the keyword values in the order of browser_keywords: 2 for
    // new, True for autoraise. The count passed is therefore 1, not 3.
    // PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee overwrite the slot before the arguments for a
    // while, so the array must begin with a spare one.
    PyObject* stack[] = {nullptr, url.get(), constants().new_tab.get(), Py_True};
    Ref opened =
        Ref::steal(PyObject_Vectorcall(open.get(), stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       constants().browser_keywords.get()));
    return opened ? 0 : -1;
}

// The guarded browser step under `with suppress(Exception):`, following the
// context-manager protocol step by step.
PyObject* handle_open_browser(Arguments& args) {
    PyObject* self = args[SelfSlot::self];
    Ref suppress = global_lookup(args.scope, name(Name::suppress));
    if (!suppress) return nullptr;
    Ref manager = Ref::steal(PyObject_CallOneArg(suppress.get(), PyExc_Exception));
    if (!manager) return nullptr;
    // Both methods are found before __enter__ runs, so a manager that lacks either fails before
    // anything has been entered.
    SpecialMethod exit = lookup_special(manager.get(), name(Name::__exit__));
    if (!exit) return nullptr;
    SpecialMethod enter = lookup_special(manager.get(), name(Name::__enter__));
    if (!enter) return nullptr;
    PyObject* enter_stack[1];
    if (!enter.call(enter_stack, 0)) return nullptr;

    HandledExceptionSlot handled;
    if (open_in_browser(args.scope, self) == 0) {
        PyObject* no_exception[] = {nullptr, Py_None, Py_None, Py_None};
        if (!exit.call(no_exception, 3)) return nullptr;
        Py_RETURN_NONE;
    }

    // Takes the exception out of the error indicator, because __exit__ must not be called with an
    // error set. failure now owns it until it is dropped or raised again.
    Ref failure = Ref::steal(PyErr_GetRaisedException());
    Ref traceback = Ref::steal(PyException_GetTraceback(failure.get()));
    PyObject* exit_stack[] = {nullptr, reinterpret_cast<PyObject*>(Py_TYPE(failure.get())),
                              failure.get(), traceback ? traceback.get() : Py_None};
    // While __exit__ runs, the guarded step's exception is the one being
    // handled; afterwards the caller's is again.
    handled.set(failure.get());
    Ref verdict = exit.call(exit_stack, 3);
    // An exception from __exit__ or from the truth test gives -1 and replaces the original one,
    // which is dropped with failure.
    int suppressed = verdict ? truth(verdict.get()) : -1;
    // Restored after the truth test, since that may run Python code too, and before the returns
    // below.
    handled.restore();
    if (suppressed < 0) return nullptr;
    if (suppressed) Py_RETURN_NONE;
    // A false verdict raises the original again: with the standard suppress(Exception), an OSError
    // ends above, while KeyboardInterrupt, which does not derive from Exception, arrives here. The
    // setter takes over the reference, hence release.
    PyErr_SetRaisedException(failure.release());
    return nullptr;
}

// --- the class namespace ------------------------------------------------------------

consteval ClassMember method(const char* short_name, const char* qualname,
                             const char* traceback_name, std::span<const Parameter> parameters,
                             std::span<const Annotation> annotations, Body body, int line,
                             bool is_property = false) {
    // first_line is the line of the member's row in kHandleMembers, so the line and file recorded
    // here point at the table, not at the body.
    return {define_callable({.short_name = short_name,
                             .qualname = qualname,
                             .traceback_name = traceback_name,
                             .parameters = parameters,
                             .extra_locals = {},
                             .annotations = annotations,
                             .doc = nullptr,
                             .body = body,
                             .first_line = line,
                             .source_file = kSourceFile}),
            is_property};
}

// Adjacent literals are joined, so short_name must be a string literal: "url" gives the qualified
// name "DashboardHandle.url", and the traceback name puts the module name and a point before that.
#define VELMARIS_MEMBER(short_name, ...)              \
    method(short_name, "DashboardHandle." short_name, \
           VELMARIS_MODULE_NAME ".DashboardHandle." short_name, __VA_ARGS__)

constexpr bool kProperty = true;

// Rows ending in kProperty are marked as properties; the others stay plain functions. publish uses
// kReturnsNone, so its payload carries no annotation.
constexpr ClassMember kHandleMembers[] = {
    VELMARIS_MEMBER("__init__", kInitParameters, kInitAnnotations, handle_init, __LINE__),
    VELMARIS_MEMBER("url", kSelfOnly, kReturnsStr, handle_url, __LINE__, kProperty),
    VELMARIS_MEMBER("owned_by_trader", kSelfOnly, kReturnsBool, handle_owned_by_trader, __LINE__,
                    kProperty),
    VELMARIS_MEMBER("mark_owned", kMarkOwnedParameters, kMarkOwnedAnnotations, handle_mark_owned,
                    __LINE__),
    VELMARIS_MEMBER("is_running", kSelfOnly, kReturnsBool, handle_is_running, __LINE__, kProperty),
    VELMARIS_MEMBER("start", kStartParameters, kStartAnnotations, handle_start, __LINE__),
    VELMARIS_MEMBER("ensure_running", kSelfOnly, kReturnsNone, handle_ensure_running, __LINE__),
    VELMARIS_MEMBER("publish", kPublishParameters, kReturnsNone, handle_publish, __LINE__),
    VELMARIS_MEMBER("close", kSelfOnly, kReturnsNone, handle_close, __LINE__),
    VELMARIS_MEMBER("_open_browser", kSelfOnly, kReturnsNone, handle_open_browser, __LINE__),
};
#undef VELMARIS_MEMBER

}  // namespace

std::span<const ClassMember> handle_members() {
    return kHandleMembers;
}

}  // namespace velmaris
