// The Core type's argument readers (see core_arguments.hpp). Runs only in
// the calls of Python code, with the interpreter lock held.
#include "stream/python/core_arguments.hpp"

#include <iterator>
#include <new>
#include <string>

#include "stream/python/core_store.hpp"

namespace velmaris::stream {
namespace {

// Turns the Python arguments of a Core() call and of start() into plain C++ structs before
// core_new and core_start touch an engine. Both readers first let PyArg_ParseTupleAndKeywords fill
// locals, then check the numbers and copy the strings into out. The number helpers set the
// exception themselves, with the keyword's name in their range errors, so a caller just passes
// false on. A false return can leave out partly filled; core_new and core_start then return
// without using it.
bool read_size(PyObject* value, const char* name, std::size_t& out) {
    Py_ssize_t number = PyLong_AsSsize_t(value);
    // -1 is both the error mark and a value the caller may have given, so the exception state
    // decides. A given -1 passes here and is refused below as "must be positive, not -1".
    if (number == -1 && PyErr_Occurred()) return false;
    if (number < 1) {
        PyErr_Format(PyExc_ValueError, "%s must be positive, not %zd", name, number);
        return false;
    }
    out = static_cast<std::size_t>(number);
    return true;
}

}  // namespace

bool read_core_arguments(PyObject* args, PyObject* kwargs, CoreArguments& out) {
    static const char* keywords[] = {"bot_id",
                                     "version",
                                     "state_fields",
                                     "page",
                                     "page_policy",
                                     "host_alias",
                                     "history_limit",
                                     "history_bytes",
                                     "max_payload_bytes",
                                     "encoder",
                                     "database",
                                     "retention_seconds",
                                     "retention_bytes",
                                     "max_symbols",
                                     nullptr};
    // Null marks a keyword that was not given: the parser leaves the variables of absent keywords
    // untouched, and the checks below rely on that.
    const char* bot_id = nullptr;
    const char* version = nullptr;
    const char* state_fields = nullptr;
    Py_ssize_t state_fields_size = 0;
    const char* page = nullptr;
    Py_ssize_t page_size = 0;
    const char* policy = nullptr;
    const char* alias = nullptr;
    PyObject* history_limit = nullptr;
    PyObject* history_bytes = nullptr;
    PyObject* max_payload = nullptr;
    PyObject* encoder = nullptr;
    // None rather than null, because read_store_settings compares it with None and otherwise takes
    // it for a path.
    PyObject* database = Py_None;
    PyObject* retention_seconds = nullptr;
    PyObject* retention_bytes = nullptr;
    PyObject* max_symbols = nullptr;
    // The format, the keywords and the pointers must keep one order. The # codes store a
    // Py_ssize_t length next to the pointer, and the pointers reach into the argument objects, so
    // they hold only during this call.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$sss#y#ssOOOOOOOO:Core",
                                     const_cast<char**>(keywords), &bot_id, &version, &state_fields,
                                     &state_fields_size, &page, &page_size, &policy, &alias,
                                     &history_limit, &history_bytes, &max_payload, &encoder,
                                     &database, &retention_seconds, &retention_bytes, &max_symbols))
        return false;
    // Keyword-only arguments are optional to the parser: the first ten are required.
    const void* required[] = {bot_id, version,       state_fields,  page,        policy,
                              alias,  history_limit, history_bytes, max_payload, encoder};
    // The index serves both arrays, so required must follow the order of keywords: without
    // history_limit, i stops at 6 and keywords[6] names it. An empty string is not null and so
    // counts as given.
    for (std::size_t i = 0; i < std::size(required); ++i)
        if (required[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "Core() missing required keyword argument '%s'",
                         keywords[i]);
            return false;
        }
    // Checked at construction, since publish calls the encoder only for payloads the native
    // encoder leaves, which may come late in a run.
    if (!PyCallable_Check(encoder)) {
        PyErr_Format(PyExc_TypeError, "encoder must be callable, not %.100s",
                     Py_TYPE(encoder)->tp_name);
        return false;
    }
    Identity& identity = out.identity;
    // The chain stops at the first failure, so the exception set there is the one Python sees.
    if (!read_size(history_limit, "history_limit", identity.history_events) ||
        !read_size(history_bytes, "history_bytes", identity.history_bytes) ||
        !read_size(max_payload, "max_payload_bytes", identity.max_payload_bytes) ||
        !read_store_settings(database, retention_seconds, retention_bytes, out.store))
        return false;
    // Optional: the summary's own default without it.
    if (max_symbols != nullptr &&
        !read_size(max_symbols, "max_symbols", identity.summary.max_symbols))
        return false;
    // Runs whether max_symbols was given or left at its default; the limit itself is accepted.
    if (identity.summary.max_symbols > kMaxSymbolsLimit) {
        PyErr_Format(PyExc_ValueError, "max_symbols must be at most %zu, not %zu", kMaxSymbolsLimit,
                     identity.summary.max_symbols);
        return false;
    }
    // Copying the strings can throw, and a C++ exception must not travel through the interpreter's
    // C frames, so it becomes a MemoryError.
    try {
        identity.bot_id = bot_id;
        identity.version = version;
        // Copied by length, which keeps a NUL inside it; the plain "s" arguments need no length
        // because the parser refuses a NUL in them.
        identity.state_fields.assign(state_fields, static_cast<std::size_t>(state_fields_size));
        identity.page = make_bytes(std::string(page, static_cast<std::size_t>(page_size)));
        identity.page_policy = policy;
        identity.host_alias = alias;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    // No reference is taken here: core_new adds its own once the engine stands, and the call's
    // arguments keep the encoder alive until then.
    out.encoder = encoder;
    return true;
}

// Shared by start() and the heartbeat setter. The value lands in out before it is checked, so out
// means nothing after a false return; core_set_heartbeat reads into a local for this and passes it
// on only on success.
bool read_seconds(PyObject* value, const char* name, double& out) {
    out = PyFloat_AsDouble(value);
    if (out == -1.0 && PyErr_Occurred()) return false;
    // The negated comparison also refuses NaN, for which out > 0 is false. Infinity fails the
    // upper bound, while exactly 1e6 passes.
    if (!(out > 0) || out > 1e6) {
        PyErr_Format(PyExc_ValueError, "%s must be a positive number of seconds", name);
        return false;
    }
    return true;
}

bool read_start_arguments(PyObject* args, PyObject* kwargs, StartArguments& out) {
    static const char* keywords[] = {
        "fd",           "loopback_only", "token",     "log_level",       "header_timeout",
        "idle_timeout", "stall_timeout", "heartbeat", "max_connections", "queue_events",
        "queue_bytes",  nullptr};
    // An int because the parser's "p" code writes one; it becomes a bool below.
    int loopback_only = 1;
    const char* token = "";
    int log_level = 30;
    // Left unset on purpose: the format has no "|", so the parser fails unless all of them are
    // given, and they are read only after it succeeds.
    PyObject *header_timeout, *idle_timeout, *stall_timeout, *heartbeat, *max_connections,
        *queue_events, *queue_bytes;
    // Only fd may be positional; what follows "$" must be named. fd goes straight into out, but a
    // later failure here keeps core_start from handing it to the engine.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i$psiOOOOOOO:start",
                                     const_cast<char**>(keywords), &out.fd, &loopback_only, &token,
                                     &log_level, &header_timeout, &idle_timeout, &stall_timeout,
                                     &heartbeat, &max_connections, &queue_events, &queue_bytes))
        return false;
    RunSettings& settings = out.settings;
    settings.loopback_only = loopback_only != 0;
    settings.log_level = log_level;
    // heartbeat goes beside the settings, not into them: core_start gives it to set_heartbeat
    // before starting, the same call the Python property uses while the core lives.
    if (!read_seconds(header_timeout, "header_timeout", settings.header_timeout) ||
        !read_seconds(idle_timeout, "idle_timeout", settings.idle_timeout) ||
        !read_seconds(stall_timeout, "stall_timeout", settings.stall_timeout) ||
        !read_seconds(heartbeat, "heartbeat", out.heartbeat) ||
        !read_size(max_connections, "max_connections", settings.max_connections) ||
        !read_size(queue_events, "queue_events", settings.queue_events) ||
        !read_size(queue_bytes, "queue_bytes", settings.queue_bytes))
        return false;
    try {
        settings.token = token;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

}  // namespace velmaris::stream
