// The binding engine. The order of the steps decides which error a call with
// several wrong arguments reports: the positional count, the keywords in the
// order passed, a missing positional-or-keyword parameter, a missing
// keyword-only one, the conversions, then the exact-type tests.
#include "function/binder.hpp"

#include <cstddef>
#include <cstring>

#include "function/messages.hpp"

namespace velmaris {
namespace {

// Words the message by the table. With required 1 and positional 3, four arguments give "at most
// 3" and none gives "at least 1"; with both at 1 a mismatch gives "exactly 1", without the plural
// s.
void raise_count_error(const CallableSpec& spec, bool too_many, Py_ssize_t given) {
    const char* word;
    Py_ssize_t bound;
    if (spec.required == spec.positional) {
        word = "exactly";
        bound = spec.positional;
    } else if (too_many) {
        word = "at most";
        bound = spec.positional;
    } else {
        word = "at least";
        bound = spec.required;
    }
    PyErr_Format(PyExc_TypeError, message::kPositionalCount, spec.short_name, word, bound,
                 bound == 1 ? "" : "s", given);
}

// Content equality of an exact str with an interned parameter name.
bool same_text(PyObject* key, PyObject* parameter_name) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(key);
    if (length != PyUnicode_GET_LENGTH(parameter_name)) return false;
    // A hash of -1 has not been computed yet, so hashes can rule a match out only when both are
    // known.
    Py_hash_t key_hash = reinterpret_cast<PyASCIIObject*>(key)->hash;
    Py_hash_t name_hash = reinterpret_cast<PyASCIIObject*>(parameter_name)->hash;
    if (key_hash != -1 && name_hash != -1 && key_hash != name_hash) return false;
    int kind = PyUnicode_KIND(key);
    // Strings are stored in the narrowest kind that fits, so equal texts have equal kinds; the
    // kind is also the bytes per character for memcmp.
    if (kind != PyUnicode_KIND(parameter_name)) return false;
    return std::memcmp(PyUnicode_DATA(key), PyUnicode_DATA(parameter_name),
                       static_cast<std::size_t>(length) * static_cast<std::size_t>(kind)) == 0;
}

constexpr int kNoMatch = -1;
constexpr int kCompareFailed = -2;

// Index of the parameter in [first, last) whose name equals key by content
// (exact str) or by the interpreter's equality (str subclass).
int find_by_value(PyObject* const* parameter_names, PyObject* key, bool exact, int first,
                  int last) {
    for (int i = first; i < last; ++i) {
        if (exact) {
            if (same_text(key, parameter_names[i])) return i;
            continue;
        }
        // A str subclass may define its own equality, which can raise; the exception is left set
        // for the caller.
        int equal = PyObject_RichCompareBool(key, parameter_names[i], Py_EQ);
        if (equal < 0) return kCompareFailed;
        if (equal) return i;
    }
    return kNoMatch;
}

// Stores one keyword's value in its slot. Parameters from filled on are searched first, since
// those below it already hold positional values; a failure leaves an exception set.
Binding place_keyword(const CallableSpec& spec, PyObject* const* parameter_names, PyObject* key,
                      PyObject* value, int filled, Arguments& arguments) {
    const int count = static_cast<int>(spec.parameters.size());
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, message::kKeywordsMustBeStrings, spec.short_name);
        return Binding::failed;
    }
    int index = kNoMatch;
    // Identity first: the names in the table are interned, so an interned keyword is found without
    // comparing text.
    for (int i = filled; i < count; ++i) {
        if (parameter_names[i] == key) {
            index = i;
            break;
        }
    }
    const bool exact = PyUnicode_CheckExact(key);
    if (index == kNoMatch) index = find_by_value(parameter_names, key, exact, filled, count);
    if (index == kNoMatch) {
        // Searches the positional part only to pick the error. For parameters a and b, a call f(1,
        // a=2) has filled 1, misses in [1, 2) and finds a in [0, 1): multiple values, not an
        // unexpected keyword.
        int positional = find_by_value(parameter_names, key, exact, 0, filled);
        if (positional == kCompareFailed) return Binding::failed;
        if (positional != kNoMatch) {
            PyErr_Format(PyExc_TypeError, message::kMultipleValues, spec.short_name, key);
        } else {
            PyErr_Format(PyExc_TypeError, message::kUnexpectedKeyword, spec.short_name, key);
        }
        return Binding::failed;
    }
    if (index == kCompareFailed) return Binding::failed;
    if (arguments.bound[index]) {
        // The same keyword twice (only possible from C callers).
        PyErr_Format(PyExc_TypeError, message::kMultipleValues, spec.short_name, key);
        return Binding::failed;
    }
    arguments.bound[index] = value;
    return Binding::ok;
}

void raise_incorrect_type(const char* parameter_name, const char* expected, PyObject* value,
                          bool subclass) {
    PyErr_Format(PyExc_TypeError, message::kIncorrectType, parameter_name, expected,
                 Py_TYPE(value)->tp_name);
    if (!subclass) return;
    // The exception is taken out of the thread state so that building and adding the note run with
    // none pending; it is put back at the end.
    Ref exception = Ref::steal(PyErr_GetRaisedException());
    Ref note = Ref::steal(PyUnicode_FromString(message::kSubclassNote));
    Ref added = note ? Ref::steal(PyObject_CallMethod(exception.get(), "add_note", "O", note.get()))
                     : Ref();
    // A note that cannot be added is dropped; the TypeError stands.
    if (!added) PyErr_Clear();
    PyErr_SetRaisedException(exception.release());
}

// int() of a value that is not an exact int; only numbers are accepted.
Binding convert_to_int(const Parameter& parameter, PyObject*& slot, Arguments& arguments) {
    if (PyLong_CheckExact(slot)) return Binding::ok;
    if (!PyNumber_Check(slot)) {
        raise_incorrect_type(parameter.name, "int", slot, false);
        return Binding::failed;
    }
    // arguments owns the new int for the length of the call, as the slot only borrows. One owner
    // is enough because define_callable admits a single int conversion. True becomes 1 here, while
    // a str has already failed the number test.
    arguments.converted_int = Ref::steal(PyNumber_Long(slot));
    if (!arguments.converted_int) return Binding::failed;
    slot = arguments.converted_int.get();
    return Binding::ok;
}

Binding convert_and_check(const CallableSpec& spec, Arguments& arguments) {
    // Each conversion runs before the first type test. If port is a str and host an int, the error
    // names port although host comes first in the table.
    for (int k = 0; k < spec.conversion_count; ++k) {
        const int i = spec.conversions[k];
        const Parameter& parameter = spec.parameters[i];
        Binding converted = parameter.conversion == Conversion::truth
                                ? take_flag(arguments.bound[i], arguments)
                                : convert_to_int(parameter, arguments.bound[i], arguments);
        if (converted != Binding::ok) return converted;
    }
    for (int k = 0; k < spec.exact_check_count; ++k) {
        const int i = spec.exact_checks[k];
        const Parameter& parameter = spec.parameters[i];
        PyObject* value = arguments.bound[i];
        const bool wants_str = parameter.exact_type == ExactType::str;
        PyTypeObject* expected = wants_str ? &PyUnicode_Type : &PyLong_Type;
        // A subclass fails as well: the test is for the exact type, and raise_incorrect_type then
        // adds the note. Defaults are in their slots by now and are tested too.
        if (Py_IS_TYPE(value, expected)) continue;
        raise_incorrect_type(parameter.name, wants_str ? "str" : "int", value,
                             PyType_IsSubtype(Py_TYPE(value), expected));
        return Binding::failed_without_entry;
    }
    return Binding::ok;
}

Binding raise_missing_keyword_only(const CallableSpec& spec, PyObject* const* parameter_names,
                                   int index) {
    PyErr_Format(PyExc_TypeError, message::kMissingKeywordOnly, spec.short_name,
                 parameter_names[index]);
    return Binding::failed;
}

// Positional arguments alone.
Binding place_positional(const CallableSpec& spec, PyObject* const* parameter_names,
                         PyObject* const* args, Py_ssize_t given, Arguments& arguments) {
    if (given < spec.required || given > spec.positional) {
        raise_count_error(spec, given > spec.positional, given);
        return Binding::failed;
    }
    for (Py_ssize_t i = 0; i < given; ++i) arguments.bound[i] = args[i];
    // With no keywords passed, a required keyword-only parameter cannot have been given.
    if (spec.first_required_keyword >= 0) {
        return raise_missing_keyword_only(spec, parameter_names, spec.first_required_keyword);
    }
    return Binding::ok;
}

// Positional arguments, then the keywords in the order passed, then the
// checks for missing parameters.
Binding place_with_keywords(const CallableSpec& spec, PyObject* const* parameter_names,
                            PyObject* const* args, Py_ssize_t given, PyObject* keyword_names,
                            Arguments& arguments) {
    const int count = static_cast<int>(spec.parameters.size());
    // Only an excess is refused here; a shortfall may still be made up by keywords.
    if (given > spec.positional) {
        raise_count_error(spec, true, given);
        return Binding::failed;
    }
    for (Py_ssize_t i = 0; i < given; ++i) arguments.bound[i] = args[i];
    const int filled = static_cast<int>(given);
    const Py_ssize_t keyword_count = PyTuple_GET_SIZE(keyword_names);
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        // The vectorcall layout puts keyword values right after the positional ones, so name k
        // goes with args[given + k].
        Binding placed = place_keyword(spec, parameter_names, PyTuple_GET_ITEM(keyword_names, k),
                                       args[given + k], filled, arguments);
        if (placed != Binding::ok) return placed;
    }
    for (int i = filled; i < spec.positional; ++i) {
        if (!arguments.bound[i] && spec.parameters[i].required()) {
            // The number reported as given is the index of the first gap. For required a and b,
            // f(b=1) leaves slot 0 empty and reports 0 given.
            raise_count_error(spec, false, i);
            return Binding::failed;
        }
    }
    // Relies on the table listing the positional-or-keyword parameters before the keyword-only
    // ones.
    for (int i = spec.positional; i < count; ++i) {
        if (!arguments.bound[i] && spec.parameters[i].required()) {
            return raise_missing_keyword_only(spec, parameter_names, i);
        }
    }
    return Binding::ok;
}

}  // namespace

Binding bind_arguments(const CallableSpec& spec, PyObject* const* parameter_names,
                       PyObject* const* args, Py_ssize_t given, PyObject* keyword_names,
                       Arguments& arguments) {
    const int count = static_cast<int>(spec.parameters.size());
    // bound has no initialiser, and null is what marks a parameter as absent.
    for (PyObject*& slot : arguments.bound) slot = nullptr;
    // values now points into arguments itself, so the object must stay where it is until the body
    // returns.
    arguments.values = arguments.bound;
    Binding placed =
        keyword_names && PyTuple_GET_SIZE(keyword_names) > 0
            ? place_with_keywords(spec, parameter_names, args, given, keyword_names, arguments)
            : place_positional(spec, parameter_names, args, given, arguments);
    if (placed != Binding::ok) return placed;
    // An absent flag gets True, which the truth test decides by identity.
    for (int i = static_cast<int>(given); i < count; ++i) {
        if (!arguments.bound[i])
            arguments.bound[i] = spec.parameters[i].default_value.constant->get();
    }
    // convert_and_check also takes the flag, since a truth parameter is in the conversions list.
    if (spec.has_checks) return convert_and_check(spec, arguments);
    // Callables whose only conversion is a flag skip the general pass.
    if (spec.truth_index >= 0) return take_flag(arguments.bound[spec.truth_index], arguments);
    return Binding::ok;
}

}  // namespace velmaris
