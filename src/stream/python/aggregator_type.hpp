// velmaris.dashboard._stream.Aggregator: the session summary (session/aggregate.hpp)
// as a Python type, for the server while it is written in Python and for tests.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velmaris::stream {

// Creates the type for `module` and adds it as "Aggregator". 0, or -1 with an
// exception set.
int add_aggregator_type(PyObject* module);

}  // namespace velmaris::stream
