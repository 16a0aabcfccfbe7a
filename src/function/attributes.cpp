// The attributes of function objects: names, module, documentation,
// globals, code, the informational defaults and the annotations.
#include <structmember.h>

#include "function/function_object.hpp"
#include "function/messages.hpp"

namespace velmaris::function_detail {
namespace {

// Gives the caller its own reference; an empty slot, such as defaults that were never made, reads
// as None.
PyObject* value_or_none(const Ref& ref) {
    return Py_NewRef(ref ? ref.get() : Py_None);
}

PyObject* get_name(PyObject* self, void*) {
    return value_or_none(fields_of(self).name);
}
PyObject* get_qualname(PyObject* self, void*) {
    return value_or_none(fields_of(self).qualname);
}
PyObject* get_closure(PyObject*, void*) {
    Py_RETURN_NONE;
}
PyObject* get_defaults(PyObject* self, void*) {
    return value_or_none(fields_of(self).defaults);
}
PyObject* get_kwdefaults(PyObject* self, void*) {
    return value_or_none(fields_of(self).kwdefaults);
}

PyObject* get_annotations(PyObject* self, void*) {
    Ref& annotations = fields_of(self).annotations;
    // A cleared slot gets a new dict that is kept, so an entry written through the returned dict
    // is seen by the next read.
    if (!annotations) annotations = Ref::steal(PyDict_New());
    return annotations.new_reference();
}

int set_string(Ref& slot, PyObject* value, const char* error) {
    // A null value is a deletion, refused with the same error as a non-string; str subclasses
    // pass. The slot is untouched on refusal.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, error);
        return -1;
    }
    slot.reset(Py_NewRef(value));
    return 0;
}

// Changes only the attribute: binding errors take the name from the spec's short_name.
int set_name(PyObject* self, PyObject* value, void*) {
    return set_string(fields_of(self).name, value, message::kNameNotString);
}
// The new text shows in the repr and is what function_reduce hands to copy and pickle.
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_string(fields_of(self).qualname, value, message::kQualnameNotString);
}

// __defaults__ and __kwdefaults__ are informational: binding never reads them,
// and every accepted change says so.
int set_informational_defaults(Ref& slot, PyObject* value, bool accepted, const char* error,
                               const char* warning) {
    if (value == nullptr) value = Py_None;
    if (value != Py_None && !accepted) {
        PyErr_SetString(PyExc_TypeError, error);
        return -1;
    }
    // The warning comes before the store: where warnings are turned into errors it fails here and
    // the old value stays.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, warning, 1) < 0) return -1;
    slot.reset(value == Py_None ? nullptr : Py_NewRef(value));
    return 0;
}

// The null test must come first, as PyTuple_Check reads the object's type; a deletion then passes
// as None.
int set_defaults(PyObject* self, PyObject* value, void*) {
    return set_informational_defaults(fields_of(self).defaults, value,
                                      value && PyTuple_Check(value), message::kDefaultsNotTuple,
                                      message::kDefaultsChanged);
}
int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    return set_informational_defaults(fields_of(self).kwdefaults, value,
                                      value && PyDict_Check(value), message::kKwdefaultsNotDict,
                                      message::kKwdefaultsChanged);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    Ref& annotations = fields_of(self).annotations;
    // Both forms empty the slot, so the next read gives a new empty dict, not None.
    if (value == nullptr || value == Py_None) {
        annotations.reset();
        return 0;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message::kAnnotationsNotDict);
        return -1;
    }
    annotations.reset(Py_NewRef(value));
    return 0;
}

// Plain slots: any object (a deleted one reads None), or read-only.
// Copied and pickled by reference: the qualified name is found again under
// the function's module.
PyObject* function_reduce(PyObject* self, PyObject*) {
    // A string returned from __reduce__ is taken by pickle as a global name, and copy then returns
    // the same function object.
    return value_or_none(fields_of(self).qualname);
}

}  // namespace

// Each offset is counted from the start of FunctionObject, and T_OBJECT reads the Ref there as a
// raw pointer, which the size assertion beside FunctionFields allows for.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, field_offset(offsetof(FunctionFields, module)), 0, nullptr},
    {"__doc__", T_OBJECT, field_offset(offsetof(FunctionFields, doc)), 0, nullptr},
    {"__globals__", T_OBJECT, field_offset(offsetof(FunctionFields, globals)), READONLY, nullptr},
    {"__code__", T_OBJECT, field_offset(offsetof(FunctionFields, code)), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// A null setter makes the attribute read-only. The __dict__ pair finds its slot through the type's
// tp_dictoffset.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace velmaris::function_detail
