// Small call helpers for hand-written modules: the truth test, attribute
// access and method calls by name, special-method lookup, and the running
// frame's handled-exception entry.
//
// Every function returns a new reference (a Ref, null with the error set) or
// 0/-1, the CPython way; nothing here throws.
#pragma once

#include <cstddef>
#include <utility>

#include "core/ref.hpp"

namespace velmaris {

// True, False and None by identity, any other object by its truth protocol:
// 1, 0, or -1 with the error set.
inline int truth(PyObject* object) {
    if (object == Py_True) return 1;
    if (object == Py_False || object == Py_None) return 0;
    return PyObject_IsTrue(object);
}

inline PyObject* boolean(bool value) {
    return value ? Py_True : Py_False;
}

inline Ref get_attr(PyObject* object, PyObject* attribute) {
    return Ref::steal(PyObject_GetAttr(object, attribute));
}

// object.method(...), looked up by name at the call and called in one step,
// without a bound-method object.
inline Ref call_method(PyObject* object, PyObject* method) {
    return Ref::steal(PyObject_CallMethodNoArgs(object, method));
}
inline Ref call_method(PyObject* object, PyObject* method, PyObject* argument) {
    PyObject* stack[] = {object, argument};
    return Ref::steal(
        PyObject_VectorcallMethod(method, stack, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
// object.method(keyword=value), `keyword_names` a one-element tuple.
inline Ref call_method_with_keyword(PyObject* object, PyObject* method, PyObject* value,
                                    PyObject* keyword_names) {
    PyObject* stack[] = {object, value};
    return Ref::steal(PyObject_VectorcallMethod(method, stack, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                keyword_names));
}
// A special method found on an object's type (special-method lookup). A plain
// function (a method descriptor) is kept unbound and called with the object
// prepended, as the interpreter's own method calls do; any other descriptor
// is bound to the object.
struct SpecialMethod {
    Ref callable;
    PyObject* self = nullptr;  // the object to prepend; null once bound

    explicit operator bool() const { return static_cast<bool>(callable); }

    // stack[0] is a free slot for the object; the arguments follow it.
    Ref call(PyObject** stack, std::size_t count) const {
        if (self) {
            stack[0] = self;
            return Ref::steal(PyObject_Vectorcall(callable.get(), stack, count + 1, nullptr));
        }
        return Ref::steal(PyObject_Vectorcall(callable.get(), stack + 1,
                                              count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
};

// A missing method raises AttributeError carrying the method's name.
inline SpecialMethod lookup_special(PyObject* object, PyObject* method) {
    PyTypeObject* type = Py_TYPE(object);
    Ref descriptor = Ref::borrow(_PyType_Lookup(type, method));
    if (!descriptor) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, method);
        return {};
    }
    PyTypeObject* descriptor_type = Py_TYPE(descriptor.get());
    if (PyType_HasFeature(descriptor_type, Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        return {std::move(descriptor), object};
    }
    if (descrgetfunc bind_to = descriptor_type->tp_descr_get) {
        return {Ref::steal(bind_to(descriptor.get(), object, reinterpret_cast<PyObject*>(type)))};
    }
    return {std::move(descriptor)};
}

// The exception the running frame itself is handling: its own entry of the
// thread's exception stack. PyErr_GetHandledException() would report the
// nearest one set further out (a generator's caller's), and writing that back
// would leave it in the generator's own entry after the caller is done.
class HandledExceptionSlot {
  public:
    HandledExceptionSlot() : saved_(Ref::borrow(current()->exc_value)) {}
    HandledExceptionSlot(const HandledExceptionSlot&) = delete;
    HandledExceptionSlot& operator=(const HandledExceptionSlot&) = delete;

    void set(PyObject* exception) { replace(Py_NewRef(exception)); }
    // Puts back exactly what was there, an empty entry included.
    void restore() { replace(saved_.release()); }

  private:
    static _PyErr_StackItem* current() { return PyThreadState_Get()->exc_info; }
    static void replace(PyObject* value) {
        PyObject* old = std::exchange(current()->exc_value, value);
        Py_XDECREF(old);
    }
    Ref saved_;
};

}  // namespace velmaris
