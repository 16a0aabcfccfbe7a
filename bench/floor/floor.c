/*
 * velmaris_bench_floor: the cheapest C implementation of the dashboard handle
 * operations, used by bench/run.py as the lower bound the compiled runtime is
 * measured against.
 *
 * Every callable is a method descriptor with vectorcall (like the runtime's
 * function type), and every body makes only the public C-API attribute reads
 * and calls that its operation needs: the same lookups as the runtime (globals
 * at each use, instance attributes at each use, methods looked up by name on
 * the target), but no argument binding beyond the positional count and a plain
 * keyword-name scan where an operation is called with keywords, and the
 * recursion-limit count every runtime call makes. No type tests, no
 * conversions, no defaults tables.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
#include <stddef.h>

/* ---------------------------------------------------------------- constants */

static PyObject *s_server, *s_is_running, *s_url, *s_owned_by_trader, *s_auto_open;
/* These name variables hold interned strings that intern_constants fills while the module is
   executed. They are NULL until then, and the references are held in the statics without being
   released. */
static PyObject *s_start, *s_open_browser_method, *s_publish, *s_stop, *s_open;
static PyObject *s_bot_id, *s_symbols, *s_host, *s_port, *s_log_level, *s_log_dir;
static PyObject *s_DashboardServer, *s_DashboardHandle, *s_Path, *s_suppress, *s_webbrowser;
static PyObject *s_dashboard_handle_attr, *s_exit, *s_enter;
/* These are values passed as call arguments, not names to look up. default_host, default_port and
   default_log_level act as keyword defaults, c_logs is the argument for Path, and c_two is the
   value for new. */
static PyObject *c_logs, *c_default_host, *c_default_port, *c_default_log_level, *c_two;
static PyObject *kw_server_call;  /* bot_id, symbols, host, port, log_level, log_dir */
static PyObject *kw_handle_call;  /* bot_id, symbols, host, port, log_level */
static PyObject *kw_auto_open;    /* auto_open */
static PyObject *kw_browser_open; /* new, autoraise */

/* Returns 0, or -1 with the exception set. It has to succeed before a floor function is called,
   because the bodies pass these statics straight to the C API without a NULL check. */
static int
intern_constants(void)
{
/* Returns from the enclosing function when a string cannot be made, so it fits only a function
   that reports failure as -1. */
#define INTERN(var, text)                                                      \
    if (!((var) = PyUnicode_InternFromString(text))) return -1
    INTERN(s_server, "server");
    INTERN(s_is_running, "is_running");
    INTERN(s_url, "url");
    INTERN(s_owned_by_trader, "_owned_by_trader");
    INTERN(s_auto_open, "_auto_open");
    INTERN(s_start, "start");
    INTERN(s_open_browser_method, "_open_browser");
    INTERN(s_publish, "publish");
    INTERN(s_stop, "stop");
    INTERN(s_open, "open");
    INTERN(s_bot_id, "bot_id");
    INTERN(s_symbols, "symbols");
    INTERN(s_host, "host");
    INTERN(s_port, "port");
    INTERN(s_log_level, "log_level");
    INTERN(s_log_dir, "log_dir");
    INTERN(s_DashboardServer, "DashboardServer");
    INTERN(s_DashboardHandle, "DashboardHandle");
    INTERN(s_Path, "Path");
    INTERN(s_suppress, "suppress");
    INTERN(s_webbrowser, "webbrowser");
    INTERN(s_dashboard_handle_attr, "_dashboard_handle");
    INTERN(s_exit, "__exit__");
    INTERN(s_enter, "__enter__");
    INTERN(c_logs, "logs");
    INTERN(c_default_host, "127.0.0.1");
    INTERN(c_default_log_level, "warning");
#undef INTERN
    if (!(c_default_port = PyLong_FromLong(8787))) return -1;
    if (!(c_two = PyLong_FromLong(2))) return -1;
    /* The order of names in each keyword tuple is a contract with the argument arrays. Name k here
       goes with call_args[k + 1] in handle_init_body, so a name moved in one place must be moved
       in the other. */
    kw_server_call = PyTuple_Pack(6, s_bot_id, s_symbols, s_host, s_port, s_log_level, s_log_dir);
    kw_handle_call = PyTuple_Pack(5, s_bot_id, s_symbols, s_host, s_port, s_log_level);
    PyObject *auto_open_name = PyUnicode_InternFromString("auto_open");
    if (!auto_open_name) return -1;
    kw_auto_open = PyTuple_Pack(1, auto_open_name);
    /* PyTuple_Pack takes its own reference to each item, so the local one is dropped here. The
       tuple keeps the name alive, and later code reads it back from slot 0. */
    Py_DECREF(auto_open_name);
    PyObject *new_name = PyUnicode_InternFromString("new");
    PyObject *autoraise_name = PyUnicode_InternFromString("autoraise");
    if (!new_name || !autoraise_name) return -1;
    kw_browser_open = PyTuple_Pack(2, new_name, autoraise_name);
    Py_DECREF(new_name);
    Py_DECREF(autoraise_name);
    /* A failed PyTuple_Pack shows up as a NULL static, so the four tuples can be tested together
       here. */
    if (!kw_server_call || !kw_handle_call || !kw_auto_open || !kw_browser_open) return -1;
    return 0;
}

/* ------------------------------------------------------------ function type */

typedef struct {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    /* Borrowed C string that the deallocator does not free. It must outlive the function, which
       holds for the string literals passed from floor_exec. */
    const char *name;
    PyObject *globals;   /* the module's namespace, for global lookups */
    PyObject *code;      /* made once, names the traceback entry of a binding error */
} FloorFunction;

/* An unchecked cast. It relies on the vectorcall convention that the callable passed to an entry
   is the object whose vectorcall field was used. */
#define SELF_FUNCTION(callable) ((FloorFunction *)(callable))

/* Access through the class gives the function itself, while access through an instance gives a
   bound method. Both ways of calling deliver the instance as args[0], which is where the bodies
   read it. */
static PyObject *
floor_function_descr_get(PyObject *function, PyObject *instance, PyObject *owner)
{
    (void)owner;
    if (instance == NULL || instance == Py_None) {
        return Py_NewRef(function);
    }
    return PyMethod_New(function, instance);
}

/* Uses Py_XDECREF because new_function can drop an object whose code is still NULL. PyObject_Free
   pairs with PyObject_New, as the type does not take part in garbage collection. */
static void
floor_function_dealloc(PyObject *function)
{
    Py_XDECREF(SELF_FUNCTION(function)->globals);
    Py_XDECREF(SELF_FUNCTION(function)->code);
    PyObject_Free(function);
}

/* The method-descriptor flag promises that calling the function with the instance prepended equals
   binding it first, so the interpreter can skip the bound-method object. PyVectorcall_Call sends
   tuple-and-dict calls to the same per-object entry. */
static PyTypeObject FloorFunction_Type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "velmaris_bench_floor.function",
    .tp_basicsize = sizeof(FloorFunction),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_vectorcall_offset = offsetof(FloorFunction, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_descr_get = floor_function_descr_get,
    .tp_dealloc = floor_function_dealloc,
};

/* Always returns NULL, so a body can return its result directly. Operations that accept no
   keywords also leave through here when they are given some. */
static PyObject *
wrong_count(PyObject *callable, Py_ssize_t given)
{
    PyErr_Format(PyExc_TypeError, "%.200s() takes a different number of positional arguments (%zd given)",
                 SELF_FUNCTION(callable)->name, given);
    return NULL;
}

/* A binding error leaves the callable with one traceback entry, as the runtime's do. */
static PyObject *
add_traceback_entry(PyObject *callable)
{
    /* Making a frame must not run with an exception set: park it meanwhile. */
    PyObject *raised = PyErr_GetRaisedException();
    /* The frame is never executed. It only carries the code object's file and function name into
       the traceback. */
    PyFrameObject *frame = PyFrame_New(PyThreadState_Get(), (PyCodeObject *)SELF_FUNCTION(callable)->code,
                                       SELF_FUNCTION(callable)->globals, NULL);
    /* The binding error matters more than the failure to make a frame, so the new exception is
       cleared and the original goes on without the extra entry. */
    if (frame == NULL) {
        PyErr_Clear();
        PyErr_SetRaisedException(raised);
        return NULL;
    }
    /* The exception must be back in place before PyTraceBack_Here, which appends its entry to
       whatever exception is currently raised. */
    PyErr_SetRaisedException(raised);
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
    return NULL;
}

static PyObject *
unexpected_keyword(PyObject *callable, PyObject *keyword)
{
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                 SELF_FUNCTION(callable)->name, keyword);
    return add_traceback_entry(callable);
}

/* Places keyword arguments into slots by name: identity first, then equality. */
static int
scan_keywords(PyObject *callable, PyObject *kwnames, PyObject *const *kwvalues, PyObject *const *names,
              PyObject **slots, Py_ssize_t count)
{
    /* Slots with no matching keyword keep what the caller put there, so a caller presets defaults
       and uses NULL to detect a missing argument. Values are stored as borrowed references. */
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    /* For names (host, port, ...) and a call with port=1, host="h", k = 0 stops at i = 1 and fills
       slots[1], then k = 1 stops at i = 0 and fills slots[0]. */
    for (Py_ssize_t k = 0; k < nkw; k++) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i;
        for (i = 0; i < count; i++) {
            if (names[i] == keyword) break;
        }
        /* Reaching count means that no pointer matched. Keywords written in source are normally
           interned and hit above, while a name built at run time and passed through ** may be an
           equal but distinct string. */
        if (i == count) {
            for (i = 0; i < count; i++) {
                if (PyUnicode_Compare(names[i], keyword) == 0) break;
            }
        }
        if (i == count) {
            unexpected_keyword(callable, keyword);
            return -1;
        }
        slots[i] = kwvalues[k];
    }
    return 0;
}

/* Searches the module's namespace and then the builtins at every use, so rebinding a name in the
   module takes effect on the next call. The borrowed dictionary result is turned into a new
   reference that the caller must release. */
static PyObject *
lookup_global(PyObject *callable, PyObject *name)
{
    PyObject *value = PyDict_GetItemWithError(SELF_FUNCTION(callable)->globals, name);
    if (value != NULL) return Py_NewRef(value);
    /* A NULL without an exception just means the key is absent. A real lookup error has to stop
       here, before the builtins are searched with an exception set. */
    if (PyErr_Occurred()) return NULL;
    value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
    if (value != NULL) return Py_NewRef(value);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return NULL;
}

/* Every runtime call counts against the recursion limit, stepping the counter
 * Py_EnterRecursiveCall keeps inline and leaving the interpreter's own check
 * for the limit; each floor operation does the same around its body, which
 * the compiler inlines into the entry. */
#define COUNTED_ENTRY(op)                                                                          \
    static PyObject *op(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) \
    {                                                                                              \
        PyThreadState *thread = PyThreadState_Get();                                               \
        if (thread->c_recursion_remaining > 0) {                                                   \
            --thread->c_recursion_remaining;                                                       \
        }                                                                                          \
        else if (Py_EnterRecursiveCall("")) {                                                      \
            return NULL;                                                                           \
        }                                                                                          \
        PyObject *result = op##_body(callable, args, nargsf, kwnames);                             \
        ++thread->c_recursion_remaining; /* Py_LeaveRecursiveCall() */                             \
        return result;                                                                             \
    }

/* --------------------------------------------------------- handle members */

static inline PyObject *
handle_init_body(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    /* PyVectorcall_NARGS strips the offset flag that shares nargsf with the count. Only self may
       be positional here. */
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != 1) return wrong_count(callable, nargs);
    /* names[i] fills call_args[i + 1], and the sequence is that of kw_server_call, so the scanned
       values can be passed on without rearranging. */
    PyObject *const names[6] = {s_bot_id, s_symbols, s_host, s_port, s_log_level, s_log_dir};
    /* Server call arguments, with a free slot in front for the vectorcall offset trick. */
    PyObject *call_args[7] = {NULL, NULL, NULL, NULL, NULL, c_default_log_level, Py_None};
    /* With one positional argument, the keyword values begin at args + 1. If log_level or log_dir
       is not given, the presets "warning" and None stay in slots 5 and 6. */
    if (kwnames != NULL && scan_keywords(callable, kwnames, args + 1, names, call_args + 1, 6) < 0) return NULL;
    /* Slots 1 to 4 have no default. If host is left out, call_args[3] is still NULL and names[2],
       "host", is reported. */
    for (int i = 1; i <= 4; i++) {
        if (call_args[i] == NULL) {
            PyErr_Format(PyExc_TypeError, "__init__() needs keyword-only argument %U", names[i - 1]);
            return add_traceback_entry(callable);
        }
    }
    PyObject *self = args[0];

    /* floor_exec does not bind DashboardServer in the module, so something else has to set it
       there before a handle is made. If the builtins lack it too, the lookup raises NameError. */
    PyObject *server_class = lookup_global(callable, s_DashboardServer);
    if (server_class == NULL) return NULL;
    /* This is a truth test and not a None test, so an empty string as log_dir also selects
       Path("logs"). */
    int has_log_dir = PyObject_IsTrue(call_args[6]);
    if (has_log_dir < 0) {
        Py_DECREF(server_class);
        return NULL;
    }
    PyObject *default_log_dir = NULL;
    if (!has_log_dir) {
        PyObject *path_class = lookup_global(callable, s_Path);
        if (path_class == NULL) {
            Py_DECREF(server_class);
            return NULL;
        }
        default_log_dir = PyObject_CallOneArg(path_class, c_logs);
        Py_DECREF(path_class);
        if (default_log_dir == NULL) {
            Py_DECREF(server_class);
            return NULL;
        }
        /* call_args only borrows the default directory, so its owning reference is kept until the
           server call has returned. */
        call_args[6] = default_log_dir;
    }
    /* Zero positional arguments and six keyword values. The offset flag lets the callee overwrite
       the slot before the first argument for a while, which is why call_args[0] is kept free. */
    PyObject *server = PyObject_Vectorcall(server_class, call_args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           kw_server_call);
    Py_DECREF(server_class);
    Py_XDECREF(default_log_dir);
    if (server == NULL) return NULL;
    int failed = PyObject_SetAttr(self, s_server, server);
    Py_DECREF(server);
    /* A new handle starts as not owned and with browser opening on. Both attributes must exist
       before ensure_running reads them. */
    if (failed || PyObject_SetAttr(self, s_owned_by_trader, Py_False) ||
        PyObject_SetAttr(self, s_auto_open, Py_True)) {
        return NULL;
    }
    Py_RETURN_NONE;
}

static inline PyObject *
handle_url_body(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != 1 || kwnames != NULL) return wrong_count(callable, nargs);
    PyObject *server = PyObject_GetAttr(args[0], s_server);
    if (server == NULL) return NULL;
    PyObject *url = PyObject_GetAttr(server, s_url);
    Py_DECREF(server);
    /* NULL with its error set, None and an exact str go straight to the caller, along with the
       reference. Anything else, a str subclass included, raises TypeError: an int gives "Expected
       str, got int". */
    if (url == NULL || url == Py_None || PyUnicode_CheckExact(url)) return url;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(url)->tp_name);
    Py_DECREF(url);
    return NULL;
}

static inline PyObject *
handle_owned_by_trader_body(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != 1 || kwnames != NULL) return wrong_count(callable, nargs);
    /* Returns the stored object as it is, without a truth test. */
    return PyObject_GetAttr(args[0], s_owned_by_trader);
}

static inline PyObject *
handle_mark_owned_body(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != 2 || kwnames != NULL) return wrong_count(callable, nargs);
    /* The argument is reduced to True or False before it is stored, so mark_owned([]) stores
       False. If the truth test raises, the attribute keeps its old value. */
    int owned = PyObject_IsTrue(args[1]);
    if (owned < 0) return NULL;
    if (PyObject_SetAttr(args[0], s_owned_by_trader, owned ? Py_True : Py_False)) return NULL;
    Py_RETURN_NONE;
}

static inline PyObject *
handle_is_running_body(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != 1 || kwnames != NULL) return wrong_count(callable, nargs);
    PyObject *server = PyObject_GetAttr(args[0], s_server);
    if (server == NULL) return NULL;
    /* Hands back the server's own value unconverted, unlike server_is_running, which reduces it to
       a C flag for the other operations. */
    PyObject *running = PyObject_GetAttr(server, s_is_running);
    Py_DECREF(server);
    return running;
}

/* Reads server.is_running and truth-tests it: 1 running, 0 stopped, -1 error. */
static int
server_is_running(PyObject *self)
{
    PyObject *server = PyObject_GetAttr(self, s_server);
    if (server == NULL) return -1;
    PyObject *running = PyObject_GetAttr(server, s_is_running);
    Py_DECREF(server);
    if (running == NULL) return -1;
    /* PyObject_IsTrue already gives 1, 0 or -1, so its result serves directly as this function's
       return code. */
    int result = PyObject_IsTrue(running);
    Py_DECREF(running);
    return result;
}

/* Calls self.<attribute>.<method>(*rest) with the method looked up by name. */
static int
call_server_method(PyObject *self, PyObject *method, PyObject *argument)
{
    PyObject *server = PyObject_GetAttr(self, s_server);
    if (server == NULL) return -1;
    /* The count below includes the server itself: 1 for start and stop, 2 for publish with its
       payload. A NULL argument is never counted, so the callee does not see it. */
    PyObject *call_args[2] = {server, argument};
    PyObject *result = PyObject_VectorcallMethod(method, call_args,
                                                 (argument ? 2 : 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    Py_DECREF(server);
    if (result == NULL) return -1;
    /* The method's result is dropped on purpose, as the operations built on this return None
       whatever the server returns. */
    Py_DECREF(result);
    return 0;
}

static inline PyObject *
handle_start_body(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1 || nargs > 2) return wrong_count(callable, nargs);
    /* NULL stands for "not given", which is different from an explicit None: a missing value
       counts as true below, while None counts as false. */
    PyObject *auto_open = nargs == 2 ? args[1] : NULL;
    if (kwnames != NULL) {
        PyObject *const names[1] = {PyTuple_GET_ITEM(kw_auto_open, 0)};
        /* Keyword values follow the positional ones, so they begin at args + nargs. The address of
           auto_open serves as a slot array of length one. */
        if (scan_keywords(callable, kwnames, args + nargs, names, &auto_open, 1) < 0) return NULL;
    }
    int flag = 1;
    if (auto_open != NULL && (flag = PyObject_IsTrue(auto_open)) < 0) return NULL;
    PyObject *self = args[0];
    /* The choice is stored before the running check, so start(auto_open=False) on a running server
       still changes _auto_open although nothing is started. */
    if (PyObject_SetAttr(self, s_auto_open, flag ? Py_True : Py_False)) return NULL;
    int running = server_is_running(self);
    if (running < 0) return NULL;
    /* A server that already runs is neither started again nor shown in a browser. */
    if (running) Py_RETURN_NONE;
    /* The server is started before the browser opens, and an exception from its start method
       leaves no browser call behind. */
    if (call_server_method(self, s_start, NULL) < 0) return NULL;
    if (flag) {
        /* Looked up by name on the handle, so an override in a subclass or on the instance is the
           one called. */
        PyObject *result = PyObject_CallMethodNoArgs(self, s_open_browser_method);
        if (result == NULL) return NULL;
        Py_DECREF(result);
    }
    Py_RETURN_NONE;
}

static inline PyObject *
handle_ensure_running_body(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != 1 || kwnames != NULL) return wrong_count(callable, nargs);
    PyObject *self = args[0];
    int running = server_is_running(self);
    if (running < 0) return NULL;
    if (running) Py_RETURN_NONE;
    PyObject *owned_value = PyObject_GetAttr(self, s_owned_by_trader);
    if (owned_value == NULL) return NULL;
    int owned = PyObject_IsTrue(owned_value);
    Py_DECREF(owned_value);
    if (owned < 0) return NULL;
    /* An owned handle uses its stored _auto_open, any other passes False. Py_NewRef makes both
       branches yield an owned reference, so one release below covers them. */
    PyObject *value = owned ? PyObject_GetAttr(self, s_auto_open) : Py_NewRef(Py_False);
    if (value == NULL) return NULL;
    /* This calls self.start(auto_open=value), with self as the one positional argument. The start
       method above stores what it is given: a fresh handle (not owned, _auto_open True) passes
       False here and ends up with _auto_open False, which a later ensure_running reads if the
       handle has become owned by then. */
    PyObject *call_args[2] = {self, value};
    PyObject *result = PyObject_VectorcallMethod(s_start, call_args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                 kw_auto_open);
    Py_DECREF(value);
    if (result == NULL) return NULL;
    Py_DECREF(result);
    Py_RETURN_NONE;
}

static inline PyObject *
handle_publish_body(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != 2 || kwnames != NULL) return wrong_count(callable, nargs);
    if (call_server_method(args[0], s_publish, args[1]) < 0) return NULL;
    Py_RETURN_NONE;
}

static inline PyObject *
handle_close_body(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != 1 || kwnames != NULL) return wrong_count(callable, nargs);
    /* The server's stop is called without looking at is_running, and the handle keeps its server
       attribute. */
    if (call_server_method(args[0], s_stop, NULL) < 0) return NULL;
    Py_RETURN_NONE;
}

/* webbrowser.open(self.server.url, new=2, autoraise=True); 0 on success. */
static int
open_browser_guarded_step(PyObject *callable, PyObject *self)
{
    /* The browser's open function is fetched before self.server.url, the order in which Python
       evaluates the expression. If both would fail, the error from the browser lookup is the one
       seen. */
    PyObject *browser = lookup_global(callable, s_webbrowser);
    if (browser == NULL) return -1;
    PyObject *open = PyObject_GetAttr(browser, s_open);
    Py_DECREF(browser);
    if (open == NULL) return -1;
    PyObject *server = PyObject_GetAttr(self, s_server);
    if (server == NULL) {
        Py_DECREF(open);
        return -1;
    }
    PyObject *url = PyObject_GetAttr(server, s_url);
    Py_DECREF(server);
    if (url == NULL) {
        Py_DECREF(open);
        return -1;
    }
    /* Slot 0 is free for the offset flag, url is the one positional argument, and 2 and True line
       up with the names new and autoraise in kw_browser_open. */
    PyObject *call_args[4] = {NULL, url, c_two, Py_True};
    PyObject *result = PyObject_Vectorcall(open, call_args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_browser_open);
    Py_DECREF(open);
    Py_DECREF(url);
    if (result == NULL) return -1;
    Py_DECREF(result);
    return 0;
}

static inline PyObject *
handle_open_browser_body(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != 1 || kwnames != NULL) return wrong_count(callable, nargs);
    PyObject *self = args[0];

    /* From here the body acts as "with suppress(Exception):" around the guarded step, with the
       enter and exit calls written out by hand. */
    PyObject *suppress = lookup_global(callable, s_suppress);
    if (suppress == NULL) return NULL;
    PyObject *manager = PyObject_CallOneArg(suppress, PyExc_Exception);
    Py_DECREF(suppress);
    if (manager == NULL) return NULL;
    /* Special-method lookup on the type; the plain functions found are called with the manager prepended. */
    PyObject *exit = _PyType_Lookup(Py_TYPE(manager), s_exit);
    /* enter is NULL if either method is missing, so one test covers both, and the error names
       __exit__ when that was the missing one. */
    PyObject *enter = exit ? _PyType_Lookup(Py_TYPE(manager), s_enter) : NULL;
    if (enter == NULL) {
        PyErr_SetObject(PyExc_AttributeError, exit ? s_enter : s_exit);
        Py_DECREF(manager);
        return NULL;
    }
    /* _PyType_Lookup returns a borrowed reference. exit is used again after Python code has run,
       so it is held from here. The fail label releases it, which is why the earlier error paths
       return directly. */
    Py_INCREF(exit);
    PyObject *entered = PyObject_CallOneArg(enter, manager);
    /* If entering fails, __exit__ is not called, as in a with statement. */
    if (entered == NULL) goto fail;
    Py_DECREF(entered);

    PyObject *exit_result;
    /* After a normal finish __exit__ gets three None arguments and its result is ignored, but an
       exception it raises still propagates. */
    if (open_browser_guarded_step(callable, self) == 0) {
        PyObject *exit_args[4] = {manager, Py_None, Py_None, Py_None};
        exit_result = PyObject_Vectorcall(exit, exit_args, 4, NULL);
        if (exit_result == NULL) goto fail;
        Py_DECREF(exit_result);
    }
    else {
        /* The exception handled before the guarded step is the one handled again afterwards. */
        PyObject *outer_handled = PyErr_GetHandledException();
        /* Taking the exception clears the error indicator, which must not be set while __exit__ is
           called. It is then made the handled exception, so that code in __exit__ sees it as an
           except block would. */
        PyObject *raised = PyErr_GetRaisedException();
        PyErr_SetHandledException(raised);
        /* Can be NULL: a NameError raised by lookup_global from C has no traceback entry yet.
           __exit__ then receives None. */
        PyObject *traceback = PyException_GetTraceback(raised);
        PyObject *exit_args[4] = {manager, (PyObject *)Py_TYPE(raised), raised, traceback ? traceback : Py_None};
        exit_result = PyObject_Vectorcall(exit, exit_args, 4, NULL);
        Py_XDECREF(traceback);
        /* -1 stands for both a failing __exit__ and a failing truth test, and in either case the
           new exception is already set. */
        int swallow = exit_result ? PyObject_IsTrue(exit_result) : -1;
        Py_XDECREF(exit_result);
        /* Restored on every outcome, before any exception is raised again, so the caller's handled
           exception is not replaced by the one from the guarded step. */
        PyErr_SetHandledException(outer_handled);
        Py_XDECREF(outer_handled);
        /* A false result means the exception was not suppressed. KeyboardInterrupt, for example,
           is not an Exception subclass, so suppress(Exception) lets it through, while a
           RuntimeError from the browser is swallowed. PyErr_SetRaisedException takes over the
           reference, so raised is not released on this path. */
        if (swallow == 0) {
            PyErr_SetRaisedException(raised);
            goto fail;
        }
        Py_DECREF(raised);
        if (swallow < 0) goto fail;
    }
    Py_DECREF(exit);
    Py_DECREF(manager);
    Py_RETURN_NONE;
/* Reached with an exception set and with both exit and manager still owned. */
fail:
    Py_DECREF(exit);
    Py_DECREF(manager);
    return NULL;
}

/* ----------------------------------------------------------- start helper */

static inline PyObject *
floor_start_dashboard_body(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != 1) return wrong_count(callable, nargs);
    /* These names are in slot order for options below, not in the order of the handle's
       constructor arguments. */
    PyObject *const names[4] = {s_host, s_port, PyTuple_GET_ITEM(kw_auto_open, 0), s_log_level};
    PyObject *options[4] = {c_default_host, c_default_port, NULL, c_default_log_level};
    if (kwnames != NULL && scan_keywords(callable, kwnames, args + 1, names, options, 4) < 0) return NULL;
    int flag = 1;
    /* Tested before any object is created, so a failing truth test has nothing to release. A
       missing auto_open leaves flag at 1. */
    if (options[2] != NULL && (flag = PyObject_IsTrue(options[2])) < 0) return NULL;
    PyObject *trader = args[0];

    PyObject *handle_class = lookup_global(callable, s_DashboardHandle);
    if (handle_class == NULL) return NULL;
    PyObject *bot_id = PyObject_GetAttr(trader, s_bot_id);
    if (bot_id == NULL) {
        Py_DECREF(handle_class);
        return NULL;
    }
    PyObject *symbols = PyObject_GetAttr(trader, s_symbols);
    if (symbols == NULL) {
        Py_DECREF(handle_class);
        Py_DECREF(bot_id);
        return NULL;
    }
    /* options[2], auto_open, is left out because it belongs to start, so options[3] supplies
       log_level. No log_dir is passed, and handle_init falls back to Path("logs"). */
    PyObject *call_args[6] = {NULL, bot_id, symbols, options[0], options[1], options[3]};
    PyObject *handle = PyObject_Vectorcall(handle_class, call_args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           kw_handle_call);
    Py_DECREF(handle_class);
    Py_DECREF(bot_id);
    Py_DECREF(symbols);
    if (handle == NULL) return NULL;
    /* The handle is attached to the trader before it is started. If start raises, the caller gets
       the exception while the trader still holds the handle. */
    if (PyObject_SetAttr(trader, s_dashboard_handle_attr, handle)) {
        Py_DECREF(handle);
        return NULL;
    }
    PyObject *start_args[2] = {handle, flag ? Py_True : Py_False};
    PyObject *result = PyObject_VectorcallMethod(s_start, start_args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                 kw_auto_open);
    if (result == NULL) {
        Py_DECREF(handle);
        return NULL;
    }
    Py_DECREF(result);
    /* Passes this function's own reference to the caller, and the trader has a separate one.
       mark_owned is not called here, so ownership stays as the constructor set it. */
    return handle;
}

/* ---------------------------------------------------------------- entries */

COUNTED_ENTRY(handle_init)
COUNTED_ENTRY(handle_url)
COUNTED_ENTRY(handle_owned_by_trader)
COUNTED_ENTRY(handle_mark_owned)
COUNTED_ENTRY(handle_is_running)
COUNTED_ENTRY(handle_start)
COUNTED_ENTRY(handle_ensure_running)
COUNTED_ENTRY(handle_publish)
COUNTED_ENTRY(handle_close)
COUNTED_ENTRY(handle_open_browser)
COUNTED_ENTRY(floor_start_dashboard)

/* ------------------------------------------------------------------ module */

static PyObject *
new_function(PyObject *module, const char *name, vectorcallfunc body)
{
    /* PyObject_New leaves the fields beyond the object header unset. All of them are assigned
       before the error path can run the deallocator. */
    FloorFunction *function = PyObject_New(FloorFunction, &FloorFunction_Type);
    if (function == NULL) return NULL;
    function->vectorcall = body;
    function->name = name;
    /* PyModule_GetDict returns a borrowed reference, and the function needs one of its own to
       release later. */
    function->globals = Py_NewRef(PyModule_GetDict(module));
    function->code = (PyObject *)PyCode_NewEmpty("velmaris_bench_floor", name, 1);
    if (function->code == NULL) {
        Py_DECREF(function);
        return NULL;
    }
    return (PyObject *)function;
}

static int
add_member(PyObject *module, PyObject *namespace, const char *name, vectorcallfunc body, int as_property)
{
    PyObject *function = new_function(module, name, body);
    if (function == NULL) return -1;
    /* A property gets the function as its getter alone, so assigning to that attribute raises
       AttributeError. Py_NewRef gives the plain case a second reference, so both branches can be
       released alike. */
    PyObject *member = as_property ? PyObject_CallOneArg((PyObject *)&PyProperty_Type, function) : Py_NewRef(function);
    Py_DECREF(function);
    if (member == NULL) return -1;
    int failed = PyDict_SetItemString(namespace, name, member);
    Py_DECREF(member);
    return failed;
}

/* Binds a new reference in the module and releases it; NULL means a failure already raised. */
static int
add_to_module(PyObject *module, const char *name, PyObject *value)
{
    if (value == NULL) return -1;
    /* PyModule_AddObjectRef does not take over the caller's reference, so the release that follows
       is right on success and on failure. */
    int failed = PyModule_AddObjectRef(module, name, value);
    Py_DECREF(value);
    return failed;
}

static int
import_into(PyObject *module, const char *module_name, const char *attribute, const char *bind_as)
{
    PyObject *imported = PyImport_ImportModule(module_name);
    if (imported == NULL) return -1;
    /* A NULL attribute binds the module itself. That is how webbrowser is bound, so its open
       function is looked up at each use, whereas suppress and Path are bound as the objects
       themselves. */
    PyObject *value = attribute ? PyObject_GetAttrString(imported, attribute) : Py_NewRef(imported);
    Py_DECREF(imported);
    if (value == NULL) return -1;
    return add_to_module(module, bind_as, value);
}

static int
floor_exec(PyObject *module)
{
    /* The type must be ready before new_function creates an instance of it, and the interned names
       must exist before anything can call one. */
    if (PyType_Ready(&FloorFunction_Type) < 0 || intern_constants() < 0) return -1;
    if (import_into(module, "contextlib", "suppress", "suppress") < 0 ||
        import_into(module, "webbrowser", NULL, "webbrowser") < 0 ||
        import_into(module, "pathlib", "Path", "Path") < 0) {
        return -1;
    }

    PyObject *namespace = PyDict_New();
    if (namespace == NULL) return -1;
    PyObject *module_name = PyModule_GetNameObject(module);
    /* Set explicitly because type() would otherwise take __module__ from the globals of whichever
       Python frame is running the import. */
    int named = module_name != NULL && PyDict_SetItemString(namespace, "__module__", module_name) == 0;
    Py_XDECREF(module_name);
    /* The chain stops at the first failure with its exception set. A last argument of 1 makes the
       member a property. */
    if (!named ||
        add_member(module, namespace, "__init__", handle_init, 0) < 0 ||
        add_member(module, namespace, "url", handle_url, 1) < 0 ||
        add_member(module, namespace, "owned_by_trader", handle_owned_by_trader, 1) < 0 ||
        add_member(module, namespace, "mark_owned", handle_mark_owned, 0) < 0 ||
        add_member(module, namespace, "is_running", handle_is_running, 1) < 0 ||
        add_member(module, namespace, "start", handle_start, 0) < 0 ||
        add_member(module, namespace, "ensure_running", handle_ensure_running, 0) < 0 ||
        add_member(module, namespace, "publish", handle_publish, 0) < 0 ||
        add_member(module, namespace, "close", handle_close, 0) < 0 ||
        add_member(module, namespace, "_open_browser", handle_open_browser, 0) < 0) {
        Py_DECREF(namespace);
        return -1;
    }
    /* Equivalent to type("DashboardHandle", (), namespace), a class with object as its base.
       type() copies the dictionary, so it can be released right after. */
    PyObject *handle_class = PyObject_CallFunction((PyObject *)&PyType_Type, "s()O", "DashboardHandle", namespace);
    Py_DECREF(namespace);
    /* A failed class creation needs no test of its own, as add_to_module turns NULL into -1. The
       same holds for new_function on the next line. */
    if (add_to_module(module, "DashboardHandle", handle_class) < 0) return -1;
    return add_to_module(module, "start_dashboard", new_function(module, "start_dashboard", floor_start_dashboard));
}

/* The import system runs floor_exec after it has created the module object, so the body receives
   an existing module to fill. */
static PyModuleDef_Slot floor_slots[] = {
    {Py_mod_exec, floor_exec},
    {0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "velmaris_bench_floor",
    .m_doc = "Minimal C implementation of the dashboard handle, the benchmark's floor.",
    .m_size = 0,
    .m_slots = floor_slots,
};

/* Returns the module definition rather than a finished module, as multi-phase initialization
   requires. The real setup happens when the exec slot runs. */
PyMODINIT_FUNC
PyInit_velmaris_bench_floor(void)
{
    return PyModuleDef_Init(&floor_module);
}
