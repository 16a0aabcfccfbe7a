// The function type: its call entries, the type object and the making of
// function objects.
#include <cstddef>
#include <new>

#include "function/binder.hpp"
#include "function/code.hpp"
#include "function/function.hpp"
#include "function/function_object.hpp"
#include "function/traceback.hpp"

namespace velmaris {

using namespace function_detail;

namespace {

// --- calls ---------------------------------------------------------------------

// Runs the body once binding succeeded, counting the call against the
// recursion limit: every body calls back into the interpreter, and a loop
// made only of such callables never passes through a Python frame.
[[gnu::always_inline]] inline PyObject* finish_call(FunctionObject* function, Binding bound,
                                                    Arguments& arguments) {
    PyObject* traceback_code = function->fields.traceback_code.get();
    // A binding error gets an entry for this function, as an error in the body does; the
    // exact-type failure goes out without one.
    switch (bound) {
        case Binding::ok:
            break;
        case Binding::failed:
            add_traceback_entry(traceback_code, arguments.scope.globals);
            return nullptr;
        case Binding::failed_without_entry:
            return nullptr;
    }
    // The counter is the one Py_EnterRecursiveCall keeps, stepped inline;
    // only at the limit does the interpreter's own check run.
    PyThreadState* thread = PyThreadState_Get();
    if (thread->c_recursion_remaining > 0) {
        --thread->c_recursion_remaining;
    } else if (Py_EnterRecursiveCall("")) {
        // A refused entry is not counted, so this path must not step the counter back.
        add_traceback_entry(traceback_code, arguments.scope.globals);
        return nullptr;
    }
    PyObject* result = function->spec->body(arguments);
    ++thread->c_recursion_remaining;  // Py_LeaveRecursiveCall()
    // Null from the body means an exception is set; the entry stands in for the Python frame this
    // call does not have.
    if (!result) add_traceback_entry(traceback_code, arguments.scope.globals);
    return result;
}

// The scope borrows from the function's fields. values stays null until the entry or
// bind_arguments sets it, so the body must not run before that.
Arguments arguments_for(const FunctionObject* function) {
    Arguments arguments;
    arguments.scope = {function->fields.globals.get(), function->fields.builtins.get()};
    return arguments;
}

// The address of the tuple's first item, used as a plain array. With no parameters nothing is read
// from it, as the loops stop at the parameter count.
PyObject* const* parameter_names_of(const FunctionObject* function) {
    return &PyTuple_GET_ITEM(function->fields.parameter_names.get(), 0);
}

// The entry of every callable that has keyword-only parameters or checks.
PyObject* vectorcall_bound(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                           PyObject* keyword_names) {
    auto* function = reinterpret_cast<FunctionObject*>(callable);
    Arguments arguments = arguments_for(function);
    Binding bound = bind_arguments(*function->spec, parameter_names_of(function), args,
                                   PyVectorcall_NARGS(nargsf), keyword_names, arguments);
    return finish_call(function, bound, arguments);
}

// The entry of callables with nothing to check but a flag: a call passing
// every parameter by position hands the caller's array to the body.
PyObject* vectorcall_positional(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                                PyObject* keyword_names) {
    auto* function = reinterpret_cast<FunctionObject*>(callable);
    const CallableSpec& spec = *function->spec;
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    Arguments arguments = arguments_for(function);
    Binding bound;
    // With parameters a and b, b having a default, f(1, 2) takes this branch; f(1) and f(1, b=2)
    // need the engine to fill slots.
    if (given == spec.positional && (!keyword_names || PyTuple_GET_SIZE(keyword_names) == 0)) {
        // Nothing is copied: the array belongs to the caller and is only borrowed until the body
        // returns.
        arguments.values = args;
        bound = spec.truth_index >= 0 ? take_flag(args[spec.truth_index], arguments) : Binding::ok;
    } else {
        bound = bind_arguments(spec, parameter_names_of(function), args, given, keyword_names,
                               arguments);
    }
    return finish_call(function, bound, arguments);
}

PyObject* function_repr(PyObject* self) {
    const Ref& qualname = fields_of(self).qualname;
    if (qualname && PyUnicode_Check(qualname.get())) {
        return PyUnicode_FromFormat("<function %U at %p>", qualname.get(), self);
    }
    return PyUnicode_FromFormat("<function at %p>", self);
}

// Methods bind like the interpreter's own functions: a bound method through
// an instance, the function itself through the class.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    // The bound method passes the instance as the first positional argument, so the table of a
    // method must count it as a parameter.
    return PyMethod_New(self, instance);
}

// Every Ref in FunctionFields is visited; a new field has to be added here or cycles through it
// are never collected. weakrefs is left out because it owns nothing.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionFields& f = fields_of(self);
    for (const Ref* ref :
         {&f.name, &f.qualname, &f.module, &f.doc, &f.globals, &f.builtins, &f.code, &f.defaults,
          &f.kwdefaults, &f.annotations, &f.dict, &f.traceback_code, &f.parameter_names}) {
        Py_VISIT(ref->get());
    }
    return 0;
}

// Drops fields such as globals and dict, through which a cycle can run. parameter_names must
// survive, since parameter_names_of reads the tuple without a null test and code run during
// collection may still call a cleared function.
int function_clear(PyObject* self) {
    FunctionFields& f = fields_of(self);
    for (Ref* ref :
         {&f.module, &f.doc, &f.globals, &f.defaults, &f.kwdefaults, &f.annotations, &f.dict}) {
        ref->reset();
    }
    return 0;
}

void function_dealloc(PyObject* self) {
    // Untracked first, so that the collector cannot traverse fields being destroyed. Weak
    // references are cleared while the fields are still whole, since their callbacks can run code.
    PyObject_GC_UnTrack(self);
    auto* function = reinterpret_cast<FunctionObject*>(self);
    if (function->weakrefs) PyObject_ClearWeakRefs(self);
    // Ends the lifetime begun by placement new in make_function and releases the references;
    // PyObject_GC_Del frees only the memory.
    function->fields.~FunctionFields();
    PyObject_GC_Del(self);
}

// Designated initialisers name only the slots this type fills; the rest are
// deliberately zero. tp_name and tp_doc are the module's, set when it is made
// ready.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The head macro ends in a comma of its own, which clang-format misreads.
// clang-format off
PyTypeObject function_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = nullptr,
    .tp_basicsize = sizeof(FunctionObject),
    .tp_itemsize = 0,
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(FunctionObject, vectorcall),
    .tp_repr = function_repr,
    .tp_call = PyVectorcall_Call,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_setattro = PyObject_GenericSetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc = nullptr,
    .tp_traverse = function_traverse,
    .tp_clear = function_clear,
    .tp_weaklistoffset = offsetof(FunctionObject, weakrefs),
    .tp_methods = function_methods,
    .tp_members = function_members,
    .tp_getset = function_getset,
    .tp_descr_get = function_descr_get,
    .tp_dictoffset = offsetof(FunctionObject, fields) + offsetof(FunctionFields, dict),
};
// clang-format on
#pragma GCC diagnostic pop

// __defaults__ and __kwdefaults__ show the binding defaults of the table.
int make_defaults(const CallableSpec& spec, PyObject* const* parameter_names, Ref& defaults,
                  Ref& kwdefaults) {
    int positional_defaults = 0;
    for (const Parameter& p : spec.parameters) {
        if (!p.keyword_only && !p.required()) ++positional_defaults;
    }
    if (positional_defaults > 0) {
        defaults = Ref::steal(PyTuple_New(positional_defaults));
        if (!defaults) return -1;
    }
    int next_default = 0;
    for (int i = 0; i < static_cast<int>(spec.parameters.size()); ++i) {
        const Parameter& p = spec.parameters[i];
        if (p.required()) continue;
        // The constant is read now, so the module's constants must be filled before make_function
        // runs.
        PyObject* value = p.default_value.constant->get();
        if (!p.keyword_only) {
            PyTuple_SET_ITEM(defaults.get(), next_default++, Py_NewRef(value));
            continue;
        }
        // The dict is made at the first keyword-only default, so without one __kwdefaults__ reads
        // None. start_dashboard gets no defaults tuple but a dict of four: host, port, auto_open
        // and log_level.
        if (!kwdefaults) {
            kwdefaults = Ref::steal(PyDict_New());
            if (!kwdefaults) return -1;
        }
        if (PyDict_SetItem(kwdefaults.get(), parameter_names[i], value) < 0) return -1;
    }
    return 0;
}

// The values are strings, not types: port maps to the text int. An empty Ref is returned when a
// step fails.
Ref make_annotations(const CallableSpec& spec) {
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return annotations;
    for (const Annotation& a : spec.annotations) {
        Ref key = Ref::steal(PyUnicode_InternFromString(a.key));
        Ref text = key ? Ref::steal(PyUnicode_InternFromString(a.text)) : Ref();
        if (!text || PyDict_SetItem(annotations.get(), key.get(), text.get()) < 0) return Ref();
    }
    return annotations;
}

// Interned so that place_keyword can match an interned keyword by identity. Order and length
// follow the table, because a name's position is its slot index.
Ref make_parameter_names(const CallableSpec& spec) {
    Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(spec.parameters.size())));
    if (!names) return names;
    for (int i = 0; i < static_cast<int>(spec.parameters.size()); ++i) {
        PyObject* parameter_name = PyUnicode_InternFromString(spec.parameters[i].name);
        if (!parameter_name) return Ref();
        PyTuple_SET_ITEM(names.get(), i, parameter_name);
    }
    return names;
}

}  // namespace

int ready_function_type(const char* type_name, const char* doc) {
    // Both texts are kept by pointer, so they must outlive the type. Once tp_name is set later
    // calls leave them alone, and PyType_Ready returns at once for a type already made ready.
    if (!function_type.tp_name) {
        function_type.tp_name = type_name;
        function_type.tp_doc = doc;
    }
    return PyType_Ready(&function_type);
}

// Makes every part before the object itself, so a failure on the way only releases local Refs and
// function_dealloc never meets a half-filled object. ready_function_type must have succeeded
// first.
PyObject* make_function(const CallableSpec& spec, Scope scope, PyObject* module_name) {
    Ref parameter_names = make_parameter_names(spec);
    if (!parameter_names) return nullptr;
    PyObject* const* names = &PyTuple_GET_ITEM(parameter_names.get(), 0);
    Ref code = make_code(spec, parameter_names.get());
    if (!code) return nullptr;
    // Separate from code: this one carries traceback_name, the dotted name that finish_call passes
    // on for tracebacks.
    Ref traceback_code = Ref::steal(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(spec.source_file, spec.traceback_name, spec.first_line)));
    Ref short_name = Ref::steal(PyUnicode_InternFromString(spec.short_name));
    Ref qualname = Ref::steal(PyUnicode_FromString(spec.qualname));
    if (!traceback_code || !short_name || !qualname) return nullptr;
    Ref defaults;
    Ref kwdefaults;
    if (make_defaults(spec, names, defaults, kwdefaults) < 0) return nullptr;
    Ref annotations = make_annotations(spec);
    if (!annotations) return nullptr;
    Ref doc;
    if (spec.doc) {
        doc = Ref::steal(PyUnicode_FromString(spec.doc));
        if (!doc) return nullptr;
    }

    FunctionObject* function = PyObject_GC_New(FunctionObject, &function_type);
    if (!function) return nullptr;
    // The calling shape is known now: pick the entry once.
    function->vectorcall = spec.positional_only_shape ? vectorcall_positional : vectorcall_bound;
    // Only the address is kept, so the spec must outlive the function; kStartDashboard, for one,
    // is a namespace-scope constant.
    function->spec = &spec;
    function->weakrefs = nullptr;
    // PyObject_GC_New leaves the memory past the object head uninitialised; placement new makes
    // the Refs valid before they are assigned to.
    FunctionFields* f = new (&function->fields) FunctionFields();
    f->name = std::move(short_name);
    f->qualname = std::move(qualname);
    f->module = Ref::borrow(module_name);
    f->doc = std::move(doc);
    f->globals = Ref::borrow(scope.globals);
    f->builtins = Ref::borrow(scope.builtins);
    f->code = std::move(code);
    f->defaults = std::move(defaults);
    f->kwdefaults = std::move(kwdefaults);
    f->annotations = std::move(annotations);
    f->traceback_code = std::move(traceback_code);
    f->parameter_names = std::move(parameter_names);
    // Tracking comes last, because from here on the collector may call function_traverse, which
    // reads every field.
    PyObject_GC_Track(function);
    return reinterpret_cast<PyObject*>(function);
}

}  // namespace velmaris
