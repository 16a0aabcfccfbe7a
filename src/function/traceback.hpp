// Traceback entries for exceptions leaving hand-written callables.
#pragma once

#include "core/ref.hpp"

namespace velmaris {

// Adds an entry named by the code object's name to the exception being
// raised; the entry's frame gets `globals` (null: an empty namespace). A
// failure to make the entry never replaces the exception.
void add_traceback_entry(PyObject* code, PyObject* globals);
// The same for a name that has no code object made in advance.
void add_traceback_entry(const char* function_name, const char* file, int line, PyObject* globals);

}  // namespace velmaris
