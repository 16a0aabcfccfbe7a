// The parts of a hand-written module's load that do not depend on what the
// module defines: the load state (one interpreter, one module per process),
// the create and exec step skeletons, the module table, the body's import
// procedure, class creation and global lookup.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>

#include "core/ref.hpp"

namespace velmaris {

// Where a function finds its global names: a namespace dictionary and the
// builtins object of the load that made it. Either may be null (a function
// the garbage collector cleared): the lookup then skips it.
struct Scope {
    PyObject* globals = nullptr;
    PyObject* builtins = nullptr;
};

// The namespace, then the builtins (as an attribute), else NameError.
Ref global_lookup(Scope scope, PyObject* key);

// The module-table entry under `key`, read straight from sys.modules: no
// attribute of the entry is read and the import machinery is not involved.
// Empty with no error set when there is no entry.
Ref module_table_entry(PyObject* key);
// The same, but a missing entry raises the table's own KeyError.
Ref module_table_item(PyObject* key);

// One import of a module body, stored straight into `globals`.
struct ImportStep {
    PyObject* name;                        // passed to the import system
    PyObject* table_key;                   // looked up first in the module table
    std::span<PyObject* const> from_list;  // empty: a plain import binding `name`
    int level;
    const char* cannot_import;  // ImportError format for a missing name, "%S"
};
// The module table first; the import system only when the entry is missing
// or lacks a from-list name. 0 or -1.
int run_import(PyObject* globals, const ImportStep& step);

// A new dictionary holding `items`, in order.
Ref make_dict(std::initializer_list<std::pair<PyObject*, PyObject*>> items);
// type(name, (), namespace)
Ref make_class(PyObject* class_name, PyObject* namespace_dict);

// Process-wide load state of a module that admits one interpreter and is
// loaded once.
struct LoadState {
    std::int64_t interpreter_id = -1;
    Ref module;  // the remembered module
};

// Create step: refuses a second interpreter (ImportError `interpreter_change`),
// hands back the remembered module, or makes a new module named by the
// specification with its loader, origin, parent and search locations copied.
PyObject* create_module_once(LoadState& state, PyObject* spec, const char* interpreter_change);

// Exec step: the remembered module succeeds at once, another module is
// refused (RuntimeError `already_imported`); otherwise the module is
// remembered and `load` runs. A failed load forgets the module again.
int exec_module_once(LoadState& state, PyObject* module, int (*load)(PyObject* module),
                     const char* already_imported);

// RuntimeWarning `format` (filled with the built-for version, the module name,
// "does not match" and the running version) when the running interpreter's
// major and minor version differ from the built-for ones; 0 or -1.
int warn_on_version_mismatch(int built_major, int built_minor, const char* module_name,
                             const char* format);

}  // namespace velmaris
