// The arguments of velmaris.dashboard._stream.Core: its constructor's
// keywords (identity, limits, the session database) and start()'s (the run's
// settings), read and checked into the engine's plain structs. Never keeps a
// reference to what it reads: the encoder is borrowed from the call's arguments.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "stream/engine/engine.hpp"
#include "stream/store/store.hpp"

namespace velmaris::stream {

struct CoreArguments {
    Identity identity;
    StoreSettings store;
    PyObject* encoder = nullptr;  // borrowed from the call's arguments
};

struct StartArguments {
    int fd = -1;
    RunSettings settings;
    double heartbeat = 0;
};

// Core(*, ...): false with an exception set if one is missing or wrong.
bool read_core_arguments(PyObject* args, PyObject* kwargs, CoreArguments& out);
// start(fd, *, ...): likewise.
bool read_start_arguments(PyObject* args, PyObject* kwargs, StartArguments& out);
// A positive number of seconds, at most a million: false with ValueError otherwise.
bool read_seconds(PyObject* value, const char* name, double& out);

}  // namespace velmaris::stream
