// DashboardHandle and start_dashboard: the bodies and their parameter tables.
//
// Every name a body uses is looked up when it runs: module globals by global
// lookup, handle and server members on the objects themselves. Nothing is
// cached between calls, so replacing a module attribute, an instance
// attribute or a method in a subclass changes what the next call does.
#include "dashboard/handle.hpp"

#include <cstddef>
#include <utility>

#include "contracts/server.hpp"

namespace velmaris {
namespace {

constexpr const char* kSourceFile = "src/dashboard/handle.cpp";

PyObject* boolean(bool value) {
    return value ? Py_True : Py_False;
}

// A special method found on an object's type (special-method lookup). A plain
// function (a method descriptor) is kept unbound and called with the object
// prepended, as the interpreter's own method calls do; any other descriptor
// is bound to the object.
struct SpecialMethod {
    Ref callable;
    PyObject* self = nullptr;  // the object to prepend; null once bound

    explicit operator bool() const { return static_cast<bool>(callable); }

    // stack[0] is a free slot for the object; the arguments follow it.
    Ref call(PyObject** stack, std::size_t count) const {
        if (self) {
            stack[0] = self;
            return Ref::steal(PyObject_Vectorcall(callable.get(), stack, count + 1, nullptr));
        }
        return Ref::steal(PyObject_Vectorcall(callable.get(), stack + 1,
                                              count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
};

// A missing method raises AttributeError carrying the method's name.
SpecialMethod lookup_special(PyObject* object, Name method) {
    PyTypeObject* type = Py_TYPE(object);
    Ref descriptor = Ref::borrow(_PyType_Lookup(type, name(method)));
    if (!descriptor) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name(method));
        return {};
    }
    PyTypeObject* descriptor_type = Py_TYPE(descriptor.get());
    if (PyType_HasFeature(descriptor_type, Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        return {std::move(descriptor), object};
    }
    if (descrgetfunc bind = descriptor_type->tp_descr_get) {
        return {Ref::steal(bind(descriptor.get(), object, reinterpret_cast<PyObject*>(type)))};
    }
    return {std::move(descriptor)};
}

// The exception the running frame itself is handling: its own entry of the
// thread's exception stack. PyErr_GetHandledException() would report the
// nearest one set further out (a generator's caller's), and writing that back
// would leave it in the generator's own entry after the caller is done.
class HandledExceptionSlot {
  public:
    HandledExceptionSlot() : saved_(Ref::borrow(current()->exc_value)) {}
    HandledExceptionSlot(const HandledExceptionSlot&) = delete;
    HandledExceptionSlot& operator=(const HandledExceptionSlot&) = delete;

    void set(PyObject* exception) { replace(Py_NewRef(exception)); }
    // Puts back exactly what was there, an empty entry included.
    void restore() { replace(saved_.release()); }

  private:
    static _PyErr_StackItem* current() { return PyThreadState_Get()->exc_info; }
    static void replace(PyObject* value) {
        PyObject* old = std::exchange(current()->exc_value, value);
        Py_XDECREF(old);
    }
    Ref saved_;
};

// Truth value of server.is_running, read through self.server; -1 on error.
int server_is_running(PyObject* self) {
    Ref server = get_attr(self, Name::server);
    if (!server) return -1;
    Ref running = server_contract::is_running(server.get());
    if (!running) return -1;
    return truth(running.get());
}

// self.start(auto_open=value), looked up on the handle by name.
Ref call_start(PyObject* self, PyObject* value) {
    PyObject* stack[] = {self, value};
    return Ref::steal(PyObject_VectorcallMethod(name(Name::start), stack,
                                                1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                module_state().auto_open_keyword.get()));
}

// --- DashboardHandle -----------------------------------------------------------

enum InitSlot { kSelf, kBotId, kSymbols, kHost, kPort, kLogLevel, kLogDir };

PyObject* handle_init(Arguments& args) {
    PyObject* self = args.value[kSelf];
    Ref server_class = global_lookup(args.scope, Name::DashboardServer);
    if (!server_class) return nullptr;
    int has_log_dir = truth(args.value[kLogDir]);
    if (has_log_dir < 0) return nullptr;
    Ref log_dir;
    if (has_log_dir) {
        log_dir = Ref::borrow(args.value[kLogDir]);
    } else {
        Ref path = global_lookup(args.scope, Name::Path);
        if (!path) return nullptr;
        log_dir = Ref::steal(PyObject_CallOneArg(path.get(), name(Name::logs)));
        if (!log_dir) return nullptr;
    }
    Ref server = server_contract::construct(
        server_class.get(), args.value[kBotId], args.value[kSymbols], args.value[kHost],
        args.value[kPort], args.value[kLogLevel], log_dir.get());
    if (!server) return nullptr;
    if (set_attr(self, Name::server, server.get()) < 0) return nullptr;
    if (set_attr(self, Name::_owned_by_trader, Py_False) < 0) return nullptr;
    if (set_attr(self, Name::_auto_open, Py_True) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* handle_url(Arguments& args) {
    Ref server = get_attr(args.value[0], Name::server);
    if (!server) return nullptr;
    Ref url = server_contract::url(server.get());
    if (!url) return nullptr;
    if (PyUnicode_CheckExact(url.get()) || url.get() == Py_None) return url.release();
    PyErr_Format(PyExc_TypeError, message::kExpectedResult, "str", Py_TYPE(url.get())->tp_name);
    return nullptr;
}

PyObject* handle_owned_by_trader(Arguments& args) {
    return get_attr(args.value[0], Name::_owned_by_trader).release();
}

PyObject* handle_mark_owned(Arguments& args) {
    if (set_attr(args.value[0], Name::_owned_by_trader, boolean(args.flag)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* handle_is_running(Arguments& args) {
    Ref server = get_attr(args.value[0], Name::server);
    if (!server) return nullptr;
    return server_contract::is_running(server.get()).release();
}

PyObject* handle_start(Arguments& args) {
    PyObject* self = args.value[0];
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

PyObject* handle_ensure_running(Arguments& args) {
    PyObject* self = args.value[0];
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

PyObject* handle_publish(Arguments& args) {
    Ref server = get_attr(args.value[0], Name::server);
    if (!server) return nullptr;
    if (!server_contract::publish(server.get(), args.value[1])) return nullptr;
    Py_RETURN_NONE;
}

PyObject* handle_close(Arguments& args) {
    Ref server = get_attr(args.value[0], Name::server);
    if (!server) return nullptr;
    if (!server_contract::stop(server.get())) return nullptr;
    Py_RETURN_NONE;
}

// webbrowser.open(self.server.url, new=2, autoraise=True); 0 or -1.
int open_in_browser(Scope scope, PyObject* self) {
    ModuleState& state = module_state();
    Ref browser = global_lookup(scope, Name::webbrowser);
    if (!browser) return -1;
    Ref open = get_attr(browser.get(), Name::open);
    if (!open) return -1;
    Ref server = get_attr(self, Name::server);
    if (!server) return -1;
    Ref url = server_contract::url(server.get());
    if (!url) return -1;
    PyObject* stack[] = {nullptr, url.get(), state.new_tab.get(), Py_True};
    Ref opened = Ref::steal(PyObject_Vectorcall(
        open.get(), stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, state.browser_keywords.get()));
    return opened ? 0 : -1;
}

// The guarded browser step under `with suppress(Exception):`, following the
// context-manager protocol step by step.
PyObject* handle_open_browser(Arguments& args) {
    PyObject* self = args.value[0];
    Ref suppress = global_lookup(args.scope, Name::suppress);
    if (!suppress) return nullptr;
    Ref manager = Ref::steal(PyObject_CallOneArg(suppress.get(), PyExc_Exception));
    if (!manager) return nullptr;
    SpecialMethod exit = lookup_special(manager.get(), Name::__exit__);
    if (!exit) return nullptr;
    SpecialMethod enter = lookup_special(manager.get(), Name::__enter__);
    if (!enter) return nullptr;
    PyObject* enter_stack[1];
    if (!enter.call(enter_stack, 0)) return nullptr;

    HandledExceptionSlot handled;
    if (open_in_browser(args.scope, self) == 0) {
        PyObject* no_exception[] = {nullptr, Py_None, Py_None, Py_None};
        if (!exit.call(no_exception, 3)) return nullptr;
        Py_RETURN_NONE;
    }

    Ref failure = Ref::steal(PyErr_GetRaisedException());
    Ref traceback = Ref::steal(PyException_GetTraceback(failure.get()));
    PyObject* exit_stack[] = {nullptr, reinterpret_cast<PyObject*>(Py_TYPE(failure.get())),
                              failure.get(), traceback ? traceback.get() : Py_None};
    // While __exit__ runs, the guarded step's exception is the one being
    // handled; afterwards the caller's is again.
    handled.set(failure.get());
    Ref verdict = exit.call(exit_stack, 3);
    int suppressed = verdict ? truth(verdict.get()) : -1;
    handled.restore();
    if (suppressed < 0) return nullptr;
    if (suppressed) Py_RETURN_NONE;
    PyErr_SetRaisedException(failure.release());
    return nullptr;
}

// --- start_dashboard -------------------------------------------------------------

enum StartSlot { kTrader, kStartHost, kStartPort, kStartAutoOpen, kStartLogLevel };

PyObject* start_dashboard(Arguments& args) {
    PyObject* trader = args.value[kTrader];
    Ref handle_class = global_lookup(args.scope, Name::DashboardHandle);
    if (!handle_class) return nullptr;
    Ref bot_id = get_attr(trader, Name::bot_id);
    if (!bot_id) return nullptr;
    Ref symbols = get_attr(trader, Name::symbols);
    if (!symbols) return nullptr;
    PyObject* stack[] = {nullptr,
                         bot_id.get(),
                         symbols.get(),
                         args.value[kStartHost],
                         args.value[kStartPort],
                         args.value[kStartLogLevel]};
    Ref handle = Ref::steal(PyObject_Vectorcall(handle_class.get(), stack + 1,
                                                PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                module_state().handle_keywords.get()));
    if (!handle) return nullptr;
    if (set_attr(trader, Name::_dashboard_handle, handle.get()) < 0) return nullptr;
    if (!call_start(handle.get(), boolean(args.flag))) return nullptr;
    return handle.release();
}

// --- parameter tables ------------------------------------------------------------

constexpr Parameter kSelfOnly[] = {{Name::self}};

constexpr Parameter kInitParameters[] = {
    {Name::self},
    {Name::bot_id, true, Default::required, Conversion::none, ExactType::str},
    {Name::symbols, true},
    {Name::host, true, Default::required, Conversion::none, ExactType::str},
    {Name::port, true, Default::required, Conversion::to_int, ExactType::int_},
    {Name::log_level, true, Default::log_level, Conversion::none, ExactType::str},
    {Name::log_dir, true, Default::none},
};
constexpr Parameter kMarkOwnedParameters[] = {
    {Name::self},
    {Name::owned, false, Default::required, Conversion::truth},
};
constexpr Parameter kStartParameters[] = {
    {Name::self},
    {Name::auto_open, false, Default::true_, Conversion::truth},
};
constexpr Parameter kPublishParameters[] = {{Name::self}, {Name::payload}};
constexpr Parameter kStartDashboardParameters[] = {
    {Name::trader},
    {Name::host, true, Default::host, Conversion::none, ExactType::str},
    {Name::port, true, Default::port, Conversion::to_int, ExactType::int_},
    {Name::auto_open, true, Default::true_, Conversion::truth},
    {Name::log_level, true, Default::log_level, Conversion::none, ExactType::str},
};

constexpr Annotation kInitAnnotations[] = {
    {Name::bot_id, Name::ann_str},    {Name::symbols, Name::ann_sequence_of_str},
    {Name::host, Name::ann_str},      {Name::port, Name::ann_int},
    {Name::log_level, Name::ann_str}, {Name::log_dir, Name::ann_optional_path},
    {Name::return_, Name::ann_None},
};
constexpr Annotation kReturnsStr[] = {{Name::return_, Name::ann_str}};
constexpr Annotation kReturnsBool[] = {{Name::return_, Name::ann_bool}};
constexpr Annotation kReturnsNone[] = {{Name::return_, Name::ann_None}};
constexpr Annotation kMarkOwnedAnnotations[] = {{Name::owned, Name::ann_bool},
                                                {Name::return_, Name::ann_None}};
constexpr Annotation kStartAnnotations[] = {{Name::auto_open, Name::ann_bool},
                                            {Name::return_, Name::ann_None}};
constexpr Annotation kStartDashboardAnnotations[] = {
    {Name::trader, Name::ann_trader}, {Name::host, Name::ann_str},
    {Name::port, Name::ann_int},      {Name::auto_open, Name::ann_bool},
    {Name::log_level, Name::ann_str}, {Name::return_, Name::ann_handle},
};
constexpr Name kStartDashboardLocals[] = {Name::handle};

#define VELMARIS_METHOD(short_name, parameters, annotations, body, is_property) \
    define_callable({short_name,                                                \
                     "DashboardHandle." short_name,                             \
                     VELMARIS_MODULE_NAME ".DashboardHandle." short_name,       \
                     parameters,                                                \
                     {},                                                        \
                     annotations,                                               \
                     nullptr,                                                   \
                     body,                                                      \
                     is_property,                                               \
                     __LINE__,                                                  \
                     kSourceFile})

// In the order of the class namespace.
constexpr CallableSpec kHandleMembers[] = {
    VELMARIS_METHOD("__init__", kInitParameters, kInitAnnotations, handle_init, false),
    VELMARIS_METHOD("url", kSelfOnly, kReturnsStr, handle_url, true),
    VELMARIS_METHOD("owned_by_trader", kSelfOnly, kReturnsBool, handle_owned_by_trader, true),
    VELMARIS_METHOD("mark_owned", kMarkOwnedParameters, kMarkOwnedAnnotations, handle_mark_owned,
                    false),
    VELMARIS_METHOD("is_running", kSelfOnly, kReturnsBool, handle_is_running, true),
    VELMARIS_METHOD("start", kStartParameters, kStartAnnotations, handle_start, false),
    VELMARIS_METHOD("ensure_running", kSelfOnly, kReturnsNone, handle_ensure_running, false),
    VELMARIS_METHOD("publish", kPublishParameters, kReturnsNone, handle_publish, false),
    VELMARIS_METHOD("close", kSelfOnly, kReturnsNone, handle_close, false),
    VELMARIS_METHOD("_open_browser", kSelfOnly, kReturnsNone, handle_open_browser, false),
};
#undef VELMARIS_METHOD

constexpr CallableSpec kStartDashboard =
    define_callable({"start_dashboard", "start_dashboard", VELMARIS_MODULE_NAME ".start_dashboard",
                     kStartDashboardParameters, kStartDashboardLocals, kStartDashboardAnnotations,
                     message::kStartDashboardDoc, start_dashboard, false, __LINE__, kSourceFile});

}  // namespace

std::span<const CallableSpec> handle_members() {
    return kHandleMembers;
}
const CallableSpec& start_dashboard_spec() {
    return kStartDashboard;
}

}  // namespace velmaris
