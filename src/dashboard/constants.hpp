// The constants made once per load: interned names, default values and the
// keyword-name tuples of the calls the bodies make. They live at a fixed
// address, so parameter tables can point at their defaults.
#pragma once

#include "core/calls.hpp"
#include "core/immortal.hpp"
#include "core/ref.hpp"
#include "dashboard/names.hpp"

namespace velmaris {

// One home for each default: the binding tables, __defaults__,
// __kwdefaults__ and DashboardOptions all read these.
inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr long kDefaultPort = 8787;
inline constexpr const char* kDefaultLogLevel = "warning";
inline constexpr const char* kDefaultLogDir = "logs";  // handed to Path()

struct Constants {
    Ref names[static_cast<int>(Name::count)];
    Ref none;               // None, the default of log_dir
    Ref true_;              // True, the default of the flags
    Ref default_host;       // kDefaultHost
    Ref default_port;       // kDefaultPort
    Ref default_log_level;  // kDefaultLogLevel
    Ref default_log_dir;    // kDefaultLogDir
    Ref new_tab;            // 2, for webbrowser.open(new=2)
    Ref server_keywords;    // keyword names of the DashboardServer call
    Ref handle_keywords;    // keyword names of the DashboardHandle call
    Ref auto_open_keyword;  // ("auto_open",)
    Ref browser_keywords;   // ("new", "autoraise")
};

extern constinit Immortal<Constants> g_constants;

inline const Constants& constants() noexcept {
    return g_constants.value;
}
inline PyObject* name(Name id) noexcept {
    return g_constants.value.names[static_cast<int>(id)].get();
}

inline Ref get_attr(PyObject* object, Name id) {
    return get_attr(object, name(id));
}
inline int set_attr(PyObject* object, Name id, PyObject* value) {
    return PyObject_SetAttr(object, name(id), value);
}
inline Ref call_method(PyObject* object, Name method) {
    return call_method(object, name(method));
}
inline Ref call_method(PyObject* object, Name method, PyObject* argument) {
    return call_method(object, name(method), argument);
}

// Makes a complete set and only then replaces the previous one, so a function
// that outlived a failed load never finds an entry missing; 0 or -1.
int make_constants();

}  // namespace velmaris
