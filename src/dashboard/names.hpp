// Every interned name the module uses; constants.hpp holds the strings.
#pragma once

namespace velmaris {

// The module's fixed full name, whatever name it is imported under; a macro
// so that dotted names and messages can be spelt from it at compile time.
#define VELMARIS_MODULE_NAME "velmaris.dashboard.runtime"
inline constexpr const char* kModuleName = VELMARIS_MODULE_NAME;

// X(identifier, text): interned once per load, then compared by identity.
#define VELMARIS_NAMES(X)                                       \
    /* parameters */                                            \
    X(bot_id, "bot_id")                                         \
    X(symbols, "symbols")                                       \
    X(host, "host")                                             \
    X(port, "port")                                             \
    X(log_level, "log_level")                                   \
    X(log_dir, "log_dir")                                       \
    X(auto_open, "auto_open")                                   \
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
    /* context-manager protocol */                              \
    X(__enter__, "__enter__")                                   \
    X(__exit__, "__exit__")                                     \
    /* module and class namespace keys */                       \
    X(__module__, "__module__")                                 \
    X(__qualname__, "__qualname__")                             \
    X(__doc__, "__doc__")                                       \
    X(__annotations__, "__annotations__")                       \
    X(__test__, "__test__")                                     \
    /* modules imported by the body */                          \
    X(contextlib, "contextlib")                                 \
    X(dataclasses, "dataclasses")                               \
    X(pathlib, "pathlib")                                       \
    X(typing, "typing")                                         \
    X(server_module, "server")                                  \
    X(trader_module, "trader")                                  \
    X(server_module_key, "velmaris.dashboard.server")           \
    X(trader_module_key, "velmaris.trader")                     \
    X(module_name, VELMARIS_MODULE_NAME)                        \
    /* annotation texts of DashboardOptions, never evaluated */ \
    X(ann_str, "str")                                           \
    X(ann_int, "int")                                           \
    X(ann_bool, "bool")

enum class Name : unsigned char {
#define VELMARIS_NAME_ENUM(id, text) id,
    VELMARIS_NAMES(VELMARIS_NAME_ENUM)
#undef VELMARIS_NAME_ENUM
        count
};

}  // namespace velmaris
