// Module shell of velmaris.dashboard.runtime: the module definition, the load
// state shared by every import in the process, and the module body that
// builds the namespace.
#include <cstddef>
#include <span>
#include <utility>

#include "core/immortal.hpp"
#include "core/module_shell.hpp"
#include "dashboard/callables.hpp"
#include "dashboard/constants.hpp"
#include "dashboard/messages.hpp"
#include "function/function.hpp"
#include "function/traceback.hpp"

#ifndef VELMARIS_BUILT_FOR_MAJOR
// Builds the module's Python namespace at import. PyInit_runtime hands the definition to the
// import system, which runs create_module and then exec_module; the latter passes load_module on
// as the callback that does the work. load_module runs prepare_load for the globals, builtins and
// constants, then build_namespace, which ends in run_body. The steps share g_loading, so
// prepare_load has to fill it before any helper reads it. A failing step returns -1, and
// load_module then empties g_loading.
#define VELMARIS_BUILT_FOR_MAJOR 3
#endif
#ifndef VELMARIS_BUILT_FOR_MINOR
#define VELMARIS_BUILT_FOR_MINOR 12
#endif

namespace velmaris {
namespace {

constexpr const char* kSourceFile = "src/dashboard/module.cpp";

// The remembered interpreter and module, for the whole process.
constinit Immortal<LoadState> g_load_state;

// What the load in progress works with. Functions keep their own namespace
// and builtins (Scope), so all of this is dropped when a load fails.
struct LoadInProgress {
    Ref globals;   // the module's namespace dictionary
    Ref builtins;  // the module table's "builtins" entry
    Ref property;  // builtins.property, taken before the body runs

    // Read from the current references at each call, so it is of use only after prepare_load has
    // set both globals and builtins.
    Scope scope() const noexcept { return {globals.get(), builtins.get()}; }
};
// constinit rules out a start-up initialiser, so the object is ready before the entry point can
// run. A successful load leaves its references in place; load_module drops them on failure.
constinit Immortal<LoadInProgress> g_loading;

LoadInProgress& loading() noexcept {
    return g_loading.value;
}

// --- module body -------------------------------------------------------------

// Every binding of the body is a direct store into the namespace dictionary.
int store_global(Name id, PyObject* value) {
    // The dictionary takes its own references, so the caller still owns value afterwards.
    return PyDict_SetItem(loading().globals.get(), name(id), value);
}

// Common tail of import_module and import_names: turns names into their string objects and adds
// the load's globals and the message text.
int run_import_step(Name module_to_import, Name table_key, std::span<PyObject* const> from_list,
                    int level) {
    return run_import(loading().globals.get(), {.name = name(module_to_import),
                                                .table_key = name(table_key),
                                                .from_list = from_list,
                                                .level = level,
                                                .cannot_import = message::kCannotImport});
}

// import <module>
int import_module(Name module) {
    // The name doubles as the table key, which fits an absolute top-level module such as
    // webbrowser; the empty list means that the module itself is wanted.
    return run_import_step(module, module, {}, 0);
}

// from <module> import <names...>, the module found under `table_key` first.
template <std::size_t N>
int import_names(Name module, Name table_key, const Name (&from_list)[N], int level) {
    // N is deduced from the braced list: {Optional, Sequence, TYPE_CHECKING} gives 3. The span
    // made from this array points into the current stack frame, which lasts until the call below
    // returns.
    PyObject* names[N];
    for (std::size_t i = 0; i < N; ++i) names[i] = name(from_list[i]);
    return run_import_step(module, table_key, names, level);
}

// Makes a plain class from a hand-built namespace, then calls dataclass on it as the decorator
// syntax would. It needs the constants and the dataclass global, and binds the result only after
// every step has succeeded.
int define_options() {
    const Constants& c = constants();
    // dataclass takes its fields in the order of this dictionary, so host, port, auto_open,
    // log_level is also the positional order of the generated __init__. Moving an entry changes
    // that signature.
    Ref annotations = make_dict({{name(Name::host), name(Name::ann_str)},
                                 {name(Name::port), name(Name::ann_int)},
                                 {name(Name::auto_open), name(Name::ann_bool)},
                                 {name(Name::log_level), name(Name::ann_str)}});
    if (!annotations) return -1;
    // A field's default is the class attribute of the same name, so dropping one of the last four
    // entries makes that field required.
    Ref namespace_dict = make_dict({{name(Name::__module__), name(Name::module_name)},
                                    {name(Name::__qualname__), name(Name::DashboardOptions)},
                                    {name(Name::__annotations__), annotations.get()},
                                    {name(Name::host), c.default_host.get()},
                                    {name(Name::port), c.default_port.get()},
                                    {name(Name::auto_open), Py_True},
                                    {name(Name::log_level), c.default_log_level.get()}});
    if (!namespace_dict) return -1;
    Ref dataclass = global_lookup(loading().scope(), name(Name::dataclass));
    if (!dataclass) return -1;
    Ref plain_class = make_class(name(Name::DashboardOptions), namespace_dict.get());
    if (!plain_class) return -1;
    Ref options = Ref::steal(PyObject_CallOneArg(dataclass.get(), plain_class.get()));
    if (!options) return -1;
    return store_global(Name::DashboardOptions, options.get());
}

// Creates one function per member against the load's scope, collects them in a dictionary and
// makes the class from it in one call, so a failure part-way binds no half-filled class.
int define_handle() {
    Ref doc = Ref::steal(PyUnicode_FromString(doc::kDashboardHandle));
    if (!doc) return -1;
    Ref namespace_dict = make_dict({{name(Name::__module__), name(Name::module_name)},
                                    {name(Name::__qualname__), name(Name::DashboardHandle)},
                                    {name(Name::__doc__), doc.get()}});
    if (!namespace_dict) return -1;
    for (const ClassMember& member : handle_members()) {
        Ref function =
            Ref::steal(make_function(member.callable, loading().scope(), name(Name::module_name)));
        if (!function) return -1;
        // A property is called with the getter alone, which gives an attribute without a setter.
        // In the other case the reference moves into value and function is left empty.
        Ref value = member.is_property
                        ? Ref::steal(PyObject_CallOneArg(loading().property.get(), function.get()))
                        : std::move(function);
        if (!value) return -1;
        if (PyDict_SetItemString(namespace_dict.get(), member.callable.short_name, value.get()) <
            0) {
            return -1;
        }
    }
    Ref handle_class = make_class(name(Name::DashboardHandle), namespace_dict.get());
    if (!handle_class) return -1;
    return store_global(Name::DashboardHandle, handle_class.get());
}

// Order matters here: dataclass must be bound before define_options looks it up, and TYPE_CHECKING
// before it is tested. The first failure ends the body.
int run_body() {
    if (import_names(Name::contextlib, Name::contextlib, {Name::suppress}, 0) < 0) return -1;
    if (import_module(Name::webbrowser) < 0) return -1;
    if (import_names(Name::dataclasses, Name::dataclasses, {Name::dataclass}, 0) < 0) return -1;
    if (import_names(Name::pathlib, Name::pathlib, {Name::Path}, 0) < 0) return -1;
    if (import_names(Name::typing, Name::typing,
                     {Name::Optional, Name::Sequence, Name::TYPE_CHECKING}, 0) < 0) {
        return -1;
    }
    // Level 1 means the module's own package, so "server" pairs with the key
    // velmaris.dashboard.server. The Trader import below uses level 2, one package higher, and
    // pairs with velmaris.trader.
    if (import_names(Name::server_module, Name::server_module_key, {Name::DashboardServer}, 1) <
        0) {
        return -1;
    }
    Ref type_checking = global_lookup(loading().scope(), name(Name::TYPE_CHECKING));
    if (!type_checking) return -1;
    // A negative result is an error and must be ruled out first, since it would also count as true
    // in the condition below. typing.TYPE_CHECKING is False at run time, which normally skips the
    // Trader import.
    int checking = truth(type_checking.get());
    if (checking < 0) return -1;
    if (checking &&
        import_names(Name::trader_module, Name::trader_module_key, {Name::Trader}, 2) < 0) {
        return -1;
    }
    if (define_options() < 0 || define_handle() < 0) return -1;
    Ref start = Ref::steal(
        make_function(start_dashboard_callable(), loading().scope(), name(Name::module_name)));
    if (!start || store_global(Name::start_dashboard, start.get()) < 0) return -1;
    Ref tests = Ref::steal(PyDict_New());
    if (!tests) return -1;
    return store_global(Name::__test__, tests.get());
}

// --- exec step -----------------------------------------------------------------

// Exec steps 3 to 7: the namespace, builtins, the version check and the
// constants. Failures here carry no traceback entry.
int prepare_load(PyObject* module) {
    LoadInProgress& load = loading();
    // PyModule_GetDict returns a borrowed reference, hence borrow; steal would give away a
    // reference that the module owns.
    load.globals = Ref::borrow(PyModule_GetDict(module));
    if (!load.globals) return -1;
    // Whatever the module table holds under "builtins", as it is; a missing
    // entry fails with the lookup's own KeyError.
    Ref builtins_key = Ref::steal(PyUnicode_InternFromString("builtins"));
    if (!builtins_key) return -1;
    load.builtins = module_table_item(builtins_key.get());
    if (!load.builtins) return -1;
    if (PyObject_SetAttrString(module, "__builtins__", load.builtins.get()) < 0) return -1;
    if (warn_on_version_mismatch(VELMARIS_BUILT_FOR_MAJOR, VELMARIS_BUILT_FOR_MINOR, kModuleName,
                                 message::kVersionMismatch) < 0) {
        return -1;
    }
    return make_constants();
}

// Exec steps 8 to 11: the function type, the module-table entry, property and
// the module body.
int build_namespace(PyObject* module) {
    LoadInProgress& load = loading();
    if (ready_function_type(VELMARIS_MODULE_NAME ".function", doc::kFunctionType) < 0) return -1;
    PyObject* modules = PyImport_GetModuleDict();
    int registered = PyDict_Contains(modules, name(Name::module_name));
    if (registered < 0) return -1;
    // An existing entry is left alone. The entry must be there before run_body: with string
    // annotations, dataclass looks up the class's __module__ in sys.modules, and define_options
    // sets that to this fixed name.
    if (!registered && PyDict_SetItem(modules, name(Name::module_name), module) < 0) return -1;
    load.property = get_attr(load.builtins.get(), Name::property);
    if (!load.property) {
        // Only a missing attribute becomes a NameError, the error Python gives for an unknown
        // name; anything else the lookup raised passes through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, message::kNotDefined, name(Name::property));
        return -1;
    }
    return run_body();
}

int load_module(PyObject* module) {
    LoadInProgress& load = loading();
    int status = prepare_load(module);
    if (status == 0 && build_namespace(module) < 0) {
        // Reached only when prepare_load succeeded, so globals is set; the entry has to be added
        // before the reset below clears it.
        add_traceback_entry(message::kInitTracebackName, kSourceFile, 1, load.globals.get());
        status = -1;
    }
    if (status < 0) {
        load.globals.reset();
        load.builtins.reset();
        load.property.reset();
    }
    return status;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    return create_module_once(g_load_state.value, spec, message::kInterpreterChange);
}

int exec_module(PyObject* module) {
    return exec_module_once(g_load_state.value, module, load_module, message::kAlreadyImported);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// No per-module state is requested, because the state lives in g_load_state and g_loading for the
// whole process.
PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "runtime",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace velmaris

// Returns the definition instead of a finished module, which selects multi-phase initialisation:
// the create and exec slots run later. The part after PyInit_ must match the last part of the
// import name.
PyMODINIT_FUNC PyInit_runtime() {
    return PyModuleDef_Init(&velmaris::module_definition);
}
