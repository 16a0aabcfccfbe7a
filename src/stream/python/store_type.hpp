// velmaris.dashboard._stream.store_rows (store_type.cpp): summary rows into
// a session database and back, for tests.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velmaris::stream {

// store_rows(path, rows=None, /) -> dict; null with an exception set.
PyObject* store_rows(PyObject* module, PyObject* const* args, Py_ssize_t count);

}  // namespace velmaris::stream
