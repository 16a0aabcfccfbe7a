// The binding engine: maps a call's positional and keyword arguments onto a
// callable's parameter table, fills defaults, applies the conversions and
// exact-type tests, and leaves the values for the body in Arguments.
#pragma once

#include "core/calls.hpp"
#include "function/callable.hpp"

namespace velmaris {

enum class Binding { ok, failed, failed_without_entry };

// The truth-flag step: reduces the truth-tested parameter's value.
inline Binding take_flag(PyObject* value, Arguments& arguments) {
    int flag = truth(value);
    if (flag < 0) return Binding::failed;
    arguments.flag = flag != 0;
    return Binding::ok;
}

// `parameter_names` holds the interned name of each parameter, in order.
Binding bind_arguments(const CallableSpec& spec, PyObject* const* parameter_names,
                       PyObject* const* args, Py_ssize_t given, PyObject* keyword_names,
                       Arguments& arguments);

}  // namespace velmaris
