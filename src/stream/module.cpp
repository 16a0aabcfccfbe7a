// velmaris.dashboard._stream: the dashboard server's native streaming core.
//
// The module's types are registered in the exec step; each type lives in its
// own source file of this folder.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "stream/aggregate_type.hpp"
#include "stream/core_type.hpp"

namespace {

constexpr const char* kModuleDoc =
    "Native core of the velmaris dashboard server: the parts of serving that run "
    "without the interpreter lock.";

int exec_module(PyObject* module) {
    if (velmaris::stream::add_core_type(module) < 0) return -1;
    return velmaris::stream::add_aggregator_type(module);
}

// The second slot declares that the module can be loaded by interpreters that each have their own
// lock. Code reached from it therefore cannot count on one interpreter lock to guard state shared
// by the whole process.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "velmaris.dashboard._stream",
    kModuleDoc,
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The name after PyInit_ must match the last part of the module's name. This only hands over the
// definition; the interpreter creates the module from it and then runs exec_module().
PyMODINIT_FUNC PyInit__stream() {
    return PyModuleDef_Init(&module_definition);
}
