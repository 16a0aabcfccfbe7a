// The Core type's conversions for its session database (core_store.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

#include "stream/engine/engine.hpp"

namespace velmaris::stream {

// Core()'s database (None or a path), retention_seconds and retention_bytes
// (null when not given: the default stays); false with an exception set.
bool read_store_settings(PyObject* database, PyObject* seconds, PyObject* bytes,
                         StoreSettings& store);
// store_status(), runs and descriptors() as Python objects; null with an
// exception set.
PyObject* store_status_object(const Engine& engine);
PyObject* runs_object(const Engine& engine);
PyObject* descriptors_object(const Engine& engine);
// Runs as the file records them, as a list of dicts.
PyObject* stored_runs_object(const std::vector<StoredRun>& runs);

}  // namespace velmaris::stream
