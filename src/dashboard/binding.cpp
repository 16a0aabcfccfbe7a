// The function type, the binding engine and the services shared by the bodies.
#include "dashboard/binding.hpp"

#include <frameobject.h>

#include <cstddef>
#include <cstring>
#include <new>

namespace velmaris {

// The interpreter writes the `__dict__` pointer straight into the `dict` field through
// `tp_dictoffset`, so a Ref must be exactly one pointer wide, or that write would run into the
// neighbouring field.
static_assert(sizeof(Ref) == sizeof(PyObject*), "Ref must be usable as a raw object slot");

// `constinit` forces initialisation at compile time, so no static constructor has to run before
// the module is first used.
constinit ModuleStateStorage g_module_storage;

namespace {

// Indexed by the numeric value of Name. Texts and enumerators must stay in the same order, since
// `make_constants` interns entry i as the object for Name i.
constexpr const char* kNameTexts[] = {
#define VELMARIS_NAME_TEXT(id, text) text,
    VELMARIS_NAMES(VELMARIS_NAME_TEXT)
#undef VELMARIS_NAME_TEXT
};
// Catches a table and an enum of different lengths; it cannot notice two entries that were
// swapped.
static_assert(std::size(kNameTexts) == static_cast<std::size_t>(Name::count));

}  // namespace

// Fills the module's constant objects: the interned names, two integers and four keyword-name
// tuples. Returns 0, or -1 with a Python exception set. It has to succeed before `make_function`
// runs, because parameter names and default values are read from these constants.
int make_constants() {
    // Built aside and moved in only when complete.
    Constants made;
    for (int i = 0; i < static_cast<int>(Name::count); ++i) {
        // Interning makes these the same objects the interpreter normally uses for identifiers in
        // source code, which lets `place_keyword` match most keywords by pointer alone.
        made.names[i] = Ref::steal(PyUnicode_InternFromString(kNameTexts[i]));
        if (!made.names[i]) return -1;
    }
    // Builds a tuple of names in the order listed. It reads from `made`, not from the module
    // state, which is not filled yet. A failed allocation gives back an empty Ref, tested together
    // with the others below.
    auto keyword_names = [&made](std::initializer_list<Name> ids) {
        Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(ids.size())));
        if (!tuple) return tuple;
        Py_ssize_t index = 0;
        for (Name id : ids) {
            // The tuple takes over the reference stored in it, so each name gets an extra one here
            // and `made` keeps its own.
            PyTuple_SET_ITEM(tuple.get(), index++,
                             Py_NewRef(made.names[static_cast<int>(id)].get()));
        }
        return tuple;
    };
    made.default_port = Ref::steal(PyLong_FromLong(8787));
    made.new_tab = Ref::steal(PyLong_FromLong(2));
    made.server_keywords = keyword_names(
        {Name::bot_id, Name::symbols, Name::host, Name::port, Name::log_level, Name::log_dir});
    made.handle_keywords =
        keyword_names({Name::bot_id, Name::symbols, Name::host, Name::port, Name::log_level});
    made.auto_open_keyword = keyword_names({Name::auto_open});
    made.browser_keywords = keyword_names({Name::new_, Name::autoraise});
    bool complete = made.default_port && made.new_tab && made.server_keywords &&
                    made.handle_keywords && made.auto_open_keyword && made.browser_keywords;
    if (!complete) return -1;
    // Assigning through the Constants base replaces that part of the module state and leaves the
    // rest of the state as it was.
    static_cast<Constants&>(module_state()) = std::move(made);
    return 0;
}

// ---------------------------------------------------------------------------
// Services shared by the bodies

Ref global_lookup(Scope scope, Name id) {
    PyObject* key = name(id);
    // Either may be gone from a function that the garbage collector cleared.
    if (scope.globals) {
        // This lookup returns null both for a missing key and for a failed lookup. The error
        // indicator tells them apart: a missing key goes on to the builtins, a failure ends the
        // search.
        if (PyObject* found = PyDict_GetItemWithError(scope.globals, key))
            return Ref::borrow(found);
        if (PyErr_Occurred()) return Ref();
    }
    if (scope.builtins) {
        Ref builtin = Ref::steal(PyObject_GetAttr(scope.builtins, key));
        // An AttributeError means the name is not there and becomes the NameError below; a
        // different exception is passed on unchanged.
        if (builtin || !PyErr_ExceptionMatches(PyExc_AttributeError)) return builtin;
        PyErr_Clear();
    }
    PyErr_Format(PyExc_NameError, message::kNotDefined, key);
    return Ref();
}

// Adds one entry to the traceback of the exception now set, which must exist. The exception is set
// aside while a frame is made for `code`, put back, and then extended by `PyTraceBack_Here`. The
// frame never executes, so the entry shows the line the code object was created with.
void add_traceback_entry(PyObject* code, PyObject* globals) {
    // The frame must be made with no exception set.
    Ref exception = Ref::steal(PyErr_GetRaisedException());
    Ref scratch_globals;
    // A frame needs a globals dictionary. When the function's own has been cleared, an empty one
    // stands in so that the entry can still be made.
    if (!globals) {
        scratch_globals = Ref::steal(PyDict_New());
        globals = scratch_globals.get();
    }
    Ref frame;
    if (globals) {
        frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr)));
    }
    // A failure to make the entry must not replace the exception it was for.
    PyErr_Clear();
    PyErr_SetRaisedException(exception.release());
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

// Same service for a place that has no code object: an empty one is made from the three texts and
// handed to the overload above. If that fails, the entry is left out and the original exception
// stands.
void add_traceback_entry(const char* function_name, const char* file, int line, PyObject* globals) {
    Ref exception = Ref::steal(PyErr_GetRaisedException());
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, function_name, line)));
    PyErr_Clear();
    PyErr_SetRaisedException(exception.release());
    if (code) add_traceback_entry(code.get(), globals);
}

// ---------------------------------------------------------------------------
// The function type

namespace {

// The references a function object owns, kept in a struct of their own so that one constructor
// call and one destructor call handle them together. A field added here must also be added to
// `function_traverse`, and to `function_clear` if it can be part of a reference cycle.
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
    // Used only for traceback entries. It carries the spec's `traceback_name`, while `code` is
    // what `__code__` shows.
    Ref traceback_code;
};

// Memory layout of a function object. The object header must come first for the casts to PyObject
// to hold, and the type finds `vectorcall`, `weakrefs` and `fields.dict` by offset. `spec` is a
// plain pointer that is not owned, so the table entry must outlive each function made from it.
struct FunctionObject {
    PyObject ob_base;
    vectorcallfunc vectorcall;
    const CallableSpec* spec;
    PyObject* weakrefs;  // the interpreter's weak-reference list, not a reference
    FunctionFields fields;
};

FunctionFields& fields_of(PyObject* self) {
    return reinterpret_cast<FunctionObject*>(self)->fields;
}

// Maps a table default to its object as a borrowed reference. `required` gives nullptr without
// setting an exception, so callers must deal with required parameters first, as `bind` and
// `make_function` do.
PyObject* default_object(Default kind) {
    switch (kind) {
        case Default::none:
            return Py_None;
        case Default::true_:
            return Py_True;
        case Default::host:
            return name(Name::default_host);
        case Default::port:
            return module_state().default_port.get();
        case Default::log_level:
            return name(Name::default_log_level);
        case Default::required:
            break;
    }
    return nullptr;
}

// --- binding -----------------------------------------------------------------

enum class Binding { ok, failed, failed_without_entry };

// Chooses the wording from the spec. With 1 required and 3 positional parameters, 4 arguments give
// "at most" 3 and none give "at least" 1; with both numbers equal the word is "exactly".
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
    Py_hash_t key_hash = reinterpret_cast<PyASCIIObject*>(key)->hash;
    Py_hash_t name_hash = reinterpret_cast<PyASCIIObject*>(parameter_name)->hash;
    // A str caches its hash, with -1 meaning not computed yet. Two computed hashes that differ
    // prove the texts differ; equal or missing ones still need the byte comparison.
    if (key_hash != -1 && name_hash != -1 && key_hash != name_hash) return false;
    int kind = PyUnicode_KIND(key);
    // A str is stored in the narrowest width that fits its characters, so different widths mean
    // different texts. The width is also the number of bytes per character: seven ASCII characters
    // compare 7 bytes, seven two-byte ones 14.
    if (kind != PyUnicode_KIND(parameter_name)) return false;
    return std::memcmp(PyUnicode_DATA(key), PyUnicode_DATA(parameter_name),
                       static_cast<std::size_t>(length) * static_cast<std::size_t>(kind)) == 0;
}

// Both results are negative so that they can never be taken for a parameter index.
constexpr int kNoMatch = -1;
constexpr int kCompareFailed = -2;

// Index of the parameter in [first, last) whose name equals key by content
// (exact str) or by the interpreter's equality (str subclass).
int find_by_value(const CallableSpec& spec, PyObject* key, bool exact, int first, int last) {
    for (int i = first; i < last; ++i) {
        PyObject* parameter_name = name(spec.parameters[i].name);
        if (exact) {
            if (same_text(key, parameter_name)) return i;
            continue;
        }
        // A str subclass may define its own `__eq__`, so this can run Python code and raise. That
        // ends the search, with the exception left set.
        int equal = PyObject_RichCompareBool(key, parameter_name, Py_EQ);
        if (equal < 0) return kCompareFailed;
        if (equal) return i;
    }
    return kNoMatch;
}

// Stores one keyword value in its parameter's slot. The first `filled` parameters already have
// positional values, so the search starts after them; the earlier ones are looked at only to
// choose the error. With 2 of 5 filled, a key naming parameter 0 reports multiple values, and an
// unknown key reports an unexpected keyword.
Binding place_keyword(const CallableSpec& spec, PyObject* key, PyObject* value, int filled,
                      Arguments& arguments) {
    const int count = static_cast<int>(spec.parameters.size());
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, message::kKeywordsMustBeStrings, spec.short_name);
        return Binding::failed;
    }
    int index = kNoMatch;
    for (int i = filled; i < count; ++i) {
        // Pointer comparison first: it is cheap, and interned keywords succeed here without their
        // text being read.
        if (name(spec.parameters[i].name) == key) {
            index = i;
            break;
        }
    }
    const bool exact = PyUnicode_CheckExact(key);
    if (index == kNoMatch) index = find_by_value(spec, key, exact, filled, count);
    if (index == kNoMatch) {
        int positional = find_by_value(spec, key, exact, 0, filled);
        if (positional == kCompareFailed) return Binding::failed;
        if (positional != kNoMatch) {
            PyErr_Format(PyExc_TypeError, message::kMultipleValues, spec.short_name, key);
        } else {
            PyErr_Format(PyExc_TypeError, message::kUnexpectedKeyword, spec.short_name, key);
        }
        return Binding::failed;
    }
    if (index == kCompareFailed) return Binding::failed;
    if (arguments.slots[index]) {
        // The same keyword twice (only possible from C callers).
        PyErr_Format(PyExc_TypeError, message::kMultipleValues, spec.short_name, key);
        return Binding::failed;
    }
    // The slot borrows the reference; the caller's argument array keeps the value alive during the
    // call.
    arguments.slots[index] = value;
    return Binding::ok;
}

// Raises the TypeError for a value of the wrong type. When the value is an instance of a subclass
// of the expected type, a note is attached as well, since the exact check turns down subclasses
// too.
void raise_incorrect_type(PyObject* parameter_name, const char* expected, PyObject* value,
                          bool subclass) {
    PyErr_Format(PyExc_TypeError, message::kIncorrectType, PyUnicode_AsUTF8(parameter_name),
                 expected, Py_TYPE(value)->tp_name);
    if (!subclass) return;
    // The exception is taken down while the note is added, because `add_note` is an ordinary call
    // into the interpreter and must not run with an exception pending.
    Ref exception = Ref::steal(PyErr_GetRaisedException());
    Ref note = Ref::steal(PyUnicode_FromString(message::kSubclassNote));
    Ref added = note ? call_method(exception.get(), Name::add_note, note.get()) : Ref();
    // A note that cannot be added is dropped; the TypeError stands.
    if (!added) PyErr_Clear();
    PyErr_SetRaisedException(exception.release());
}

// Runs the conversions and then the exact type checks, in that order, so that a check on a
// converted parameter sees the new int and not the caller's original object. The slots must
// already hold their defaults, since both passes read them without a null test.
Binding convert_and_check(const CallableSpec& spec, Arguments& arguments) {
    for (int k = 0; k < spec.conversion_count; ++k) {
        const int i = spec.conversions[k];
        const Parameter& parameter = spec.parameters[i];
        PyObject* value = arguments.slots[i];
        if (parameter.conversion == Conversion::truth) {
            int flag = truth(value);
            if (flag < 0) return Binding::failed;
            arguments.flag = flag != 0;
        } else if (!PyLong_CheckExact(value)) {
            // None and a plain str do not pass as numbers and get the TypeError. A float such as
            // 8080.0 passes and becomes 8080, and True, which is not an exact int, becomes 1.
            if (!PyNumber_Check(value)) {
                raise_incorrect_type(name(parameter.name), "int", value, false);
                return Binding::failed;
            }
            // `converted` owns the new int while the slot only borrows it, so it must live as long
            // as the slots are in use. There is one such owner, which allows for one integer
            // conversion per callable.
            arguments.converted = Ref::steal(PyNumber_Long(value));
            if (!arguments.converted) return Binding::failed;
            arguments.slots[i] = arguments.converted.get();
        }
    }
    for (int k = 0; k < spec.exact_check_count; ++k) {
        const int i = spec.exact_checks[k];
        const Parameter& parameter = spec.parameters[i];
        PyObject* value = arguments.slots[i];
        const bool wants_str = parameter.exact_type == ExactType::str;
        PyTypeObject* expected = wants_str ? &PyUnicode_Type : &PyLong_Type;
        // Compares the type itself, so subclasses fail as well; the subtype test below only
        // decides whether the note is added.
        if (Py_IS_TYPE(value, expected)) continue;
        raise_incorrect_type(name(parameter.name), wants_str ? "str" : "int", value,
                             PyType_IsSubtype(Py_TYPE(value), expected));
        // Unlike the other failures, this one tells `function_vectorcall` not to add a traceback
        // entry for the function.
        return Binding::failed_without_entry;
    }
    return Binding::ok;
}

// Turns a vectorcall argument list into one value per parameter: positional values, then keywords,
// then the test for missing required ones, then defaults, then conversions. Positional parameters
// come first in the table and keyword-only ones start at index `spec.positional`. On failure an
// exception is set and the body must not run.
Binding bind(const CallableSpec& spec, PyObject* const* args, Py_ssize_t given,
             PyObject* keyword_names, Arguments& arguments) {
    const int count = static_cast<int>(spec.parameters.size());
    const Py_ssize_t keyword_count = keyword_names ? PyTuple_GET_SIZE(keyword_names) : 0;
    // Null means "not given" from here on; the duplicate test, the missing-argument tests and the
    // default filling all depend on it.
    for (PyObject*& slot : arguments.slots) slot = nullptr;
    arguments.value = arguments.slots;
    // Without keywords the number of arguments decides everything, so no slot has to be examined
    // for a missing value.
    if (keyword_count == 0) {
        if (given < spec.required || given > spec.positional) {
            raise_count_error(spec, given > spec.positional, given);
            return Binding::failed;
        }
        for (Py_ssize_t i = 0; i < given; ++i) arguments.slots[i] = args[i];
        // No keyword was passed, so a callable with a required keyword-only parameter cannot
        // succeed; the table already holds the index of the first one to name in the message.
        if (spec.first_required_keyword >= 0) {
            PyErr_Format(PyExc_TypeError, message::kMissingKeywordOnly, spec.short_name,
                         name(spec.parameters[spec.first_required_keyword].name));
            return Binding::failed;
        }
    } else {
        // Too few positional arguments is not an error yet, because keywords may still supply the
        // rest.
        if (given > spec.positional) {
            raise_count_error(spec, true, given);
            return Binding::failed;
        }
        for (Py_ssize_t i = 0; i < given; ++i) arguments.slots[i] = args[i];
        const int filled = static_cast<int>(given);
        // Vectorcall puts keyword values right after the positional ones in the same array: with 2
        // positional arguments, the first keyword's value is `args[2]`.
        for (Py_ssize_t k = 0; k < keyword_count; ++k) {
            Binding placed = place_keyword(spec, PyTuple_GET_ITEM(keyword_names, k),
                                           args[given + k], filled, arguments);
            if (placed != Binding::ok) return placed;
        }
        for (int i = filled; i < spec.positional; ++i) {
            if (!arguments.slots[i] && spec.parameters[i].default_value == Default::required) {
                // The number reported is the index of the first missing parameter, not how many
                // arguments were passed. If parameter 0 is missing, it says 0 even when parameter
                // 1 came by keyword.
                raise_count_error(spec, false, i);
                return Binding::failed;
            }
        }
        for (int i = spec.positional; i < count; ++i) {
            if (!arguments.slots[i] && spec.parameters[i].default_value == Default::required) {
                PyErr_Format(PyExc_TypeError, message::kMissingKeywordOnly, spec.short_name,
                             name(spec.parameters[i].name));
                return Binding::failed;
            }
        }
    }
    // An absent flag gets True, which the truth test decides by identity.
    for (int i = static_cast<int>(given); i < count; ++i) {
        // Required parameters were tested above, so `default_object` is not asked for one here and
        // no slot stays null.
        if (!arguments.slots[i])
            arguments.slots[i] = default_object(spec.parameters[i].default_value);
    }
    if (spec.has_checks) return convert_and_check(spec, arguments);
    // Callables whose only conversion is a flag (start, mark_owned) skip the
    // general pass.
    if (spec.truth_index >= 0) {
        int flag = truth(arguments.slots[spec.truth_index]);
        if (flag < 0) return Binding::failed;
        arguments.flag = flag != 0;
    }
    return Binding::ok;
}

// Entry point for each call of a function object: binds the arguments, counts the call against the
// recursion limit, then runs the spec's body. A null result carries an exception, and a traceback
// entry is added for it except after a failed exact type check.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                              PyObject* keyword_names) {
    auto* function = reinterpret_cast<FunctionObject*>(callable);
    const CallableSpec& spec = *function->spec;
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    Arguments arguments;
    // Borrowed from the function object. The body uses this scope for its name lookups, so each
    // call sees the globals the function was made with.
    arguments.scope = {function->fields.globals.get(), function->fields.builtins.get()};
    Binding bound;
    // The shortcut needs the exact positional count and no keywords. An omitted default or a
    // keyword makes the call go through `bind`.
    if (spec.positional_only_shape && given == spec.positional &&
        (!keyword_names || PyTuple_GET_SIZE(keyword_names) == 0)) {
        // Every parameter by position and at most a flag to test: the body
        // reads the caller's array directly.
        arguments.value = args;
        bound = Binding::ok;
        if (spec.truth_index >= 0) {
            int flag = truth(args[spec.truth_index]);
            // A negative result also sets the flag to true here, but `bound` then becomes `failed`
            // and the body never reads it.
            arguments.flag = flag != 0;
            if (flag < 0) bound = Binding::failed;
        }
    } else {
        bound = bind(spec, args, given, keyword_names, arguments);
    }
    switch (bound) {
        case Binding::ok:
            break;
        case Binding::failed:
            add_traceback_entry(function->fields.traceback_code.get(), arguments.scope.globals);
            return nullptr;
        case Binding::failed_without_entry:
            return nullptr;
    }
    // Every body calls back into the interpreter, and a loop made only of
    // this module's callables (a handle whose server is itself) never passes
    // through a Python frame: each call counts against the recursion limit.
    // The counter is the one Py_EnterRecursiveCall keeps, stepped inline;
    // only at the limit does the interpreter's own check run.
    PyThreadState* thread = PyThreadState_Get();
    // Both ways in take one step off the counter, so the single increment after the body balances
    // either of them. When the interpreter refuses, the body is not run and no step is given back
    // here.
    if (thread->c_recursion_remaining > 0) {
        --thread->c_recursion_remaining;
    } else if (Py_EnterRecursiveCall("")) {
        add_traceback_entry(function->fields.traceback_code.get(), arguments.scope.globals);
        return nullptr;
    }
    PyObject* result = spec.body(arguments);
    ++thread->c_recursion_remaining;  // Py_LeaveRecursiveCall()
    if (!result)
        add_traceback_entry(function->fields.traceback_code.get(), arguments.scope.globals);
    return result;
}

// --- attributes ----------------------------------------------------------------

PyObject* value_or_none(const Ref& ref) {
    // Getters must return a new reference, so an empty field is reported as an owned None and not
    // as null, which would mean an exception.
    return Py_NewRef(ref ? ref.get() : Py_None);
}

PyObject* get_name(PyObject* self, void*) {
    return value_or_none(fields_of(self).name);
}
PyObject* get_qualname(PyObject* self, void*) {
    return value_or_none(fields_of(self).qualname);
}
PyObject* get_module(PyObject* self, void*) {
    return value_or_none(fields_of(self).module);
}
PyObject* get_doc(PyObject* self, void*) {
    return value_or_none(fields_of(self).doc);
}
PyObject* get_globals(PyObject* self, void*) {
    return value_or_none(fields_of(self).globals);
}
PyObject* get_closure(PyObject*, void*) {
    Py_RETURN_NONE;
}
PyObject* get_code(PyObject* self, void*) {
    return value_or_none(fields_of(self).code);
}
PyObject* get_defaults(PyObject* self, void*) {
    return value_or_none(fields_of(self).defaults);
}
PyObject* get_kwdefaults(PyObject* self, void*) {
    return value_or_none(fields_of(self).kwdefaults);
}

// The dictionary is created on first read and kept, so changes made through the returned object
// are still there on the next read.
PyObject* get_annotations(PyObject* self, void*) {
    Ref& annotations = fields_of(self).annotations;
    if (!annotations) annotations = Ref::steal(PyDict_New());
    return annotations.new_reference();
}

// Deleting the attribute arrives as a null value and is refused with the same TypeError as a value
// that is not a str. A new `__name__` does not change binding errors or traceback entries, which
// use the names from the spec.
int set_string(Ref& slot, PyObject* value, const char* error) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, error);
        return -1;
    }
    slot.reset(Py_NewRef(value));
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
    return set_string(fields_of(self).name, value, message::kNameNotString);
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_string(fields_of(self).qualname, value, message::kQualnameNotString);
}
int set_module(PyObject* self, PyObject* value, void*) {
    // Any object is accepted here, and deleting the attribute stores None.
    fields_of(self).module.reset(Py_NewRef(value ? value : Py_None));
    return 0;
}
int set_doc(PyObject* self, PyObject* value, void*) {
    fields_of(self).doc.reset(Py_NewRef(value ? value : Py_None));
    return 0;
}

// __defaults__ and __kwdefaults__ are informational: binding never reads them,
// and every accepted change says so.
int set_informational_defaults(Ref& slot, PyObject* value, bool accepted, const char* error,
                               const char* warning) {
    // Deletion and assigning None mean the same: the slot is emptied and the getter then reports
    // None.
    if (value == nullptr) value = Py_None;
    if (value != Py_None && !accepted) {
        PyErr_SetString(PyExc_TypeError, error);
        return -1;
    }
    // The warning comes before the change. If a warning filter turns it into an exception, the
    // assignment fails and the old value stays.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, warning, 1) < 0) return -1;
    slot.reset(value == Py_None ? nullptr : Py_NewRef(value));
    return 0;
}

// `value` is null on deletion, so it is tested before the type check; the shared helper then
// treats the null as None.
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
    // Emptying the slot is enough, because `get_annotations` makes a fresh dictionary on the next
    // read.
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

// A null setter makes an attribute read-only, as for `__globals__`, `__closure__` and `__code__`.
// `__dict__` uses the interpreter's generic accessors, which find the dictionary through
// `tp_dictoffset`.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Copied and pickled by reference: the qualified name is found again under
// the function's module.
PyObject* function_reduce(PyObject* self, PyObject*) {
    // A string returned from `__reduce__` is taken by copy and pickle as a global name. It is read
    // at call time, so assigning `__qualname__` also changes where unpickling looks.
    return value_or_none(fields_of(self).qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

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
    return PyMethod_New(self, instance);
}

// Shows the garbage collector each reference the object owns; one left out would keep a cycle
// through it from being collected. `weakrefs` is not visited because it is not an owned reference.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionFields& f = fields_of(self);
    for (const Ref* ref :
         {&f.name, &f.qualname, &f.module, &f.doc, &f.globals, &f.builtins, &f.code, &f.defaults,
          &f.kwdefaults, &f.annotations, &f.dict, &f.traceback_code}) {
        Py_VISIT(ref->get());
    }
    return 0;
}

// Breaks cycles by dropping the fields listed. A cleared function can still be called, so
// `traceback_code` must stay: `function_vectorcall` passes it on without a null test. `globals`
// does go, which is why lookups and traceback entries accept a null one.
int function_clear(PyObject* self) {
    FunctionFields& f = fields_of(self);
    for (Ref* ref :
         {&f.module, &f.doc, &f.globals, &f.defaults, &f.kwdefaults, &f.annotations, &f.dict}) {
        ref->reset();
    }
    return 0;
}

void function_dealloc(PyObject* self) {
    // Untracking comes first, because releasing the fields can start a collection, which must not
    // traverse a half-destroyed object.
    PyObject_GC_UnTrack(self);
    auto* function = reinterpret_cast<FunctionObject*>(self);
    // Weak-reference callbacks can run Python code, so they are handled while the fields are still
    // intact.
    if (function->weakrefs) PyObject_ClearWeakRefs(self);
    // The fields were built with placement new in raw memory, so their destructor has to be called
    // by hand before the memory is freed.
    function->fields.~FunctionFields();
    PyObject_GC_Del(self);
}

// Designated initialisers name only the slots this type fills; the rest are
// deliberately zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The head macro ends in a comma of its own, which clang-format misreads.
// clang-format off
PyTypeObject function_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = VELMARIS_MODULE_NAME ".function",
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
    .tp_doc = "Function of the velmaris dashboard runtime.",
    .tp_traverse = function_traverse,
    .tp_clear = function_clear,
    .tp_weaklistoffset = offsetof(FunctionObject, weakrefs),
    .tp_methods = function_methods,
    .tp_getset = function_getset,
    .tp_descr_get = function_descr_get,
    .tp_dictoffset = offsetof(FunctionObject, fields) + offsetof(FunctionFields, dict),
};
// clang-format on
#pragma GCC diagnostic pop

Ref make_code(const CallableSpec& spec) {
    const int count = static_cast<int>(spec.parameters.size());
    // Parameters come first in `co_varnames`, then the extra locals: 5 parameters and 2 extra
    // locals give 7 names. `co_nlocals` must equal that length or `replace` rejects the change.
    const int local_count = count + static_cast<int>(spec.extra_locals.size());
    Ref empty = Ref::steal(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(spec.source_file, spec.short_name, spec.first_line)));
    if (!empty) return empty;
    Ref varnames = Ref::steal(PyTuple_New(local_count));
    if (!varnames) return varnames;
    for (int i = 0; i < count; ++i) {
        PyTuple_SET_ITEM(varnames.get(), i, Py_NewRef(name(spec.parameters[i].name)));
    }
    for (int i = 0; i < static_cast<int>(spec.extra_locals.size()); ++i) {
        PyTuple_SET_ITEM(varnames.get(), count + i, Py_NewRef(name(spec.extra_locals[i])));
    }
    Ref qualname = Ref::steal(PyUnicode_FromString(spec.qualname));
    Ref argcount = Ref::steal(PyLong_FromLong(spec.positional));
    // Parameters that are not positional are counted as keyword-only, so the table must list
    // positional ones first.
    Ref kwonlycount = Ref::steal(PyLong_FromLong(count - spec.positional));
    Ref nlocals = Ref::steal(PyLong_FromLong(local_count));
    Ref flags = Ref::steal(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS));
    Ref changes = Ref::steal(PyDict_New());
    // Tested together: each of these is created independently, so one check before their first use
    // is enough.
    if (!qualname || !argcount || !kwonlycount || !nlocals || !flags || !changes) return Ref();
    const std::pair<Name, PyObject*> items[] = {
        {Name::co_argcount, argcount.get()}, {Name::co_kwonlyargcount, kwonlycount.get()},
        {Name::co_nlocals, nlocals.get()},   {Name::co_varnames, varnames.get()},
        {Name::co_flags, flags.get()},       {Name::co_qualname, qualname.get()},
    };
    for (const auto& [key, value] : items) {
        if (PyDict_SetItem(changes.get(), name(key), value) < 0) return Ref();
    }
    Ref replace = get_attr(empty.get(), Name::replace);
    if (!replace) return replace;
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return no_args;
    // The changes go in as keyword arguments of a single call, so the counts and the names are
    // checked against each other in their final state.
    return Ref::steal(PyObject_Call(replace.get(), no_args.get(), changes.get()));
}

}  // namespace

// Must succeed before the first `make_function`: it fills in the type's own type and the slots
// inherited from object. Returns 0, or -1 with an exception set.
int ready_function_type() {
    return PyType_Ready(&function_type);
}

// Makes a function object from one table entry and returns a new reference, or nullptr with an
// exception set. The constants, the module's globals and builtins, and the function type must be
// ready beforehand, since it takes its references from them at this point.
PyObject* make_function(const CallableSpec& spec) {
    ModuleState& state = module_state();
    Ref code = make_code(spec);
    if (!code) return nullptr;
    Ref traceback_code = Ref::steal(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(spec.source_file, spec.traceback_name, spec.first_line)));
    Ref short_name = Ref::steal(PyUnicode_InternFromString(spec.short_name));
    Ref qualname = Ref::steal(PyUnicode_FromString(spec.qualname));
    if (!traceback_code || !short_name || !qualname) return nullptr;

    // __defaults__ and __kwdefaults__ show the binding defaults of the table.
    Ref defaults;
    Ref kwdefaults;
    int positional_defaults = 0;
    for (const Parameter& p : spec.parameters) {
        // Counted first because a tuple has a fixed size. For two positional parameters, the
        // second defaulting to None, and a keyword-only one defaulting to True, `__defaults__` is
        // a tuple holding None and `__kwdefaults__` maps the third name to True.
        if (!p.keyword_only && p.default_value != Default::required) ++positional_defaults;
    }
    if (positional_defaults > 0) {
        defaults = Ref::steal(PyTuple_New(positional_defaults));
        if (!defaults) return nullptr;
    }
    int next_default = 0;
    for (const Parameter& p : spec.parameters) {
        if (p.default_value == Default::required) continue;
        PyObject* value = default_object(p.default_value);
        if (!p.keyword_only) {
            // The counting loop used the same two conditions, so `next_default` ends exactly at
            // the tuple's size and no item stays null.
            PyTuple_SET_ITEM(defaults.get(), next_default++, Py_NewRef(value));
            continue;
        }
        // Created on first need, so a function without keyword-only defaults reports None and not
        // an empty dictionary.
        if (!kwdefaults) {
            kwdefaults = Ref::steal(PyDict_New());
            if (!kwdefaults) return nullptr;
        }
        if (PyDict_SetItem(kwdefaults.get(), name(p.name), value) < 0) return nullptr;
    }

    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return nullptr;
    for (const Annotation& a : spec.annotations) {
        // Annotation values are stored as strings and are not evaluated.
        if (PyDict_SetItem(annotations.get(), name(a.key), name(a.text)) < 0) return nullptr;
    }
    Ref doc;
    if (spec.doc) {
        doc = Ref::steal(PyUnicode_FromString(spec.doc));
        if (!doc) return nullptr;
    }

    // Allocated last: nothing after this point can fail, so a partly filled function object never
    // has to be torn down.
    FunctionObject* function = PyObject_GC_New(FunctionObject, &function_type);
    if (!function) return nullptr;
    function->vectorcall = function_vectorcall;
    function->spec = &spec;
    function->weakrefs = nullptr;
    // `PyObject_GC_New` leaves these bytes uninitialised. The fields must be constructed before
    // the moves below, which would otherwise release garbage pointers.
    FunctionFields* f = new (&function->fields) FunctionFields();
    f->name = std::move(short_name);
    f->qualname = std::move(qualname);
    f->module = Ref::borrow(name(Name::module_name));
    f->doc = std::move(doc);
    f->globals = Ref::borrow(state.globals.get());
    f->builtins = Ref::borrow(state.builtins.get());
    f->code = std::move(code);
    f->defaults = std::move(defaults);
    f->kwdefaults = std::move(kwdefaults);
    f->annotations = std::move(annotations);
    f->traceback_code = std::move(traceback_code);
    // Tracking waits until the fields are set, since the collector may traverse the object from
    // this moment on.
    PyObject_GC_Track(function);
    return reinterpret_cast<PyObject*>(function);
}

}  // namespace velmaris
