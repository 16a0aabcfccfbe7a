// How a callable is described to the binding engine: its parameter table
// (kinds, defaults, conversions, exact-type tests), its introspection
// metadata and its body, with the table's derived counts completed, and its
// limits checked, at compile time.
#pragma once

#include <span>

#include "core/module_shell.hpp"
#include "core/ref.hpp"

namespace velmaris {

// The engine's capacity: Arguments holds this many slots, one converted
// integer and one truth flag.
inline constexpr int kMaxParameters = 8;

enum class Conversion : unsigned char { none, to_int, truth };
enum class ExactType : unsigned char { any, str, int_ };

// A default: a constant the module supplies and keeps at a fixed address.
// Binding takes absent values from here, never from __defaults__ or
// __kwdefaults__. `present` is spelt out because compile-time code cannot
// test the pointer: sanitizer builds do not fold address comparisons.
struct Default {
    const Ref* constant = nullptr;
    bool present = false;
};
constexpr Default default_to(const Ref& constant) {
    return {&constant, true};
}

struct Parameter {
    const char* name;
    bool keyword_only = false;
    Default default_value = {};  // none: the parameter is required
    Conversion conversion = Conversion::none;
    ExactType exact_type = ExactType::any;

    constexpr bool required() const { return !default_value.present; }
};

// What a body receives: one value per parameter, in declaration order.
struct Arguments {
    Scope scope;  // the function's namespace and builtins
    // Borrowed: the caller's own array when every parameter came by position
    // and nothing needs converting, else `bound` below.
    PyObject* const* values = nullptr;
    bool flag = true;                 // the truth-tested parameter, reduced
    PyObject* bound[kMaxParameters];  // filled by the binding engine
    Ref converted_int;                // owns an int() conversion

    // values[slot], for a slot enumeration tied to the parameter table.
    template <class Slot>
    PyObject* operator[](Slot slot) const {
        return values[static_cast<int>(slot)];
    }
};

using Body = PyObject* (*)(Arguments&);

struct Annotation {
    const char* key;
    const char* text;
};

struct CallableSpec {
    const char* short_name;
    const char* qualname;
    const char* traceback_name;  // module name, a point and the qualified name
    std::span<const Parameter> parameters;
    std::span<const char* const> extra_locals;  // local variables listed in the code object
    std::span<const Annotation> annotations;
    const char* doc;  // null: no documentation
    Body body;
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

// Reached only by a table past the engine's capacity; not constexpr, so a
// consteval definition that calls one fails to compile.
void binder_limit_too_many_parameters();
void binder_limit_more_than_one_int_conversion();
void binder_limit_more_than_one_truth_flag();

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
        const bool required = p.required();
        if (!p.keyword_only) {
            ++spec.positional;
            if (required) ++spec.required;
        }
        if (p.conversion == Conversion::truth) spec.truth_index = i;
        if (p.keyword_only && required && spec.first_required_keyword < 0) {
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

// The index of the parameter called `name`, at compile time: ties a slot
// enumeration to its table (static_assert(parameter_index(table, "port") ==
// Slot::port)).
consteval int parameter_index(std::span<const Parameter> parameters, const char* name) {
    for (int i = 0; i < static_cast<int>(parameters.size()); ++i) {
        const char* a = parameters[i].name;
        const char* b = name;
        while (*a && *a == *b) ++a, ++b;
        if (*a == *b) return i;
    }
    return -1;
}

}  // namespace velmaris
