// Load-time helpers shared by hand-written modules.
#include "core/module_shell.hpp"

#include <cstdio>

namespace velmaris {

Ref global_lookup(Scope scope, PyObject* key) {
    if (scope.globals) {
        // The dictionary returns a borrowed reference, so the Ref has to add its own. Null can
        // mean either a missing key or a failed lookup; only the error indicator tells them apart.
        if (PyObject* found = PyDict_GetItemWithError(scope.globals, key))
            return Ref::borrow(found);
        if (PyErr_Occurred()) return Ref();
    }
    if (scope.builtins) {
        Ref builtin = Ref::steal(PyObject_GetAttr(scope.builtins, key));
        // Returns both a hit and any failure other than AttributeError, so an unrelated error is
        // not disguised as a NameError.
        if (builtin || !PyErr_ExceptionMatches(PyExc_AttributeError)) return builtin;
        PyErr_Clear();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    return Ref();
}

// An empty result is ambiguous: callers must check PyErr_Occurred to tell a missing entry from a
// failed lookup. A table that is not exactly a dict goes through PyObject_GetItem, so its own item
// lookup is honoured, and its KeyError is cleared to match the dict case.
Ref module_table_entry(PyObject* key) {
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_CheckExact(modules)) return Ref::borrow(PyDict_GetItemWithError(modules, key));
    Ref found = Ref::steal(PyObject_GetItem(modules, key));
    if (!found && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    return found;
}

Ref module_table_item(PyObject* key) {
    return Ref::steal(PyObject_GetItem(PyImport_GetModuleDict(), key));
}

namespace {

// One value of a from-import: the module attribute, else the module-table
// entry "<module __name__>.<name>", else ImportError replacing whatever the
// lookup raised.
Ref import_from(PyObject* module, PyObject* attribute, const char* cannot_import) {
    Ref value = Ref::steal(PyObject_GetAttr(module, attribute));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        // During a circular import a submodule can be in the module table before it is set on its
        // package. For module "pkg" and attribute "sub" the fallback looks up "pkg.sub". A missing
        // or non-string __name__ skips it and ends in the ImportError.
        Ref module_name = Ref::steal(PyObject_GetAttrString(module, "__name__"));
        Ref full_name =
            module_name && PyUnicode_Check(module_name.get())
                ? Ref::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), attribute))
                : Ref();
        if (full_name) value = module_table_entry(full_name.get());
    }
    if (!value) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, cannot_import, attribute);
    }
    return value;
}

// The table entry, kept only if it has every from-list name; 0 or -1.
int keep_if_complete(Ref& module, std::span<PyObject* const> from_list) {
    // Both outcomes without an error return 0; the caller sees an incomplete entry by module
    // having become empty. The values found are dropped at once, since only their presence matters
    // here, and an empty list keeps the entry.
    for (PyObject* attribute : from_list) {
        PyObject* found = nullptr;
        int has = _PyObject_LookupAttr(module.get(), attribute, &found);
        Py_XDECREF(found);
        if (has < 0) return -1;
        if (has == 0) {
            module.reset();
            return 0;
        }
    }
    return 0;
}

}  // namespace

int run_import(PyObject* globals, const ImportStep& step) {
    Ref module = module_table_entry(step.table_key);
    if (!module && PyErr_Occurred()) return -1;
    if (module && keep_if_complete(module, step.from_list) < 0) return -1;
    if (!module) {
        Ref locals = Ref::steal(PyDict_New());
        if (!locals) return -1;
        // Stays null for a plain import, which tells the import system that there is no from-list.
        Ref names;
        if (!step.from_list.empty()) {
            names = Ref::steal(PyList_New(static_cast<Py_ssize_t>(step.from_list.size())));
            if (!names) return -1;
            Py_ssize_t index = 0;
            for (PyObject* attribute : step.from_list) {
                // PyList_SET_ITEM takes over the reference it is given, while the from-list only
                // lends its names, so each one needs a new reference.
                PyList_SET_ITEM(names.get(), index++, Py_NewRef(attribute));
            }
        }
        module = Ref::steal(PyImport_ImportModuleLevelObject(step.name, globals, locals.get(),
                                                             names.get(), step.level));
        if (!module) return -1;
    }
    if (step.from_list.empty()) return PyDict_SetItem(globals, step.name, module.get());
    // Names are bound one by one, so a failure partway leaves the earlier ones in globals.
    for (PyObject* attribute : step.from_list) {
        Ref value = import_from(module.get(), attribute, step.cannot_import);
        if (!value || PyDict_SetItem(globals, attribute, value.get()) < 0) return -1;
    }
    return 0;
}

// The dictionary takes its own references and the caller keeps its own. A repeated key keeps its
// first position but ends with the last value.
Ref make_dict(std::initializer_list<std::pair<PyObject*, PyObject*>> items) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return dict;
    for (const auto& [key, value] : items) {
        if (PyDict_SetItem(dict.get(), key, value) < 0) return Ref();
    }
    return dict;
}

Ref make_class(PyObject* class_name, PyObject* namespace_dict) {
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) return bases;
    // The array only borrows its three objects; bases stays alive until the call returns.
    PyObject* args[] = {class_name, bases.get(), namespace_dict};
    return Ref::steal(
        PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), args, 3, nullptr));
}

// Returns a reference the caller owns, or null with an error set. A new module is not remembered
// here; exec_module_once does that, so the two steps must share the same state.
PyObject* create_module_once(LoadState& state, PyObject* spec, const char* interpreter_change) {
    std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter == -1) return nullptr;
    // -1 means no interpreter has been recorded yet. Once recorded, the identifier stays even if
    // creating or loading the module then fails.
    if (state.interpreter_id == -1) {
        state.interpreter_id = interpreter;
    } else if (state.interpreter_id != interpreter) {
        PyErr_SetString(PyExc_ImportError, interpreter_change);
        return nullptr;
    }
    if (state.module) return state.module.new_reference();

    Ref spec_name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!spec_name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(spec_name.get()));
    if (!module) return nullptr;
    PyObject* namespace_dict = PyModule_GetDict(module.get());
    if (!namespace_dict) return nullptr;
    struct Copy {
        const char* attribute;
        const char* key;
        bool skip_none;
    };
    // An attribute the specification lacks is skipped, while any other error aborts. None is
    // copied as it is, except for the search locations: a module with __path__ counts as a
    // package, so a plain module must not get one.
    for (const Copy& copy : {Copy{"loader", "__loader__", false}, Copy{"origin", "__file__", false},
                             Copy{"parent", "__package__", false},
                             Copy{"submodule_search_locations", "__path__", true}}) {
        Ref value = Ref::steal(PyObject_GetAttrString(spec, copy.attribute));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            continue;
        }
        if (copy.skip_none && value.get() == Py_None) continue;
        if (PyDict_SetItemString(namespace_dict, copy.key, value.get()) < 0) return nullptr;
    }
    return module.release();
}

int exec_module_once(LoadState& state, PyObject* module, int (*load)(PyObject* module),
                     const char* already_imported) {
    if (state.module) {
        if (state.module.get() == module) return 0;
        PyErr_SetString(PyExc_RuntimeError, already_imported);
        return -1;
    }
    // Remembered before load runs, so an import of the same module from within its own body gets
    // this module back instead of starting a second load.
    state.module = Ref::borrow(module);
    if (load(module) == 0) return 0;
    // A failed load leaves the state ready for the next import to run
    // everything again.
    state.module.reset();
    return -1;
}

int warn_on_version_mismatch(int built_major, int built_minor, const char* module_name,
                             const char* format) {
    // Py_Version packs the major version in the top byte and the minor in the next: 0x030C01F0
    // gives 3 and 12. The lower bytes are ignored, so micro releases do not warn.
    const int major = static_cast<int>((Py_Version >> 24) & 0xFF);
    const int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    if (major == built_major && minor == built_minor) return 0;
    char text[200];
    // The format must take two ints, two strings and two ints, in that order. Longer text is cut
    // to fit the buffer.
    std::snprintf(text, sizeof text, format, built_major, built_minor, module_name,
                  "does not match", major, minor);
    // Gives -1 when warning filters turn the warning into an exception, so callers must treat the
    // result as a possible failure.
    return PyErr_WarnEx(PyExc_RuntimeWarning, text, 1);
}

}  // namespace velmaris
