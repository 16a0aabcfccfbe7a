/*
 * Puts a hand-made entry on the traceback of the exception being raised. The overload taking a
 * name builds an empty code object and hands it to the other, which makes a frame for it; both set
 * the exception aside while they allocate.
 */
#include "function/traceback.hpp"

#include <frameobject.h>

namespace velmaris {

void add_traceback_entry(PyObject* code, PyObject* globals) {
    // The frame must be made with no exception set.
    Ref exception = Ref::steal(PyErr_GetRaisedException());
    Ref scratch_globals;
    if (!globals) {
        scratch_globals = Ref::steal(PyDict_New());
        globals = scratch_globals.get();
    }
    Ref frame;
    if (globals) {
        frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr)));
    }
    PyErr_Clear();
    PyErr_SetRaisedException(exception.release());
    // Comes after the exception is back in place, since PyTraceBack_Here extends the current
    // exception's traceback.
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

void add_traceback_entry(const char* function_name, const char* file, int line, PyObject* globals) {
    Ref exception = Ref::steal(PyErr_GetRaisedException());
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, function_name, line)));
    PyErr_Clear();
    PyErr_SetRaisedException(exception.release());
    if (code) add_traceback_entry(code.get(), globals);
}

}  // namespace velmaris
