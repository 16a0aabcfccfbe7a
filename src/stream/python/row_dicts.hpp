// The session summary's plain rows as Python values and back (see
// row_dicts.cpp), for the _stream.Aggregator type.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "stream/session/rows.hpp"

namespace velmaris::stream {

// A dict of lists of row dicts; nullptr with an exception set on failure.
PyObject* change_set_to_python(const ChangeSet& rows);
// The reverse; false with an exception set on failure.
bool change_set_from_python(PyObject* dict, ChangeSet& rows);

}  // namespace velmaris::stream
