/*
 * Builds a code object that describes a callable's signature. PyCode_NewEmpty supplies the file,
 * name and first line; the counts, variable names, flags and qualified name are gathered in a dict
 * and passed as keywords to that object's replace method, which returns the changed copy. An empty
 * Ref means an exception is set.
 */
#include "function/code.hpp"

#include <utility>

namespace velmaris {

Ref make_code(const CallableSpec& spec, PyObject* parameter_names) {
    const int count = static_cast<int>(spec.parameters.size());
    const int local_count = count + static_cast<int>(spec.extra_locals.size());
    Ref empty = Ref::steal(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(spec.source_file, spec.short_name, spec.first_line)));
    if (!empty) return empty;
    Ref varnames = Ref::steal(PyTuple_New(local_count));
    if (!varnames) return varnames;
    for (int i = 0; i < count; ++i) {
        // PyTuple_SET_ITEM takes over a reference, so the borrowed name needs a new one.
        PyTuple_SET_ITEM(varnames.get(), i, Py_NewRef(PyTuple_GET_ITEM(parameter_names, i)));
    }
    // Locals follow the parameters, the order code objects expect in co_varnames.
    for (int i = 0; i < static_cast<int>(spec.extra_locals.size()); ++i) {
        PyObject* local = PyUnicode_InternFromString(spec.extra_locals[i]);
        if (!local) return Ref();
        PyTuple_SET_ITEM(varnames.get(), count + i, local);
    }
    Ref qualname = Ref::steal(PyUnicode_FromString(spec.qualname));
    // For start_dashboard, five parameters with one positional and one extra local give
    // co_argcount 1, co_kwonlyargcount 4 and co_nlocals 6.
    Ref argcount = Ref::steal(PyLong_FromLong(spec.positional));
    Ref kwonlycount = Ref::steal(PyLong_FromLong(count - spec.positional));
    Ref nlocals = Ref::steal(PyLong_FromLong(local_count));
    Ref flags = Ref::steal(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS));
    Ref changes = Ref::steal(PyDict_New());
    if (!qualname || !argcount || !kwonlycount || !nlocals || !flags || !changes) return Ref();
    const std::pair<const char*, PyObject*> items[] = {
        {"co_argcount", argcount.get()}, {"co_kwonlyargcount", kwonlycount.get()},
        {"co_nlocals", nlocals.get()},   {"co_varnames", varnames.get()},
        {"co_flags", flags.get()},       {"co_qualname", qualname.get()},
    };
    for (const auto& [key, value] : items) {
        if (PyDict_SetItemString(changes.get(), key, value) < 0) return Ref();
    }
    Ref replace = Ref::steal(PyObject_GetAttrString(empty.get(), "replace"));
    if (!replace) return replace;
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return no_args;
    return Ref::steal(PyObject_Call(replace.get(), no_args.get(), changes.get()));
}

}  // namespace velmaris
