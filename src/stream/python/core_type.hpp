// The Python face of the server core: velmaris.dashboard._stream.Core.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velmaris::stream {

// Adds the Core type to the module; 0, or -1 with an exception set.
int add_core_type(PyObject* module);

}  // namespace velmaris::stream
