// The function type of hand-written modules: method descriptors with
// vectorcall, bound by one engine against their CallableSpec, exposing their
// names, defaults, annotations and code objects like the interpreter's own
// functions.
#pragma once

#include "function/callable.hpp"

namespace velmaris {

// Makes the function type ready, shown under `type_name` (a dotted name,
// static text) with `doc`; 0 or -1. Only the first successful call names it.
int ready_function_type(const char* type_name, const char* doc);

// A new function object for a callable whose globals are `scope`'s, reporting
// `module_name` as its __module__; null with an error set on failure.
PyObject* make_function(const CallableSpec& spec, Scope scope, PyObject* module_name);

}  // namespace velmaris
