// Module shell of velmaris.dashboard.runtime: the module definition, the load
// state shared by every import in the process, and the module body that
// builds the namespace.
#include <cstdio>
#include <initializer_list>

#include "dashboard/binding.hpp"
#include "dashboard/handle.hpp"

#ifndef VELMARIS_BUILT_FOR_MAJOR
#define VELMARIS_BUILT_FOR_MAJOR 3
#endif
#ifndef VELMARIS_BUILT_FOR_MINOR
#define VELMARIS_BUILT_FOR_MINOR 12
#endif

namespace velmaris {
namespace {

constexpr const char* kSourceFile = "src/dashboard/runtime.cpp";

// --- create step -------------------------------------------------------------

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    ModuleState& state = module_state();
    // -1 is both the error result of PyInterpreterState_GetID and the mark for "no interpreter
    // remembered", so the error must be returned before the value is compared or stored.
    std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter == -1) return nullptr;
    if (state.interpreter_id == -1) {
        state.interpreter_id = interpreter;
    } else if (state.interpreter_id != interpreter) {
        PyErr_SetString(PyExc_ImportError, message::kInterpreterChange);
        return nullptr;
    }
    // Comes after the interpreter check, so a module is not handed to a second interpreter.
    // state.module is set by exec_module, so this branch returns a module that is loaded or still
    // loading, and exec_module then accepts it without running the body again.
    if (state.module) return state.module.new_reference();

    // Names are made in the exec step; the create step uses plain strings.
    Ref spec_name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!spec_name) return nullptr;
    // The module object is named by the spec, while sys.modules and __module__ use the fixed name;
    // the two differ when the module is imported under another name.
    Ref module = Ref::steal(PyModule_NewObject(spec_name.get()));
    if (!module) return nullptr;
    PyObject* namespace_dict = PyModule_GetDict(module.get());
    if (!namespace_dict) return nullptr;
    struct Copy {
        const char* attribute;
        const char* key;
        bool skip_none;
    };
    // Carries over the attributes that the import system would set on a module it created itself.
    // Only __path__ skips None: its mere presence marks a module as a package, and a spec that is
    // no package has None there.
    for (const Copy& copy : {Copy{"loader", "__loader__", false}, Copy{"origin", "__file__", false},
                             Copy{"parent", "__package__", false},
                             Copy{"submodule_search_locations", "__path__", true}}) {
        Ref value = Ref::steal(PyObject_GetAttrString(spec, copy.attribute));
        if (!value) {
            // A spec without the attribute just leaves the key unset; any other error ends the
            // create step.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            continue;
        }
        if (copy.skip_none && value.get() == Py_None) continue;
        if (PyDict_SetItemString(namespace_dict, copy.key, value.get()) < 0) return nullptr;
    }
    return module.release();
}

// --- module body -------------------------------------------------------------

// Binds a name directly in the namespace dictionary.
int bind(Name id, PyObject* value) {
    return PyDict_SetItem(module_state().globals.get(), name(id), value);
}

// The module-table entry under `key`, read straight from sys.modules: no
// attribute of the entry is read and the import machinery is not involved.
// Empty with no error set when there is no entry.
Ref module_table_entry(PyObject* key) {
    // PyDict_GetItemWithError returns a borrowed reference, and null without an error for a
    // missing key. If sys.modules is not an exact dict, its own item lookup is used and the
    // KeyError is cleared, so both paths report absence alike while other errors stay set.
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_CheckExact(modules)) return Ref::borrow(PyDict_GetItemWithError(modules, key));
    Ref found = Ref::steal(PyObject_GetItem(modules, key));
    if (!found && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    return found;
}

// One value of a from-import: the module attribute, else the module-table
// entry "<module __name__>.<name>", else ImportError replacing whatever the
// lookup raised.
Ref import_from(PyObject* module, Name id) {
    // The fallback serves a submodule that is in the table but not yet an attribute of its
    // package, as can happen in circular imports. For module "a" and name "b" it looks up "a.b". A
    // missing or non-string __name__ skips the fallback.
    Ref value = get_attr(module, id);
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        Ref module_name = get_attr(module, Name::__name__);
        Ref full_name = module_name && PyUnicode_Check(module_name.get())
                            ? Ref::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), name(id)))
                            : Ref();
        if (full_name) value = module_table_entry(full_name.get());
    }
    if (!value) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, message::kCannotImport, name(id));
    }
    return value;
}

// The import procedure of the body: the module table first, the import
// system only when the entry is missing or lacks a from-list name.
int run_import(Name module_to_import, Name table_key, std::initializer_list<Name> from_list,
               int level) {
    // Returns 0 after binding, or -1 with an error set. Without from_list the module is bound
    // under module_to_import; otherwise only the listed names are bound, one by one, so those
    // before a failing name stay bound.
    ModuleState& state = module_state();
    Ref module = module_table_entry(name(table_key));
    if (!module && PyErr_Occurred()) return -1;
    if (module) {
        for (Name id : from_list) {
            PyObject* found = nullptr;
            // Gives 1 when found, 0 when missing with no error set, and -1 for any other error.
            // Only presence matters here, so the value is dropped and import_from fetches it
            // again.
            int has = _PyObject_LookupAttr(module.get(), name(id), &found);
            Py_XDECREF(found);
            if (has < 0) return -1;
            if (has == 0) {
                // One missing name is enough to discard the table entry, as the module may be only
                // partly loaded; the import call below can then finish it or load a submodule of
                // that name.
                module.reset();
                break;
            }
        }
    }
    if (!module) {
        Ref locals = Ref::steal(PyDict_New());
        if (!locals) return -1;
        Ref names;
        if (from_list.size() > 0) {
            names = Ref::steal(PyList_New(static_cast<Py_ssize_t>(from_list.size())));
            if (!names) return -1;
            Py_ssize_t index = 0;
            // PyList_SET_ITEM takes over the reference it is given, hence Py_NewRef; without it
            // the list would release a reference held by the name table.
            for (Name id : from_list) PyList_SET_ITEM(names.get(), index++, Py_NewRef(name(id)));
        }
        // Level 0 is absolute; higher levels start from the package recorded in globals. From
        // velmaris.dashboard, level 1 with "server" gives velmaris.dashboard.server, and level 2
        // with "trader" gives velmaris.trader. With an empty from_list, names stays null.
        module = Ref::steal(PyImport_ImportModuleLevelObject(
            name(module_to_import), state.globals.get(), locals.get(), names.get(), level));
        if (!module) return -1;
    }
    if (from_list.size() == 0) return bind(module_to_import, module.get());
    for (Name id : from_list) {
        Ref value = import_from(module.get(), id);
        if (!value || bind(id, value.get()) < 0) return -1;
    }
    return 0;
}

// Values are plain pointers that the caller must keep alive and non-null during the call; the
// dictionary then holds its own references. A repeated key keeps the last value. Failure gives an
// empty Ref.
Ref make_dict(std::initializer_list<std::pair<Name, PyObject*>> items) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return dict;
    for (const auto& [key, value] : items) {
        if (PyDict_SetItem(dict.get(), name(key), value) < 0) return Ref();
    }
    return dict;
}

// type(name, (), namespace)
Ref make_class(Name class_name, PyObject* namespace_dict) {
    // With no bases given, type falls back to object. It also copies the namespace, so later
    // changes to namespace_dict do not reach the class.
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) return bases;
    PyObject* args[] = {name(class_name), bases.get(), namespace_dict};
    return Ref::steal(
        PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), args, 3, nullptr));
}

// Runs after the import of dataclass and after make_constants, as it reads both the global and
// default_port.
int define_options() {
    ModuleState& state = module_state();
    Ref annotations = make_dict({{Name::host, name(Name::ann_str)},
                                 {Name::port, name(Name::ann_int)},
                                 {Name::auto_open, name(Name::ann_bool)},
                                 {Name::log_level, name(Name::ann_str)}});
    if (!annotations) return -1;
    // __module__ is given explicitly because type would otherwise take it from the calling Python
    // frame, which need not belong to this module. The last four entries are the defaults of the
    // annotated fields.
    Ref namespace_dict = make_dict({{Name::__module__, name(Name::module_name)},
                                    {Name::__qualname__, name(Name::DashboardOptions)},
                                    {Name::__annotations__, annotations.get()},
                                    {Name::host, name(Name::default_host)},
                                    {Name::port, state.default_port.get()},
                                    {Name::auto_open, Py_True},
                                    {Name::log_level, name(Name::default_log_level)}});
    if (!namespace_dict) return -1;
    Ref dataclass = global_lookup(state.load_scope(), Name::dataclass);
    if (!dataclass) return -1;
    Ref plain_class = make_class(Name::DashboardOptions, namespace_dict.get());
    if (!plain_class) return -1;
    Ref options = Ref::steal(PyObject_CallOneArg(dataclass.get(), plain_class.get()));
    if (!options) return -1;
    return bind(Name::DashboardOptions, options.get());
}

// state.property must be set before this runs, which populate does ahead of run_body.
int define_handle() {
    ModuleState& state = module_state();
    Ref doc = Ref::steal(PyUnicode_FromString(message::kHandleDoc));
    if (!doc) return -1;
    Ref namespace_dict = make_dict({{Name::__module__, name(Name::module_name)},
                                    {Name::__qualname__, name(Name::DashboardHandle)},
                                    {Name::__doc__, doc.get()}});
    if (!namespace_dict) return -1;
    for (const CallableSpec& member : handle_members()) {
        Ref function = Ref::steal(make_function(member));
        if (!function) return -1;
        Ref value = member.is_property
                        ? Ref::steal(PyObject_CallOneArg(state.property.get(), function.get()))
                        : std::move(function);
        if (!value) return -1;
        // Stores under short_name, so two members sharing one would leave only the later in the
        // class.
        if (PyDict_SetItemString(namespace_dict.get(), member.short_name, value.get()) < 0) {
            return -1;
        }
    }
    Ref handle_class = make_class(Name::DashboardHandle, namespace_dict.get());
    if (!handle_class) return -1;
    return bind(Name::DashboardHandle, handle_class.get());
}

// Binds in order: imports, DashboardOptions, DashboardHandle, start_dashboard, __test__. A failure
// returns at once and leaves earlier bindings in the dictionary.
int run_body() {
    if (run_import(Name::contextlib, Name::contextlib, {Name::suppress}, 0) < 0) return -1;
    if (run_import(Name::webbrowser, Name::webbrowser, {}, 0) < 0) return -1;
    if (run_import(Name::dataclasses, Name::dataclasses, {Name::dataclass}, 0) < 0) return -1;
    if (run_import(Name::pathlib, Name::pathlib, {Name::Path}, 0) < 0) return -1;
    if (run_import(Name::typing, Name::typing,
                   {Name::Optional, Name::Sequence, Name::TYPE_CHECKING}, 0) < 0) {
        return -1;
    }
    if (run_import(Name::server_module, Name::server_module_key, {Name::DashboardServer}, 1) < 0) {
        return -1;
    }
    // Looked up by name in the load's scope, since the import above has just bound it there.
    Ref type_checking = global_lookup(module_state().load_scope(), Name::TYPE_CHECKING);
    if (!type_checking) return -1;
    int checking = truth(type_checking.get());
    if (checking < 0) return -1;
    if (checking &&
        run_import(Name::trader_module, Name::trader_module_key, {Name::Trader}, 2) < 0) {
        return -1;
    }
    if (define_options() < 0 || define_handle() < 0) return -1;
    Ref start = Ref::steal(make_function(start_dashboard_spec()));
    if (!start || bind(Name::start_dashboard, start.get()) < 0) return -1;
    Ref tests = Ref::steal(PyDict_New());
    if (!tests) return -1;
    // doctest reads __test__ for additional examples; an empty dictionary adds none.
    return bind(Name::__test__, tests.get());
}

// --- exec step -----------------------------------------------------------------

int check_interpreter_version() {
    // Py_Version holds major, minor, micro and release bytes from the top down: 0x030C00F0 gives 3
    // after the shift by 24, and 0x0C, that is 12, after the shift by 16.
    const int major = static_cast<int>((Py_Version >> 24) & 0xFF);
    const int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    if (major == VELMARIS_BUILT_FOR_MAJOR && minor == VELMARIS_BUILT_FOR_MINOR) return 0;
    char text[200];
    std::snprintf(text, sizeof text, message::kVersionMismatch, VELMARIS_BUILT_FOR_MAJOR,
                  VELMARIS_BUILT_FOR_MINOR, kModuleName, "does not match", major, minor);
    // Returns 0 once the warning is issued, or -1 when a warning filter turns it into an
    // exception, in which case the load stops. A mismatch alone does not stop it.
    return PyErr_WarnEx(PyExc_RuntimeWarning, text, 1);
}

// Steps after the version check: failures here carry the init traceback entry.
int populate(PyObject* module) {
    ModuleState& state = module_state();
    // Readied first, since run_body creates functions for the handle and for start_dashboard.
    if (ready_function_type() < 0) return -1;
    PyObject* modules = PyImport_GetModuleDict();
    int registered = PyDict_Contains(modules, name(Name::module_name));
    if (registered < 0) return -1;
    // Makes the module reachable under its fixed name even if it was imported under another.
    // dataclass relies on this when it resolves string annotations through the class's __module__.
    if (!registered && PyDict_SetItem(modules, name(Name::module_name), module) < 0) return -1;
    state.property = get_attr(state.builtins.get(), Name::property);
    if (!state.property) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, message::kNotDefined, name(Name::property));
        return -1;
    }
    return run_body();
}

// The order is fixed: populate reads builtins and names, and the traceback entry needs globals, so
// it is added here before exec_module clears the state.
int exec_steps(PyObject* module) {
    ModuleState& state = module_state();
    state.globals = Ref::borrow(PyModule_GetDict(module));
    if (!state.globals) return -1;
    // Whatever the module table holds under "builtins", as it is; a missing
    // entry fails with the lookup's own KeyError.
    Ref builtins_key = Ref::steal(PyUnicode_InternFromString("builtins"));
    if (!builtins_key) return -1;
    state.builtins = Ref::steal(PyObject_GetItem(PyImport_GetModuleDict(), builtins_key.get()));
    if (!state.builtins) return -1;
    if (PyObject_SetAttrString(module, "__builtins__", state.builtins.get()) < 0) return -1;
    if (check_interpreter_version() < 0) return -1;
    if (make_constants() < 0) return -1;
    if (populate(module) < 0) {
        add_traceback_entry(message::kInitTracebackName, kSourceFile, 1, state.globals.get());
        return -1;
    }
    return 0;
}

int exec_module(PyObject* module) {
    ModuleState& state = module_state();
    if (state.module) {
        // Executing the loaded module again succeeds and does nothing; a different module object
        // is refused.
        if (state.module.get() == module) return 0;
        PyErr_SetString(PyExc_RuntimeError, message::kAlreadyImported);
        return -1;
    }
    // Recorded before the steps run, so an import of this module from within its own body gets the
    // same, partly filled module and does not start a second load.
    state.module = Ref::borrow(module);
    if (exec_steps(module) == 0) return 0;
    // A failed load leaves the state ready for the next import to run
    // everything again.
    state.module.reset();
    state.globals.reset();
    state.builtins.reset();
    state.property.reset();
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// m_size is 0 because the state is kept in module_state() and not per module; multi-phase
// initialisation does not accept a negative size.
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

// Only hands over the definition; nothing in the module state is touched until the import system
// runs the create slot.
PyMODINIT_FUNC PyInit_runtime() {
    return PyModuleDef_Init(&velmaris::module_definition);
}
