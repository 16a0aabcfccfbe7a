// The module's function type and the one binding engine every callable uses.
//
// Each callable is described by a CallableSpec: its parameter table (kinds,
// defaults, conversions, exact-type tests), its introspection metadata and its
// body. Calls arrive through vectorcall, are bound against the table and, only
// if binding succeeds, handed to the body. Module-wide services the bodies
// share (global lookup, truth test, attribute access and method calls by
// interned name, traceback entries) live here too.
#pragma once

#include <cstdint>
#include <span>

#include "core/ref.hpp"
#include "dashboard/names.hpp"

namespace velmaris {

inline constexpr int kMaxParameters = 8;

enum class Conversion : unsigned char { none, to_int, truth };
enum class ExactType : unsigned char { any, str, int_ };
// Defaults come from the module's constants, never from __defaults__ or
// __kwdefaults__ of the function object.
enum class Default : unsigned char { required, none, true_, host, port, log_level };

struct Parameter {
    Name name;
    bool keyword_only = false;
    Default default_value = Default::required;
    Conversion conversion = Conversion::none;
    ExactType exact_type = ExactType::any;
};

// Where a function finds its global names: the namespace it was made in and
// the builtins of the load that made it (borrowed from the function).
struct Scope {
    PyObject* globals = nullptr;
    PyObject* builtins = nullptr;
};

// What a body receives: one slot per parameter, in declaration order.
struct Arguments {
    Scope scope;
    // Borrowed: the caller's own argument array when every parameter came by
    // position and nothing needs converting, else the bound slots below.
    PyObject* const* value = nullptr;
    bool flag = true;                 // the truth-tested parameter, if any
    PyObject* slots[kMaxParameters];  // filled by the binding engine
    Ref converted;                    // owns a port converted by int()
};

using Body = PyObject* (*)(Arguments&);

struct Annotation {
    Name key;
    Name text;
};

struct CallableSpec {
    const char* short_name;
    const char* qualname;
    const char* traceback_name;  // module name, a point and the qualified name
    std::span<const Parameter> parameters;
    std::span<const Name> extra_locals;  // local variables listed in the code object
    std::span<const Annotation> annotations;
    const char* doc;  // null: no documentation
    Body body;
    bool is_property = false;
    int first_line = 0;
    const char* source_file = "";
    // Derived from the parameter table by define_callable().
    int positional = 0;               // positional-or-keyword parameters
    int required = 0;                 // required positional-or-keyword parameters
    int truth_index = -1;             // the truth-tested parameter, if any
    int first_required_keyword = -1;  // the first required keyword-only parameter
    bool has_checks = false;          // an int conversion or exact-type test
    // No keyword-only parameter and nothing to check but a flag: a call that
    // passes every parameter by position needs no binding slots.
    bool positional_only_shape = false;
    // The parameters with a conversion, then those with an exact-type test,
    // each in declaration order: the order binding applies them in.
    signed char conversions[kMaxParameters] = {};
    int conversion_count = 0;
    signed char exact_checks[kMaxParameters] = {};
    int exact_check_count = 0;
};

// The engine's capacity. Each is reached only by a table past it; none is
// constexpr, so a consteval definition that calls one fails to compile.
void binder_limit_too_many_parameters();           // Arguments holds kMaxParameters slots
void binder_limit_more_than_one_int_conversion();  // Arguments owns one converted value
void binder_limit_more_than_one_truth_flag();      // Arguments holds one flag

// Completes a spec's derived counts at compile time, and refuses a table the
// engine cannot hold.
consteval CallableSpec define_callable(CallableSpec spec) {
    if (spec.parameters.size() > kMaxParameters) binder_limit_too_many_parameters();
    int int_conversions = 0;
    int truth_flags = 0;
    for (const Parameter& p : spec.parameters) {
        if (p.conversion == Conversion::to_int) ++int_conversions;
        if (p.conversion == Conversion::truth) ++truth_flags;
    }
    if (int_conversions > 1) binder_limit_more_than_one_int_conversion();
    if (truth_flags > 1) binder_limit_more_than_one_truth_flag();
    for (int i = 0; i < static_cast<int>(spec.parameters.size()); ++i) {
        const Parameter& p = spec.parameters[i];
        if (!p.keyword_only) {
            ++spec.positional;
            if (p.default_value == Default::required) ++spec.required;
        }
        if (p.conversion == Conversion::truth) spec.truth_index = i;
        if (p.keyword_only && p.default_value == Default::required &&
            spec.first_required_keyword < 0) {
            spec.first_required_keyword = i;
        }
        if (p.conversion == Conversion::to_int || p.exact_type != ExactType::any) {
            spec.has_checks = true;
        }
        if (p.conversion != Conversion::none) {
            spec.conversions[spec.conversion_count++] = static_cast<signed char>(i);
        }
        if (p.exact_type != ExactType::any) {
            spec.exact_checks[spec.exact_check_count++] = static_cast<signed char>(i);
        }
    }
    spec.positional_only_shape =
        !spec.has_checks && spec.positional == static_cast<int>(spec.parameters.size());
    return spec;
}

// The constants made once per load. A load builds a complete set before it
// replaces the previous one, so a function that outlived a failed load never
// finds an entry missing.
struct Constants {
    Ref names[static_cast<int>(Name::count)];
    Ref default_port;       // 8787
    Ref new_tab;            // 2, for webbrowser.open(new=2)
    Ref server_keywords;    // keyword names of the DashboardServer call
    Ref handle_keywords;    // keyword names of the DashboardHandle call
    Ref auto_open_keyword;  // ("auto_open",)
    Ref browser_keywords;   // ("new", "autoraise")
};

// Everything the module keeps between calls: the load state and the
// constants. The namespace and builtins here serve the load in progress
// only; each function keeps its own (Scope).
struct ModuleState : Constants {
    std::int64_t interpreter_id = -1;
    Ref module;    // the remembered module
    Ref globals;   // its namespace dictionary, while it loads
    Ref builtins;  // the builtins of that load
    Ref property;  // builtins.property, taken before the body runs

    Scope load_scope() const noexcept { return {globals.get(), builtins.get()}; }
};

// Holds the module state at a fixed address, initialised at compile time and
// never destroyed: static destructors run at exit, when the interpreter may
// already be gone.
union ModuleStateStorage {
    ModuleState state;
    constexpr ModuleStateStorage() : state() {}
    ~ModuleStateStorage() {}
};
extern constinit ModuleStateStorage g_module_storage;

inline ModuleState& module_state() noexcept {
    return g_module_storage.state;
}
inline PyObject* name(Name id) noexcept {
    return g_module_storage.state.names[static_cast<int>(id)].get();
}

// Makes the interned names and constants (exec step); 0 or -1.
int make_constants();
// Makes the function type ready; 0 or -1.
int ready_function_type();
// A new function object for a callable; null with an error set on failure.
PyObject* make_function(const CallableSpec& spec);

// Global lookup: the namespace, then the builtins, else NameError.
Ref global_lookup(Scope scope, Name id);
// Truth test: True, False and None by identity, others by their protocol.
inline int truth(PyObject* object) {
    if (object == Py_True) return 1;
    if (object == Py_False || object == Py_None) return 0;
    return PyObject_IsTrue(object);
}

inline Ref get_attr(PyObject* object, Name id) {
    return Ref::steal(PyObject_GetAttr(object, name(id)));
}
inline int set_attr(PyObject* object, Name id, PyObject* value) {
    return PyObject_SetAttr(object, name(id), value);
}
// object.method(), looked up by name at the call, without a bound method.
inline Ref call_method(PyObject* object, Name method) {
    return Ref::steal(PyObject_CallMethodNoArgs(object, name(method)));
}
inline Ref call_method(PyObject* object, Name method, PyObject* argument) {
    PyObject* stack[] = {object, argument};
    return Ref::steal(PyObject_VectorcallMethod(name(method), stack,
                                                2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Adds a traceback entry, named by the code object's name, to the exception
// being raised; the entry's frame gets `globals` (may be null).
void add_traceback_entry(PyObject* code, PyObject* globals);
// The same for a name that has no code object made in advance.
void add_traceback_entry(const char* function_name, const char* file, int line, PyObject* globals);

}  // namespace velmaris
