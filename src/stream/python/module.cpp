// velmaris.dashboard._stream: the dashboard server's native streaming core.
//
// The module's types are registered in the exec step; each type lives in its
// own source file of this folder.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <sqlite3.h>

#include <new>
#include <optional>
#include <string_view>

#include "core/deferred_signals.hpp"
#include "core/json_encoder.hpp"
#include "core/ref.hpp"
#include "stream/http/openapi.hpp"
#include "stream/python/aggregator_type.hpp"
#include "stream/python/core_type.hpp"
#include "stream/python/store_type.hpp"
#include "stream/session/row_catalog.hpp"

namespace {

// Defines an extension module with multi-phase initialisation: the init function hands over a
// static definition, and the import machinery then creates the module and runs the exec slot,
// which adds a constant and the types. The functions in the table are thin wrappers that call into
// the native core and copy its text into new Python objects. Those defined here turn a C++
// allocation failure into a MemoryError, since no C++ exception may cross into the interpreter.
constexpr const char* kModuleDoc =
    "Native core of the velmaris dashboard server: the parts of serving that run "
    "without the interpreter lock, and the deferral of signal handlers over its "
    "start and stop.";

// The native encoder on its own, for checking it against the general one.
PyObject* plain_json(PyObject*, PyObject* payload) {
    // The encoder belongs to the calling thread and is reused between calls, so the text it
    // returns has to be copied out before this function is done with it.
    velmaris::json::PlainEncoder& plain = velmaris::json::PlainEncoder::for_this_thread();
    velmaris::Ref json;
    try {
        const std::optional<std::string_view> written =
            plain.encode(payload, static_cast<std::size_t>(PY_SSIZE_T_MAX));
        if (written)
            json = velmaris::Ref::steal(PyBytes_FromStringAndSize(
                written->data(), static_cast<Py_ssize_t>(written->size())));
        // Comes after the copy into the bytes object, because written only views text it does not
        // own. From here on only whether it holds a value is looked at.
        plain.shrink_if_large();
        // Tells a payload the encoder declined, which gives None, from a bytes object that could
        // not be created: the latter leaves json empty, so the release below returns nullptr with
        // the exception set.
        if (!written) Py_RETURN_NONE;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return json.release();
}

// The declared rows as JSON text, for the documentation and its tests.
PyObject* row_tables(PyObject*, PyObject*) {
    std::string json;
    try {
        velmaris::stream::row_catalog::append_json(json);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return PyUnicode_FromStringAndSize(json.data(), static_cast<Py_ssize_t>(json.size()));
}

// The OpenAPI document /api/openapi.json serves, for docs/openapi.json.
PyObject* openapi_document(PyObject*, PyObject*) {
    // A pointer, so that the reference obtained inside the try block can still be used after it.
    const velmaris::stream::Bytes* document = nullptr;
    try {
        document = &velmaris::stream::openapi_document();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return PyUnicode_FromStringAndSize((*document)->data(),
                                       static_cast<Py_ssize_t>((*document)->size()));
}

// Each entry's flag must match its function's signature. store_rows takes an argument array and a
// count, so it is cast by way of a plain function pointer type. The all-null entry ends the table.
PyMethodDef module_functions[] = {
    {"openapi_document", openapi_document, METH_NOARGS,
     "openapi_document() -> str\n\nThe OpenAPI 3.1 document of the dashboard's endpoints, as "
     "GET /api/openapi.json serves it."},
    {"row_tables", row_tables, METH_NOARGS,
     "row_tables() -> str\n\nThe declarations of the session's rows as JSON: each row's "
     "fields with their type, places, unit and documentation."},
    {"plain_json", plain_json, METH_O,
     "plain_json(payload) -> bytes | None\n\nThe JSON Core.publish() writes natively for "
     "payload, or None where it leaves payload to its encoder."},
    {"store_rows",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(velmaris::stream::store_rows)),
     METH_FASTCALL,
     "store_rows(path, rows=None, /) -> dict\n\nWrites one batch of summary rows (a dict of "
     "lists of row dicts, by table) into the session database at path, and returns everything "
     "read back from it. For tests."},
    {"defer_signals", velmaris::signals::defer_signals, METH_NOARGS,
     "defer_signals() -> None\n\nHolds back the interpreter's signal handlers until the matching "
     "resume_signals() (in the main thread; calls nest)."},
    {"resume_signals", velmaris::signals::resume_signals, METH_NOARGS,
     "resume_signals() -> None\n\nPuts the handlers back and runs those of the signals that came "
     "meanwhile."},
    {"reset_deferred_signals_after_fork", velmaris::signals::reset_deferred_signals_after_fork,
     METH_NOARGS,
     "reset_deferred_signals_after_fork() -> None\n\nIn a forked child, puts back handlers the "
     "parent held back, running none."},
    {nullptr, nullptr, 0, nullptr},
};

// Runs once for each module object created. The first step that fails returns -1, and the import
// then raises the exception that step set.
int exec_module(PyObject* module) {
    // Which SQLite the module runs with: the system's or the one compiled in.
    if (PyModule_AddStringConstant(module, "sqlite_version", sqlite3_libversion()) < 0) return -1;
    if (velmaris::stream::add_core_type(module) < 0) return -1;
    return velmaris::stream::add_aggregator_type(module);
}

// The second slot lets subinterpreters that each have their own lock import the module, so the
// interpreter lock does not protect state shared across the process.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

// The 0 is the size of the per-module state: there is none, and multi-phase initialisation does
// not accept a negative size.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "velmaris.dashboard._stream",
    kModuleDoc,
    0,
    module_functions,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__stream() {
    return PyModuleDef_Init(&module_definition);
}
