// The layout of a function object, shared by the files of the function type.
#pragma once

#include <cstddef>

#include "function/callable.hpp"

namespace velmaris::function_detail {

static_assert(sizeof(Ref) == sizeof(PyObject*), "Ref must be usable as a raw object slot");

struct FunctionFields {
    Ref name;
    Ref qualname;
    Ref module;
    Ref doc;
    Ref globals;
    Ref builtins;  // the builtins of the load that made the function
    Ref code;
    Ref defaults;
    Ref kwdefaults;
    Ref annotations;
    Ref dict;
    Ref traceback_code;
    Ref parameter_names;  // interned, in declaration order
};

struct FunctionObject {
    PyObject ob_base;
    vectorcallfunc vectorcall;
    const CallableSpec* spec;
    PyObject* weakrefs;  // the interpreter's weak-reference list, not a reference
    FunctionFields fields;
};

inline constexpr Py_ssize_t field_offset(std::size_t member_offset) {
    return static_cast<Py_ssize_t>(offsetof(FunctionObject, fields) + member_offset);
}

inline FunctionFields& fields_of(PyObject* self) {
    return reinterpret_cast<FunctionObject*>(self)->fields;
}

// The attribute tables of the function type (attributes.cpp).
extern PyMemberDef function_members[];
extern PyGetSetDef function_getset[];
extern PyMethodDef function_methods[];

}  // namespace velmaris::function_detail
