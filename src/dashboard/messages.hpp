// The module's own message texts and documentation strings. The binding
// engine's texts are in function/messages.hpp.
#pragma once

#include "dashboard/names.hpp"

namespace velmaris::message {

// Supplies the printf-style formats and documentation strings that the module shell passes to
// error, warning and type-creation calls, so the order and types of a format's arguments must
// match its call.
inline constexpr const char* kExpectedResult = "Expected %s, got %.200s";
// %U takes a Python str object, so this goes through PyErr_Format and never a C printf.
inline constexpr const char* kNotDefined = "name '%U' is not defined";
inline constexpr const char* kCannotImport = "cannot import name %S";
inline constexpr const char* kInterpreterChange =
    "Interpreter change detected - this module can only be loaded into one interpreter per "
    "process.";
inline constexpr const char* kAlreadyImported =
    "Module 'runtime' has already been imported. Re-initialisation is not supported.";
// Takes the built major and minor, the module name, a relation text, then the running major and
// minor; plain C conversions let snprintf format it.
inline constexpr const char* kVersionMismatch =
    "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d";
// The literals join at compile time into "init velmaris.dashboard.runtime".
inline constexpr const char* kInitTracebackName = "init " VELMARIS_MODULE_NAME;

}  // namespace velmaris::message

namespace velmaris::doc {

inline constexpr const char* kFunctionType = "Function of the velmaris dashboard runtime.";
inline constexpr const char* kDashboardHandle =
    "\n    Thin wrapper around DashboardServer that keeps track of ownership.\n    ";
inline constexpr const char* kStartDashboard =
    "\n    Public helper that starts the embedded dashboard for a Trader instance.\n    ";

}  // namespace velmaris::doc
