// The texts the binding engine and the function type raise and warn with.
#pragma once

namespace velmaris::message {

// The arguments are the function's name, a word such as "exactly" or "at least", the expected
// count, a plural ending and the given count. The precisions bound what is copied: %.8s just fits
// "at least", and %.1s takes "s" or an empty string. Both %zd need Py_ssize_t values.
inline constexpr const char* kPositionalCount =
    "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
// %U is CPython's own conversion and takes a str object where %s takes a C string, so this text
// needs PyErr_Format or a relative, not printf.
inline constexpr const char* kMissingKeywordOnly = "%s() needs keyword-only argument %U";
inline constexpr const char* kMultipleValues = "%s() got multiple values for keyword argument '%U'";
inline constexpr const char* kUnexpectedKeyword = "%s() got an unexpected keyword argument '%U'";
inline constexpr const char* kKeywordsMustBeStrings = "%.200s() keywords must be strings";
inline constexpr const char* kIncorrectType =
    "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
inline constexpr const char* kSubclassNote =
    "Subclasses of built-in types are rejected here: the exact type is required.";

inline constexpr const char* kDefaultsChanged =
    "changing __defaults__ does not affect the values used in calls";
inline constexpr const char* kKwdefaultsChanged =
    "changing __kwdefaults__ does not affect the values used in calls";
inline constexpr const char* kNameNotString = "__name__ must be set to a string object";
inline constexpr const char* kQualnameNotString = "__qualname__ must be set to a string object";
inline constexpr const char* kDefaultsNotTuple = "__defaults__ must be set to a tuple object";
inline constexpr const char* kKwdefaultsNotDict = "__kwdefaults__ must be set to a dict object";
inline constexpr const char* kAnnotationsNotDict = "__annotations__ must be set to a dict object";

}  // namespace velmaris::message
