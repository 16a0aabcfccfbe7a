// Code objects that describe a callable's parameters for introspection; they
// are never executed.
#pragma once

#include "function/callable.hpp"

namespace velmaris {

// `parameter_names` holds the parameters' interned names, in order.
Ref make_code(const CallableSpec& spec, PyObject* parameter_names);

}  // namespace velmaris
