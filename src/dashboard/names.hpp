// Every interned name and fixed text the module uses, and every message
// format it raises, in one place.
#pragma once

#include "core/ref.hpp"

namespace velmaris {

// The module's fixed full name, whatever name it is imported under; a macro
// so that dotted names and messages can be spelt from it at compile time.
#define VELMARIS_MODULE_NAME "velmaris.dashboard.runtime"
inline constexpr const char* kModuleName = VELMARIS_MODULE_NAME;

// X(identifier, text): interned once per load, then compared by identity.
#define VELMARIS_NAMES(X)                                       \
    /* parameters */                                            \
    X(self, "self")                                             \
    X(bot_id, "bot_id")                                         \
    X(symbols, "symbols")                                       \
    X(host, "host")                                             \
    X(port, "port")                                             \
    X(log_level, "log_level")                                   \
    X(log_dir, "log_dir")                                       \
    X(owned, "owned")                                           \
    X(auto_open, "auto_open")                                   \
    X(payload, "payload")                                       \
    X(trader, "trader")                                         \
    X(handle, "handle")                                         \
    X(return_, "return")                                        \
    /* handle and trader attributes */                          \
    X(server, "server")                                         \
    X(_owned_by_trader, "_owned_by_trader")                     \
    X(_auto_open, "_auto_open")                                 \
    X(_dashboard_handle, "_dashboard_handle")                   \
    /* server contract */                                       \
    X(is_running, "is_running")                                 \
    X(url, "url")                                               \
    X(start, "start")                                           \
    X(stop, "stop")                                             \
    X(publish, "publish")                                       \
    /* handle methods called by name */                         \
    X(_open_browser, "_open_browser")                           \
    /* globals looked up by the bodies */                       \
    X(DashboardServer, "DashboardServer")                       \
    X(DashboardHandle, "DashboardHandle")                       \
    X(DashboardOptions, "DashboardOptions")                     \
    X(start_dashboard, "start_dashboard")                       \
    X(Path, "Path")                                             \
    X(suppress, "suppress")                                     \
    X(webbrowser, "webbrowser")                                 \
    X(dataclass, "dataclass")                                   \
    X(Optional, "Optional")                                     \
    X(Sequence, "Sequence")                                     \
    X(TYPE_CHECKING, "TYPE_CHECKING")                           \
    X(Trader, "Trader")                                         \
    X(property, "property")                                     \
    /* browser call */                                          \
    X(open, "open")                                             \
    X(new_, "new")                                              \
    X(autoraise, "autoraise")                                   \
    /* context-manager protocol, notes */                       \
    X(__enter__, "__enter__")                                   \
    X(__exit__, "__exit__")                                     \
    X(add_note, "add_note")                                     \
    /* module and class namespace keys */                       \
    X(__builtins__, "__builtins__")                             \
    X(__module__, "__module__")                                 \
    X(__qualname__, "__qualname__")                             \
    X(__doc__, "__doc__")                                       \
    X(__annotations__, "__annotations__")                       \
    X(__test__, "__test__")                                     \
    X(__loader__, "__loader__")                                 \
    X(__file__, "__file__")                                     \
    X(__package__, "__package__")                               \
    X(__path__, "__path__")                                     \
    X(__name__, "__name__")                                     \
    /* import specification */                                  \
    X(name, "name")                                             \
    X(loader, "loader")                                         \
    X(origin, "origin")                                         \
    X(parent, "parent")                                         \
    X(submodule_search_locations, "submodule_search_locations") \
    /* modules imported by the body */                          \
    X(builtins, "builtins")                                     \
    X(contextlib, "contextlib")                                 \
    X(dataclasses, "dataclasses")                               \
    X(pathlib, "pathlib")                                       \
    X(typing, "typing")                                         \
    X(server_module, "server")                                  \
    X(trader_module, "trader")                                  \
    X(server_module_key, "velmaris.dashboard.server")           \
    X(trader_module_key, "velmaris.trader")                     \
    X(module_name, VELMARIS_MODULE_NAME)                        \
    /* code objects */                                          \
    X(replace, "replace")                                       \
    X(co_argcount, "co_argcount")                               \
    X(co_kwonlyargcount, "co_kwonlyargcount")                   \
    X(co_nlocals, "co_nlocals")                                 \
    X(co_varnames, "co_varnames")                               \
    X(co_flags, "co_flags")                                     \
    X(co_qualname, "co_qualname")                               \
    /* annotation texts, never evaluated */                     \
    X(ann_str, "str")                                           \
    X(ann_int, "int")                                           \
    X(ann_bool, "bool")                                         \
    X(ann_None, "None")                                         \
    X(ann_sequence_of_str, "Sequence[str]")                     \
    X(ann_optional_path, "Optional[Path]")                      \
    X(ann_trader, "'Trader'")                                   \
    X(ann_handle, "DashboardHandle")                            \
    /* default values */                                        \
    X(default_host, "127.0.0.1")                                \
    X(default_log_level, "warning")                             \
    X(logs, "logs")

enum class Name : unsigned char {
#define VELMARIS_NAME_ENUM(id, text) id,
    VELMARIS_NAMES(VELMARIS_NAME_ENUM)
#undef VELMARIS_NAME_ENUM
        count
};

// name(Name) gives the interned string for a name once the names are made
// (exec step); it is defined with the module state in binding.hpp.

namespace message {
inline constexpr const char* kPositionalCount =
    "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
inline constexpr const char* kMissingKeywordOnly = "%s() needs keyword-only argument %U";
inline constexpr const char* kMultipleValues = "%s() got multiple values for keyword argument '%U'";
inline constexpr const char* kUnexpectedKeyword = "%s() got an unexpected keyword argument '%U'";
inline constexpr const char* kKeywordsMustBeStrings = "%.200s() keywords must be strings";
inline constexpr const char* kIncorrectType =
    "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
inline constexpr const char* kSubclassNote =
    "Subclasses of built-in types are rejected here: the exact type is required.";
inline constexpr const char* kExpectedResult = "Expected %s, got %.200s";
inline constexpr const char* kNotDefined = "name '%U' is not defined";
inline constexpr const char* kCannotImport = "cannot import name %S";
inline constexpr const char* kInterpreterChange =
    "Interpreter change detected - this module can only be loaded into one interpreter per "
    "process.";
inline constexpr const char* kAlreadyImported =
    "Module 'runtime' has already been imported. Re-initialisation is not supported.";
inline constexpr const char* kVersionMismatch =
    "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d";
inline constexpr const char* kDefaultsChanged =
    "changing __defaults__ does not affect the values used in calls";
inline constexpr const char* kKwdefaultsChanged =
    "changing __kwdefaults__ does not affect the values used in calls";
inline constexpr const char* kNameNotString = "__name__ must be set to a string object";
inline constexpr const char* kQualnameNotString = "__qualname__ must be set to a string object";
inline constexpr const char* kDefaultsNotTuple = "__defaults__ must be set to a tuple object";
inline constexpr const char* kKwdefaultsNotDict = "__kwdefaults__ must be set to a dict object";
inline constexpr const char* kAnnotationsNotDict = "__annotations__ must be set to a dict object";
inline constexpr const char* kHandleDoc =
    "\n    Thin wrapper around DashboardServer that keeps track of ownership.\n    ";
inline constexpr const char* kStartDashboardDoc =
    "\n    Public helper that starts the embedded dashboard for a Trader instance.\n    ";
inline constexpr const char* kInitTracebackName = "init " VELMARIS_MODULE_NAME;
}  // namespace message

}  // namespace velmaris
